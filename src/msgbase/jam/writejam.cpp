// The JAM writer: stores the current message in a JAM base, its control
// lines as subfields, and links it to the message it answers.
#include "msgbase/jam/writejam.h"

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "config/addr.h"
#include "outbound/export.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/bytes.h"
#include "support/strutil.h"
#include "toss/journal.h"
#include "toss/msgrec.h"

namespace {

constexpr size_t kMaxOpen = 64;            // bases kept open between messages (4 handles each)
constexpr size_t kWalkChunk = 256 * 1024;  // .JHR bytes read at a time to find MSGIDs
constexpr int kMaxChain = 100000;          // replies followed along one chain

// Within an inbound packet the messages for a base are appended in memory
// under the base's lock, taken once, and written in one write per file when
// the packet ends, or earlier at a message boundary when this much is held
// (or the locks have been held this long): a BBS or news reader that wants
// to write waits no longer than that.
constexpr size_t kHeldText = size_t{1} << 20;  // text bytes held at most across a message boundary
constexpr unsigned kHeldMessages = 2000;       // messages held at most across a boundary
constexpr uint64_t kHeldMs = 100;              // how long the locks are held at most across one

// A base kept open by the writer, with what it knows of the MSGIDs in it.
struct openbase {
  std::string path;
  jambase b;
  uint64_t lastuse = 0;
  // MSGIDcrc -> numbers of the messages with it, for the .JHR bytes up to
  // `walked` (other programs append too: the rest is read when needed).
  std::unordered_map<uint32_t, std::vector<uint32_t>> byid;
  int64_t walked = 0;
  uint32_t indexed = 0;  // index records looked at
  std::unordered_map<uint32_t, uint32_t> crcat;  // header offset -> MSGIDcrc, not yet in the index
  // The messages held under the lock, and their MSGIDs (one a message, ""
  // for none) for replies that follow them in the same batch.
  bool holding = false;
  bool walkedheld = false;  // the file's MSGIDs were read under this lock
  bool touched = false;     // held records changed since the last message boundary
  jamheld held;
  std::vector<std::string> ids;
  std::vector<uint32_t> idcrcs;
};

struct jamwriterstate {
  std::vector<std::unique_ptr<openbase>> open;
  uint64_t clock = 0;
  std::vector<openbase*> holding;  // the bases whose locks are held, in the order taken
  std::vector<openbase*> touched;  // those changed by the current message
  uint64_t since = 0;              // when the first of them was taken
  size_t markcount = 0;            // messages held at the last message boundary
  bool writtenmidmessage = false;  // the current message's records may be in the files already
};
jamwriterstate jw;

size_t heldcount() {
  size_t n = 0;
  for (const openbase* o : jw.holding) n += o->held.at.size();
  return n;
}

size_t heldtext() {
  size_t n = 0;
  for (const openbase* o : jw.holding) n += o->held.txt.size() + o->held.hdr.size();
  return n;
}

void notstored(const std::string& path, const char* file, const std::string& why, size_t count = 1) {
  std::string name = jamfilename(path, file);
  if (count == 1)
    conmsg(" Error writing %s (%s), message not stored!\n", name.c_str(), why.c_str());
  else
    conmsg(" Error writing %s (%s), %zu messages not stored!\n", name.c_str(), why.c_str(), count);
  logmsg(1, "Error writing %s: %s", name.c_str(), why.c_str());
}

bool writefor(jheld what);

// Every lock goes, with nothing held.
void releaseall() {
  for (openbase* o : jw.holding) {
    o->holding = false;
    o->walkedheld = false;
    o->touched = false;
    o->held = jamheld{};
    o->ids.clear();
    o->idcrcs.clear();
    jamunlock(o->b);
  }
  jw.holding.clear();
  jw.touched.clear();
  jw.markcount = 0;
  jdeferdone(writefor);
}

// Writes what is held for every base, noted in the journal first in one
// write, and lets the locks go. A failed write is undone and reported; the
// bases after it are not written (the run ends, or the single message is
// not stored).
bool writeall() {
  if (heldcount() == 0) {
    releaseall();
    return true;
  }
  jhold();
  for (openbase* o : jw.holding) jamheldnotes(o->b, o->held);
  jflush();
  bool ok = true;
  for (openbase* o : jw.holding) {
    size_t count = o->held.at.size();
    if (count == 0) continue;
    int64_t hdrend = o->held.hdrend;
    uint32_t first = jamheldfirst(o->b, o->held);
    size_t hdrbytes = o->held.hdr.size();
    const char* failed = nullptr;
    bool walked = o->walkedheld && o->walked == hdrend;
    if (!jamheldwrite(o->b, o->held, &failed)) {
      notstored(o->path, failed ? failed : ".jhr", o->b.error, count);
      ok = false;
      break;
    }
    if (walked) {
      o->walked = hdrend + static_cast<int64_t>(hdrbytes);
      for (size_t i = 0; i < o->idcrcs.size(); i++)
        if (o->idcrcs[i] != kJamNone) o->byid[o->idcrcs[i]].push_back(first + static_cast<uint32_t>(i));
    }
  }
  if (ok) jheldwritten();
  releaseall();
  return ok;
}

// A message boundary: the bases the message changed start again from here
// (the others are where their marks are already).
void setmarks() {
  for (openbase* o : jw.touched) {
    jamheldmark(o->held);
    o->touched = false;
  }
  jw.touched.clear();
  jw.markcount = heldcount();
}

void backtomarks() {
  jw.touched.clear();
  for (openbase* o : jw.holding) {
    o->touched = false;
    jamheldback(o->held);
    o->ids.resize(o->held.at.size());
    o->idcrcs.resize(o->held.at.size());
  }
}

// The journal's call at message boundaries and at the end of the packet.
bool writefor(jheld what) {
  switch (what) {
    case jheld::kBoundary: {
      jw.writtenmidmessage = false;
      size_t count = heldcount();
      if (count > 0 && heldtext() < kHeldText && count < kHeldMessages && monotonicms() - jw.since < kHeldMs) {
        setmarks();
        return true;
      }
      return writeall();
    }
    case jheld::kAll:
      jw.writtenmidmessage = false;
      return writeall();
    case jheld::kAllButCurrent:
      if (jw.writtenmidmessage) return false;
      backtomarks();
      return writeall();
    case jheld::kDrop:
      releaseall();
      return true;
  }
  return false;
}

// Written in the middle of a message (before a wait, before another job
// reads a base, before a base is closed); ends the run when that fails.
void jamflush() {
  if (jw.holding.empty()) return;
  // When none of the current message's records are held yet, what is
  // written is the messages' before it.
  bool before = heldcount() == jw.markcount;
  if (!before) jw.writtenmidmessage = true;
  jheldbefore(before);
  bool ok = writeall();
  jheldbefore(false);
  if (!ok) journalabort();
}

openbase* findopen(const std::string& path) {
  for (auto& o : jw.open)
    if (o->path == path) return o.get();
  return nullptr;
}

// The base of `path`, opened (and made when missing) if it is not open yet;
// null when it cannot be opened, reported.
openbase* usebase(const std::string& path) {
  openbase* o = findopen(path);
  if (!o) {
    if (jw.open.size() >= kMaxOpen) {
      // A base whose records are held stays open: when every one is, they are written first.
      bool anyfree = false;
      for (auto& b : jw.open) anyfree = anyfree || !b->holding;
      if (!anyfree) jamflush();
      size_t oldest = jw.open.size();
      for (size_t i = 0; i < jw.open.size(); i++)
        if (!jw.open[i]->holding && (oldest == jw.open.size() || jw.open[i]->lastuse < jw.open[oldest]->lastuse))
          oldest = i;
      jamclose(jw.open[oldest]->b);
      jw.open.erase(jw.open.begin() + static_cast<long>(oldest));
    }
    auto fresh = std::make_unique<openbase>();
    fresh->path = path;
    jamresult r = jamopen(fresh->b, path, jamopenmode::kCreate);
    if (r != jamresult::kOk) {
      std::string name = jamfilename(path, ".jhr");
      const char* why = r == jamresult::kIoError ? syserror() : jamresulttext(r);
      conmsg(" Error: can't open JAM base %s (%s), message not stored!\n", name.c_str(), why);
      logmsg(1, "Can't open JAM base %s: %s", name.c_str(), why);
      return nullptr;
    }
    jw.open.push_back(std::move(fresh));
    o = jw.open.back().get();
  }
  o->lastuse = ++jw.clock;
  return o;
}

// Takes the base's lock (or ends the run) and starts holding its records;
// false (reported, nothing held) when the base header cannot be read.
bool takebase(openbase& o) {
  jamlockorexit(o.b);
  const char* failed = nullptr;
  if (jamheldbegin(o.b, o.held, &failed) != jamresult::kOk) {
    jamunlock(o.b);
    notstored(o.path, failed ? failed : ".jhr", o.b.error);
    return false;
  }
  if (jw.holding.empty()) jw.since = monotonicms();
  o.holding = true;
  o.walkedheld = false;
  o.ids.clear();
  o.idcrcs.clear();
  jw.holding.push_back(&o);
  return true;
}

// Learns the MSGIDs of the messages added since the last look: the fixed
// headers of .JHR from `walked` on, then the index records from `indexed`
// on, which give each header its number (the index position: a header's own
// number field may be wrong, see jam.h). Under the lock of a batch the file
// holds still: it is read once.
void walkids(openbase& o) {
  if (o.walkedheld) return;
  o.walkedheld = o.holding;
  int64_t len = filelength(o.b.fhdr);
  if (o.walked < static_cast<int64_t>(kJamBaseHdrSize)) o.walked = kJamBaseHdrSize;
  std::vector<uint8_t> buf(kWalkChunk);
  bool more = true;
  while (more && o.walked + static_cast<int64_t>(kJamMsgHdrSize) <= len) {
    long got = filereadat(o.b.fhdr, buf.data(), buf.size(), o.walked);
    if (got < static_cast<long>(kJamMsgHdrSize)) break;
    size_t at = 0;
    while (at + kJamMsgHdrSize <= static_cast<size_t>(got)) {
      jammsghdr h;
      if (!decodejamhdr(buf.data() + at, h)) {
        more = false;  // not a header: nothing more to learn from the file
        break;
      }
      if (!(h.attr & kJamDeleted) && h.msgidcrc != kJamNone)
        o.crcat[static_cast<uint32_t>(o.walked)] = h.msgidcrc;
      size_t end = at + kJamMsgHdrSize + h.subfieldlen;
      bool plain = o.walked + static_cast<int64_t>(end - at) == len ||
                   (end + 4 <= static_cast<size_t>(got) && std::memcmp(buf.data() + end, "JAM", 4) == 0);
      if (!plain) {
        // Where the next header is when SubfieldLen is not the subfields' size (jam.h).
        uint32_t next = 0;
        if (jamreadhdrat(o.b, static_cast<uint32_t>(o.walked), h, &next) != jamresult::kOk) {
          more = false;
          break;
        }
        o.walked = next;
        break;  // the chunk is read again from there
      }
      at = end;
      o.walked += static_cast<int64_t>(kJamMsgHdrSize + h.subfieldlen);
    }
  }
  std::vector<jamidx> recs;
  while (!o.crcat.empty()) {
    uint32_t first = o.b.hdr.basemsgnum + o.indexed;
    if (jamreadidxs(o.b, first, kWalkChunk / kJamIdxSize, recs) != jamresult::kOk || recs.empty()) break;
    for (size_t i = 0; i < recs.size(); i++) {
      auto it = o.crcat.find(recs[i].hdroffset);
      if (it == o.crcat.end()) continue;
      o.byid[it->second].push_back(first + static_cast<uint32_t>(i));
      o.crcat.erase(it);
    }
    o.indexed += static_cast<uint32_t>(recs.size());
  }
}

// The message with this MSGID: its number; 0 when none is there. The
// messages in the file come first, then those held.
uint32_t findparent(openbase& o, const std::string& reply, uint32_t crc) {
  walkids(o);
  auto it = o.byid.find(crc);
  if (it != o.byid.end()) {
    for (uint32_t num : it->second) {
      jammsghdr parent;
      if (jamheldmsg(o.b, o.held, num, parent) != jamresult::kOk || (parent.attr & kJamDeleted)) continue;
      const std::string* id = jamfield(parent, kJamSubMsgId);
      if (id && strieq(*id, reply)) return num;
    }
  }
  for (size_t i = 0; i < o.ids.size(); i++)
    if (o.idcrcs[i] == crc && strieq(o.ids[i], reply)) return jamheldfirst(o.b, o.held) + static_cast<uint32_t>(i);
  return 0;
}

// Hangs message `num` (a reply to `parentnum`) into the parent's chain of
// replies, in the held records or the headers in the file.
bool linkreply(openbase& o, uint32_t parentnum, uint32_t num) {
  jammsghdr parent;
  if (jamheldfixed(o.b, o.held, parentnum, parent) != jamresult::kOk) return false;
  if (parent.reply1st == 0) {
    parent.reply1st = num;
    return jamheldset(o.b, o.held, parentnum, parent);
  }
  uint32_t at = parent.reply1st;
  for (int step = 0; step < kMaxChain; step++) {
    jammsghdr h;
    if (at == num || jamheldfixed(o.b, o.held, at, h) != jamresult::kOk) return false;
    if (h.replynext == 0) {
      h.replynext = num;
      return jamheldset(o.b, o.held, at, h);
    }
    at = h.replynext;
  }
  return false;
}

// The value of a control line after its name ("MSGID: x" -> "x").
std::string after(const std::string& line, size_t n) {
  size_t at = n;
  while (at < line.size() && line[at] == ' ') at++;
  std::string v = line.substr(at);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  return v;
}

// One control line (without its ^A) as a subfield of the header.
void addkludge(jammsghdr& h, const std::string& line) {
  static const struct {
    const char* name;
    uint16_t id;
  } kinds[] = {{"MSGID:", kJamSubMsgId}, {"REPLY:", kJamSubReplyId}, {"PID:", kJamSubPid},
               {"PATH:", kJamSubPath},
               {"SEEN-BY:", kJamSubSeenBy}};
  // The addresses of INTL, FMPT and TOPT are the header's OADDRESS and DADDRESS.
  // FLAGS and TZUTC stay kludges, as crashmail and jamnntpd store them.
  for (const char* drop : {"INTL ", "FMPT ", "TOPT "})
    if (line.compare(0, std::strlen(drop), drop) == 0) return;
  for (const auto& k : kinds) {
    size_t n = std::strlen(k.name);
    if (line.compare(0, n, k.name) != 0) continue;
    std::string v = after(line, n);
    if (k.id == kJamSubMsgId) h.msgidcrc = jamcrc(v);
    if (k.id == kJamSubReplyId) h.replycrc = jamcrc(v);
    jamaddfield(h, k.id, v);
    return;
  }
  if (!line.empty()) jamaddfield(h, kJamSubFtsKludge, line);
}

// Splits a run of lines: control lines become subfields, SEEN-BY lines too,
// every other line goes to `text` with a CR at its end. A CR LF, LF CR or
// lone LF ends a line as a CR does.
void splitlines(jammsghdr& h, const char* s, std::string& text, bool tail) {
  if (!s) return;
  if (!tail) {
    // A body whose lines all end with CR and hold no control line is the
    // text as it is (the common case, looked at in two library scans).
    size_t len = std::strlen(s);
    if (!std::memchr(s, '\n', len) && !std::memchr(s, '\x01', len)) {
      text.append(s, len);
      return;
    }
  }
  while (*s) {
    // A line is copied only when it becomes a subfield.
    size_t n = 0;
    while (s[n] && s[n] != '\r' && s[n] != '\n') n++;
    const char* line = s;
    bool ended = s[n] != '\0';
    s += n;
    if (*s) {
      char other = *s == '\r' ? '\n' : '\r';
      s++;
      if (*s == other) s++;
    }
    if (n > 0 && line[0] == '\x01') {
      addkludge(h, std::string(line + 1, n - 1));
    } else if (tail && n >= 8 && std::memcmp(line, "SEEN-BY:", 8) == 0) {
      jamaddfield(h, kJamSubSeenBy, after(std::string(line, n), 8));
    } else if (!(tail && n == 0)) {
      text.append(line, n);
      if (ended || tail) text += '\r';
    }
  }
}

// The moment a message is stored, in the base's local seconds: converted
// once a second, not for every message.
uint32_t jamnow() {
  static uint32_t second = 0, local = 0;
  uint32_t now = static_cast<uint32_t>(nowseconds());
  if (now != second || local == 0) {
    second = now;
    local = jamtime(now);
  }
  return local;
}

uint32_t attributes(const arearec& area, storecopy copy, bool echo) {
  uint32_t a = 0;
  if (msg.flagsa & kFlagPrivate) a |= kJamPrivate;
  if (msg.flagsa & kFlagReceived) a |= kJamRead;
  if (msg.flagsa & kFlagSent) a |= kJamSent;
  if (msg.flagsa & kFlagFile) a |= kJamFileAttach;
  if (msg.flagsa & kFlagKillSent) a |= kJamKillSent;
  if (msg.flagsb & kFlagFileReq) a |= kJamFileRequest;
  if (msg.flagsb & kFlagKillFile) a |= kJamKillFile;
  if (msg.flagsb & kFlagTruncFile) a |= kJamTruncFile;
  // Mail that came in from another system was not written here, whatever
  // its packed attribute word says.
  if ((msg.flagsb & kFlagLocal) && !msg.fromoutside) a |= kJamLocal;
  switch (msgflavour()) {
    case kCrash: a |= kJamCrash; break;
    case kHold: a |= kJamHold; break;
    case kDirect: a |= kJamDirect; break;
    case kImmediate: a |= kJamImmediate; break;
    default: break;
  }
  if (echo) {
    a |= kJamTypeEcho;
    // The tosser has sent the message to the area's links already; a
    // /BRIDGE IN area and an /AND partner's copy wait for their scan.
    if (copy == storecopy::kForwarded && !area.bridgein) a |= kJamSent;
  } else {
    a |= kJamTypeNet;
    if (!isouraddr(msg.dest)) a |= kJamInTransit;
  }
  return a;
}

}  // namespace

bool writejam(const arearec& area, storecopy copy) {
  if (area.path.empty()) return false;
  if (!msg.text || !*msg.text) {
    if (!cfg.quiet) conmsg(" Null message, not tossed");
    logmsg(3, "Null message for area %s, not tossed", area.tag.c_str());
    return true;
  }
  bool echo = !msg.area.empty() && !strieq(area.tag, "Netmail");

  jammsghdr h;
  netaddr from = msg.orig;
  if (echo) {
    // The origin line names the system the message comes from; msg.orig is
    // the one that sent this copy.
    originaddr();
    netaddr origin = msg.orig;
    msg.orig = from;
    if (origin.zone == 0) origin.zone = from.zone;
    if (origin.net != 0 || origin.node != 0) from = origin;
  }
  jamaddfield(h, kJamSubOAddress, addrtextfull(from));
  if (!echo) jamaddfield(h, kJamSubDAddress, addrtextfull(msg.dest));
  jamaddfield(h, kJamSubSender, msg.from);
  jamaddfield(h, kJamSubReceiver, msg.to);
  jamaddfield(h, kJamSubSubject, msg.subj);
  std::string text;
  splitlines(h, msg.kludges, text, false);
  text.clear();  // the kludge part holds control lines only
  splitlines(h, msg.text, text, false);
  if (msg.seenby && *msg.seenby) {
    if (!text.empty() && text.back() != '\r') text += '\r';
    splitlines(h, msg.seenby, text, true);
  }
  h.datewritten = jamtime(msg.datevalue);
  h.dateprocessed = jamnow();
  h.attr = attributes(area, copy, echo);

  openbase* o = usebase(area.path);
  if (!o) return false;
  if (!o->holding && !takebase(*o)) return false;
  uint32_t parentnum = 0;
  const std::string* reply = jamfield(h, kJamSubReplyId);
  if (reply && h.replycrc != kJamNone) parentnum = findparent(*o, *reply, h.replycrc);
  if (parentnum) h.replyto = parentnum;

  const char* failed = nullptr;
  if (!jamheldadd(o->b, o->held, h, text, &failed)) {
    if (failed && std::strcmp(failed, "full") == 0) {
      std::string name = jamfilename(area.path, ".jhr");
      conmsg(" JAM base %s is full, message not stored!\n", name.c_str());
      logmsg(1, "JAM base %s full, message not stored", name.c_str());
    } else {
      notstored(area.path, failed ? failed : ".jhr", o->b.error);
    }
    // Held, the lock goes at the message boundary with the others; else now.
    if (!jdefer(writefor)) releaseall();
    return false;
  }
  if (!o->touched) {
    o->touched = true;
    jw.touched.push_back(o);
  }
  const std::string* id = jamfield(h, kJamSubMsgId);
  o->ids.push_back(id ? *id : std::string());
  o->idcrcs.push_back(id ? h.msgidcrc : kJamNone);
  if (parentnum && !linkreply(*o, parentnum, h.msgnum)) {
    // The message is stored; only the reader's thread view lacks the link.
    std::string name = jamfilename(area.path, ".jhr");
    logmsg(2, "JAM base %s: reply #%u not linked to #%u: %s", name.c_str(), h.msgnum, parentnum,
           syserror());
  }
  // Outside a tossed packet (or without the journal) every message is
  // written at once, under the lock taken for it.
  if (!jdefer(writefor)) return writeall();
  // A wait while records are held (for a busy flag, for the operator,
  // for another program's lock) would keep a reader waiting as long.
  addbeforewait(jamflush);
  return true;
}

arearec jamnetarea() {
  arearec a;
  a.type = kJamArea;
  a.tag = "Netmail";
  a.path = cfg.jamnetmail;
  a.haspath = true;
  return a;
}

jambase* openjambase(const std::string& path) {
  // Another job reads and writes the base itself: what is held goes out first.
  jamflush();
  openbase* o = usebase(path);
  return o ? &o->b : nullptr;
}

void dropjam() { releaseall(); }

void closejam() {
  jamflush();
  for (auto& o : jw.open) jamclose(o->b);
  jw.open.clear();
}
