// The Hudson message base: record layouts of its files, the one open base,
// the writer and the start-of-run check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/areas.h"
#include "support/bytes.h"

constexpr size_t kHdrSize = 187;     // MSGHDR.BBS record
constexpr size_t kIdxSize = 3;       // MSGIDX.BBS entry
constexpr size_t kToIdxSize = 36;    // MSGTOIDX.BBS entry
constexpr size_t kBlockSize = 256;   // MSGTXT.BBS block
constexpr size_t kBlockChars = 255;  // characters one block holds
constexpr size_t kInfoSize = 406;    // MSGINFO.BBS record
constexpr size_t kExportSize = 2;    // Echomail.bbs / Netmail.bbs entry

constexpr uint8_t kArrivalMark = 0xAA;  // header tail holds the arrival day
constexpr size_t kStoredSubject = 67;   // subject characters the writer stores
constexpr int kRenumberAt = 32500;      // a new number this high asks for renumbering
constexpr unsigned kMaxActive = 16000;  // more active messages: the base is full
constexpr unsigned kMaxBlocks = 65000;  // this many text blocks: the base is full
constexpr const char* kDeletedTo = "* Deleted *";

// Message attributes (header offset 24).
constexpr uint8_t kMaDeleted = 0x01;
constexpr uint8_t kMaNetPending = 0x02;  // outgoing netmail not yet sent
constexpr uint8_t kMaNetmail = 0x04;
constexpr uint8_t kMaPrivate = 0x08;
constexpr uint8_t kMaReceived = 0x10;
constexpr uint8_t kMaEchoPending = 0x20;  // outgoing echomail not yet sent
constexpr uint8_t kMaLocal = 0x40;
// Network attributes (header offset 25).
constexpr uint8_t kNaKillSent = 0x01;
constexpr uint8_t kNaSent = 0x02;
constexpr uint8_t kNaFile = 0x04;
constexpr uint8_t kNaCrash = 0x08;
constexpr uint8_t kNaFileReq = 0x80;

// MSGHDR.BBS record, 187 bytes. Strings are length-prefixed (length byte + characters).
//
//   off width field
//     0   i16 message number          2   i16 previous reply     4   i16 next reply
//     6   i16 times read              8   u16 start block       10   u16 block count
//    12   i16 destination net        14   i16 destination node  16   i16 origin net
//    18   i16 origin node            20    u8 destination zone  21    u8 origin zone
//    22   i16 cost                   24    u8 message attributes
//    25    u8 network attributes     26    u8 board (1..200)
//    27  1+5  post time "%H:%M"      33  1+8  post date "%m-%d-%y"
//    42 1+35  to                     78 1+35  from
//   114 1+72  subject (at most 67 characters when the tail below is in use)
//   184    u8 arrival mark (0xAA)   185   u16 arrival day (1..366), only with the mark
struct msghdr {
  int16_t msgnum = 0;       // 1..32767, increasing along the file
  int16_t prevreply = 0;    // previous message of the same subject, 0 = none
  int16_t nextreply = 0;    // next message of the same subject, 0 = none
  int16_t timesread = 0;    // kept by the BBS
  uint16_t startblock = 0;  // first 256-byte block in MSGTXT.BBS
  uint16_t numblocks = 0;   // consecutive blocks holding the text
  int16_t destnet = 0;
  int16_t destnode = 0;
  int16_t orignet = 0;
  int16_t orignode = 0;
  uint8_t destzone = 0;
  uint8_t origzone = 0;
  int16_t cost = 0;
  uint8_t msgattr = 0;      // kMa* bits
  uint8_t netattr = 0;      // kNa* bits
  uint8_t board = 0;        // 1..200
  std::string posttime;     // at most 5
  std::string postdate;     // at most 8
  std::string to;           // at most 35
  std::string from;         // at most 35
  std::string subj;         // at most 72
  uint8_t arrivalmark = 0;  // kArrivalMark when the message was tossed here
  uint16_t arrivalday = 0;  // day of the year of that run
};
void decodehdr(const uint8_t* p, msghdr& h);
// Writes all 187 bytes; the arrival mark and day go into the subject's tail
// only when the subject leaves those bytes free (69 characters or fewer).
void encodehdr(const msghdr& h, uint8_t* p);
// The arrival day, or 0 when the header carries no arrival mark.
int arrivalday(const msghdr& h);

// MSGIDX.BBS entry, 3 bytes: 0 i16 message number (-1: deleted), 2 u8 board.
struct msgidx {
  int16_t msgnum = 0;
  uint8_t board = 0;
};
void decodeidx(const uint8_t* p, msgidx& e);
void encodeidx(const msgidx& e, uint8_t* p);

// MSGTOIDX.BBS entry, 36 bytes: 0 1+35 "to" name, or kDeletedTo.
std::string decodetoidx(const uint8_t* p);
void encodetoidx(const std::string& to, uint8_t* p);

// MSGTXT.BBS block, 256 bytes: 0 1+255 characters of the text.
std::string decodeblock(const uint8_t* p);
void encodeblock(const char* s, size_t n, uint8_t* p);  // n at most 255

// MSGINFO.BBS record, 406 bytes:
//   0 i16 lowest message number   2 i16 highest message number
//   4 u16 active messages         6 200 x i16 active messages of board b at 6 + 2 (b-1)
struct msginfo {
  int16_t low = 0;
  int16_t high = 0;
  uint16_t active = 0;
  uint16_t board[kMaxBoards] = {};
};
void decodeinfo(const uint8_t* p, msginfo& m);
void encodeinfo(const msginfo& m, uint8_t* p);

// Echomail.bbs and Netmail.bbs entry, 2 bytes: 0 i16 record number in MSGHDR.BBS (from 0).
inline int16_t decodeexport(const uint8_t* p) { return static_cast<int16_t>(get16(p)); }
inline void encodeexport(int16_t rec, uint8_t* p) { put16(p, static_cast<uint16_t>(rec)); }

// Length-prefixed field of `width` bytes to text: the length is clamped to the
// field and the copy stops early at a NUL.
std::string lpstr2c(const uint8_t* field, size_t width);
// Text to a length-prefixed field of `width` bytes, cut to width-1 characters
// and zero-padded behind them.
void c2lpstr(uint8_t* field, size_t width, const std::string& s);

// The open base: one at a time for the whole run.
struct hudsonstate {
  int open = -1;           // base index (hudsonbases), -1 = none
  int fhdr = -1;           // MSGHDR.BBS
  int ftxt = -1;           // MSGTXT.BBS
  int ftoidx = -1;         // MSGTOIDX.BBS
  int fidx = -1;           // MSGIDX.BBS
  int finfo = -1;          // MSGINFO.BBS
  msginfo info;            // MSGINFO.BBS as read under the writer's locks, with what it holds
  uint32_t nextblock = 0;  // next free text block after the last message written or held
  msghdr hdr;              // header record buffer shared by the writer, scanner and linker
  msgidx idx;              // index entry buffer
};
extern hudsonstate hud;

// Makes base `base` the open base (nothing more when it already is); ends
// the run when one of its five files cannot be opened. What the writer holds
// is written first, so whoever opens the base reads every message stored.
void openhudson(int base);
// Closes the open base, if any. What the writer still holds is dropped: the
// journal's entry for those messages is open, so the next run tosses them
// again.
void closehudson();
// Opens an existing base file for reading and writing, deny none; never
// creates it. Ends the run with status 2 and the cause when it fails.
int openbasefile(const std::string& dir, const std::string& name);

// Record locks of the base files, taken only in share mode (run.sharemode).
bool hudlock(int h, int64_t off, int64_t len);
void hudunlock(int h, int64_t off, int64_t len);

// Appends the current message to the area's board. False when nothing was
// stored (not a Hudson area, or a write failed and was undone); an empty body
// is dropped with a notice and counts as handled. Ends the run when the base
// files cannot be locked (status 2) and, after storing, when the base needs
// renumbering or is full (status 10, unless NOSEATBELT).
//
// Within a tossed packet the records are held under the base's locks and
// written for many messages at once, when the toss journal asks for them
// (see jdefer); outside one every message is written at once.
bool writehudson(const arearec& area);
// Writes what the writer holds for the open base and lets its locks go;
// ends the run when that fails (the next run tosses those messages again).
void hudflush();
// Drops what the writer holds and lets the locks go.
void huddrop();

// Creates missing base files and checks the index of every base. 0 when all
// pass, else 1 (numbers not increasing), 2 (board), 3 (numbers in a board) or
// 5 (file sizes disagree, also while an append or a rebuild of another
// program has had time to finish). Texts that overlap or lie past the end of
// MSGTXT.BBS are reported, not failed: a pack repairs them.
int checkbase();

// The scanner: messages entered on the BBS that wait for export (scan4mail,
// declared with the other jobs).
struct hudscanstate {
  bool lineended = false;  // an export line was finished since the last progress line
};
extern hudscanstate hudscan;

// Fills the current message from the header buffer and its text in the open
// base. The area of the message's board, or null when there is none. A text
// longer than 50,000 bytes is cut to them, with a notice.
arearec* readhudsonmsg();
// Exports the waiting message whose header is in the header buffer and at
// offset `p` of MSGHDR.BBS in the open base, and marks it sent (a kill-sent
// netmail is deleted instead). A message whose export failed stays waiting.
void exporthudsonnet(int64_t p);
void exporthudsonecho(int64_t p);  // echomail; netmail-board messages go as netmail
