// Spitfire base records, the stored text form, and the one open board.
#include <cstring>

#include "config/config.h"
#include "msgbase/spitfire/spitfire.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "support/bytes.h"
#include "support/strutil.h"

// Translates Spitfire records between their on-disk bytes and structs, converts message text to
// and from its stored form, and keeps one board's three files open in a shared state. Readers and
// writers call openspitfire first and then use the handles in sf. Opening another board closes
// those handles, so the scanner asks for its board again before each access.
spitfirestate sf;

namespace {

// A length-prefixed field as text; the copy also stops at a NUL.
std::string lpfield(const uint8_t* p, size_t width) {
  std::string s = getlpstr(p, width);
  size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

}  // namespace

// Needs a full 256-byte record at p. The uninterpreted bytes and the reserved block are carried
// along too, so that encodeptr can write them back unchanged.
void decodeptr(const uint8_t* p, sfptr& r) {
  r.date = lpfield(p + kPtrDate, kPtrDateW);
  r.from = lpfield(p + kPtrFrom, kPtrNameW);
  r.to = lpfield(p + kPtrTo, kPtrNameW);
  r.to2 = lpfield(p + kPtrTo2, kPtrNameW);
  r.subj = lpfield(p + kPtrSubj, kPtrSubjW);
  r.mark = p[kPtrMark];
  r.sent = p[kPtrSent];
  r.killsent = p[kPtrKillSent];
  r.b155 = p[kPtr155];
  r.b156 = p[kPtr156];
  r.priv = p[kPtrPrivate];
  r.deleted = p[kPtrDeleted];
  r.received = p[kPtrReceived];
  r.first = get16(p + kPtrFirst);
  r.count = get16(p + kPtrCount);
  r.board = get16(p + kPtrBoard);
  r.msgnum = get32(p + kPtrNum);
  r.msgnum2 = get32(p + kPtrNum2);
  std::memcpy(r.reserved, p + kPtrReserved, kPtrReservedW);
  r.dest = lpfield(p + kPtrDest, kPtrDestW);
}

void encodeptr(const sfptr& r, uint8_t* p) {
  putlpstr(p + kPtrDate, kPtrDateW, r.date);
  putlpstr(p + kPtrFrom, kPtrNameW, r.from);
  putlpstr(p + kPtrTo, kPtrNameW, r.to);
  putlpstr(p + kPtrTo2, kPtrNameW, r.to2);
  putlpstr(p + kPtrSubj, kPtrSubjW, r.subj);
  p[kPtrMark] = r.mark;
  p[kPtrSent] = r.sent;
  p[kPtrKillSent] = r.killsent;
  p[kPtr155] = r.b155;
  p[kPtr156] = r.b156;
  p[kPtrPrivate] = r.priv;
  p[kPtrDeleted] = r.deleted;
  p[kPtrReceived] = r.received;
  put16(p + kPtrFirst, r.first);
  put16(p + kPtrCount, r.count);
  put16(p + kPtrBoard, r.board);
  put32(p + kPtrNum, r.msgnum);
  put32(p + kPtrNum2, r.msgnum2);
  std::memcpy(p + kPtrReserved, r.reserved, kPtrReservedW);
  putlpstr(p + kPtrDest, kPtrDestW, r.dest);
}

void decodesfidx(const uint8_t* p, sfidx& r) {
  r.fromcrc = get32(p + kIdxFrom);
  r.tocrc = get32(p + kIdxTo);
  r.msgnum = get32(p + kIdxNum);
  r.msgnum2 = get32(p + kIdxNum2);
}

void encodesfidx(const sfidx& r, uint8_t* p) {
  put32(p + kIdxFrom, r.fromcrc);
  put32(p + kIdxTo, r.tocrc);
  put32(p + kIdxNum, r.msgnum);
  put32(p + kIdxNum2, r.msgnum2);
}

std::string decodedat(const uint8_t* p) {
  size_t n = p[0] > kSfDatChars ? kSfDatChars : p[0];
  return std::string(reinterpret_cast<const char*>(p + 1), n);
}

// Text beyond 127 bytes is dropped, so longer text must be split by the caller. Clearing the
// record first leaves zeros behind a short text.
void encodedat(const char* s, size_t n, uint8_t* p) {
  if (n > kSfDatChars) n = kSfDatChars;
  std::memset(p, 0, kSfDatSize);
  p[0] = static_cast<uint8_t>(n);
  std::memcpy(p + 1, s, n);
}

std::string sfstoretext(const std::string& prefix, const char* body) {
  std::string out = prefix;
  if (!body) return out;
  for (const char* s = body; *s; s++) {
    char c = *s;
    if (c == '\x01') {
      // Byte 1 is the line end in the stored form, so a control line's own byte 1 needs another
      // character. sfloadtext leaves the "@" as it is.
      out += '@';
    } else if (c == '\r' || c == '\n') {
      // A CR LF or LF CR pair ends one line.
      char other = c == '\r' ? '\n' : '\r';
      // At the last character s[1] is the terminating NUL, so the look ahead stays inside the
      // string. CR LF CR LF gives two line ends, and so does CR CR LF.
      if (s[1] == other) s++;
      out += '\x01';
    } else {
      out += c;
    }
  }
  return out;
}

void sfloadtext(char* s, size_t n) {
  // Every byte 1 is a line end: the writer stores one for each line end it
  // meets, also before a line that begins with a blank (" * Origin:").
  for (size_t i = 0; i < n; i++)
    if (s[i] == '\x01' || s[i] == '\n') s[i] = '\r';
}

// Two digits are a minimum: board 7 gives SFMSG07, board 123 gives SFMSG123.
std::string sfname(uint16_t board, const char* ext) {
  return strprintf("SFMSG%02u.%s", static_cast<unsigned>(board), ext);
}

bool openspitfire(uint16_t board) {
  if (board != 0 && sf.board == board) return true;
  // The old board is closed before the new one is tried, so a failure below leaves none open.
  closespitfire();
  if (board == 0) return false;
  if (!enterdir(cfg.sfmsgdir)) {
    leavedir();
    return false;
  }
  // The order here must match h[0] to h[2] below; -1 marks a file not opened.
  int h[3] = {-1, -1, -1};
  const char* exts[3] = {"IDX", "PTR", "DAT"};
  bool ok = true;
  for (int i = 0; i < 3 && ok; i++) {
    h[i] = shareopen(sfname(board, exts[i]), kReadWrite, kDenyNone, kOpenCreate);
    if (h[i] < 0) ok = false;
  }
  leavedir();
  if (!ok) {
    for (int x : h)
      if (x >= 0) fileclose(x);
    return false;
  }
  // The shared state is filled only once all three files are open.
  sf.board = board;
  sf.fidx = h[0];
  sf.fptr = h[1];
  sf.fdat = h[2];
  return true;
}

void closespitfire() {
  if (sf.fidx >= 0) fileclose(sf.fidx);
  if (sf.fptr >= 0) fileclose(sf.fptr);
  if (sf.fdat >= 0) fileclose(sf.fdat);
  // Back to board 0 and handles of -1, which makes a second call do nothing.
  sf = spitfirestate{};
}

// The result points into the area table, whose records may be reloaded during an export.
arearec* findspitfirearea(uint16_t board) {
  for (arearec* a = firstarea(kSpitfireArea); a; a = nextarea())
    if (a->board == board) return a;
  return nullptr;
}
