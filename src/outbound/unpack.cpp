// Compressed inbound mail. Each bundle is unpacked into a private directory
// inside the inbound, ".unpack-XXXXXX":
//
//   LOCK        held open (deny all) by the run that works there
//   x/          the accepted packets under their final 8.3 names
//   t/          what an external tool extracted (ARJ, ARC)
//   BUNDLE.ARJ  a second name of the bundle, for the tool (never a member's name)
//   BAD         marks a bundle that is to be kept as .BAD once its packets are out
//   done/NAME   the bundle itself, moved here once its packets are all in x/
//
// Moving the bundle into done/ is the point of no return: before it, the
// directory is thrown away and the bundle is unpacked again later; after it,
// the packets of x/ go into the inbound (by the next run, when this one ends
// early), and only then is the bundle deleted or renamed to .BAD. So no
// packet is tossed twice and none is lost.
#include "outbound/unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/bytes.h"
#include "support/strutil.h"
#include "toss/badmsg.h"

unpackstate unpacking;

namespace {

constexpr const char* kDirPrefix = ".unpack-";
constexpr const char* kDayCodes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

enum format { kNoFormat, kZip, kLha, kArj, kArc };

const char* formatname(int f) {
  switch (f) {
    case kZip: return "ZIP";
    case kLha: return "LHA";
    case kArj: return "ARJ";
    case kArc: return "ARC";
    default: return "unknown";
  }
}

// The tool and its Debian package for the formats read by a tool.
struct toolinfo {
  const char* program;
  const char* package;
  const char* link;  // the bundle's second name, given to the tool
};
const toolinfo kArjTool = {"arj", "arj", "BUNDLE.ARJ"};
const toolinfo kArcTool = {"arc", "arc", "BUNDLE.ARC"};

// One member of a bundle as its headers tell it.
struct member {
  std::string name;     // as stored
  std::string target;   // the packet name it gets ("" when refused)
  std::string refused;  // why it is not taken ("" when it is)
  uint64_t size = 0;    // the size it claims
  bool sizeknown = false;
};

std::string extof(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}

// A day-named bundle: "*.MO?" ... "*.SU?" in any case.
bool daynamed(const std::string& name) {
  std::string e = strupper(extof(name));
  if (e.size() != 3) return false;
  for (const char* d : kDayCodes)
    if (e.compare(0, 2, d) == 0) return true;
  return false;
}

// Names in the inbound that are never bundles: packets, bad bundles and
// packets (.BAD, .BA1, .B10, ...), hidden entries.
bool neverbundle(const std::string& name) {
  if (name.empty() || name[0] == '.') return true;
  std::string e = strupper(extof(name));
  if (e == "PKT" || e == "BAD") return true;
  if (e.size() == 3 && e[0] == 'B' &&
      ((e[1] == 'A' && std::isdigit(static_cast<unsigned char>(e[2]))) ||
       (std::isdigit(static_cast<unsigned char>(e[1])) &&
        std::isdigit(static_cast<unsigned char>(e[2])))))
    return true;
  return strieq(name, "VELMARIS.MAX");
}

int sniff(const uint8_t* b, long n) {
  if (n >= 4 && b[0] == 'P' && b[1] == 'K' && b[2] == 3 && b[3] == 4) return kZip;
  if (n >= 2 && b[0] == 0x60 && b[1] == 0xEA) return kArj;
  if (n >= 7 && b[2] == '-' && b[3] == 'l' && (b[4] == 'h' || b[4] == 'z') && b[6] == '-')
    return kLha;
  if (n >= 2 && b[0] == 0x1A && b[1] <= 11) return kArc;
  return kNoFormat;
}

// A DOS name: 1-8 characters, a dot, 1-3 characters.
bool is83(const std::string& name) {
  size_t dot = name.find('.');
  if (dot == std::string::npos || dot == 0 || dot > 8) return false;
  size_t ext = name.size() - dot - 1;
  return ext >= 1 && ext <= 3 && name.find('.', dot + 1) == std::string::npos;
}

bool plainchar(unsigned char c) { return std::isalnum(c) || std::strchr("_-$~!#%&@^", c); }

// Decides whether a member may come out, and under which name: only packets
// ("*.PKT"), with no directory part and nothing unprintable; a name that is
// not a plain 8.3 name gets the one the tosser gives long names.
void checkname(member& m) {
  const std::string& n = m.name;
  if (n.empty()) {
    m.refused = "it has no name";
    return;
  }
  if (n.find_first_of("/\\") != std::string::npos || (n.size() >= 2 && n[1] == ':')) {
    m.refused = "its name has a directory part";
    return;
  }
  for (unsigned char c : n)
    if (c < 0x20 || c == 0x7F) {
      m.refused = "its name holds control characters";
      return;
    }
  if (!strieq(extof(n), "PKT")) {
    m.refused = "it is not a packet";
    return;
  }
  bool plain = is83(n) && n[0] != '-';
  for (unsigned char c : n)
    if (c != '.' && !plainchar(c)) plain = false;
  m.target = plain ? strupper(n) : strprintf("%08X.PKT", textcrc(n));
}

void checksize(member& m) {
  if (m.refused.empty() && m.sizeknown && m.size > unpacking.memberlimit)
    m.refused = strprintf("it claims %llu bytes, more than the limit of %llu",
                          static_cast<unsigned long long>(m.size),
                          static_cast<unsigned long long>(unpacking.memberlimit));
}

// A member's name as the console, the log and the reasons file show it.
std::string shown(const std::string& name) {
  std::string out;
  for (unsigned char c : name.substr(0, 40)) out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  return out;
}

// ---------------------------------------------------------------------------
// Reading a bundle through libarchive, from a handle of the platform layer.

struct source {
  int h = -1;
  char buf[65536];
};

la_ssize_t readcb(struct archive* a, void* data, const void** out) {
  source* s = static_cast<source*>(data);
  long n = fileread(s->h, s->buf, sizeof s->buf);
  if (n < 0) {
    archive_set_error(a, EIO, "read error: %s", syserror());
    return -1;
  }
  *out = s->buf;
  return n;
}

la_int64_t seekcb(struct archive*, void* data, la_int64_t off, int whence) {
  source* s = static_cast<source*>(data);
  return fileseek(s->h, off, whence);
}

la_int64_t skipcb(struct archive*, void* data, la_int64_t request) {
  source* s = static_cast<source*>(data);
  int64_t at = filetell(s->h), len = filelength(s->h);
  if (at < 0 || len < 0 || request < 0) return 0;
  int64_t step = std::min<int64_t>(request, len - at);
  if (step <= 0) return 0;
  return fileseek(s->h, at + step, SEEK_SET) < 0 ? 0 : step;
}

struct archivefile {
  struct archive* a = nullptr;
  source src;
  ~archivefile() {
    if (a) archive_read_free(a);
    if (src.h >= 0) fileclose(src.h);
  }
};

bool openarchive(archivefile& f, const std::string& path, int fmt, std::string& fault) {
  f.src.h = shareopen(path, kRead, kDenyWrite);
  if (f.src.h < 0) {
    fault = strprintf("can't open it: %s", syserror());
    return false;
  }
  f.a = archive_read_new();
  if (!f.a) {
    fault = "out of memory";
    return false;
  }
  if (fmt == kZip) archive_read_support_format_zip(f.a);
  else archive_read_support_format_lha(f.a);
  archive_read_set_callback_data(f.a, &f.src);
  archive_read_set_read_callback(f.a, readcb);
  archive_read_set_seek_callback(f.a, seekcb);
  archive_read_set_skip_callback(f.a, skipcb);
  if (archive_read_open1(f.a) != ARCHIVE_OK) {
    fault = archive_error_string(f.a) ? archive_error_string(f.a) : "not readable";
    return false;
  }
  return true;
}

void describe(struct archive_entry* e, member& m) {
  const char* p = archive_entry_pathname(e);
  m.name = p ? p : "";
  m.sizeknown = archive_entry_size_is_set(e) != 0;
  m.size = m.sizeknown ? static_cast<uint64_t>(std::max<la_int64_t>(0, archive_entry_size(e))) : 0;
  if (!p) {
    m.refused = "its name can't be read";
    return;
  }
  if (archive_entry_filetype(e) == AE_IFLNK || archive_entry_symlink(e)) {
    m.refused = "it is a symbolic link";
  } else if (archive_entry_hardlink(e)) {
    m.refused = "it is a link";
  } else if (archive_entry_filetype(e) == AE_IFDIR) {
    m.refused = "it is a directory";
  } else if (archive_entry_filetype(e) != AE_IFREG) {
    m.refused = "it is not a plain file";
  } else if (archive_entry_is_encrypted(e)) {
    m.refused = "it is encrypted";
  }
  if (m.refused.empty()) checkname(m);
  else if (m.name.empty()) m.name = "?";
  checksize(m);
}

// The members of a ZIP or LHA bundle, from their headers.
bool listlib(const std::string& path, int fmt, std::vector<member>& out, std::string& fault) {
  archivefile f;
  if (!openarchive(f, path, fmt, fault)) return false;
  struct archive_entry* e;
  int r;
  while ((r = archive_read_next_header(f.a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    member m;
    describe(e, m);
    out.push_back(m);
    if (out.size() > 10000) {
      fault = "more than 10000 members";
      return false;
    }
  }
  if (r != ARCHIVE_EOF) {
    fault = archive_error_string(f.a) ? archive_error_string(f.a) : "damaged";
    return false;
  }
  return true;
}

// Writes the accepted members of a ZIP or LHA bundle into `dir`. Members that
// unpack to more than they may are refused there and then. `local` tells a
// failure of our own files from a bundle that cannot be read.
bool extractlib(const std::string& path, int fmt, std::vector<member>& members,
                const std::string& dir, std::string& fault, bool& local) {
  archivefile f;
  if (!openarchive(f, path, fmt, fault)) return false;
  struct archive_entry* e;
  uint64_t total = 0;
  std::vector<char> buf(65536);
  for (size_t i = 0;; i++) {
    int r = archive_read_next_header(f.a, &e);
    if (r == ARCHIVE_EOF) break;
    if ((r != ARCHIVE_OK && r != ARCHIVE_WARN) || i >= members.size()) {
      fault = archive_error_string(f.a) ? archive_error_string(f.a) : "damaged";
      return false;
    }
    member& m = members[i];
    if (!m.refused.empty()) continue;
    std::string file = pathjoin(dir, m.target);
    int h = shareopen(file, kWrite, kDenyAll, kOpenCreate | kOpenExclusive);
    if (h < 0 && fileexists(file)) {
      m.refused = "another member has the same name";
      continue;
    }
    if (h < 0) {
      fault = strprintf("can't write %s: %s", file.c_str(), syserror());
      local = true;
      return false;
    }
    uint64_t got = 0;
    bool over = false;
    la_ssize_t n;
    while ((n = archive_read_data(f.a, buf.data(), buf.size())) > 0) {
      got += static_cast<uint64_t>(n);
      if (got > unpacking.memberlimit || total + got > unpacking.bundlelimit) {
        over = true;
        break;
      }
      if (!filewriteall(h, buf.data(), static_cast<size_t>(n))) {
        fault = strprintf("can't write %s: %s", file.c_str(), syserror());
        local = true;
        fileclose(h);
        return false;
      }
    }
    bool closed = fileclose(h);
    if (over) {
      m.refused = got > unpacking.memberlimit
                      ? strprintf("it unpacks to more than the limit of %llu bytes",
                                  static_cast<unsigned long long>(unpacking.memberlimit))
                      : strprintf("the bundle unpacks to more than the limit of %llu bytes",
                                  static_cast<unsigned long long>(unpacking.bundlelimit));
      removefile(file);
      continue;
    }
    if (n < 0) {
      fault = strprintf("member %s: %s", shown(m.name).c_str(),
                        archive_error_string(f.a) ? archive_error_string(f.a) : "damaged");
      return false;
    }
    if (!closed) {
      fault = strprintf("can't write %s: %s", file.c_str(), syserror());
      local = true;
      return false;
    }
    total += got;
  }
  return true;
}

// ---------------------------------------------------------------------------
// ARJ and ARC headers, read here so that no member's name has to be trusted
// to a tool before it is known.

struct reader {
  int h = -1;
  int64_t len = 0;
  bool at(int64_t off, void* buf, size_t n) {
    return off >= 0 && off + static_cast<int64_t>(n) <= len && fileseek(h, off, SEEK_SET) == off &&
           fileread(h, buf, n) == static_cast<long>(n);
  }
};

// ARC: each member is 0x1A, a method byte (0 ends the archive), a 13-byte
// name, the 32-bit packed size, date, time, CRC and (not with method 1) the
// 32-bit unpacked size; then the packed data.
bool listarc(reader& rd, std::vector<member>& out, std::string& fault) {
  int64_t pos = 0;
  for (;;) {
    uint8_t h[29];
    if (!rd.at(pos, h, 2)) {
      fault = "it ends without its end mark";
      return false;
    }
    if (h[0] != 0x1A) {
      fault = strprintf("damaged header at offset %lld", static_cast<long long>(pos));
      return false;
    }
    int method = h[1];
    if (method == 0) return true;
    if (method > 9) {
      fault = strprintf("member of an unknown kind (method %d)", method);
      return false;
    }
    size_t hlen = method == 1 ? 25 : 29;
    if (!rd.at(pos, h, hlen)) {
      fault = "it ends inside a header";
      return false;
    }
    member m;
    m.name.assign(reinterpret_cast<const char*>(h + 2), strnlen(reinterpret_cast<const char*>(h + 2), 13));
    uint32_t packed = get32(h + 15);
    m.size = method == 1 ? packed : get32(h + 25);
    m.sizeknown = true;
    checkname(m);
    checksize(m);
    out.push_back(m);
    pos += static_cast<int64_t>(hlen) + packed;
    if (pos > rd.len) {
      fault = "it ends inside a member";
      return false;
    }
    if (out.size() > 10000) {
      fault = "more than 10000 members";
      return false;
    }
  }
}

// ARJ: headers 0x60 0xEA, a 16-bit size (0 ends the archive), the basic
// header with its CRC, extended headers, then the packed data; the first
// header describes the archive.
bool listarj(reader& rd, std::vector<member>& out, std::string& fault) {
  int64_t pos = 0;
  bool first = true;
  for (;;) {
    uint8_t id[4];
    if (!rd.at(pos, id, 4)) {
      fault = "it ends without its end mark";
      return false;
    }
    if (id[0] != 0x60 || id[1] != 0xEA) {
      fault = strprintf("damaged header at offset %lld", static_cast<long long>(pos));
      return false;
    }
    size_t size = get16(id + 2);
    if (size == 0) return first ? (fault = "it has no archive header", false) : true;
    if (size < 30 || size > 2600) {
      fault = strprintf("damaged header at offset %lld", static_cast<long long>(pos));
      return false;
    }
    std::vector<uint8_t> h(size + 4);
    if (!rd.at(pos + 4, h.data(), size + 4)) {
      fault = "it ends inside a header";
      return false;
    }
    if ((textcrc(h.data(), size) ^ 0xFFFFFFFFu) != get32(h.data() + size)) {
      fault = strprintf("header CRC error at offset %lld", static_cast<long long>(pos));
      return false;
    }
    size_t fhs = h[0];
    int flags = h[4], type = h[6];
    uint32_t packed = get32(h.data() + 12);
    member m;
    if (fhs < 30 || fhs >= size) {
      fault = "damaged header";
      return false;
    }
    m.name.assign(reinterpret_cast<const char*>(h.data() + fhs),
                  strnlen(reinterpret_cast<const char*>(h.data() + fhs), size - fhs));
    m.size = get32(h.data() + 16);
    m.sizeknown = true;
    pos += 4 + static_cast<int64_t>(size) + 4;
    bool special = false;
    for (;;) {
      uint8_t ext[3];
      if (!rd.at(pos, ext, 2)) {
        fault = "it ends inside a header";
        return false;
      }
      size_t esize = get16(ext);
      if (esize == 0) {
        pos += 2;
        break;
      }
      if (rd.at(pos + 2, ext + 2, 1) && ext[2] == 'U') special = true;  // links, devices
      pos += 2 + static_cast<int64_t>(esize) + 4;
    }
    if (first) {
      first = false;
      if (flags & 0x04) {
        fault = "it is one volume of several";
        return false;
      }
      continue;
    }
    if (flags & 0x01) {
      fault = strprintf("member %s is encrypted", shown(m.name).c_str());
      return false;
    }
    if (flags & 0x04 || flags & 0x08) {
      fault = "it is one volume of several";
      return false;
    }
    if (type == 3) m.refused = "it is a directory";
    else if (type != 0 && type != 1) m.refused = "it is not a plain file";
    else if (special) m.refused = "it is a link or a device";
    if (m.refused.empty()) checkname(m);
    checksize(m);
    out.push_back(m);
    pos += packed;
    if (pos > rd.len) {
      fault = "it ends inside a member";
      return false;
    }
    if (out.size() > 10000) {
      fault = "more than 10000 members";
      return false;
    }
  }
}

bool listtool(const std::string& path, int fmt, std::vector<member>& out, std::string& fault) {
  reader rd;
  rd.h = shareopen(path, kRead, kDenyWrite);
  if (rd.h < 0) {
    fault = strprintf("can't open it: %s", syserror());
    return false;
  }
  rd.len = filelength(rd.h);
  bool ok = fmt == kArj ? listarj(rd, out, fault) : listarc(rd, out, fault);
  fileclose(rd.h);
  return ok;
}

// Runs the tool on the bundle's second name in tmp/t and moves the accepted
// members, as plain files of the size they claimed, into tmp/x.
bool extracttool(const std::string& tmp, int fmt, const std::string& program,
                 std::vector<member>& members, std::string& fault, bool& local) {
  const toolinfo& t = fmt == kArj ? kArjTool : kArcTool;
  std::string tdir = pathjoin(tmp, "t"), xdir = pathjoin(tmp, "x");
  if (!makedir(tdir)) {
    fault = strprintf("can't make %s: %s", tdir.c_str(), syserror());
    local = true;
    return false;
  }
  std::vector<std::string> argv{program};
  if (fmt == kArj) argv.insert(argv.end(), {"e", "-y"});
  else argv.push_back("x");
  argv.push_back(std::string("../") + t.link);
  int status = runtool(argv, tdir, unpacking.memberlimit + 1, pathjoin(tmp, "OUTPUT"));
  if (status == kToolSignal + SIGXFSZ) {
    fault = strprintf("a member unpacks to more than the limit of %llu bytes",
                      static_cast<unsigned long long>(unpacking.memberlimit));
    return false;
  }
  if (status != 0) {
    // A tool that could not run, or that a signal stopped, says nothing
    // about the bundle: it is tried again by a later run.
    local = status < 0 || status > kToolSignal;
    fault = status < 0 ? strprintf("%s could not be run", t.program)
            : local    ? strprintf("%s was stopped by signal %d", t.program, status - kToolSignal)
                       : strprintf("%s ended with status %d", t.program, status);
    return false;
  }
  std::vector<rawentry> got;
  if (!listentries(tdir, got)) {
    fault = strprintf("can't read %s: %s", tdir.c_str(), syserror());
    local = true;
    return false;
  }
  uint64_t total = 0;
  for (member& m : members) {
    if (!m.refused.empty()) continue;
    const rawentry* found = nullptr;
    for (const rawentry& e : got)
      if (strieq(e.name, m.name) && (!found || e.name == m.name)) found = &e;
    if (!found || found->kind != kEntFile || found->size != m.size) {
      fault = strprintf("%s left member %s %s", t.program, shown(m.name).c_str(),
                        !found ? "out" : found->kind != kEntFile ? "as no plain file"
                                                                 : "of another size");
      return false;
    }
    total += found->size;
    if (total > unpacking.bundlelimit) {
      m.refused = strprintf("the bundle unpacks to more than the limit of %llu bytes",
                            static_cast<unsigned long long>(unpacking.bundlelimit));
      continue;
    }
    if (!renamefile(pathjoin(tdir, found->name), pathjoin(xdir, m.target))) {
      if (fileexists(pathjoin(xdir, m.target))) {
        m.refused = "another member has the same name";
        continue;
      }
      fault = strprintf("can't move %s: %s", shown(m.name).c_str(), syserror());
      local = true;
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reporting

// A console line, and the same text in the log, broken at blanks into lines
// the log keeps whole.
void report(int level, const std::string& text) {
  conmsg(" %s\n", text.c_str());
  const size_t width = kLogText - 2;
  std::string rest = text, lead;
  while (lead.size() + rest.size() > width) {
    size_t cut = rest.rfind(' ', width - lead.size());
    if (cut == std::string::npos || cut == 0) cut = width - lead.size();
    logmsg(level, "%s%s", lead.c_str(), rest.substr(0, cut).c_str());
    rest = rest.substr(cut + (rest[cut] == ' ' ? 1 : 0));
    lead = "  ";
  }
  logmsg(level, "%s%s", lead.c_str(), rest.c_str());
}

// One line in the reasons file of the start directory, with its header when new.
void reason(const std::string& text) {
  std::string path = instartdir(kWhyFile);
  bool isnew = !fileexists(path);
  int h = shareopen(path, kWrite, kDenyWrite, kOpenCreate | kOpenAppend);
  if (h < 0) return;
  std::string data = (isnew ? "Reasons for bad messages:\r\r" : "") + (" " + text + "\r");
  filewriteall(h, data.data(), data.size());
  fileclose(h);
}

// ---------------------------------------------------------------------------
// The private directory

// A free name in `dir` for a packet named `want`: itself, else the same with
// its last two characters counting up in hexadecimal.
std::string freepktname(const std::string& dir, const std::string& want) {
  if (!fileexists(pathjoin(dir, want))) return want;
  std::string stem = want.substr(0, want.find('.'));
  stem = stem.substr(0, 6);
  for (unsigned i = 0; i < 256; i++) {
    std::string n = strprintf("%s%02X.PKT", stem.c_str(), i);
    if (!fileexists(pathjoin(dir, n))) return n;
  }
  for (unsigned i = 0; i < 4096; i++) {
    std::string n = strprintf("%08X.PKT", textcrc(want) + i);
    if (!fileexists(pathjoin(dir, n))) return n;
  }
  return "";
}

// A free .BAD name (.BAD, .BA1 .. .BA9, .B10 .. .B99) for `name` in `dir`.
std::string freebadname(const std::string& dir, const std::string& name) {
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  for (int i = 0; i < 100; i++) {
    std::string ext = i == 0 ? "BAD" : i < 10 ? strprintf("BA%d", i) : strprintf("B%02d", i);
    std::string n = stem + "." + ext;
    if (!fileexists(pathjoin(dir, n))) return n;
  }
  return "";
}

// Renames a file to a free .BAD name beside it; gives the new name or "".
std::string renamebad(const std::string& path) {
  std::string dir = pathdir(path), name = pathbase(path);
  for (int tries = 0; tries < 5; tries++) {
    std::string bad = freebadname(dir, name);
    if (bad.empty()) return "";
    if (renamefile(path, pathjoin(dir, bad))) return bad;
    if (!fileexists(pathjoin(dir, bad))) return "";
  }
  return "";
}

struct workdir {
  std::string path;
  int lock = -1;
  void close() {
    if (lock >= 0) fileclose(lock);
    lock = -1;
  }
};

bool makework(const std::string& inbound, workdir& w, std::string& fault) {
  if (!maketempdir(inbound, kDirPrefix, w.path)) {
    fault = strprintf("can't make a directory in %s: %s", inbound.c_str(), syserror());
    return false;
  }
  w.lock = shareopen(pathjoin(w.path, "LOCK"), kReadWrite, kDenyAll, kOpenCreate);
  if (w.lock < 0 || !makedir(pathjoin(w.path, "x"))) {
    fault = strprintf("can't prepare %s: %s", w.path.c_str(), syserror());
    w.close();
    removetree(w.path);
    return false;
  }
  return true;
}

void dropwork(workdir& w) {
  w.close();
  if (!removetree(w.path)) logmsg(1, "Can't remove %s: %s", w.path.c_str(), syserror());
}

// Moves the packets of x/ into the inbound and settles the bundle in done/:
// deleted, or renamed to .BAD when the work directory says so. False when a
// step failed: the directory is then left for a later run to finish.
bool finishwork(workdir& w, const std::string& inbound, const std::string& bundlename,
                std::vector<std::string>& moved) {
  std::string xdir = pathjoin(w.path, "x");
  std::vector<rawentry> left;
  if (!listentries(xdir, left)) {
    report(1, strprintf("Can't read %s: %s", xdir.c_str(), syserror()));
    return false;
  }
  std::sort(left.begin(), left.end(),
            [](const rawentry& a, const rawentry& b) { return a.name < b.name; });
  for (const rawentry& e : left) {
    if (e.kind != kEntFile || !strieq(extof(e.name), "PKT")) continue;
    bool done = false;
    for (int tries = 0; tries < 5 && !done; tries++) {
      std::string to = freepktname(inbound, e.name);
      if (to.empty()) break;
      if (renamefile(pathjoin(xdir, e.name), pathjoin(inbound, to))) {
        if (to != e.name) logmsg(3, "Packet %s of %s renamed to %s", e.name.c_str(), bundlename.c_str(), to.c_str());
        moved.push_back(to);
        done = true;
      } else if (!fileexists(pathjoin(inbound, to))) {
        break;
      }
    }
    if (!done) {
      report(1, strprintf("Can't move packet %s of %s into %s: %s", e.name.c_str(),
                          bundlename.c_str(), inbound.c_str(), syserror()));
      return false;
    }
  }
  std::string kept = pathjoin(pathjoin(w.path, "done"), bundlename);
  if (fileexists(pathjoin(w.path, "BAD"))) {
    std::string bad;
    for (int tries = 0; tries < 5 && bad.empty(); tries++) {
      std::string n = freebadname(inbound, bundlename);
      if (n.empty()) break;
      if (renamefile(kept, pathjoin(inbound, n))) bad = n;
      else if (!fileexists(pathjoin(inbound, n))) break;
    }
    if (bad.empty()) {
      report(1, strprintf("Can't rename %s to a .BAD name: %s", bundlename.c_str(), syserror()));
      return false;
    }
    report(1, strprintf("Bundle %s renamed to %s", bundlename.c_str(), bad.c_str()));
  } else if (!removefile(kept)) {
    report(1, strprintf("Can't delete %s: %s", kept.c_str(), syserror()));
    return false;
  }
  return true;
}

// The work directories of runs that ended while unpacking: a directory
// whose bundle had been taken has its packets moved in; the others go.
void recoverwork(const std::string& inbound) {
  std::vector<rawentry> all;
  if (!listentries(inbound, all)) return;
  for (const rawentry& e : all) {
    if (e.kind != kEntDir || e.name.rfind(kDirPrefix, 0) != 0) continue;
    workdir w;
    w.path = pathjoin(inbound, e.name);
    w.lock = shareopen(pathjoin(w.path, "LOCK"), kReadWrite, kDenyAll, kOpenCreate);
    if (w.lock < 0) continue;  // another run works there
    std::vector<rawentry> done;
    listentries(pathjoin(w.path, "done"), done);
    const rawentry* bundle = nullptr;
    for (const rawentry& d : done)
      if (d.kind == kEntFile) bundle = &d;
    if (bundle) {
      std::vector<std::string> moved;
      logmsg(2, "Finishing the unpacking of %s", bundle->name.c_str());
      if (!finishwork(w, inbound, bundle->name, moved)) {
        w.close();
        continue;
      }
    }
    dropwork(w);
  }
}

// Logs the packets a bundle held, a few to a line.
void logpackets(const std::string& name, uint64_t size, const std::vector<std::string>& moved) {
  conmsg(" Unpacked %s, %llu bytes: %d packet%s\n", name.c_str(),
         static_cast<unsigned long long>(size), static_cast<int>(moved.size()),
         moved.size() == 1 ? "" : "s");
  logmsg(2, "Unpacked %s, %llu bytes, %d packet%s", name.c_str(),
         static_cast<unsigned long long>(size), static_cast<int>(moved.size()),
         moved.size() == 1 ? "" : "s");
  for (size_t i = 0; i < moved.size(); i += 4) {
    std::string line;
    for (size_t j = i; j < moved.size() && j < i + 4; j++) line += " " + moved[j];
    logmsg(2, "%s held%s", name.c_str(), line.c_str());
  }
}

unpackresult badbundle(const std::string& path, const std::string& why) {
  std::string name = pathbase(path);
  std::string bad = renamebad(path);
  if (bad.empty()) {
    report(1, strprintf("Bundle %s unreadable (%s), can't rename it: %s", shown(name).c_str(),
                        why.c_str(), syserror()));
    reason(strprintf("Bundle %s unreadable: %s", shown(name).c_str(), why.c_str()));
    return kUnpackLeft;
  }
  report(1, strprintf("Bundle %s unreadable (%s), renamed to %s", shown(name).c_str(), why.c_str(),
                      bad.c_str()));
  reason(strprintf("Bundle %s unreadable: %s; renamed to %s", shown(name).c_str(), why.c_str(),
                   bad.c_str()));
  return kUnpackBad;
}

}  // namespace

unpackresult unpackbundle(const std::string& bundle, const std::string& inbound) {
  std::string name = pathbase(bundle);
  bool named = daynamed(name);
  direntry st;
  if (!filestat(bundle, st) || st.isdir) return kNotBundle;
  int fmt = kNoFormat;
  {
    int h = shareopen(bundle, kRead, kDenyWrite);
    if (h < 0) {
      report(1, strprintf("Can't open bundle %s: %s", shown(name).c_str(), syserror()));
      return kUnpackLeft;
    }
    uint8_t head[8];
    long n = fileread(h, head, sizeof head);
    fileclose(h);
    fmt = sniff(head, n);
    if (fmt == kNoFormat) {
      if (!named) return kNotBundle;
      return badbundle(bundle, n == 0 ? "it is empty" : "not a known archive format");
    }
  }

  std::vector<member> members;
  std::string fault;
  bool tool = fmt == kArj || fmt == kArc;
  bool listed = tool ? listtool(bundle, fmt, members, fault) : listlib(bundle, fmt, members, fault);
  bool haspackets = false;
  for (const member& m : members)
    if (strieq(extof(m.name), "PKT")) haspackets = true;
  if (!named && !haspackets) return kNotBundle;  // a file attach that happens to be an archive
  if (!listed) return badbundle(bundle, strprintf("%s: %s", formatname(fmt), fault.c_str()));

  std::string program;
  if (tool) {
    const toolinfo& t = fmt == kArj ? kArjTool : kArcTool;
    // Two members of one name would overwrite each other in the tool's hands.
    for (size_t i = 0; i < members.size(); i++)
      for (size_t j = 0; j < i && members[i].refused.empty(); j++)
        if (members[j].refused.empty() && (strieq(members[i].name, members[j].name) ||
                                           members[i].target == members[j].target))
          members[i].refused = "another member has the same name";
    // A tool is not trusted with a bundle of hostile members at all.
    for (const member& m : members)
      if (!m.refused.empty() && m.refused != "it is not a packet") {
        for (const member& r : members) {
          if (r.refused.empty()) continue;
          std::string text = strprintf("Member %s of %s refused: %s", shown(r.name).c_str(),
                                       shown(name).c_str(), r.refused.c_str());
          report(1, text);
          reason(text);
        }
        return badbundle(bundle, strprintf("%s members refused", formatname(fmt)));
      }
    if (unpacking.usetools) program = findprogram(t.program);
    if (program.empty()) {
      report(1, strprintf("Bundle %s is %s: install the Debian package %s to unpack it",
                          shown(name).c_str(), formatname(fmt), t.package));
      return kUnpackLeft;
    }
  }

  workdir w;
  if (!makework(inbound, w, fault)) {
    report(1, strprintf("Can't unpack %s: %s", shown(name).c_str(), fault.c_str()));
    return kUnpackLeft;
  }
  bool ok, local = false;
  if (tool) {
    const toolinfo& t = fmt == kArj ? kArjTool : kArcTool;
    std::string link = pathjoin(w.path, t.link);
    ok = linkfile(bundle, link);
    if (!ok) {
      fault = strprintf("can't link it into %s: %s", w.path.c_str(), syserror());
      local = true;
    }
    if (ok) ok = extracttool(w.path, fmt, program, members, fault, local);
  } else {
    ok = extractlib(bundle, fmt, members, pathjoin(w.path, "x"), fault, local);
  }
  if (!ok) {
    dropwork(w);
    if (!local) return badbundle(bundle, strprintf("%s: %s", formatname(fmt), fault.c_str()));
    // Not the bundle's fault (a full disk, say): it waits for a later run.
    report(1, strprintf("Can't unpack %s: %s", shown(name).c_str(), fault.c_str()));
    return kUnpackLeft;
  }

  bool refused = false;
  for (const member& m : members) {
    if (m.refused.empty()) continue;
    refused = true;
    std::string text = strprintf("Member %s of %s refused: %s", shown(m.name).c_str(),
                                 shown(name).c_str(), m.refused.c_str());
    report(1, text);
    reason(text);
  }
  if (refused) {
    int h = shareopen(pathjoin(w.path, "BAD"), kWrite, kDenyNone, kOpenCreate);
    if (h < 0 || !fileclose(h)) {
      report(1, strprintf("Can't unpack %s: %s", shown(name).c_str(), syserror()));
      dropwork(w);
      return kUnpackLeft;
    }
  }
  // The point of no return: the bundle moves into the work directory.
  std::string donedir = pathjoin(w.path, "done");
  if (!makedir(donedir) || !renamefile(bundle, pathjoin(donedir, name))) {
    report(1, strprintf("Can't take bundle %s: %s", shown(name).c_str(), syserror()));
    dropwork(w);
    return kUnpackLeft;
  }
  std::vector<std::string> moved;
  if (!finishwork(w, inbound, name, moved)) {
    w.close();  // the next run finishes it
    logpackets(name, st.size, moved);
    return kUnpackLeft;
  }
  dropwork(w);
  logpackets(name, st.size, moved);
  return refused ? kUnpackBad : kUnpacked;
}

void unpackinbound() {
  std::string inbound = droptrailsep(fsname(cfg.inbound));
  if (inbound.empty()) return;
  recoverwork(inbound);
  std::vector<rawentry> all;
  if (!listentries(inbound, all)) return;
  std::sort(all.begin(), all.end(),
            [](const rawentry& a, const rawentry& b) { return a.name < b.name; });
  bool said = false;
  for (const rawentry& e : all) {
    if (e.kind != kEntFile || neverbundle(e.name)) continue;
    std::string path = pathjoin(inbound, e.name);
    if (!daynamed(e.name)) {
      // Other files are looked at only when their first bytes say archive.
      int h = shareopen(path, kRead, kDenyNone);
      if (h < 0) continue;
      uint8_t head[8];
      long n = fileread(h, head, sizeof head);
      fileclose(h);
      if (sniff(head, n) == kNoFormat) continue;
    }
    if (!said) {
      logmsg(3, "Unpacking compressed mail");
      said = true;
    }
    unpackbundle(path, inbound);
  }
}
