// Type-2 mail packets on disk: the packet header, the fixed part of a packed
// message, the zone rule, and the message date text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "config/addr.h"
#include "toss/msgrec.h"

// ---------------------------------------------------------------------------
// Packet header, 58 bytes, little-endian.
//
//  off width field
//    0  u16  origin node
//    2  u16  destination node
//    4  u16  year (full, e.g. 1993)
//    6  u16  month 0..11
//    8  u16  day 1..31
//   10  u16  hour
//   12  u16  minute
//   14  u16  second
//   16  u16  baud
//   18  u16  packet type (2)
//   20  u16  origin net
//   22  u16  destination net (0xFFFF: take the auxiliary net at 38)
//   24  u8   product code (0x29: zones at 34/36)
//   25  u8   product revision, major
//   26  c[8] password, NUL-padded, not necessarily NUL-terminated
//   34  u16  origin zone, old position
//   36  u16  destination zone, old position
//   38  u16  auxiliary net
//   40  u16  capability word with its two bytes swapped (validation copy)
//   42  u8   product code, high byte
//   43  u8   product revision, minor
//   44  u16  capability word
//   46  u16  origin zone
//   48  u16  destination zone
//   50  u16  origin point
//   52  u16  destination point
//   54  u8[4] product data
constexpr size_t kPktHdrSize = 58;
constexpr size_t kPktPwdLen = 8;
constexpr uint8_t kProdTossScan = 0x3F;  // product code with TOSSCAN
constexpr uint8_t kProdOwn = 0xA4;       // our own product code
constexpr uint8_t kProdOldZones = 0x29;  // zones at the old position

namespace pkthdroff {
constexpr size_t kOrigNode = 0, kDestNode = 2, kYear = 4, kMonth = 6, kDay = 8, kHour = 10,
                 kMinute = 12, kSecond = 14, kBaud = 16, kType = 18, kOrigNet = 20, kDestNet = 22,
                 kProdCode = 24, kRevMajor = 25, kPassword = 26, kOrigZoneQ = 34,
                 kDestZoneQ = 36, kAuxNet = 38, kCapValid = 40, kProdCodeHi = 42,
                 kRevMinor = 43, kCapWord = 44, kOrigZone = 46, kDestZone = 48,
                 kOrigPoint = 50, kDestPoint = 52, kProdData = 54;
}

struct pkthdr {
  uint16_t orignode = 0;
  uint16_t destnode = 0;
  uint16_t year = 0;
  uint16_t month = 0;       // 0..11
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t baud = 0;
  uint16_t pkttype = 2;
  uint16_t orignet = 0;
  uint16_t destnet = 0;
  uint8_t prodcode = 0;
  uint8_t revmajor = 0;
  std::string password;     // at most 8 characters (the field has no room for a NUL)
  uint16_t origzoneq = 0;   // old-position zones
  uint16_t destzoneq = 0;
  uint16_t auxnet = 0;
  uint16_t capvalid = 0;    // capability word, bytes swapped
  uint8_t prodcodehi = 0;
  uint8_t revminor = 0;
  uint16_t capword = 0;
  uint16_t origzone = 0;
  uint16_t destzone = 0;
  uint16_t origpoint = 0;
  uint16_t destpoint = 0;
  uint8_t proddata[4] = {};
};

void encodepkthdr(const pkthdr& h, uint8_t* out);  // writes kPktHdrSize bytes
void decodepkthdr(const uint8_t* in, pkthdr& h);   // reads kPktHdrSize bytes

// The header of a packet this system creates, from `orig` to `dest`, dated
// `when` (local time), with the packet password (cut to 8) or none.
pkthdr makepkthdr(const netaddr& orig, const netaddr& dest, const std::string& password,
                  time_t when);

// An origin or destination net of 0xFFFF is replaced by the auxiliary net.
void fixauxnet(pkthdr& h);

// The zone rule: origin and destination zone and point of a packet.
pktdefaults zonerule(const pkthdr& h);

// ---------------------------------------------------------------------------
// Packed message, fixed part of 14 bytes, then date, to-name, from-name and
// subject (each NUL-terminated) and the NUL-terminated text.
//
//  off width field
//    0  u16  message type (2)
//    2  u16  origin node
//    4  u16  destination node
//    6  u16  origin net
//    8  u16  destination net
//   10  u16  attribute word
//   12  u16  cost
//   14  ...  date (<= 20 with NUL), to (<= 36), from (<= 36), subject (<= 72), text
constexpr size_t kPktMsgSize = 14;
constexpr size_t kDateField = 20;
constexpr size_t kNameField = 36;
constexpr size_t kSubjField = 72;

namespace pktmsgoff {
constexpr size_t kType = 0, kOrigNode = 2, kDestNode = 4, kOrigNet = 6, kDestNet = 8,
                 kAttr = 10, kCost = 12, kStrings = 14;
}

// Attribute word bits.
constexpr uint16_t kAttrPrivate = 0x0001;
constexpr uint16_t kAttrCrash = 0x0002;
constexpr uint16_t kAttrReceived = 0x0004;
constexpr uint16_t kAttrSent = 0x0008;
constexpr uint16_t kAttrFile = 0x0010;
constexpr uint16_t kAttrTransit = 0x0020;
constexpr uint16_t kAttrOrphan = 0x0040;
constexpr uint16_t kAttrKillSent = 0x0080;
constexpr uint16_t kAttrLocal = 0x0100;
constexpr uint16_t kAttrHold = 0x0200;
constexpr uint16_t kAttrUnused = 0x0400;
constexpr uint16_t kAttrFileReq = 0x0800;
constexpr uint16_t kAttrRetReq = 0x1000;
constexpr uint16_t kAttrIsRet = 0x2000;
constexpr uint16_t kAttrAudit = 0x4000;
constexpr uint16_t kAttrUpdate = 0x8000;
// Bits a written message keeps from the packed message last read.
constexpr uint16_t kAttrKept = kAttrUnused | kAttrRetReq | kAttrIsRet | kAttrAudit;

struct pktmsg {
  uint16_t type = 2;
  uint16_t orignode = 0;
  uint16_t destnode = 0;
  uint16_t orignet = 0;
  uint16_t destnet = 0;
  uint16_t attr = 0;
  uint16_t cost = 0;
};

void encodepktmsg(const pktmsg& m, uint8_t* out);  // writes kPktMsgSize bytes
void decodepktmsg(const uint8_t* in, pktmsg& m);   // reads kPktMsgSize bytes

// The attribute word of the current message as it is written into a packet:
// private and file-attached from `msg`, bits 10, 12, 13, 14 from the message
// last read, everything else 0.
uint16_t msgattrword();

// The fixed part and the four strings of the current message, ready to be
// followed by its text: addresses from msg.orig/msg.dest, attribute word from
// msgattrword(), cost from the message last read. Returns the bytes.
std::string encodemsghead();

// ---------------------------------------------------------------------------
// Message dates.

// "%d %b %y  %H:%M:%S" local time: 19 characters.
std::string makedate(uint32_t seconds);
// Seconds since 1970, local time, from a message date text.
uint32_t parsedate(const char* text);
// Seconds since 1970, local time. month 1..12; a year below 70 is 2000+year,
// 70..99 is 1900+year, 100 and more is used as it is.
uint32_t datevalue(int year, int month, int day, int hour, int minute, int second);
