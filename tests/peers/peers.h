// Independent FidoNet programs run against our files: finding them, packets
// built and read straight from the FTS-0001 layout, *.MSG files read back, and
// a throw-away CrashMail II system. Nothing here uses the code under test.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace peers {

namespace fs = std::filesystem;

// The full path of an installed program, "" when it is not there. binkd
// lives in /usr/sbin, which a plain user's PATH may lack.
inline std::string findtool(const std::string& name) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(pos, end - pos);
    if (!dir.empty()) {
      std::string full = dir + "/" + name;
      std::error_code ec;
      if (fs::is_regular_file(full, ec) && access(full.c_str(), X_OK) == 0) return full;
    }
    pos = end + 1;
  }
  return "";
}

inline std::string slurp(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void spill(const std::string& file, const std::string& bytes) {
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// Names of the plain files under `dir`, relative to it, sorted.
inline std::vector<std::string> filesunder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct addr4 {
  uint16_t zone = 0, net = 0, node = 0, point = 0;
};

// "z:n/f" or "z:n/f.p".
inline addr4 addr(const std::string& text) {
  addr4 a;
  unsigned z = 0, n = 0, f = 0, p = 0;
  if (sscanf(text.c_str(), "%u:%u/%u.%u", &z, &n, &f, &p) < 3) return a;
  a.zone = static_cast<uint16_t>(z);
  a.net = static_cast<uint16_t>(n);
  a.node = static_cast<uint16_t>(f);
  a.point = static_cast<uint16_t>(p);
  return a;
}

// One packed message with the addresses of its packed header.
struct pktmsg {
  uint16_t orignode = 0, destnode = 0, orignet = 0, destnet = 0, attr = 0;
  std::string date, to, from, subj, text;
};

// A type-2+ packet (FTS-0001 header with the FSC-0048 zone and point fields).
//   offset width field
//   0      2     origin node        2  2  destination node
//   4..14  2 x6  year month day hour minute second
//   16     2     baud               18 2  packet type (2)
//   20     2     origin net         22 2  destination net
//   24     1     product code low   25 1  revision major
//   26     8     password           34 2  origin zone  36 2  destination zone
//   38     2     auxiliary net      40 2  capability word, byte-swapped copy
//   42     1     product code high  43 1  revision minor
//   44     2     capability word    46 2  origin zone  48 2  destination zone
//   50     2     origin point       52 2  destination point  54 4 product data
// Packed message: 0 type (2), 2 origin node, 4 destination node, 6 origin net,
// 8 destination net, 10 attribute, 12 cost, then date, to, from, subject and
// text, each ended by a zero byte; the packet ends with two zero bytes.
inline std::string makepacket(const addr4& orig, const addr4& dest, const std::vector<pktmsg>& msgs,
                              const std::string& password = "") {
  uint8_t h[58] = {};
  put16(h + 0, orig.node);
  put16(h + 2, dest.node);
  put16(h + 4, 2026);
  put16(h + 6, 0);
  put16(h + 8, 12);
  put16(h + 10, 9);
  put16(h + 18, 2);
  put16(h + 20, orig.point ? 0xFFFF : orig.net);
  put16(h + 22, dest.net);
  h[24] = 0xFE;
  for (size_t i = 0; i < password.size() && i < 8; i++) h[26 + i] = static_cast<uint8_t>(password[i]);
  put16(h + 34, orig.zone);
  put16(h + 36, dest.zone);
  put16(h + 38, orig.point ? orig.net : 0);
  put16(h + 40, 0x0100);
  put16(h + 44, 0x0001);
  put16(h + 46, orig.zone);
  put16(h + 48, dest.zone);
  put16(h + 50, orig.point);
  put16(h + 52, dest.point);
  std::string out(reinterpret_cast<const char*>(h), sizeof h);
  for (const pktmsg& m : msgs) {
    uint8_t f[14] = {};
    put16(f + 0, 2);
    put16(f + 2, m.orignode);
    put16(f + 4, m.destnode);
    put16(f + 6, m.orignet);
    put16(f + 8, m.destnet);
    put16(f + 10, m.attr);
    out.append(reinterpret_cast<const char*>(f), sizeof f);
    for (const std::string* s : {&m.date, &m.to, &m.from, &m.subj, &m.text}) {
      out += *s;
      out += '\0';
    }
  }
  out += std::string(2, '\0');
  return out;
}

// The packet's header fields we look at, and its messages; `complete` tells
// that the messages ended with the two-byte end mark.
struct packet {
  addr4 orig, dest;
  std::string password;
  std::vector<pktmsg> msgs;
  bool complete = false;
};

inline packet readpacket(const std::string& bytes) {
  packet p;
  if (bytes.size() < 58) return p;
  const uint8_t* h = reinterpret_cast<const uint8_t*>(bytes.data());
  p.orig = {get16(h + 46), get16(h + 20), get16(h + 0), get16(h + 50)};
  p.dest = {get16(h + 48), get16(h + 22), get16(h + 2), get16(h + 52)};
  if (p.orig.net == 0xFFFF) p.orig.net = get16(h + 38);
  p.password = getzstr(h + 26, 8);
  size_t at = 58;
  while (at + 2 <= bytes.size()) {
    const uint8_t* f = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
    if (get16(f) == 0) {
      p.complete = at + 2 == bytes.size();
      break;
    }
    if (get16(f) != 2 || at + 14 > bytes.size()) break;
    pktmsg m;
    m.orignode = get16(f + 2);
    m.destnode = get16(f + 4);
    m.orignet = get16(f + 6);
    m.destnet = get16(f + 8);
    m.attr = get16(f + 10);
    at += 14;
    bool ok = true;
    for (std::string* s : {&m.date, &m.to, &m.from, &m.subj, &m.text}) {
      size_t end = bytes.find('\0', at);
      if (end == std::string::npos) {
        ok = false;
        break;
      }
      *s = bytes.substr(at, end - at);
      at = end + 1;
    }
    if (!ok) break;
    p.msgs.push_back(m);
  }
  return p;
}

// The lines of a message text (CR ends a line, a LF after it is dropped).
inline std::vector<std::string> textlines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\r') {
      lines.push_back(cur);
      cur.clear();
    } else if (c != '\n' && c != '\0') {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

// What a reader sees of a text: its lines without control lines, the AREA:
// line, SEEN-BY lines and the empty lines at its end, joined with CR.
inline std::string visible(const std::string& text) {
  std::vector<std::string> keep;
  for (const std::string& l : textlines(text)) {
    if (!l.empty() && l[0] == '\x01') continue;
    if (l.rfind("AREA:", 0) == 0 || l.rfind("SEEN-BY:", 0) == 0) continue;
    keep.push_back(l);
  }
  while (!keep.empty() && keep.back().empty()) keep.pop_back();
  std::string out;
  for (const std::string& l : keep) out += l + "\r";
  return out;
}

// The control line of a text beginning with "\x01" + `keyword`, "" when none.
inline std::string kludge(const std::string& text, const std::string& keyword) {
  for (const std::string& l : textlines(text))
    if (l.rfind("\x01" + keyword, 0) == 0) return l.substr(1);
  return "";
}

// The SEEN-BY lines of a text joined with blanks, the keyword words left out.
inline std::string seenby(const std::string& text) {
  std::string out;
  for (const std::string& l : textlines(text))
    if (l.rfind("SEEN-BY:", 0) == 0) out += (out.empty() ? "" : " ") + l.substr(l.find_first_not_of(' ', 8));
  return out;
}

// The SEEN-BY entries of a text as "net/node" words (a bare node takes the
// net of the word before it).
inline std::set<std::string> seenset(const std::string& text) {
  std::set<std::string> out;
  std::istringstream words(seenby(text));
  std::string w, net = "0";
  while (words >> w) {
    size_t slash = w.find('/');
    if (slash != std::string::npos) {
      net = w.substr(0, slash);
      w = w.substr(slash + 1);
    }
    out.insert(net + "/" + w);
  }
  return out;
}

// The *.MSG file: a 190-byte header and the text.
//   offset width field
//   0      36    from name          36  36 to name
//   72     72    subject            144 20 date
//   164    2     times read         166 2  destination node
//   168    2     origin node        170 2  cost
//   172    2     origin net         174 2  destination net
//   176..183     zones and points, or time stamps
//   184    2     reply to           186 2  attribute   188 2 next reply
struct msgfile {
  std::string name;  // file name in its directory
  std::string from, to, subj, date, text;
  uint16_t orignet = 0, orignode = 0, destnet = 0, destnode = 0, attr = 0;
};

// Number of a message file name "n.msg" (any case), 0 for other names.
inline unsigned msgnumber(const std::string& name) {
  unsigned n = 0;
  size_t i = 0;
  while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) n = n * 10 + (name[i++] - '0');
  return i > 0 && lower(name.substr(i)) == ".msg" ? n : 0;
}

// The messages of a *.MSG directory in number order; high water marks (the
// message numbered 1 of echo areas, and anything titled so) left out.
inline std::vector<msgfile> readmsgdir(const std::string& dir, bool echoarea) {
  std::vector<std::pair<unsigned, std::string>> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    unsigned n = msgnumber(e.path().filename());
    if (n > 0 && !(echoarea && n == 1)) names.push_back({n, e.path().filename()});
  }
  std::sort(names.begin(), names.end());
  std::vector<msgfile> out;
  for (const auto& nm : names) {
    std::string bytes = slurp(dir + "/" + nm.second);
    if (bytes.size() < 190) continue;
    const uint8_t* h = reinterpret_cast<const uint8_t*>(bytes.data());
    msgfile m;
    m.name = nm.second;
    m.from = getzstr(h, 36);
    m.to = getzstr(h + 36, 36);
    m.subj = getzstr(h + 72, 72);
    m.date = getzstr(h + 144, 20);
    m.destnode = get16(h + 166);
    m.orignode = get16(h + 168);
    m.orignet = get16(h + 172);
    m.destnet = get16(h + 174);
    m.attr = get16(h + 186);
    m.text = bytes.substr(190);
    if (m.subj == "High water mark") continue;
    out.push_back(m);
  }
  return out;
}

// A CrashMail II system in `root`: own address, links (with packet
// passwords), echo areas exported to every link, a NETMAIL and a BAD area,
// all *.MSG; SEEN-BY lines are kept in the stored messages.
class crashsys {
 public:
  struct link {
    std::string address, password;
  };

  crashsys(const std::string& root, const std::string& own, const std::vector<link>& links,
           const std::vector<std::string>& areas, const std::string& packer = "")
      : w(root), tags(areas) {
    for (const char* d : {"inb", "outb", "tmp", "pkt", "msg/netmail", "msg/bad"}) fs::create_directories(w + "/" + d);
    std::ostringstream p;
    p << "SYSOP \"Checker Sysop\"\n"
      << "LOGFILE \"" << w << "/cm.log\"\nLOGLEVEL 4\n"
      << "DUPEFILE \"" << w << "/cm.dupes\" 10000\nDUPEMODE BAD\n"
      << "DEFAULTZONE " << own.substr(0, own.find(':')) << "\n"
      << "INBOUND \"" << w << "/inb\"\nOUTBOUND \"" << w << "/outb\"\n"
      << "TEMPDIR \"" << w << "/tmp\"\nCREATEPKTDIR \"" << w << "/tmp\"\n"
      << "PACKETDIR \"" << w << "/pkt\"\nSTATSFILE \"" << w << "/cm.stats\"\n"
      << "MAXPKTSIZE 512\nCHECKSEENBY\nIMPORTSEENBY\n"
      << "AKA " << own << "\nDOMAIN \"fidonet\"\n";
    if (!packer.empty())
      p << "PACKER \"ZIP\" \"zip -j -q %a %f\" \"unzip -j -o -qq %a\" \"PK\"\n"
        << "PACKER \"ARJ\" \"arj a -e -y %a %f\" \"arj e -y %a\" \"$60$EA\"\n"
        << "PACKER \"ARC\" \"arc a %a %f\" \"arc xo %a\" \"$1A\"\n";
    std::string exports;
    for (const link& l : links) {
      p << "NODE " << l.address << " \"" << packer << "\" \"" << l.password << "\" PACKNETMAIL\n";
      exports += " " + l.address;
    }
    p << "ROUTE \"*:*/*.*\" \"*:*/*.*\" " << own << "\n"
      << "NETMAIL \"NETMAIL\" " << own << " MSG \"" << w << "/msg/netmail\"\n"
      << "AREA \"BAD\" " << own << " MSG \"" << w << "/msg/bad\"\n";
    for (const std::string& t : tags) {
      fs::create_directories(areadir(t));
      p << "AREA \"" << t << "\" " << own << " MSG \"" << areadir(t) << "\"\n";
      if (!exports.empty()) p << "EXPORT" << exports << "\n";
    }
    spill(w + "/crashmail.prefs", p.str());
  }

  std::string inbound() const { return w + "/inb"; }
  std::string areadir(const std::string& tag) const { return w + "/msg/" + lower(tag); }
  std::string netmaildir() const { return w + "/msg/netmail"; }
  std::string baddir() const { return w + "/msg/bad"; }
  std::string packetdir() const { return w + "/pkt"; }
  std::string outbound() const { return w + "/outb"; }
  std::string log() const { return slurp(w + "/cm.log"); }
  std::string output() const { return slurp(w + "/cm.out"); }

  // crashmail TOSS (with `extra` arguments such as NOSECURITY); its exit status.
  int toss(const std::string& extra = "") const {
    std::string cmd = "crashmail SETTINGS '" + w + "/crashmail.prefs' TOSS " + extra + " >'" + w + "/cm.out' 2>&1";
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // What to print when a check fails.
  std::string report() const { return "crashmail output:\n" + output() + "\ncrashmail log:\n" + log(); }

 private:
  std::string w;
  std::vector<std::string> tags;
};

}  // namespace peers
