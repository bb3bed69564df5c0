// The *.MSG file: header codec, reading a file into the current message,
// writing the current message out, new message numbers and the 1.MSG mark.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/addr.h"
#include "config/areas.h"
#include "config/config.h"
#include "msgbase/msgdir/msgdir.h"
#include "platform/platform.h"
#include "run/log.h"
#include "support/bytes.h"
#include "support/strutil.h"
#include "toss/journal.h"
#include "toss/msgrec.h"
#include "toss/pkt.h"

msgfilestate msgfile;

namespace {

constexpr const char* kHwmName = "1.MSG";
constexpr const char* kHwmText =
    "\rIgnore this message -- used by Velmaris to store high water mark\r";
constexpr size_t kMaxTag = 32;

std::string cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

uint16_t primaryzone() { return ownaddrs.address[0].zone; }

bool isnetmailarea(const arearec* a) { return strieq(a->tag, "Netmail"); }

// Appends one control line to the kludge part unless it would not fit or the
// very same line is already there (a message read back keeps its INTL line).
void addkludge(const std::string& line) {
  size_t have = std::strlen(kludgebuf);
  const char* found = std::strstr(kludgebuf, line.c_str());
  while (found) {
    if (found == kludgebuf || found[-1] == '\r') return;
    found = std::strstr(found + 1, line.c_str());
  }
  if (have + line.size() + 1 > kKludgeBufSize) return;
  std::memcpy(kludgebuf + have, line.c_str(), line.size() + 1);
}

// True when the kludge part holds an INTL line.
bool hasintl() {
  for (const char* p = std::strstr(kludgebuf, "\x01INTL"); p; p = std::strstr(p + 1, "\x01INTL"))
    if (p == kludgebuf || p[-1] == '\r') return true;
  return false;
}

// The lines of a NUL-terminated text, CR and LF both ending a line.
template <typename F>
void eachline(const char* text, F&& f) {
  const char* p = text;
  while (*p) {
    while (*p == '\r' || *p == '\n') p++;
    if (!*p) break;
    const char* e = p;
    while (*e && *e != '\r' && *e != '\n') e++;
    if (!f(std::string(p, static_cast<size_t>(e - p)))) return;
    p = e;
  }
}

// The flags of the first FLAGS control line of the text.
void applyflagsline(const char* text) {
  eachline(text, [](const std::string& line) {
    if (!istarts(line, "\x01" "FLAGS")) return true;
    for (const std::string& w : splitwords(line.size() > 7 ? line.substr(7) : "")) {
      std::string k = strupper(w.substr(0, 3));
      if (k == "ATT") msg.flagsa |= kFlagFile;
      else if (k == "CRA") setflavour(kCrash);
      else if (k == "IMM") setflavour(kImmediate);
      else if (k == "DIR") setflavour(kDirect);
      else if (k == "HLD") setflavour(kHold);
      else if (k == "FRQ") msg.flagsb |= kFlagFileReq;
      else if (k == "K/S") msg.flagsa |= kFlagKillSent;
      else if (k == "PVT") msg.flagsa |= kFlagPrivate;
      else if (k == "KFS") msg.flagsb |= kFlagKillFile;
      else if (k == "TFS") msg.flagsb |= kFlagTruncFile;
    }
    return false;
  });
}

// The area tag from an AREA: line that is the first line of the text that is
// not a control line.
std::string areafromtext(const char* text) {
  std::string tag;
  eachline(text, [&tag](const std::string& line) {
    if (line[0] == '\x01') return true;
    if (istarts(line, "AREA:")) {
      std::vector<std::string> w = splitwords(line.substr(5));
      if (!w.empty()) tag = cut(strupper(w[0]), kMaxTag);
    }
    return false;
  });
  return tag;
}

void reportwrite(const std::string& name, const std::string& reason, const std::string& dir = "") {
  conmsg(" Error writing message file %s: %s\n", name.c_str(), reason.c_str());
  logmsg(1, "Error writing message file %s in %s: %s", name.c_str(),
         dir.empty() ? currentdir().c_str() : dir.c_str(), reason.c_str());
}

// The temporary name a new file is written under before it takes `name`:
// beside it, with the extension ".$$$" ("123.MSG" is written as "123.$$$").
// One run at a time owns these names, so one left by a killed run is reused.
std::string tempname(const std::string& name) {
  std::string base = pathbase(name);
  size_t dot = base.find('.');
  std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  std::string dir = name.substr(0, name.size() - base.size());
  return dir + stem + ".$$$";
}

enum class created { kWritten, kTaken, kNotOpened, kFailed };

// False once the file system has refused to make a file without a name.
bool unnamedfiles = true;

// Writes `data` under `tmp` and checks it by its size (kWritten); `why`
// tells a failure to open (kNotOpened) or to write (kFailed). The file is
// always made afresh: whatever a killed run left under the name is removed
// first (a link is never written through). Emptying it would cost more: ext4
// writes a file that was truncated to nothing out to disk when it is closed.
created puttemp(const std::string& tmp, const std::string& data, std::string& why) {
  int h = shareopen(tmp, kWrite, kDenyAll, kOpenCreate | kOpenExclusive);
  if (h < 0) {
    why = syserror();
    if (!removefile(tmp)) return created::kNotOpened;
    h = shareopen(tmp, kWrite, kDenyAll, kOpenCreate | kOpenExclusive);
    if (h < 0) {
      why = syserror();
      return created::kNotOpened;
    }
  }
  bool ok = filewriteall(h, data.data(), data.size());
  why = ok ? "" : syserror();
  if (ok && filelength(h) != static_cast<int64_t>(data.size())) {
    ok = false;
    why = "file incomplete after writing";
  }
  if (!fileclose(h) && ok) {
    ok = false;
    why = syserror();
  }
  if (!ok) removefile(tmp);
  return ok ? created::kWritten : created::kFailed;
}

// Writes `data` as `name` in the current directory: first under a temporary
// name, checked by its size, then renamed into place in one step, replacing
// any file of the name (which keeps the name it has on disk). A failure
// leaves the old file (or none) and no partial one.
bool putmsgbytes(const std::string& name, const std::string& data) {
  std::string target = fileexists(name) ? pathbase(fsname(name)) : name;
  std::string tmp = tempname(target), why;
  if (puttemp(tmp, data, why) != created::kWritten) {
    reportwrite(name, why);
    return false;
  }
  // A scan that dies before its message is settled gets the old file back.
  if (fileexists(target)) jsavepath(target);
  else jcreate(target);
  if (!publishfile(tmp, target, true)) {
    why = syserror();
    removefile(tmp);
    reportwrite(name, why);
    return false;
  }
  return true;
}

// Writes `data` as the new file `name`: unnamed or under its temporary name
// first, then linked or renamed to `name` without replacing anything
// (kTaken when the name, in any case, is there already), so that no partial
// or empty message file is ever seen under a message number. `why` gets the
// reason of a failure. A toss notes both names in its journal first.
created putnewmsg(const std::string& name, const std::string& data, std::string& why) {
  // Every step names the file as it is on disk, so that its directory (often
  // written in another letter case) is looked up once and not at each step.
  std::string full;
  if (!newfilename(name, full)) return created::kTaken;
  std::string tmp = tempname(full);
  jcreatepair(full, tmp, data);
  // Where the file system can, the file is written without a name and then
  // linked under its number; the temporary name is the way elsewhere.
  if (unnamedfiles) {
    switch (makefilewhole(full, data)) {
      case kMadeWhole: return created::kWritten;
      case kNameTaken: return created::kTaken;
      case kMakeNoDir: why = syserror(); return created::kNotOpened;
      case kMakeFailed: why = syserror(); return created::kFailed;
      case kNoUnnamed: unnamedfiles = false; break;
    }
  }
  created r = puttemp(tmp, data, why);
  if (r != created::kWritten) return r;
  if (publishfile(tmp, full, false)) return created::kWritten;
  why = syserror();
  bool taken = fileexists(full);
  removefile(tmp);
  return taken ? created::kTaken : created::kFailed;
}

// Message directories as found on disk, by their paths as configured:
// looked up when a run first stores in one (area files write them in
// capitals; on disk they are often in lower case) and not again.
struct msgdirstate {
  newfiledir d;
  bool open = false;    // `d` is what the path names
  bool proven = false;  // a file has been made there by this run, at once
  uint32_t given = 0;   // the highest number this run has given out there
};
std::unordered_map<std::string, msgdirstate> msgdirs;

const newfiledir* msgdir(const std::string& path, bool fresh) {
  msgdirstate& s = msgdirs[path];
  if (s.open && !fresh) return &s.d;
  s.open = opennewfiledir(path, s.d);
  if (!s.open) s.proven = false;
  return s.open ? &s.d : nullptr;
}

void forgetmsgdir(const std::string& path) {
  msgdirstate& s = msgdirs[path];
  s.open = false;
  s.proven = false;
}

std::string msgname(uint32_t n) { return std::to_string(n) + ".MSG"; }

// Message files handed to the platform's file makers, by ticket: a tossed
// message's file is made in the background while the toss goes on, and the
// toss's journal holds the message open until it is made (the journal's note
// on the file is taken before it is handed over).
struct handedfile {
  std::string dir;  // as configured: the key of msgdirs
  uint32_t number = 0;
  uint32_t message = 0;  // the message it belongs to (boundaries passed before)
};
std::unordered_map<uint64_t, handedfile> handed;
uint32_t boundaries = 0;

bool heldfiles(jheld what);

// Makes `data` as n.MSG in the directory `dir`, n the first free number from
// `from` on; with `hand`, a file the journal lets the toss hold is handed to
// the file makers. Gives the number in `made`.
nextmsg putfrom(const std::string& dir, uint32_t from, const std::string& data, bool hand,
                uint32_t& made, std::string& why) {
  const newfiledir* d = msgdir(dir, false);
  if (!d) {
    why = syserror();
    return nextmsg::kNoDir;
  }
  msgdirstate& st = msgdirs[dir];
  for (uint32_t n = from; n <= 0xFFFF; n++) {
    std::string name = msgname(n);
    std::string full = newfilepath(*d, name);
    if (unnamedfiles) {
      jcreatepair(full, tempname(full), data);
      // Once a file has been made in the directory, the ones after it are
      // made in the background: the numbers above the highest in use are
      // free (and a number another program takes meanwhile is never
      // replaced: that file is made again at the next free number).
      if (hand && st.proven && filemakers() > 0 && jdefer(heldfiles)) {
        uint64_t ticket = makefilelater(*d, name, data);
        handed[ticket] = handedfile{dir, n, boundaries};
        made = n;
        st.given = std::max(st.given, n);
        return nextmsg::kStored;
      }
      makewhole r = makefilein(*d, name, data);
      if (r == kNameTaken) continue;
      if (r == kMadeWhole) {
        made = n;
        st.given = std::max(st.given, n);
        st.proven = true;
        return nextmsg::kStored;
      }
      if (r != kNoUnnamed) {
        why = syserror();
        if (r == kMakeNoDir) forgetmsgdir(dir);
        return r == kMakeNoDir ? nextmsg::kNoDir : nextmsg::kFailed;
      }
      unnamedfiles = false;
    }
    // The way of file systems without unnamed files: a temporary name.
    created r = putnewmsg(full, data, why);
    if (r == created::kTaken) continue;
    if (r == created::kNotOpened) {
      forgetmsgdir(dir);
      return nextmsg::kNoDir;
    }
    if (r == created::kFailed) return nextmsg::kFailed;
    made = n;
    st.given = std::max(st.given, n);
    return nextmsg::kStored;
  }
  return nextmsg::kFull;
}

// Stores `data` as the new file n.MSG in the directory `dir`, n the first
// free number above `high` (and above every number this run has given out
// there), which then holds n. `high` must be the highest number in use there
// in any letter case when the run first stores there (highestmsg), so that
// the numbers above are free in every case and a new file needs no look at
// the directory: it is made whole without a name and linked under its
// number, which never replaces a file another program has made under it
// meanwhile (the next number is taken then). `why` gets the reason of a
// failure (kNoDir: the directory cannot be written in).
nextmsg putnextmsg(const std::string& dir, uint16_t& high, const std::string& data, std::string& why) {
  auto it = msgdirs.find(dir);
  uint32_t from = std::max<uint32_t>(high, it == msgdirs.end() ? 0 : it->second.given) + 1;
  uint32_t made = 0;
  nextmsg r = putfrom(dir, from, data, true, made, why);
  if (r == nextmsg::kStored) high = static_cast<uint16_t>(made);
  return r;
}

// A file the file makers could not make: tried once more at its own number
// (the reason may have passed), and when another program has taken that,
// made at the next free number, at once. Reported when it cannot be made.
bool remake(const handedfile& h, madefile& f) {
  msgdirstate& st = msgdirs[h.dir];
  std::string why = f.why;
  nextmsg r = nextmsg::kFailed;
  uint32_t made = 0;
  if (f.result != kNameTaken) {
    const newfiledir* d = msgdir(h.dir, false);
    makewhole m = d ? makefilein(*d, msgname(h.number), f.data) : kMakeNoDir;
    if (m == kMadeWhole) return true;
    why = syserror();
    if (m == kNameTaken) r = putfrom(h.dir, st.given + 1, f.data, false, made, why);
  } else {
    // The numbers of the directory are out of order then: this one comes
    // after those handed over behind it.
    r = putfrom(h.dir, st.given + 1, f.data, false, made, why);
  }
  if (r == nextmsg::kStored) return true;
  const newfiledir* d = msgdir(h.dir, false);
  if (r == nextmsg::kFull) {
    conmsg(" Error: *.MSG directory %s is full\n", h.dir.c_str());
    logmsg(1, "*.MSG directory %s is full", h.dir.c_str());
  } else {
    reportwrite(msgname(made ? made : h.number), why, d ? d->native : h.dir);
  }
  return false;
}

// Takes the outcomes of the files finished (with `wait`, of all of them) and
// makes again those that were not made, except the current message's with
// `butcurrent` (the journal takes that message back). False when one could
// not be made.
bool settlefiles(bool wait, bool butcurrent) {
  std::vector<madefile> done;
  filesmade(done, wait);
  bool ok = true;
  for (madefile& f : done) {
    auto it = handed.find(f.ticket);
    if (it == handed.end()) continue;
    handedfile h = std::move(it->second);
    handed.erase(it);
    if (f.result == kMadeWhole || !ok) continue;
    if (butcurrent && h.message == boundaries) continue;
    ok = remake(h, f);
  }
  return ok;
}

// The journal's call while files are handed over.
bool heldfiles(jheld what) {
  bool ok = true;
  switch (what) {
    case jheld::kBoundary:
      ok = settlefiles(false, false);
      boundaries++;
      if (!ok || !handed.empty()) return ok;
      break;
    case jheld::kAll:
      ok = settlefiles(true, false);
      break;
    case jheld::kAllButCurrent:
      ok = settlefiles(true, true);
      break;
    case jheld::kDrop: {
      // What was made is taken back by the next run, from the journal.
      std::vector<madefile> done;
      filesmade(done, true);
      handed.clear();
      jdeferdone(heldfiles);
      return true;
    }
  }
  if (!ok) return false;
  jheldwritten();
  jdeferdone(heldfiles);
  return true;
}

// The bytes of a message file: the header buffer, an AREA: line when
// `areatag` is not empty, and the current message's text.
// The file's bytes, built in one piece of the right size: a toss makes one
// for every message, into the same buffer.
const std::string& msgbytes(const std::string& areatag) {
  static std::string data;
  size_t kl = msg.kludges ? std::strlen(msg.kludges) : 0;
  size_t tl = msg.text ? std::strlen(msg.text) : 0;
  size_t sl = msg.seenby ? std::strlen(msg.seenby) : 0;
  // needsbreak's test, on the length known here.
  bool brk = tl > 0 && sl > 0 && msg.text[tl - 1] != '\r' && msg.text[tl - 1] != '\n';
  data.clear();
  data.reserve(kMsgHdrSize + (areatag.empty() ? 0 : areatag.size() + 6) + kl + tl + 1 + sl);
  data.resize(kMsgHdrSize);
  encodemsgfilehdr(msgfile.hdr, reinterpret_cast<uint8_t*>(data.data()));
  if (!areatag.empty()) {
    data.append("AREA:", 5);
    data += areatag;
    data += '\r';
  }
  data.append(msg.kludges ? msg.kludges : "", kl);
  data.append(msg.text ? msg.text : "", tl);
  if (brk) data += '\r';
  data.append(msg.seenby ? msg.seenby : "", sl);
  return data;
}

}  // namespace

// ---------------------------------------------------------------------------
// Header codec

void encodemsgfilehdr(const msgfilehdr& h, uint8_t* out) {
  using namespace msghdroff;
  std::memset(out, 0, kMsgHdrSize);
  putzstr(out + kFrom, kNameWidth, h.from);
  putzstr(out + kTo, kNameWidth, h.to);
  putzstr(out + kSubj, kSubjWidth, h.subj);
  putzstr(out + kDate, kDateWidth, h.date);
  put16(out + kTimesRead, h.timesread);
  put16(out + kDestNode, h.destnode);
  put16(out + kOrigNode, h.orignode);
  put16(out + kCost, h.cost);
  put16(out + kOrigNet, h.orignet);
  put16(out + kDestNet, h.destnet);
  put16(out + kDestZone, h.destzone);
  put16(out + kOrigZone, h.origzone);
  put16(out + kDestPoint, h.destpoint);
  put16(out + kOrigPoint, h.origpoint);
  put16(out + kReplyTo, h.replyto);
  put16(out + kAttr, h.attr);
  put16(out + kNextReply, h.nextreply);
}

void decodemsgfilehdr(const uint8_t* in, msgfilehdr& h) {
  using namespace msghdroff;
  h.from = cut(getzstr(in + kFrom, kNameWidth), kNameWidth - 1);
  h.to = cut(getzstr(in + kTo, kNameWidth), kNameWidth - 1);
  h.subj = cut(getzstr(in + kSubj, kSubjWidth), kSubjWidth - 1);
  h.date = cut(getzstr(in + kDate, kDateWidth), kDateWidth - 1);
  h.timesread = get16(in + kTimesRead);
  h.destnode = get16(in + kDestNode);
  h.orignode = get16(in + kOrigNode);
  h.cost = get16(in + kCost);
  h.orignet = get16(in + kOrigNet);
  h.destnet = get16(in + kDestNet);
  h.destzone = get16(in + kDestZone);
  h.origzone = get16(in + kOrigZone);
  h.destpoint = get16(in + kDestPoint);
  h.origpoint = get16(in + kOrigPoint);
  h.replyto = get16(in + kReplyTo);
  h.attr = get16(in + kAttr);
  h.nextreply = get16(in + kNextReply);
}

// ---------------------------------------------------------------------------
// Reading

bool readmsgfile(const std::string& name) {
  msgfile.truncated = false;
  int h = shareopen(name, kRead, kDenyWrite);
  if (h < 0) return false;
  uint8_t raw[kMsgHdrSize];
  if (fileread(h, raw, kMsgHdrSize) != static_cast<long>(kMsgHdrSize)) {
    fileclose(h);
    msgfile.truncated = true;
    return false;
  }
  size_t got = 0;
  while (got < kMsgTextMax) {
    long n = fileread(h, pktbuf + got, kMsgTextMax - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  fileclose(h);
  pktbuf[got] = 0;

  msgfilehdr& hd = msgfile.hdr;
  decodemsgfilehdr(raw, hd);
  kludgebuf[0] = 0;
  seenbuf[0] = 0;
  msg.kludges = kludgebuf;
  msg.seenby = seenbuf;
  msg.text = pktbuf;
  msg.textlen = static_cast<uint16_t>(std::strlen(pktbuf));
  msg.readoff = 0;
  msg.skip = false;
  // Netmail the tosser left here for another system came from outside: it
  // never makes this system send or request files.
  msg.fromoutside = (hd.attr & kMsgTransit) != 0;
  msg.area = areafromtext(pktbuf);

  msg.orig = netaddr{};
  msg.dest = netaddr{};
  msg.orig.net = hd.orignet;
  msg.orig.node = hd.orignode;
  msg.dest.net = hd.destnet;
  msg.dest.node = hd.destnode;
  if (cfg.usemsgzone) {
    msg.orig.zone = hd.origzone;
    msg.orig.point = hd.origpoint;
    msg.dest.zone = hd.destzone;
    msg.dest.point = hd.destpoint;
  }
  msg.pktorig = msg.orig;
  msg.pktdest = msg.dest;

  msg.flagsa = 0;
  msg.flagsb = 0;
  if (hd.attr & kMsgPrivate) msg.flagsa |= kFlagPrivate;
  if (hd.attr & kMsgReceived) msg.flagsa |= kFlagReceived;
  if (hd.attr & kMsgSent) msg.flagsa |= kFlagSent;
  if (hd.attr & kMsgFile) msg.flagsa |= kFlagFile;
  if (hd.attr & kMsgKillSent) msg.flagsa |= kFlagKillSent;
  if (hd.attr & kMsgLocal) msg.flagsb |= kFlagLocal;
  if (hd.attr & kMsgFileReq) msg.flagsb |= kFlagFileReq;
  if (hd.attr & kMsgCrash) setflavour(kCrash);
  else if (hd.attr & kMsgHold) setflavour(kHold);
  applyflagsline(pktbuf);

  if (msg.orig.zone == 0) msg.orig.zone = primaryzone();
  if (msg.dest.zone == 0) msg.dest.zone = primaryzone();

  msg.to = hd.to;
  msg.from = hd.from;
  msg.subj = hd.subj;
  msg.date = hd.date;
  if (msg.area.empty() && isouraddr(msg.dest) && istarts(msg.to, "SysOp"))
    msg.to = cut(cfg.sysop, msghdroff::kNameWidth - 1);
  msg.datevalue = parsedate(msg.date.c_str());
  return true;
}

// ---------------------------------------------------------------------------
// Writing

void fillmsghdr() {
  msgfilehdr& hd = msgfile.hdr;
  hd = msgfilehdr{};
  hd.to = msg.to;
  hd.from = msg.from;
  hd.subj = msg.subj;
  hd.date = msg.date;
  if (cfg.usemsgzone) {
    hd.destzone = msg.dest.zone;
    hd.origzone = msg.orig.zone;
    hd.destpoint = msg.dest.point;
    hd.origpoint = msg.orig.point;
  } else {
    uint32_t now = static_cast<uint32_t>(nowseconds());
    hd.destzone = static_cast<uint16_t>(msg.datevalue);
    hd.origzone = static_cast<uint16_t>(msg.datevalue >> 16);
    hd.destpoint = static_cast<uint16_t>(now);
    hd.origpoint = static_cast<uint16_t>(now >> 16);
  }
  hd.orignet = msg.orig.net;
  hd.orignode = msg.orig.node;
  hd.destnet = msg.dest.net;
  hd.destnode = msg.dest.node;
  if (msg.orig.zone == 0) msg.orig.zone = primaryzone();
  if (msg.dest.zone == 0) msg.dest.zone = primaryzone();

  // Netmail addressing (FTS-4001): INTL names the two nodes, points go in
  // TOPT and FMPT, and a line the message brought along stays the only one.
  // Echomail has no use for them: its addresses are the last hop's.
  if (msg.area.empty()) {
    if (msg.orig.zone != msg.dest.zone && !hasintl())
      addkludge(strprintf("\x01INTL %u:%u/%u %u:%u/%u\r", msg.dest.zone, msg.dest.net,
                          msg.dest.node, msg.orig.zone, msg.orig.net, msg.orig.node));
    if (msg.dest.point != 0) addkludge(strprintf("\x01TOPT %u\r", msg.dest.point));
    if (msg.orig.point != 0) addkludge(strprintf("\x01" "FMPT %u\r", msg.orig.point));
  }

  uint16_t a = 0;
  if (msg.flagsa & kFlagPrivate) a |= kMsgPrivate;
  if (msg.flagsa & kFlagReceived) a |= kMsgReceived;
  if (msg.flagsa & kFlagSent) a |= kMsgSent;
  if (msg.flagsa & kFlagFile) a |= kMsgFile;
  if (msg.flagsa & kFlagKillSent) a |= kMsgKillSent;
  if (msg.flagsb & kFlagTransit) a |= kMsgTransit;
  if (msg.flagsb & kFlagLocal) a |= kMsgLocal;
  if (msg.flagsb & kFlagFileReq) a |= kMsgFileReq;
  int fl = msgflavour();
  if (fl == kCrash) a |= kMsgCrash;
  if (fl == kHold) a |= kMsgHold;
  hd.attr = a;

  std::string words;
  if (fl == kDirect) words += "DIR ";
  if (fl == kImmediate) words += "IMM ";
  if (msg.flagsb & kFlagTruncFile) words += "TFS ";
  if (msg.flagsb & kFlagKillFile) words += "KFS ";
  if (!words.empty()) addkludge("\x01" "FLAGS " + words + "\r");
}

bool writemsgfile(const std::string& name, const std::string& areatag) {
  return putmsgbytes(name, msgbytes(areatag));
}

bool writenewmsgfile(const std::string& name, const std::string& areatag, bool& taken) {
  std::string why;
  created r = putnewmsg(name, msgbytes(areatag), why);
  taken = r == created::kTaken;
  if (r == created::kWritten || taken) return r == created::kWritten;
  reportwrite(name, why);
  return false;
}

bool newmsgfile(arearec* area) {
  if (!area || area->type != kMsgArea) return false;
  bool netarea = isnetmailarea(area);
  const std::string* data = nullptr;
  auto makedata = [&]() {
    if (data) return;
    if (cfg.forcekillsent && netarea) msg.flagsa |= kFlagKillSent;
    fillmsghdr();
    data = &msgbytes("");
  };
  // The usual case, an area written to before in this run: the file is made
  // in the directory found then, the next number above the last one used.
  // When it cannot be made at all, the full way below finds out why and
  // says so.
  if (area->basework != 0 && area->basework < 0xFFFF && !cfg.seedhwm) {
    makedata();
    std::string why;
    nextmsg r = putnextmsg(area->path, area->basework, *data, why);
    if (r == nextmsg::kStored) return true;
    if (r == nextmsg::kFailed) {
      const newfiledir* d = msgdir(area->path, false);
      reportwrite(msgname(area->basework + 1u), why, d ? d->native : area->path);
      return false;
    }
  }
  // Looked up afresh (from where a relative path starts) before entering it.
  msgdir(area->path, true);
  if (!enterdir(area->path)) {
    std::string reason = syserror();
    leavedir();
    conmsg(" Error: can't enter *.MSG directory %s (%s)\n", area->path.c_str(), reason.c_str());
    logmsg(1, "Can't enter *.MSG directory %s: %s", area->path.c_str(), reason.c_str());
    return false;
  }
  if (cfg.seedhwm && !fileexists(kHwmName)) writehwm(1);
  if (area->basework == 0) area->basework = highestmsg();
  if (area->basework == 0 && !netarea) {
    writehwm(1);
    area->basework = 1;
  }
  leavedir();
  makedata();
  std::string why;
  switch (putnextmsg(area->path, area->basework, *data, why)) {
    case nextmsg::kStored:
      return true;
    case nextmsg::kFull:
      conmsg(" Error: *.MSG directory %s is full\n", area->path.c_str());
      logmsg(1, "*.MSG directory %s is full", area->path.c_str());
      return false;
    default:
      reportwrite(msgname(area->basework + 1u), why, area->path);
      return false;
  }
}

nextmsg writenextmsgfile(const std::string& dir, uint16_t& high, const std::string& areatag,
                         std::string& why) {
  if (high == 0) {
    msgdir(dir, true);
    if (!enterdir(dir)) {
      why = syserror();
      leavedir();
      return nextmsg::kNoDir;
    }
    high = highestmsg();
    leavedir();
  }
  nextmsg r = putnextmsg(dir, high, msgbytes(areatag), why);
  if (r == nextmsg::kFailed) {
    const newfiledir* d = msgdir(dir, false);
    reportwrite(msgname(high + 1u), why, d ? d->native : dir);
  }
  return r;
}

arearec* findmsgarea(const std::string& tag) {
  std::string t = tag.empty() ? "Netmail" : tag;
  arearec* a = findhash(taghash(t));
  if (a && a->type == kMsgArea && strieq(a->tag, t)) return a;
  for (a = firstarea(kMsgArea); a; a = nextarea())
    if (strieq(a->tag, t)) return a;
  return nullptr;
}

void marksent(const std::string& name) {
  int h = shareopen(name, kReadWrite, kDenyWrite);
  if (h < 0) return;
  uint8_t raw[kMsgHdrSize];
  if (fileread(h, raw, kMsgHdrSize) == static_cast<long>(kMsgHdrSize)) {
    jrestore(h, 0, kMsgHdrSize);
    put16(raw + msghdroff::kAttr, get16(raw + msghdroff::kAttr) | kMsgSent);
    if (fileseek(h, 0, SEEK_SET) == 0) filewriteall(h, raw, kMsgHdrSize);
  }
  fileclose(h);
}

// ---------------------------------------------------------------------------
// The high water mark and message numbers

bool writehwm(uint16_t mark) {
  msgfilehdr hd;
  hd.from = "Velmaris";
  hd.to = "Velmaris";
  hd.subj = "High water mark";
  hd.date = cut(makedate(static_cast<uint32_t>(nowseconds())), msghdroff::kDateWidth - 1);
  hd.replyto = mark;
  hd.attr = kHwmAttr;
  std::string data(kMsgHdrSize, '\0');
  encodemsgfilehdr(hd, reinterpret_cast<uint8_t*>(data.data()));
  data += kHwmText;
  data += '\0';
  return putmsgbytes(kHwmName, data);
}

bool readhwm(uint16_t& mark) {
  int h = shareopen(kHwmName, kRead, kDenyNone);
  if (h < 0) return false;
  uint8_t raw[kMsgHdrSize];
  bool ok = fileread(h, raw, kMsgHdrSize) == static_cast<long>(kMsgHdrSize);
  fileclose(h);
  if (ok) mark = get16(raw + msghdroff::kReplyTo);
  return ok;
}

uint16_t highestmsg() {
  std::vector<direntry> ents;
  if (!findfiles(".", "*.MSG", kFindFiles, ents)) return 0;
  uint16_t best = 0;
  for (const direntry& e : ents) {
    uint32_t n = 0;
    size_t i = 0;
    while (i < e.name.size() && e.name[i] >= '0' && e.name[i] <= '9' && n <= 0xFFFF)
      n = n * 10 + static_cast<uint32_t>(e.name[i++] - '0');
    if (n <= 0xFFFF && n > best) best = static_cast<uint16_t>(n);
  }
  return best;
}
