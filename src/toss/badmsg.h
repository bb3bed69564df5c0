// Bad messages: the copy of a rejected message and the reasons file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/addr.h"

// Reason numbers of rejected messages.
enum badreason {
  kBadListPwd = 1,
  kBadNoList = 2,
  kBadUnknownArea = 3,
  kBadNoForward = 4,
  kBadInsecure = 5,
  kBadDupe = 6,
  kBadRoutedEcho = 7,
  kBadRubber = 8,
  kBadNoOrigin = 9,
  kBadPassword = 11,
  kBadCircular = 12,
  kBadTooBig = 13,  // longer than the work buffer; copied from the packet as it stands
};

// The reasons file in the start directory.
constexpr const char* kWhyFile = "VELMARIS.WHY";

// One (area, sender) pair of the summary of unknown areas and duplicates.
struct unknownrec {
  std::string tag;        // area tag as the message had it
  netaddr orig;           // origin address of the messages
  uint32_t unknown = 0;   // messages for the area while it was unknown
  uint32_t dupes = 0;     // duplicates in the area
};

// The bad-message state of the run.
struct badstate {
  uint16_t badhigh = 0;                // highest message number in BADMSG (0: not looked yet)
  uint16_t unknownhigh = 0;            // the same for UNKNOWN
  uint16_t dupeshigh = 0;              // the same for DUPES
  std::vector<unknownrec> summary;     // newest pair first
};
extern badstate badtab;

// Handles the current message as bad for the given reason: counts it, keeps
// a copy in the reason's directory and records why. False when the copy could
// not be written (it has been reported); a reason without a directory, and
// NOWARN, give true.
bool badmsg(int reason);

// A message too big for the work buffer (reason 13): its header fields are in
// msg, its text lies in the open packet `fh` from the file offset `textat` to
// its zero byte (or the end of the file). Counts it and, with a BADMSG
// directory, copies it there whole, its text byte for byte, with its reason
// record. `end` gets the offset after the text's zero byte, where the next
// message starts. False when the copy could not be written (reported).
bool badbigmsg(int fh, int64_t textat, int64_t& end);

// Counts one message of an unknown area (reason 3) or one duplicate (6) for
// the pair of area tag and origin.
void countunknown(const std::string& tag, const netaddr& orig, int reason);

// Appends the summary to the reasons file (nothing when it is empty) and
// empties it.
void writereasons();

// Forgets the number caches and the summary (tests).
void resetbadmsgs();
