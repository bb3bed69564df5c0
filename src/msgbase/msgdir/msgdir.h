// *.MSG areas: the message file format, reading a file into the current
// message and writing it out, new message numbers, the high water mark in
// 1.MSG, the scan for unsent mail and the re-toss of the UNKNOWN directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/areas.h"

// ---------------------------------------------------------------------------
// The *.MSG header, 190 bytes, little-endian, followed by the message text.
//
//  off width field
//    0  c[36] from name, NUL-terminated
//   36  c[36] to name
//   72  c[72] subject
//  144  c[20] date text
//  164  u16  times read
//  166  u16  destination node
//  168  u16  origin node
//  170  u16  cost
//  172  u16  origin net
//  174  u16  destination net
//  176  u16  destination zone (without USEMSGZONE: low word of the message date)
//  178  u16  origin zone      (without USEMSGZONE: high word of the message date)
//  180  u16  destination point (without USEMSGZONE: low word of the time written)
//  182  u16  origin point      (without USEMSGZONE: high word of the time written)
//  184  u16  reply-to (in 1.MSG: the high water mark)
//  186  u16  attribute word
//  188  u16  next reply
constexpr size_t kMsgHdrSize = 190;
constexpr size_t kMsgTextMax = 50000;  // text bytes read from a file; the rest is ignored

namespace msghdroff {
constexpr size_t kFrom = 0, kTo = 36, kSubj = 72, kDate = 144, kTimesRead = 164,
                 kDestNode = 166, kOrigNode = 168, kCost = 170, kOrigNet = 172,
                 kDestNet = 174, kDestZone = 176, kOrigZone = 178, kDestPoint = 180,
                 kOrigPoint = 182, kReplyTo = 184, kAttr = 186, kNextReply = 188;
constexpr size_t kNameWidth = 36, kSubjWidth = 72, kDateWidth = 20;
}  // namespace msghdroff

// Attribute bits of the header that have a meaning here (FTS-0001 values).
constexpr uint16_t kMsgPrivate = 0x0001;
constexpr uint16_t kMsgCrash = 0x0002;
constexpr uint16_t kMsgReceived = 0x0004;
constexpr uint16_t kMsgSent = 0x0008;
constexpr uint16_t kMsgFile = 0x0010;
constexpr uint16_t kMsgTransit = 0x0020;
constexpr uint16_t kMsgKillSent = 0x0080;
constexpr uint16_t kMsgLocal = 0x0100;
constexpr uint16_t kMsgHold = 0x0200;
constexpr uint16_t kMsgFileReq = 0x0800;
constexpr uint16_t kHwmAttr = kMsgPrivate | kMsgSent | kMsgLocal;  // 0x0109

struct msgfilehdr {
  std::string from;    // at most 35 characters
  std::string to;      // at most 35
  std::string subj;    // at most 71
  std::string date;    // at most 19
  uint16_t timesread = 0;
  uint16_t destnode = 0;
  uint16_t orignode = 0;
  uint16_t cost = 0;
  uint16_t orignet = 0;
  uint16_t destnet = 0;
  uint16_t destzone = 0;
  uint16_t origzone = 0;
  uint16_t destpoint = 0;
  uint16_t origpoint = 0;
  uint16_t replyto = 0;
  uint16_t attr = 0;
  uint16_t nextreply = 0;
};

void encodemsgfilehdr(const msgfilehdr& h, uint8_t* out);  // writes kMsgHdrSize bytes
void decodemsgfilehdr(const uint8_t* in, msgfilehdr& h);   // reads kMsgHdrSize bytes; strings bounded

// The header buffer shared by the reader, fillmsghdr and the writer.
struct msgfilestate {
  msgfilehdr hdr;             // as read by readmsgfile, or as fillmsghdr made it
  bool truncated = false;  // the last read failed: the file is shorter than a header
};
extern msgfilestate msgfile;

// ---------------------------------------------------------------------------
// Operations. File names are taken in the current directory.

// Makes the file the current message (header, up to 50,000 bytes of text in
// the work buffer, area tag from an AREA: line, FLAGS words). False when the
// file cannot be opened or holds less than a whole header.
bool readmsgfile(const std::string& name);

// Fills the header buffer from the current message and appends its INTL,
// TOPT, FMPT and FLAGS lines to the kludge part.
void fillmsghdr();

// Writes the header buffer and the current message's text (an AREA: line when
// `areatag` is not empty, kludges, body, tail) as `name`, replacing any file of
// that name. The file is written under a temporary name, checked and then put
// in place, so a failure leaves the old file (or none) and no partial one.
bool writemsgfile(const std::string& name, const std::string& areatag);

// The same as a new file: `name` is never replaced; `taken` tells that the
// name was in use (then nothing is reported and false given).
bool writenewmsgfile(const std::string& name, const std::string& areatag, bool& taken);

// Writes the header buffer and the current message's text (an AREA: line
// when `areatag` is not empty) as a new n.MSG in the directory `dir`, n the
// first free number above `high`, which then holds n; with `high` 0 the
// directory is looked at first for the highest number in use. A failure to
// write the file is reported here; `why` tells the reason of any failure.
enum class nextmsg { kStored, kFull, kNoDir, kFailed };
nextmsg writenextmsgfile(const std::string& dir, uint16_t& high, const std::string& areatag,
                         std::string& why);

// Stores the current message as a new file in a *.MSG area. False for an area
// of another type and when the file cannot be written.
bool newmsgfile(arearec* area);

// The *.MSG area with this tag (letter case ignored; empty means "Netmail").
arearec* findmsgarea(const std::string& tag);

// Sets the Sent bit in the file's header; does nothing when it cannot be opened.
void marksent(const std::string& name);

// Writes 1.MSG holding the high water mark `mark`.
bool writehwm(uint16_t mark);
// The mark in 1.MSG; false when there is no readable 1.MSG.
bool readhwm(uint16_t& mark);

// The highest n of the n.MSG files in the current directory (0: none).
uint16_t highestmsg();

// The scan for unsent mail of the *.MSG areas.
void scanmsgareas(bool netmail, bool echomail);

// Re-tosses the messages in the UNKNOWN directory whose areas now exist.
void rescanunknown();
