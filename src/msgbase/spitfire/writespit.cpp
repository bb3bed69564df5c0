// The Spitfire writer: appends the current message to a board.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "config/addr.h"
#include "config/config.h"
#include "msgbase/spitfire/spitfire.h"
#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/bytes.h"
#include "support/strutil.h"
#include "toss/journal.h"
#include "toss/msgrec.h"
#include "toss/pkt.h"

namespace {

// Ten attempts with a 30 ms sleep after each give another writer about 300 ms, plus the time of
// the lock calls, before the run is ended.
constexpr int kLockAttempts = 10;
constexpr unsigned kLockWaitMs = 30;  // between two lock attempts
constexpr uint32_t kOneDay = 86400;
constexpr int64_t kMaxFirstRecord = 0xFFFF;  // the PTR record holds 16 bits

// Where the new message goes: the three files' ends, each cut back to a
// whole record, so that a fragment left by a broken write is written over.
struct sfends {
  int64_t dat = 0, ptr = 0, idx = 0;
};

// Integer division drops the incomplete last record: a length of 1000 with records of 300 gives
// 900. A negative length comes back as -1, which lockboard treats as a failed attempt.
int64_t aligned(int64_t len, size_t rec) {
  return len < 0 ? -1 : len / static_cast<int64_t>(rec) * static_cast<int64_t>(rec);
}

sfends takeends() {
  sfends e;
  e.dat = aligned(filelength(sf.fdat), kSfDatSize);
  e.ptr = aligned(filelength(sf.fptr), kSfPtrSize);
  e.idx = aligned(filelength(sf.fidx), kSfIdxSize);
  return e;
}

// Without share mode a lock counts as taken, so the callers need no separate path for it.
bool lockone(int h, int64_t off, int64_t len) { return !run.sharemode || lockregion(h, off, len); }
void unlockone(int h, int64_t off, int64_t len) {
  if (run.sharemode) unlockregion(h, off, len);
}

// The DAT, PTR and IDX locks in this order; on a failure the ones taken are released.
bool lockall(const sfends& e, int64_t datlen) {
  if (!lockone(sf.fdat, e.dat, datlen)) return false;
  if (!lockone(sf.fptr, e.ptr, kSfPtrSize)) {
    unlockone(sf.fdat, e.dat, datlen);
    return false;
  }
  if (!lockone(sf.fidx, e.idx, kSfIdxSize)) {
    unlockone(sf.fptr, e.ptr, kSfPtrSize);
    unlockone(sf.fdat, e.dat, datlen);
    return false;
  }
  return true;
}

// Needs the same ends and datlen that lockall got, so that the regions match; they are released in
// reverse order.
void unlockall(const sfends& e, int64_t datlen) {
  unlockone(sf.fidx, e.idx, kSfIdxSize);
  unlockone(sf.fptr, e.ptr, kSfPtrSize);
  unlockone(sf.fdat, e.dat, datlen);
}

// Takes the ends and the locks; another writer that appended in between makes
// the attempt count as failed. Ends the run after ten failed attempts.
sfends lockboard(int64_t datlen) {
  for (int attempt = 1; attempt <= kLockAttempts; attempt++) {
    sfends e = takeends();
    if (e.dat >= 0 && e.ptr >= 0 && e.idx >= 0 && lockall(e, datlen)) {
      // The ends were measured before the locks were held. If a file has grown since, the locked
      // regions no longer start at its end and writing there would overwrite the other message, so
      // the ends are measured again.
      sfends now = takeends();
      if (now.dat == e.dat && now.ptr == e.ptr && now.idx == e.idx) return e;
      unlockall(e, datlen);
    }
    sleepms(kLockWaitMs);
  }
  conmsg("\n Sharing error! Run aborted!\n");
  logmsg(1, "Sharing error! Run aborted!\n");
  vexit(1);
}

bool writeat(int h, int64_t off, const void* p, size_t n) {
  return fileseek(h, off, SEEK_SET) == off && filewriteall(h, p, n);
}

// The number of the last record of the PTR file plus 1; 1 for an empty file.
bool nextnumber(int64_t ptrend, uint32_t& num) {
  // Expects an end already cut to whole records, so the step back of one record lands on the start
  // of the last one. If that record holds 41, the new number is 42.
  num = 1;
  if (ptrend < static_cast<int64_t>(kSfPtrSize)) return true;
  uint8_t b[4];
  int64_t off = ptrend - static_cast<int64_t>(kSfPtrSize) + static_cast<int64_t>(kPtrNum);
  if (fileseek(sf.fptr, off, SEEK_SET) != off || fileread(sf.fptr, b, 4) != 4) return false;
  num = get32(b) + 1;
  return true;
}

// A name as the record stores it: SYSOPCVT becomes the SYSOP name, then cut.
std::string storedname(const std::string& name) {
  std::string s = name;
  if (!cfg.sysopcvt.empty() && strieq(s, cfg.sysopcvt)) s = cfg.sysop;
  // The cut comes after the replacement, so a long SYSOP name is shortened too.
  if (s.size() > kSfNameLen) s.resize(kSfNameLen);
  return s;
}

std::vector<uint8_t> datrecords(const std::string& text) {
  // Rounds up: one character more than kSfDatChars takes two records, and an empty text takes
  // none. The last record is encoded from just the characters that remain.
  size_t n = (text.size() + kSfDatChars - 1) / kSfDatChars;
  std::vector<uint8_t> out(n * kSfDatSize);
  for (size_t i = 0; i < n; i++) {
    size_t from = i * kSfDatChars;
    size_t len = text.size() - from < kSfDatChars ? text.size() - from : kSfDatChars;
    encodedat(text.data() + from, len, out.data() + i * kSfDatSize);
  }
  return out;
}

// Everything new lies behind these ends, so cutting there removes a partial append from all three
// files, whichever write failed.
void undoappend(const sfends& e) {
  filetruncate(sf.fdat, e.dat);
  filetruncate(sf.fptr, e.ptr);
  filetruncate(sf.fidx, e.idx);
}

}  // namespace

bool writespitfire(const arearec& area) {
  if (!openspitfire(area.board)) return false;
  // An empty message returns true although nothing is stored, unlike the failures below, which
  // return false.
  if (!msg.text || !*msg.text) {
    if (!cfg.quiet) conmsg(" Null message, not tossed");
    logmsg(3, "Null message for area %s, not tossed", area.tag.c_str());
    return true;
  }
  // A date exactly one day after the start of the run is kept; one second more and it becomes the
  // current time. The change is made in msg itself, so it outlasts this call.
  if (cfg.fixdates && msg.datevalue > static_cast<uint32_t>(run.starttime) + kOneDay) {
    msg.datevalue = static_cast<uint32_t>(nowseconds());
    msg.date = makedate(msg.datevalue);
  }

  sfptr rec;
  struct tm t;
  localtm(static_cast<time_t>(msg.datevalue), t);
  rec.date = strprintf("%02d-%02d-%02d %02d:%02d:%02d", t.tm_mon + 1, t.tm_mday, t.tm_year % 100,
                       t.tm_hour, t.tm_min, t.tm_sec);
  rec.from = storedname(msg.from);
  rec.to = storedname(msg.to);
  rec.to2 = rec.to;
  if (msg.subj.size() > kSfSubjLen) msg.subj.resize(kSfSubjLen);
  rec.subj = msg.subj;
  rec.mark = 1;
  rec.sent = area.bridgein ? 0 : 1;
  rec.killsent = (msg.flagsa & kFlagKillSent) ? 1 : 0;
  rec.priv = (msg.flagsa & kFlagPrivate) ? 1 : 0;
  rec.board = area.board;
  sfidx idx;
  // Taken from the names as stored, after replacement and cutting, so the index agrees with the
  // PTR record.
  idx.fromcrc = textcrc(rec.from);
  idx.tocrc = textcrc(rec.to);

  std::string prefix;
  if (strieq(area.tag, "Netmail")) prefix = "@MSGFROM " + addrtextfull(msg.orig) + "\x01\x01";
  std::vector<uint8_t> dat = datrecords(sfstoretext(prefix, msg.text));
  rec.count = static_cast<uint16_t>(dat.size() / kSfDatSize);
  // The locked length is the larger of the text length plus 64 and the encoded size, so it covers
  // every DAT byte written below.
  int64_t datlen = static_cast<int64_t>(std::strlen(msg.text) + 64);
  if (datlen < static_cast<int64_t>(dat.size())) datlen = static_cast<int64_t>(dat.size());

  std::string where = sfname(area.board, "DAT");
  sfends e = lockboard(datlen);
  int64_t first = e.dat / static_cast<int64_t>(kSfDatSize);
  // Record 65535 is still accepted as a start and 65536 is refused. The limit applies to the first
  // record alone.
  if (first > kMaxFirstRecord) {
    unlockall(e, datlen);
    conmsg(" %s is full, message not stored!\n", where.c_str());
    logmsg(1, "Spitfire board %u full (%s), message not stored", area.board, where.c_str());
    return false;
  }
  rec.first = static_cast<uint16_t>(first);

  const char* failed = nullptr;
  uint32_t num = 1;
  // Read after lockboard has returned, because a number read earlier could also be taken by
  // another writer.
  if (!nextnumber(e.ptr, num)) failed = "PTR";
  rec.msgnum = rec.msgnum2 = num;
  idx.msgnum = idx.msgnum2 = num;
  uint8_t ptrbuf[kSfPtrSize] = {};
  uint8_t idxbuf[kSfIdxSize];
  encodeptr(rec, ptrbuf);
  encodesfidx(idx, idxbuf);
  if (!failed) {
    // The old ends go to the journal before the first write, while they still describe the files.
    jhold();
    jappend(sf.fdat, e.dat);
    jappend(sf.fptr, e.ptr);
    jappend(sf.fidx, e.idx);
    jflush();
  }
  // The text goes first, then the PTR record that points to it, then the index entry. Once one
  // step fails, the later ones are skipped and its name is kept for the report.
  if (!failed && !writeat(sf.fdat, e.dat, dat.data(), dat.size())) failed = "DAT";
  if (!failed && !writeat(sf.fptr, e.ptr, ptrbuf, kSfPtrSize)) failed = "PTR";
  if (!failed && !writeat(sf.fidx, e.idx, idxbuf, kSfIdxSize)) failed = "IDX";
  if (failed) {
    // Fetched before the undo and unlock calls, which could replace the system error.
    std::string why = syserror();
    std::string name = sfname(area.board, failed);
    // The files are cut back while the locks are still held; after unlocking, the cut could take
    // away a message another writer had just appended.
    undoappend(e);
    unlockall(e, datlen);
    conmsg(" Error writing %s (%s), message not stored!\n", name.c_str(), why.c_str());
    logmsg(1, "Error writing %s: %s", name.c_str(), why.c_str());
    return false;
  }
  unlockall(e, datlen);
  return true;
}
