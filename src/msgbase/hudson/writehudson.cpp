// The Hudson writer: appends the current message to a board of a Hudson base.
#include <cstdio>
#include <cstring>
#include <ctime>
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
  h.postdate = strprintf("%02d-%02d-%02d", t.tm_mon + 1, t.tm_mday, t.tm_year % 100);
  h.posttime = strprintf("%02d:%02d", t.tm_hour, t.tm_min);
  h.to = msg.to;
  h.from = msg.from;
  h.subj = msg.subj;
  h.arrivalmark = kArrivalMark;
  h.arrivalday = static_cast<uint16_t>(run.yearday);
}

// The text of kludge part, body and tail in 256-byte blocks of 255 characters.
std::vector<uint8_t> textblocks(const std::string& text) {
  size_t n = (text.size() + kBlockChars - 1) / kBlockChars;
  std::vector<uint8_t> out(n * kBlockSize);
  for (size_t i = 0; i < n; i++) {
    size_t from = i * kBlockChars;
    size_t len = text.size() - from < kBlockChars ? text.size() - from : kBlockChars;
    encodeblock(text.data() + from, len, out.data() + i * kBlockSize);
  }
  return out;
}

// Undoes a half-done append: the four files go back to their end offsets.
void undoappend(const baseends& e) {
  filetruncate(hud.ftxt, e.txt);
  filetruncate(hud.fidx, e.idx);
  filetruncate(hud.ftoidx, e.toidx);
  filetruncate(hud.fhdr, e.hdr);
}

void seatbelt(const hudsonbasedir& base, uint16_t num) {
  if (num >= kRenumberAt) {
    logmsg(1, "Msgbase %s needs renumbering!", base.dir.c_str());
    conmsg("\n Warning: Msgbase needs renumbering!\n");
  } else if (hud.info.active > kMaxActive || hud.nextblock >= kMaxBlocks) {
    logmsg(1, "Msgbase %s is full!", base.dir.c_str());
    conmsg("\n Warning: Msgbase is full!\n");
  } else {
    return;
  }
  run.warning = true;
  vexit(10);
}

}  // namespace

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
  openhudson(area.hudsonbase);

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

  std::string text;
  if (msg.kludges) text += msg.kludges;
  text += msg.text;
  if (needsbreak(msg.text, msg.seenby)) text += '\r';
  if (msg.seenby) text += msg.seenby;
  std::vector<uint8_t> blocks = textblocks(text);
  uint16_t nblocks = static_cast<uint16_t>(blocks.size() / kBlockSize);

  baseends e = lockbase(text.size());
  const char* failed = nullptr;
  if (!readinfo()) failed = "MSGINFO.BBS";
  uint32_t start = static_cast<uint32_t>(e.txt / kBlockSize);
  uint16_t num = static_cast<uint16_t>(hud.info.high + 1);
  msginfo next = hud.info;
  next.high = static_cast<int16_t>(num);
  next.active++;
  next.board[area.board - 1]++;
  uint8_t info[kInfoSize];
  encodeinfo(next, info);
  if (!failed) {
    // What a toss killed from here on must cut back, in one journal write;
    // with where each write ends, so another program's appends stay.
    jhold();
    jappend(hud.ftxt, e.txt, static_cast<int64_t>(start) * kBlockSize + static_cast<int64_t>(blocks.size()));
    jappend(hud.fidx, e.idx, e.idx + static_cast<int64_t>(kIdxSize));
    jappend(hud.ftoidx, e.toidx, e.toidx + static_cast<int64_t>(kToIdxSize));
    jappend(hud.fhdr, e.hdr, e.hdr + static_cast<int64_t>(kHdrSize));
    jrestore(hud.finfo, 0, kInfoSize, info);
    jflush();
    uint8_t rec[kHdrSize];
    fillheader(area, static_cast<int16_t>(num), static_cast<uint16_t>(start), nblocks);
    if (!writeat(hud.ftxt, static_cast<int64_t>(start) * kBlockSize, blocks.data(), blocks.size()))
      failed = "MSGTXT.BBS";
    hud.idx.msgnum = static_cast<int16_t>(num);
    hud.idx.board = static_cast<uint8_t>(area.board);
    encodeidx(hud.idx, rec);
    if (!failed && !writeat(hud.fidx, e.idx, rec, kIdxSize)) failed = "MSGIDX.BBS";
    encodetoidx(msg.to, rec);
    if (!failed && !writeat(hud.ftoidx, e.toidx, rec, kToIdxSize)) failed = "MSGTOIDX.BBS";
    encodehdr(hud.hdr, rec);
    if (!failed && !writeat(hud.fhdr, e.hdr, rec, kHdrSize)) failed = "MSGHDR.BBS";
  }
  if (!failed && !writeat(hud.finfo, 0, info, kInfoSize)) failed = "MSGINFO.BBS";
  if (failed) {
    std::string why = syserror();
    undoappend(e);
    unlockall(e, text.size());
    conmsg(" Error writing %s in %s (%s), message not stored!\n", failed, base.dir.c_str(),
           why.c_str());
    logmsg(1, "Error writing %s in %s: %s", failed, base.dir.c_str(), why.c_str());
    return false;
  }
  hud.info = next;
  hud.nextblock = start + nblocks;
  unlockall(e, text.size());
  if (cfg.seatbelt) seatbelt(base, num);
  return true;
}
