// Hudson base records, the open base and its record locks.
#include <cstdio>
#include <cstring>

#include "msgbase/hudson/hudson.h"
#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/strutil.h"

// Converts the records of a Hudson base between their byte layout on disk and structs, and keeps
// the five files of one base open in a shared state. openhudson closes the previous base, opens
// the files of the new one through openbasefile, which ends the run on failure, and loads the
// MSGINFO.BBS counters; the handles then stay in hud until closehudson. The decode and encode
// functions touch only the buffers they are given, so seeking, reading and locking are up to the
// caller.
hudsonstate hud;

// Header field offsets; see the table in hudson.h.
enum : size_t {
  kHoNum = 0,
  kHoPrev = 2,
  kHoNext = 4,
  kHoRead = 6,
  kHoStart = 8,
  kHoBlocks = 10,
  kHoDestNet = 12,
  kHoDestNode = 14,
  kHoOrigNet = 16,
  kHoOrigNode = 18,
  kHoDestZone = 20,
  kHoOrigZone = 21,
  kHoCost = 22,
  kHoMsgAttr = 24,
  kHoNetAttr = 25,
  kHoBoard = 26,
  kHoTime = 27,
  kHoDate = 33,
  kHoTo = 42,
  kHoFrom = 78,
  kHoSubj = 114,
  kHoMark = 184,
  kHoDay = 185,
};
// Widths include the length byte, so a field holds one character less: kNameField 36 is 35
// characters.
constexpr size_t kTimeField = 6, kDateField = 9, kNameField = 36, kSubjField = 73;
// Longest subject that leaves the arrival mark and day free.
constexpr size_t kSubjBeforeMark = kHoMark - kHoSubj - 1;

static int16_t gets16(const uint8_t* p) { return static_cast<int16_t>(get16(p)); }
static void puts16(uint8_t* p, int16_t v) { put16(p, static_cast<uint16_t>(v)); }

std::string lpstr2c(const uint8_t* field, size_t width) {
  std::string s = getlpstr(field, width);
  size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

void c2lpstr(uint8_t* field, size_t width, const std::string& s) { putlpstr(field, width, s); }

void decodehdr(const uint8_t* p, msghdr& h) {
  h.msgnum = gets16(p + kHoNum);
  h.prevreply = gets16(p + kHoPrev);
  h.nextreply = gets16(p + kHoNext);
  h.timesread = gets16(p + kHoRead);
  h.startblock = get16(p + kHoStart);
  h.numblocks = get16(p + kHoBlocks);
  h.destnet = gets16(p + kHoDestNet);
  h.destnode = gets16(p + kHoDestNode);
  h.orignet = gets16(p + kHoOrigNet);
  h.orignode = gets16(p + kHoOrigNode);
  h.destzone = p[kHoDestZone];
  h.origzone = p[kHoOrigZone];
  h.cost = gets16(p + kHoCost);
  h.msgattr = p[kHoMsgAttr];
  h.netattr = p[kHoNetAttr];
  h.board = p[kHoBoard];
  h.posttime = lpstr2c(p + kHoTime, kTimeField);
  h.postdate = lpstr2c(p + kHoDate, kDateField);
  h.to = lpstr2c(p + kHoTo, kNameField);
  h.from = lpstr2c(p + kHoFrom, kNameField);
  h.subj = lpstr2c(p + kHoSubj, kSubjField);
  // These bytes double as subject characters 70 to 72 and are read whatever the subject's length.
  // arrivalday() goes by the mark to decide whether the day counts.
  h.arrivalmark = p[kHoMark];
  h.arrivalday = get16(p + kHoDay);
}

void encodehdr(const msghdr& h, uint8_t* p) {
  std::memset(p, 0, kHdrSize);
  puts16(p + kHoNum, h.msgnum);
  puts16(p + kHoPrev, h.prevreply);
  puts16(p + kHoNext, h.nextreply);
  puts16(p + kHoRead, h.timesread);
  put16(p + kHoStart, h.startblock);
  put16(p + kHoBlocks, h.numblocks);
  puts16(p + kHoDestNet, h.destnet);
  puts16(p + kHoDestNode, h.destnode);
  puts16(p + kHoOrigNet, h.orignet);
  puts16(p + kHoOrigNode, h.orignode);
  p[kHoDestZone] = h.destzone;
  p[kHoOrigZone] = h.origzone;
  puts16(p + kHoCost, h.cost);
  p[kHoMsgAttr] = h.msgattr;
  p[kHoNetAttr] = h.netattr;
  p[kHoBoard] = h.board;
  c2lpstr(p + kHoTime, kTimeField, h.posttime);
  c2lpstr(p + kHoDate, kDateField, h.postdate);
  c2lpstr(p + kHoTo, kNameField, h.to);
  c2lpstr(p + kHoFrom, kNameField, h.from);
  c2lpstr(p + kHoSubj, kSubjField, h.subj);
  // The limit is 184 - 114 - 1 = 69: such a subject ends at offset 183, while a 70th character
  // would land on the mark. This must come after the subject is stored, because its zero padding
  // runs to the end of the record and would wipe the mark and day.
  if (h.subj.size() <= kSubjBeforeMark) {
    p[kHoMark] = h.arrivalmark;
    put16(p + kHoDay, h.arrivalday);
  }
}

int arrivalday(const msghdr& h) { return h.arrivalmark == kArrivalMark ? h.arrivalday : 0; }

void decodeidx(const uint8_t* p, msgidx& e) {
  e.msgnum = gets16(p);
  e.board = p[2];
}

void encodeidx(const msgidx& e, uint8_t* p) {
  puts16(p, e.msgnum);
  p[2] = e.board;
}

std::string decodetoidx(const uint8_t* p) { return lpstr2c(p, kToIdxSize); }
void encodetoidx(const std::string& to, uint8_t* p) { c2lpstr(p, kToIdxSize, to); }

// Unlike the header strings, block text is not cut at a NUL, so such bytes stay in the message
// text.
std::string decodeblock(const uint8_t* p) { return getlpstr(p, kBlockSize); }

void encodeblock(const char* s, size_t n, uint8_t* p) {
  // Clears the whole block so that a short last block carries no leftovers of the caller's buffer
  // to disk.
  std::memset(p, 0, kBlockSize);
  // The length byte cannot express more than 255. With n = 300 the last 45 characters are dropped,
  // so longer text has to be split by the caller.
  if (n > kBlockChars) n = kBlockChars;
  p[0] = static_cast<uint8_t>(n);
  std::memcpy(p + 1, s, n);
}

void decodeinfo(const uint8_t* p, msginfo& m) {
  m.low = gets16(p);
  m.high = gets16(p + 2);
  m.active = get16(p + 4);
  // The array counts from 0 and boards from 1: board 200 is board[199] at offset 404, the last two
  // bytes of the record.
  for (int b = 0; b < kMaxBoards; b++) m.board[b] = get16(p + 6 + 2 * b);
}

void encodeinfo(const msginfo& m, uint8_t* p) {
  puts16(p, m.low);
  puts16(p + 2, m.high);
  put16(p + 4, m.active);
  for (int b = 0; b < kMaxBoards; b++) put16(p + 6 + 2 * b, m.board[b]);
}

// ---------------------------------------------------------------------------

int openbasefile(const std::string& dir, const std::string& name) {
  std::string path = pathjoin(dir, name);
  int h = shareopen(path, kReadWrite, kDenyNone);
  if (h >= 0) return h;
  // Copied at once, because the calls below could replace the last error.
  std::string why = syserror();
  std::string up = strupper(name);
  conmsg(" Fatal file error: ");
  // The causes are told apart by the exact wording of syserror(); a text changed there would fall
  // through to the general message.
  if (why == "access denied") {
    conmsg(" Can't get shared read/write access to %s!\n", up.c_str());
    logmsg(1, "Can't get shared access to %s!", up.c_str());
  } else if (why == "too many open files") {
    conmsg(" Can't open any more files (need %s)\n", up.c_str());
    conmsg(" Increase the FILES=xx number in CONFIG.SYS and try again.\n");
    logmsg(1, "Out of file handles! Increase FILES=xx in CONFIG.SYS!");
  } else if (why == "file not found" || why == "path not found" || !fileexists(path)) {
    // Also reached when the error has another wording but the file turns out not to exist.
    conmsg(" Message base file %s not found!\n", up.c_str());
    logmsg(1, "Msgbase file %s not found!", up.c_str());
  } else {
    conmsg(" Unexpected error opening %s!\n", up.c_str());
    logmsg(1, "Unexpected error opening %s!", up.c_str());
  }
  // vexit does not come back, so a caller never sees a negative handle.
  vexit(2);
}

void openhudson(int base) {
  hudflush();
  if (hud.open == base) return;
  closehudson();
  const std::string& dir = hudsonbases[base].dir;
  hud.fidx = openbasefile(dir, "MSGIDX.BBS");
  hud.ftoidx = openbasefile(dir, "MSGTOIDX.BBS");
  hud.ftxt = openbasefile(dir, "MSGTXT.BBS");
  hud.fhdr = openbasefile(dir, "MSGHDR.BBS");
  hud.finfo = openbasefile(dir, "MSGINFO.BBS");
  uint8_t rec[kInfoSize] = {};
  if (fileseek(hud.finfo, 0, SEEK_SET) == 0) fileread(hud.finfo, rec, kInfoSize);
  decodeinfo(rec, hud.info);
  hud.nextblock = 0;
  hud.open = base;
}

void closehudson() {
  huddrop();
  if (hud.open < 0) return;
  for (int* h : {&hud.finfo, &hud.fidx, &hud.ftoidx, &hud.ftxt, &hud.fhdr}) {
    if (*h >= 0) fileclose(*h);
    *h = -1;
  }
  hud.open = -1;
}

// Outside share mode this reports success without locking, so callers need no separate path. False
// means that a lock was wanted and not granted.
bool hudlock(int h, int64_t off, int64_t len) { return !run.sharemode || lockregion(h, off, len); }

void hudunlock(int h, int64_t off, int64_t len) {
  if (run.sharemode) unlockregion(h, off, len);
}
