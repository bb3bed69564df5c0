// The Spitfire message base: one board per area in the files SFMSGnn.IDX,
// SFMSGnn.PTR and SFMSGnn.DAT of SFMSGDIR, their record layouts, the one open
// board, the writer and the reader of the scanner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/areas.h"

constexpr size_t kSfPtrSize = 256;   // header record in the PTR file
constexpr size_t kSfIdxSize = 16;    // index record in the IDX file
constexpr size_t kSfDatSize = 128;   // text record in the DAT file
constexpr size_t kSfDatChars = 127;  // text bytes one DAT record holds

constexpr size_t kSfNameLen = 30;  // from and to names as stored
constexpr size_t kSfSubjLen = 40;  // subject as stored

// PTR record, 256 bytes, numbers little-endian; strings length-prefixed
// (length byte + characters).
//
//   off width field
//     0 1+17  date and time "%m-%d-%y %H:%M:%S"
//    18 1+30  from                       49 1+30  to
//    80 1+30  to, second copy           111 1+40  subject
//   152   u8  written as 1              153   u8  sent (exported or not to export)
//   154   u8  kill when sent            155   u8  not interpreted
//   156   u8  not interpreted           157   u8  private
//   158   u8  deleted                   159   u8  received
//   160  u16  first text record in DAT  162  u16  number of text records
//   164  u16  board                     166  u32  message number
//   170  u32  message number, 2nd copy  174   41  reserved
//   215 1+40  netmail destination: an address, maybe followed by a flavour letter
constexpr size_t kPtrDate = 0, kPtrDateW = 18;
constexpr size_t kPtrFrom = 18, kPtrTo = 49, kPtrTo2 = 80, kPtrNameW = 31;
constexpr size_t kPtrSubj = 111, kPtrSubjW = 41;
constexpr size_t kPtrMark = 152;
constexpr size_t kPtrSent = 153;
constexpr size_t kPtrKillSent = 154;
constexpr size_t kPtr155 = 155, kPtr156 = 156;
constexpr size_t kPtrPrivate = 157;
constexpr size_t kPtrDeleted = 158;
constexpr size_t kPtrReceived = 159;
constexpr size_t kPtrFirst = 160;
constexpr size_t kPtrCount = 162;
constexpr size_t kPtrBoard = 164;
constexpr size_t kPtrNum = 166;
constexpr size_t kPtrNum2 = 170;
constexpr size_t kPtrReserved = 174, kPtrReservedW = 41;
constexpr size_t kPtrDest = 215, kPtrDestW = 41;

struct sfptr {
  std::string date;  // at most 17
  std::string from;  // at most 30
  std::string to;    // at most 30
  std::string to2;   // at most 30
  std::string subj;  // at most 40
  uint8_t mark = 1;  // offset 152
  uint8_t sent = 0;
  uint8_t killsent = 0;
  uint8_t b155 = 0;
  uint8_t b156 = 0;
  uint8_t priv = 0;
  uint8_t deleted = 0;
  uint8_t received = 0;
  uint16_t first = 0;  // first DAT record
  uint16_t count = 0;  // DAT records
  uint16_t board = 0;
  uint32_t msgnum = 0;
  uint32_t msgnum2 = 0;
  uint8_t reserved[kPtrReservedW] = {};
  std::string dest;  // at most 40
};
void decodeptr(const uint8_t* p, sfptr& r);
void encodeptr(const sfptr& r, uint8_t* p);

// IDX record, 16 bytes:
//   0 u32 check value of the from name     4 u32 check value of the to name
//   8 u32 message number                  12 u32 message number, 2nd copy
// The check value is textcrc over the name as stored in the PTR record.
constexpr size_t kIdxFrom = 0, kIdxTo = 4, kIdxNum = 8, kIdxNum2 = 12;
struct sfidx {
  uint32_t fromcrc = 0;
  uint32_t tocrc = 0;
  uint32_t msgnum = 0;
  uint32_t msgnum2 = 0;
};
void decodesfidx(const uint8_t* p, sfidx& r);
void encodesfidx(const sfidx& r, uint8_t* p);

// DAT record, 128 bytes: 0 u8 text bytes (0..127), 1 127 the text; bytes after
// the count are not significant. A count above 127 reads as 127.
std::string decodedat(const uint8_t* p);
void encodedat(const char* s, size_t n, uint8_t* p);  // n at most 127

// The stored form of a message text: byte 1 ends a line and "@" stands for a
// control-line byte 1. `prefix` goes in front unchanged.
std::string sfstoretext(const std::string& prefix, const char* body);
// Back from the stored form in place: byte 1 and LF become CR, so that a
// text written by sfstoretext reads back as it was (CR line ends).
void sfloadtext(char* s, size_t n);

// The board whose files are open: one at a time.
struct spitfirestate {
  uint16_t board = 0;  // 0 = none
  int fidx = -1;       // SFMSGnn.IDX
  int fptr = -1;       // SFMSGnn.PTR
  int fdat = -1;       // SFMSGnn.DAT
};
extern spitfirestate sf;

// "SFMSG%02d" with the extension: the name of a file of `board`.
std::string sfname(uint16_t board, const char* ext);

// Makes `board` the open one (at once when it already is), creating its three
// files empty when missing. False when a file cannot be opened; then no board
// is open.
bool openspitfire(uint16_t board);
// closespitfire(), which closes the open board, is one of the run's jobs (run/jobs.h).

// The first Spitfire area of the area table on `board`, or null.
arearec* findspitfirearea(uint16_t board);

// Stores the current message in a Spitfire board; false when nothing was stored.
bool writespitfire(const arearec& area);

// Fills the current message from a PTR record of the open board and its text.
// False when the text was longer than 50,000 bytes and only its first 50,000
// were taken (the work buffer keeps room behind them for tear and origin).
bool readspitfiremsg(const sfptr& rec, const arearec& area);
