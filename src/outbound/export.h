// Mail leaving the system: tear and origin lines, MSGID, character
// replacement, and the export of scanned netmail and echomail (with the /AND
// and /GATE partners of an area).
#pragma once

#include <cstdint>
#include <string>

#include "config/areas.h"
#include "toss/msgrec.h"

struct exportstate {
  uint32_t lastserial = 0;    // last MSGID serial issued, this run or (VELMARIS.MID) before
  bool serialloaded = false;  // VELMARIS.MID has been read in this run
};
extern exportstate exportst;

// The file in the start directory that keeps the last MSGID serial between runs.
constexpr const char* kSerialFile = "VELMARIS.MID";

// Rewrites the tear line and adds the origin line of the current echomail
// message, with the origin line of `area` (looked up by the message's tag when
// none is given). Does nothing for netmail.
void tearorigin(const arearec* area = nullptr);

// Appends "\x01MSGID: <origin> <serial>" to the kludge part unless the message
// has a MSGID line. Serials rise within a run and across runs.
void addmsgid();

// STRIPHIGH / STRIPCTL replacement over the body.
void stripchars();

// Exports the current netmail (packet, or *.MSG in the netmail area) and counts
// it in the area's out counter. False when it could not be written, so the
// scanner leaves it unsent.
bool exportnetmsg(arearec* area);

// Exports the current echomail of `area` to its links and partner areas.
// Gives non-zero when at least one system was sent the message.
int exportechomsg(arearec* area);

// Passes the current echomail into the gate area; gives what forwardecho gives.
// The gated body is a copy of its own: the message's body stays as it was, and
// so does whatever lies behind it (the next message of a packet). The rest of
// the message (tag, origin, kludge part, tail) is the gate's afterwards; see
// savemsg.
int gatemsg(arearec* gate);

// The current message with its kludge part and tail, set aside before a copy
// of it is made for another area (a gate, an /AND partner) and put back once
// that copy is stored, so that what the message's own area keeps and sends is
// untouched by it. The body is not kept: it must not be changed in between.
struct savedmsg {
  msgrec m;
  std::string kludges;
  std::string tail;
};
savedmsg savemsg();
void restoremsg(const savedmsg& s);

// Sets the message's origin address from its origin line.
void originaddr();

// The default origin line (configuration SYSTEM line, or our fixed text).
std::string defaultorigin();
