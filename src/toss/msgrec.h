// The one current message and the three work buffers that hold its text.
#pragma once

#include <cstdint>
#include <string>

#include "config/addr.h"

constexpr size_t kWorkBufSize = 51200;  // packet read window, or a scanned text
constexpr size_t kReadWindow = 50000;   // bytes of the packet held in the window
constexpr size_t kKludgeBufSize = 2048;
constexpr size_t kSeenBufSize = 2048;

// flags A
constexpr uint8_t kFlagPrivate = 0x01;
constexpr uint8_t kFlavourMask = 0x0E;  // bits 1-3, see flavour values
constexpr int kFlavourShift = 1;
constexpr uint8_t kFlagReceived = 0x10;
constexpr uint8_t kFlagSent = 0x20;
constexpr uint8_t kFlagFile = 0x40;
constexpr uint8_t kFlagKillSent = 0x80;
// flags B
constexpr uint8_t kFlagLocal = 0x01;
constexpr uint8_t kFlagFileReq = 0x02;
constexpr uint8_t kFlagTransit = 0x04;
constexpr uint8_t kFlagKillFile = 0x08;
constexpr uint8_t kFlagTruncFile = 0x10;

enum flavour { kNormal = 0, kCrash = 1, kHold = 2, kDirect = 3, kImmediate = 4 };

struct msgrec {
  netaddr orig;           // message origin; for echomail the system that sent this copy
  netaddr dest;           // message destination
  netaddr pktdest;        // destination of the packet it came in or goes out in
  netaddr pktorig;        // origin of that packet
  std::string area;       // upper-case tag from "AREA:", at most 32; empty for netmail
  std::string to;         // at most 35 characters
  std::string from;       // at most 35 characters
  std::string subj;       // at most 71 characters
  std::string date;       // date text, at most 19 characters
  uint32_t datevalue = 0; // the date text in seconds since 1970
  char* kludges = nullptr;  // control lines (kludgebuf), NUL-terminated
  char* text = nullptr;     // body, inside the work buffer
  char* seenby = nullptr;   // SEEN-BY and PATH lines to write (seenbuf)
  uint16_t textlen = 0;     // length of the text for the line reader
  uint16_t readoff = 0;     // line reader position within the text
  uint8_t flagsa = 0;
  uint8_t flagsb = 0;
  bool skip = false;        // the reader says: do not process
  bool badfailed = false;   // the reader's bad copy could not be written
  bool fromoutside = false; // read from an inbound packet (never attaches local files)
  bool hasorigin = false;   // splitmsg found an origin line in the echomail body
  uint32_t sigcrc = 0;      // duplicate signature, CRC method
  uint16_t sigsum = 0;      // duplicate signature, sum method (with datevalue)
  uint16_t lastattr = 0;    // attribute word of the packed message last read
  uint16_t lastcost = 0;    // cost word of the packed message last read
};
extern msgrec msg;

// True when a tail (SEEN-BY, PATH, a gate's origin line) follows a body whose
// last line is still open: the tail's lines must start lines of their own,
// so a line end goes between.
inline bool needsbreak(const char* body, const char* tail) {
  if (!body || !*body || !tail || !*tail) return false;
  size_t n = 0;
  while (body[n]) n++;
  return body[n - 1] != '\r' && body[n - 1] != '\n';
}

inline int msgflavour() { return (msg.flagsa & kFlavourMask) >> kFlavourShift; }
inline void setflavour(int f) {
  msg.flagsa = static_cast<uint8_t>((msg.flagsa & ~kFlavourMask) | ((f << kFlavourShift) & kFlavourMask));
}

// The work buffers, allocated by start-up.
extern char* pktbuf;     // kWorkBufSize
extern char* kludgebuf;  // kKludgeBufSize
extern char* seenbuf;    // kSeenBufSize
bool allocbuffers();

// Makes `body` (at most kWorkBufSize - 1 bytes, CR line ends) the text of the
// current message, read by a scanner from a base: the work buffer holds it,
// and the control lines and SEEN-BY lines are empty until splitmsg takes them
// out of it.
void setscannedbody(const std::string& body);
void freebuffers();

// Packet defaults from the header of the packet being read (zone rule).
struct pktdefaults {
  uint16_t origzone = 0, destzone = 0, origpoint = 0, destpoint = 0;
};
extern pktdefaults pktdef;
