// The Hudson writer: appends the current message to a board of a Hudson base.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <vector>

#include "config/config.h"
#include "msgbase/hudson/hudson.h"
#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/strutil.h"
#include "toss/journal.h"
#include "toss/msgrec.h"

namespace {

constexpr int kLockAttempts = 10;
constexpr unsigned kLockWaitMs = 30;  // between two lock attempts

// End offsets of the four appended files, taken for one lock attempt.
struct baseends {
  int64_t hdr = 0, idx = 0, toidx = 0, txt = 0;
};

size_t partlen(const char* p) { return p ? std::strlen(p) : 0; }

// Tail of an echomail message: every line that is not already a control line
// and does not begin with a blank becomes one; empty lines go, every line ends
// with CR. Lines that no longer fit the buffer after the rewrite are dropped.
void rewritetail() {
  if (!msg.seenby || !*msg.seenby) return;
  std::string out;
  const char* s = msg.seenby;
  while (*s) {
    const char* cr = std::strchr(s, '\r');
    size_t n = cr ? static_cast<size_t>(cr - s) : std::strlen(s);
    if (n > 0) {
      size_t need = n + 1 + (s[0] != '\x01' && s[0] != ' ');
      if (out.size() + need >= kSeenBufSize) break;
      if (s[0] != '\x01' && s[0] != ' ') out += '\x01';
      out.append(s, n);
      out += '\r';
    }
    s += n;
    if (*s == '\r') s++;
  }
  std::memcpy(msg.seenby, out.c_str(), out.size() + 1);
}

// Puts a line at the front or the end of the control lines, when it fits.
void addkludge(const std::string& line, bool front) {
  if (!msg.kludges) return;
  size_t have = std::strlen(msg.kludges);
  if (have + line.size() >= kKludgeBufSize) return;
  if (front) {
    std::memmove(msg.kludges + line.size(), msg.kludges, have + 1);
    std::memcpy(msg.kludges, line.data(), line.size());
  } else {
    std::memcpy(msg.kludges + have, line.c_str(), line.size() + 1);
  }
}

int64_t textlocklen(size_t len) { return static_cast<int64_t>(len + len / kBlockChars + 1); }

baseends takeends() {
  baseends e;
  e.hdr = fileseek(hud.fhdr, 0, SEEK_END);
  e.idx = fileseek(hud.fidx, 0, SEEK_END);
  e.toidx = fileseek(hud.ftoidx, 0, SEEK_END);
  e.txt = fileseek(hud.ftxt, 0, SEEK_END);
  return e;
}

// The five append locks in their order; on a failure the ones taken are released.
bool lockall(const baseends& e, size_t len) {
  struct region {
    int h;
    int64_t off, n;
  } r[5] = {{hud.fhdr, e.hdr, kHdrSize},
            {hud.fidx, e.idx, kIdxSize},
            {hud.ftoidx, e.toidx, kToIdxSize},
            {hud.ftxt, e.txt, textlocklen(len)},
            {hud.finfo, 0, kInfoSize}};
  for (int i = 0; i < 5; i++) {
    if (hudlock(r[i].h, r[i].off, r[i].n)) continue;
    while (i-- > 0) hudunlock(r[i].h, r[i].off, r[i].n);
    return false;
  }
  return true;
}

void unlockall(const baseends& e, size_t len) {
  hudunlock(hud.finfo, 0, kInfoSize);
  hudunlock(hud.fhdr, e.hdr, kHdrSize);
  hudunlock(hud.fidx, e.idx, kIdxSize);
  hudunlock(hud.ftoidx, e.toidx, kToIdxSize);
  hudunlock(hud.ftxt, e.txt, textlocklen(len));
}

// Another writer appended between taking the end offsets and locking.
bool grown(const baseends& e) {
  return filelength(hud.fhdr) != e.hdr || filelength(hud.fidx) != e.idx ||
         filelength(hud.ftoidx) != e.toidx || filelength(hud.ftxt) != e.txt;
}

// Takes the end offsets and the five locks; ends the run after ten failed
// attempts. Locks that were got after another writer appended are given back
// and taken again at once with fresh ends: that is no failed attempt, since
// the other writer is done, but it is bounded so that it cannot go on forever.
constexpr int kGrownRetries = 1000;

baseends lockbase(size_t len) {
  int attempt = 0, regrown = 0;
  for (;;) {
    if (attempt >= kLockAttempts || regrown >= kGrownRetries) {
      conmsg("\n Fatal file-sharing error: could not lock message base files!\n");
      vexit(2);
    }
    baseends e = takeends();
    if (lockall(e, len)) {
      if (!grown(e)) return e;
      unlockall(e, len);
      regrown++;
      continue;
    }
    // Each wait is longer than the last, so a writer that holds the locks
    // while the machine is busy gets time to finish.
    attempt++;
    // Nobody may wait for what this run holds elsewhere while it waits itself.
    if (attempt == 1) letgobeforewait();
    sleepms(kLockWaitMs * static_cast<unsigned>(attempt));
  }
}

bool writeat(int h, int64_t off, const void* p, size_t n) {
  return fileseek(h, off, SEEK_SET) == off && filewriteall(h, p, n);
}

bool readinfo() {
  uint8_t rec[kInfoSize] = {};
  if (fileseek(hud.finfo, 0, SEEK_SET) != 0) return false;
  size_t got = 0;
  while (got < kInfoSize) {
    long r = fileread(hud.finfo, rec + got, kInfoSize - got);
    if (r < 0) return false;
    if (r == 0) break;  // a short record reads as zeros
    got += static_cast<size_t>(r);
  }
  decodeinfo(rec, hud.info);
  return true;
}

// Numbers as "%02d" joined by `sep`: the header's date and time, made for
// every message, so without printf where each is in 0..99.
std::string twodigits(std::initializer_list<int> values, char sep) {
  std::string out;
  for (int v : values) {
    if (!out.empty()) out += sep;
    if (v < 0 || v > 99) {
      out += strprintf("%02d", v);
      continue;
    }
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
  }
  return out;
}

void fillheader(const arearec& area, int16_t num, uint16_t start, uint16_t blocks) {
  msghdr& h = hud.hdr;
  h = msghdr();
  h.msgnum = num;
  h.startblock = start;
  h.numblocks = blocks;
  h.destzone = static_cast<uint8_t>(msg.dest.zone);
  h.destnet = static_cast<int16_t>(msg.dest.net);
  h.destnode = static_cast<int16_t>(msg.dest.node);
  h.origzone = static_cast<uint8_t>(msg.orig.zone);
  h.orignet = static_cast<int16_t>(msg.orig.net);
  h.orignode = static_cast<int16_t>(msg.orig.node);
  if (msg.area.empty()) h.msgattr |= kMaNetmail;
  if (msg.flagsa & kFlagPrivate) h.msgattr |= kMaPrivate;
  if (msg.flagsa & kFlagReceived) h.msgattr |= kMaReceived;
  if (msg.flagsa & kFlagKillSent) h.netattr |= kNaKillSent;
  if ((msg.flagsa & kFlagSent) && !area.bridgein) h.netattr |= kNaSent;
  if (msg.flagsa & kFlagFile) h.netattr |= kNaFile;
  if (msgflavour() == kCrash) h.netattr |= kNaCrash;
  h.board = static_cast<uint8_t>(area.board);
  struct tm t;
  localtm(static_cast<time_t>(msg.datevalue), t);
  h.postdate = twodigits({t.tm_mon + 1, t.tm_mday, t.tm_year % 100}, '-');
  h.posttime = twodigits({t.tm_hour, t.tm_min}, ':');
  h.to = msg.to;
  h.from = msg.from;
  h.subj = msg.subj;
  h.arrivalmark = kArrivalMark;
  h.arrivalday = static_cast<uint16_t>(run.yearday);
}

// Undoes a half-done append: the four files go back to their end offsets.
void undoappend(const baseends& e) {
  filetruncate(hud.ftxt, e.txt);
  filetruncate(hud.fidx, e.idx);
  filetruncate(hud.ftoidx, e.toidx);
  filetruncate(hud.fhdr, e.hdr);
}

bool seatbelttrips(uint16_t num) {
  return num >= kRenumberAt || hud.info.active > kMaxActive || hud.nextblock >= kMaxBlocks;
}

[[noreturn]] void seatbelt(const hudsonbasedir& base, uint16_t num) {
  if (num >= kRenumberAt) {
    logmsg(1, "Msgbase %s needs renumbering!", base.dir.c_str());
    conmsg("\n Warning: Msgbase needs renumbering!\n");
  } else {
    logmsg(1, "Msgbase %s is full!", base.dir.c_str());
    conmsg("\n Warning: Msgbase is full!\n");
  }
  run.warning = true;
  vexit(10);
}

// ---------------------------------------------------------------------------
// Records held for the open base. Within an inbound packet the messages for
// one base are appended in memory under the base's locks, taken once, and
// written in one write per file when the packet ends (or earlier, below):
// a BBS that wants to write waits no longer than that. The message numbers
// and text blocks are given out under the locks, so they are what the files
// will hold.

constexpr size_t kHeldText = size_t{1} << 20;  // text bytes held at most across a message boundary
constexpr unsigned kHeldMessages = 2000;       // messages held at most across a boundary
constexpr uint64_t kHeldMs = 100;              // how long the locks are held at most across one

struct heldrecords {
  bool locked = false;
  int base = -1;          // the base they are for (its files are the open ones)
  baseends at;            // the files' ends under the locks: the records go there
  size_t locklen = 0;     // text length the region of MSGTXT.BBS was locked for
  uint64_t since = 0;     // when the locks were taken
  uint8_t oldinfo[kInfoSize] = {};  // MSGINFO.BBS as read under the locks
  std::vector<uint8_t> txt, idx, toidx, hdr;
  unsigned count = 0;
  // What was held before the current message, which a failed store of the
  // message takes the records back to.
  struct mark {
    size_t txt = 0, idx = 0, toidx = 0, hdr = 0;
    unsigned count = 0;
    msginfo info;
    uint32_t nextblock = 0;
  } before;
  bool writtenmidmessage = false;  // records of the current message may be in the files already
};
heldrecords held;

void setmark() {
  held.before.txt = held.txt.size();
  held.before.idx = held.idx.size();
  held.before.toidx = held.toidx.size();
  held.before.hdr = held.hdr.size();
  held.before.count = held.count;
  held.before.info = hud.info;
  held.before.nextblock = hud.nextblock;
}

void backtomark() {
  held.txt.resize(held.before.txt);
  held.idx.resize(held.before.idx);
  held.toidx.resize(held.before.toidx);
  held.hdr.resize(held.before.hdr);
  held.count = held.before.count;
  hud.info = held.before.info;
  hud.nextblock = held.before.nextblock;
}

bool writefor(jheld what);

void release() {
  if (held.locked) unlockall(held.at, held.locklen);
  held.locked = false;
  held.base = -1;
  held.count = 0;
  held.txt.clear();
  held.idx.clear();
  held.toidx.clear();
  held.hdr.clear();
  jdeferdone(writefor);
}

// Takes the locks and reads MSGINFO.BBS under them; false (reported, nothing
// held) when it cannot be read.
bool takebase(int base, size_t textlen) {
  baseends e = lockbase(textlen);
  if (!readinfo()) {
    std::string why = syserror();
    unlockall(e, textlen);
    conmsg(" Error writing MSGINFO.BBS in %s (%s), message not stored!\n",
           hudsonbases[base].dir.c_str(), why.c_str());
    logmsg(1, "Error writing MSGINFO.BBS in %s: %s", hudsonbases[base].dir.c_str(), why.c_str());
    return false;
  }
  held.locked = true;
  held.base = base;
  held.at = e;
  held.locklen = textlen;
  held.since = monotonicms();
  encodeinfo(hud.info, held.oldinfo);
  hud.nextblock = static_cast<uint32_t>(e.txt / kBlockSize);
  setmark();
  return true;
}

// Writes the held records and the new MSGINFO.BBS, noted in the journal
// first, and lets the locks go. A failed write is undone and reported.
bool writeheld() {
  if (held.count == 0) {
    release();
    return true;
  }
  const hudsonbasedir& base = hudsonbases[held.base];
  int64_t txtat = held.at.txt / static_cast<int64_t>(kBlockSize) * static_cast<int64_t>(kBlockSize);
  uint8_t info[kInfoSize];
  encodeinfo(hud.info, info);
  // What a toss killed from here on must cut back, in one journal write;
  // with where each write ends, so another program's appends stay.
  jhold();
  jappend(hud.ftxt, held.at.txt, txtat + static_cast<int64_t>(held.txt.size()));
  jappend(hud.fidx, held.at.idx, held.at.idx + static_cast<int64_t>(held.idx.size()));
  jappend(hud.ftoidx, held.at.toidx, held.at.toidx + static_cast<int64_t>(held.toidx.size()));
  jappend(hud.fhdr, held.at.hdr, held.at.hdr + static_cast<int64_t>(held.hdr.size()));
  jrestore(hud.finfo, 0, kInfoSize, info);
  jflush();
  const char* failed = nullptr;
  if (!writeat(hud.ftxt, txtat, held.txt.data(), held.txt.size())) failed = "MSGTXT.BBS";
  if (!failed && !writeat(hud.fidx, held.at.idx, held.idx.data(), held.idx.size())) failed = "MSGIDX.BBS";
  if (!failed && !writeat(hud.ftoidx, held.at.toidx, held.toidx.data(), held.toidx.size()))
    failed = "MSGTOIDX.BBS";
  if (!failed && !writeat(hud.fhdr, held.at.hdr, held.hdr.data(), held.hdr.size())) failed = "MSGHDR.BBS";
  bool infofailed = !failed && !writeat(hud.finfo, 0, info, kInfoSize);
  if (infofailed) failed = "MSGINFO.BBS";
  if (failed) {
    std::string why = syserror();
    undoappend(held.at);
    // A record written in part goes back to what it was.
    if (infofailed) writeat(hud.finfo, 0, held.oldinfo, kInfoSize);
    if (held.count == 1)
      conmsg(" Error writing %s in %s (%s), message not stored!\n", failed, base.dir.c_str(), why.c_str());
    else
      conmsg(" Error writing %s in %s (%s), %u messages not stored!\n", failed, base.dir.c_str(),
             why.c_str(), held.count);
    logmsg(1, "Error writing %s in %s: %s", failed, base.dir.c_str(), why.c_str());
  } else {
    jheldwritten();
  }
  release();
  return !failed;
}

// The journal's call at message boundaries and at the end of the packet.
bool writefor(jheld what) {
  switch (what) {
    case jheld::kBoundary:
      held.writtenmidmessage = false;
      if (held.count > 0 && held.txt.size() < kHeldText && held.count < kHeldMessages &&
          monotonicms() - held.since < kHeldMs) {
        setmark();
        return true;
      }
      return writeheld();
    case jheld::kAll:
      held.writtenmidmessage = false;
      return writeheld();
    case jheld::kAllButCurrent:
      if (held.writtenmidmessage) return false;
      backtomark();
      return writeheld();
    case jheld::kDrop:
      release();
      return true;
  }
  return false;
}

}  // namespace

void hudflush() {
  if (held.count == 0) {
    release();
    return;
  }
  // Written in the middle of a message: when none of its records are held
  // yet, what is written is the messages' before it.
  bool before = held.count == held.before.count;
  if (!before) held.writtenmidmessage = true;
  jheldbefore(before);
  bool ok = writeheld();
  jheldbefore(false);
  if (!ok) journalabort();
}

void huddrop() { release(); }

bool writehudson(const arearec& area) {
  if (area.type != kHudsonArea) return false;
  if (area.hudsonbase >= hudsonbases.size() || area.board < 1 || area.board > kMaxBoards)
    return false;
  if (partlen(msg.text) == 0) {
    if (!cfg.quiet) conmsg(" Null message, not tossed");
    logmsg(3, "Null message for area %s, not tossed", area.tag.c_str());
    return true;
  }
  hudsonbasedir& base = hudsonbases[area.hudsonbase];
  base.tossedboards.set(area.board - 1);
  int baseno = static_cast<int>(area.hudsonbase);
  // Records held for another base are written before that base is closed.
  if (held.locked && held.base != baseno) hudflush();
  if (hud.open != baseno) openhudson(baseno);

  if (!msg.area.empty()) rewritetail();
  if (cfg.showarrived) addkludge(run.arrivedline, true);
  if (area.tag.empty() || strieq(area.tag, "Netmail")) {
    if (msg.orig.point)
      addkludge(strprintf("\x01"
                          "FMPT %d\r",
                          msg.orig.point),
                false);
    if (msg.dest.point) addkludge(strprintf("\x01TOPT %d\r", msg.dest.point), false);
  }
  if (msg.subj.size() > kStoredSubject) msg.subj.resize(kStoredSubject);

  // Kept from message to message, so that it is not allocated for each.
  static std::string text;
  text.clear();
  if (msg.kludges) text += msg.kludges;
  size_t bodyat = text.size();
  text += msg.text;
  // A body that does not end its last line gets a line end before the tail
  // (the test of needsbreak, on the copy, whose length is known).
  if (text.size() > bodyat && msg.seenby && *msg.seenby && text.back() != '\r' && text.back() != '\n')
    text += '\r';
  if (msg.seenby) text += msg.seenby;
  size_t nblocks = (text.size() + kBlockChars - 1) / kBlockChars;

  if (!held.locked && !takebase(baseno, text.size())) return false;
  uint32_t start = hud.nextblock;
  uint16_t num = static_cast<uint16_t>(hud.info.high + 1);
  hud.info.high = static_cast<int16_t>(num);
  hud.info.active++;
  hud.info.board[area.board - 1]++;
  hud.nextblock = start + static_cast<uint32_t>(nblocks);

  size_t at = held.txt.size();
  held.txt.resize(at + nblocks * kBlockSize);
  for (size_t i = 0; i < nblocks; i++) {
    size_t from = i * kBlockChars;
    size_t len = text.size() - from < kBlockChars ? text.size() - from : kBlockChars;
    // The held bytes are zeros already: the length byte and the characters.
    uint8_t* block = held.txt.data() + at + i * kBlockSize;
    block[0] = static_cast<uint8_t>(len);
    std::memcpy(block + 1, text.data() + from, len);
  }
  uint8_t rec[kHdrSize];
  hud.idx.msgnum = static_cast<int16_t>(num);
  hud.idx.board = static_cast<uint8_t>(area.board);
  encodeidx(hud.idx, rec);
  held.idx.insert(held.idx.end(), rec, rec + kIdxSize);
  encodetoidx(msg.to, rec);
  held.toidx.insert(held.toidx.end(), rec, rec + kToIdxSize);
  fillheader(area, static_cast<int16_t>(num), static_cast<uint16_t>(start), static_cast<uint16_t>(nblocks));
  encodehdr(hud.hdr, rec);
  held.hdr.insert(held.hdr.end(), rec, rec + kHdrSize);
  held.count++;

  // Outside a tossed packet (or without the journal) every message is
  // written at once, under locks of its own.
  bool kept = jdefer(writefor);
  if (!kept && !writeheld()) return false;
  // A wait while records are held (for a busy flag, for the operator) would
  // keep a BBS waiting for the locks as long.
  if (kept) addbeforewait(hudflush);
  if (cfg.seatbelt && seatbelttrips(num)) {
    // The message that sets it off is stored before the run ends.
    if (kept) hudflush();
    seatbelt(base, num);
  }
  return true;
}
