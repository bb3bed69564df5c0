// The Synchronet writer: the index and pointer codecs, the open index, and
// storing the current message as a new message file with its index entry.
#include "msgbase/synchronet/syncbase.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/addr.h"
#include "outbound/export.h"
#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/bytes.h"
#include "support/strutil.h"
#include "toss/journal.h"
#include "toss/msgrec.h"

syncstate syncst;

namespace {

constexpr size_t kHdrReadMax = 4096;   // bytes read to find index lines 1 and 2
constexpr size_t kCountLineMax = 16;   // characters of line 1 that are read
constexpr unsigned kNameSlots = 4096;  // second number of a message file name
constexpr int kMaxDraws = 64;          // first numbers tried before giving up
constexpr size_t kWrapAt = 78;         // longest body line written unbroken
constexpr size_t kBlankWithin = 80;    // a break blank is looked for this far
constexpr size_t kHardBreak = 79;      // with none, the break comes after this many

const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The next line of `s` from `pos`: it ends at LF, CR is dropped, Ctrl-Z ends
// the file; at most `max` characters are kept and the rest is skipped. False
// at the end.
bool nextline(const std::string& s, size_t& pos, size_t max, std::string& out) {
  out.clear();
  if (pos >= s.size() || s[pos] == '\x1a') return false;
  while (pos < s.size() && s[pos] != '\n' && s[pos] != '\x1a') {
    if (s[pos] != '\r' && out.size() < max) out += s[pos];
    pos++;
  }
  if (pos < s.size() && s[pos] == '\n') pos++;
  return true;
}

// Names and subjects in the index and the message file's header lines are
// plain single lines: a line break would shift every line after it, and tabs,
// escape sequences or bells would reach the BBS's screens.
std::string plainline(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

std::string field(const std::string& line, size_t at) {
  return line.size() > at ? line.substr(at) : std::string();
}

uint32_t hexfield(const std::string& line, size_t at) {
  std::string h = field(line, at).substr(0, 8);
  return static_cast<uint32_t>(std::strtoul(h.c_str(), nullptr, 16));
}

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

long readsome(int h, int64_t off, std::string& out, size_t max) {
  out.clear();
  if (fileseek(h, off, SEEK_SET) != off) return -1;
  char buf[4096];
  while (out.size() < max) {
    size_t want = max - out.size() < sizeof buf ? max - out.size() : sizeof buf;
    long n = fileread(h, buf, want);
    if (n < 0) return -1;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return static_cast<long>(out.size());
}

// The pseudo-random number generator the file names are drawn with, 0 to 32767.
unsigned nextrandom() {
  if (!syncst.seeded) {
    syncst.seed = static_cast<uint32_t>(nowseconds());
    syncst.seeded = true;
  }
  syncst.seed = syncst.seed * 22695477u + 1u;
  return (syncst.seed >> 16) & 0x7fffu;
}

void writeerror(const arearec& area, const char* what) {
  std::string why = syserror();
  conmsg(" Error writing %s in Synchronet sub-board %s (%s), message not stored!\n", what,
         area.path.c_str(), why.c_str());
  logmsg(1, "Error writing %s in Synchronet sub-board %s: %s", what, area.path.c_str(),
         why.c_str());
}

// Creates a new message file with a free name in the current directory; gives
// its handle and name, or -1.
int newmsgname(std::string& name) {
  for (int draw = 0; draw < kMaxDraws; draw++) {
    unsigned a = nextrandom() * 4095u / 32768u;
    for (unsigned i = 0; i < kNameSlots; i++) {
      name = strprintf("FN%03X%03X", a, i);
      std::string file = name + ".MSG";
      if (fileexists(file)) continue;
      jcreate(file);
      int h = shareopen(file, kWrite, kDenyAll, kOpenCreate | kOpenExclusive);
      if (h >= 0) return h;
      if (!fileexists(file)) return -1;  // not a name taken meanwhile
    }
  }
  return -1;
}

// Inside the message directory: the message file and the index entry. Nothing
// is left behind when either cannot be written.
bool storein(const arearec& area) {
  std::string name;
  int h = newmsgname(name);
  if (h < 0) {
    writeerror(area, "a new message file");
    return false;
  }
  std::string file = name + ".MSG";
  std::string text = fillpattern(syncst.subjpat, plainline(msg.subj)) + "\n" +
                     fillpattern(syncst.frompat, plainline(msg.from)) + "\n" +
                     fillpattern(syncst.datepat, syncdate(msg.datevalue)) + "\n\n" +
                     wrapbody(msg.text ? msg.text : "");
  std::string bytes = dostext(text);
  bool ok = filewriteall(h, bytes.data(), bytes.size());
  ok = fileclose(h) && ok;
  if (!ok) {
    writeerror(area, file.c_str());
    removefile(file);
    return false;
  }

  // The origin address is taken from the origin line for the index only; the
  // message keeps the address it came with for the other copies.
  netaddr keep = msg.orig;
  originaddr();
  netaddr origin = msg.orig;
  msg.orig = keep;

  uint32_t now = static_cast<uint32_t>(nowseconds());
  ixtentry e;
  e.name = name;
  e.msgtime = msg.datevalue;
  e.from = msg.from + "@" + addrtextfull(origin);
  e.written = now;
  e.to = msg.to;
  e.subj = msg.subj;
  std::string entry = dostext(encodeentry(e));
  int64_t end = fileseek(syncst.ixt, 0, SEEK_END);
  if (end >= 0) jappend(syncst.ixt, end);
  if (end < 0 || !filewriteall(syncst.ixt, entry.data(), entry.size())) {
    writeerror(area, syncst.ixtname.c_str());
    if (end >= 0) filetruncate(syncst.ixt, end);
    removefile(file);
    return false;
  }
  syncst.count++;
  syncst.lastwrite = now;
  syncst.changed = true;
  return true;
}

// Writes the header of the open index when its length differs from the one
// in the file: the whole file is written anew beside it and put in its place.
bool rebuildindex(const std::string& hdr) {
  std::string content;
  int64_t len = filelength(syncst.ixt);
  if (len < 0 || readsome(syncst.ixt, 0, content, static_cast<size_t>(len)) != len) return false;
  std::string rest = content.size() > syncst.hdrlen ? content.substr(syncst.hdrlen) : "";
  std::string bytes = hdr + rest;
  fileclose(syncst.ixt);
  syncst.ixt = -1;
  std::string tmp = syncst.ixtname.substr(0, syncst.ixtname.size() - 4) + ".$$$";
  if (!enterdir(syncst.ctrldir)) {
    leavedir();
    return false;
  }
  removefile(tmp);
  int h = shareopen(tmp, kWrite, kDenyAll, kOpenCreate | kOpenTruncate);
  bool ok = h >= 0 && filewriteall(h, bytes.data(), bytes.size());
  if (h >= 0) ok = fileclose(h) && ok;
  // One rename puts the new index in the old one's place: at no moment,
  // killed or not, is the sub-board without an index.
  ok = ok && publishfile(tmp, syncst.ixtname, true);
  if (!ok) removefile(tmp);
  leavedir();
  return ok;
}

}  // namespace

void encodeptr(uint32_t t, uint8_t* p) { put32(p, t); }
uint32_t decodeptr(const uint8_t* p) { return get32(p); }

std::string encodeixthdr(const ixthdr& h) {
  return strprintf("%05u\n%08lX\n", static_cast<unsigned>(h.count),
                   static_cast<unsigned long>(h.lastwrite));
}

size_t decodeixthdr(const std::string& text, ixthdr& h) {
  size_t pos = 0;
  std::string l1, l2;
  nextline(text, pos, kCountLineMax, l1);
  nextline(text, pos, kEntryLineMax, l2);
  h.count = static_cast<uint32_t>(std::strtoul(l1.c_str(), nullptr, 10));
  h.lastwrite = hexfield(l2, 0);
  return pos;
}

std::string encodeentry(const ixtentry& e) {
  return strprintf("%s %08lX %s\n%08lX %s\n%s\n", plainline(e.name).c_str(),
                   static_cast<unsigned long>(e.msgtime), plainline(e.from).c_str(),
                   static_cast<unsigned long>(e.written), plainline(e.to).c_str(),
                   plainline(e.subj).c_str());
}

ixtentry decodeentry(const std::string& l1, const std::string& l2, const std::string& l3) {
  ixtentry e;
  e.name = cut(l1, 8);
  e.msgtime = hexfield(l1, kEntryTimeAt);
  e.from = field(l1, kEntryFromAt);
  e.written = hexfield(l2, 0);
  e.to = field(l2, kEntryToAt);
  e.subj = l3;
  return e;
}

std::string dostext(const std::string& s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16 + 2);
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string syncdate(uint32_t seconds) {
  struct tm t {};
  localtm(static_cast<time_t>(seconds), t);
  int hour = t.tm_hour % 12;
  if (hour == 0) hour = 12;
  return strprintf("%s %s %02d %d %02d:%02d %s", kDays[t.tm_wday % 7], kMonths[t.tm_mon % 12],
                   t.tm_mday, t.tm_year + 1900, hour, t.tm_min, t.tm_hour < 12 ? "am" : "pm");
}

std::string fillpattern(const std::string& pattern, const std::string& value) {
  size_t at = pattern.find("%s");
  if (at == std::string::npos) return pattern;
  return pattern.substr(0, at) + value + pattern.substr(at + 2);
}

std::string wrapbody(const char* body) {
  std::string out;
  const char* p = body;
  while (*p) {
    size_t n = 0;
    while (p[n] && p[n] != '\r' && p[n] != '\n') n++;
    std::string line(p, n);
    size_t s = 0;
    for (;;) {
      if (line.size() - s <= kWrapAt) {
        out += line.substr(s) + "\n";
        break;
      }
      size_t brk = std::string::npos;
      for (size_t k = s + kBlankWithin; k-- > s;)
        if (line[k] == ' ') {
          brk = k;
          break;
        }
      if (brk == std::string::npos) {
        brk = s + kHardBreak;
        while (brk < line.size() && line[brk] != ' ') brk++;
      }
      out += line.substr(s, brk - s) + "\n";
      if (brk >= line.size()) break;
      s = brk + 1;
    }
    p += n;
    if ((p[0] == '\r' && p[1] == '\n') || (p[0] == '\n' && p[1] == '\r'))
      p += 2;
    else if (*p)
      p++;
  }
  return out;
}

bool opensyncarea(const arearec& area) {
  if (syncst.ixt >= 0) {
    if (strieq(syncst.opentag, area.tag)) return true;
    closesyncarea();
  }
  std::string name = syncst.indexpath + "SUBS\\" + strupper(area.path) + ".IXT";
  if (!enterdir(syncst.ctrldir)) {
    leavedir();
    return false;
  }
  if (!fileexists(name)) {
    int h = shareopen(name, kWrite, kDenyAll, kOpenCreate | kOpenExclusive);
    if (h >= 0) {
      std::string hdr = dostext(encodeixthdr(ixthdr{}));
      bool ok = filewriteall(h, hdr.data(), hdr.size());
      ok = fileclose(h) && ok;
      if (!ok) removefile(name);
    }
  }
  int h = shareopen(name, kReadWrite, kDenyNone);
  leavedir();
  if (h < 0) return false;
  std::string head;
  if (readsome(h, 0, head, kHdrReadMax) < 0) {
    fileclose(h);
    return false;
  }
  ixthdr hdr;
  syncst.hdrlen = decodeixthdr(head, hdr);
  syncst.count = hdr.count;
  syncst.lastwrite = hdr.lastwrite;
  syncst.ixt = h;
  syncst.ixtname = name;
  syncst.opentag = area.tag;
  syncst.changed = false;
  return true;
}

void closesyncarea() {
  if (syncst.ixt < 0) return;
  if (syncst.changed) {
    std::string hdr = dostext(encodeixthdr(ixthdr{syncst.count, syncst.lastwrite}));
    bool ok;
    if (hdr.size() == syncst.hdrlen)
      ok = fileseek(syncst.ixt, 0, SEEK_SET) == 0 &&
           filewriteall(syncst.ixt, hdr.data(), hdr.size());
    else
      ok = rebuildindex(hdr);
    if (!ok) {
      std::string why = syserror();
      conmsg(" Error updating Synchronet index %s (%s)!\n", syncst.ixtname.c_str(), why.c_str());
      logmsg(1, "Error updating Synchronet index %s: %s", syncst.ixtname.c_str(), why.c_str());
    }
  }
  if (syncst.ixt >= 0) fileclose(syncst.ixt);
  syncst.ixt = -1;
  syncst.opentag.clear();
  syncst.ixtname.clear();
  syncst.changed = false;
}

bool writesync(const arearec& area) {
  if (!opensyncarea(area)) {
    std::string why = syserror();
    conmsg(" Error: can't open the index of Synchronet sub-board %s (%s), message not stored!\n",
           area.path.c_str(), why.c_str());
    logmsg(1, "Can't open index of Synchronet sub-board %s: %s", area.path.c_str(), why.c_str());
    return false;
  }
  std::string msgdir = syncst.datapath + "SUBS\\" + strupper(area.path);
  if (!enterdir(syncst.ctrldir)) {
    leavedir();
    writeerror(area, "the control directory");
    return false;
  }
  if (!direxists(msgdir)) makedir(msgdir);
  bool ok = false;
  if (enterdir(msgdir))
    ok = storein(area);
  else
    writeerror(area, "the message directory");
  leavedir();
  leavedir();
  return ok;
}
