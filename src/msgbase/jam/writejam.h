// Storing the current message in a JAM base (an area of the area file whose
// base word is "=" and the base's path, or the JAMNETMAIL base).
//
// What a stored message looks like:
// - subfields: OADDRESS (for echomail the address of the origin line),
//   DADDRESS (netmail), sender, receiver, subject; every control line of
//   the message as its own subfield (MSGID, REPLY, PID, PATH and SEEN-BY as
//   such, any other, FLAGS and TZUTC too, as FTSKLUDGE without its ^A, as
//   crashmail and jamnntpd write them); INTL, FMPT and TOPT are left out,
//   the addresses hold them;
// - the text: the body with the origin line, CR line ends, no control lines;
// - DateWritten the message's date, DateProcessed the moment it was stored;
// - attributes from the message's flags; TYPEECHO or TYPENET; echomail the
//   tosser has sent to the area's links is stored SENT (not in a /BRIDGE IN
//   area, nor an /AND partner's copy), so a scan exports the messages
//   without SENT, as with *.MSG; netmail not for us is INTRANSIT; LOCAL only
//   for mail written on this system;
// - ReplyTo the message whose MSGID its REPLY names, when the base has it;
//   that message's Reply1st or the last ReplyNext of its replies points back.
#pragma once

#include <string>

#include "config/areas.h"
#include "config/config.h"
#include "msgbase/jam/jam.h"
#include "toss/storemsg.h"

// Stores the current message in the JAM base of `area` (area.path). False
// when it was not stored (reported); a base whose lock stays taken ends the
// run.
bool writejam(const arearec& area, storecopy copy = storecopy::kForwarded);

// The JAMNETMAIL base as an area (tag "Netmail").
arearec jamnetarea();

// The writer's open base of `path` (made when missing), for other jobs that
// work on the same bases in the run; null when it cannot be opened (reported).
// Valid until the next writejam or openjambase call.
jambase* openjambase(const std::string& path);
// closejam(), which closes the writer's bases, is one of the run's jobs (run/jobs.h).
