// The Synchronet message base: sub-boards of text message files with a
// line-oriented index beside them, the export pointer FIDO_PTR.DAB, and the
// one open index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/areas.h"

// What MAIN.CFG told us, and the index that is open.
struct syncstate {
  std::string ctrldir;     // control directory (SYNCDIR\CTRL), absolute
  std::string datapath;    // data directory, relative to ctrldir, ends in a backslash
  std::string indexpath;   // index directory, relative to ctrldir, ends in a backslash
  std::string execpath;    // program directory (kept, not used)
  std::string subjpat;     // header line 1 pattern, "%s" = the subject
  std::string frompat;     // header line 2 pattern, "%s" = the sender
  std::string datepat;     // header line 3 pattern, "%s" = the date text
  uint32_t seed = 0;       // pseudo-random state for message file names
  bool seeded = false;     // seed has been set from the clock
  std::string opentag;     // tag of the area whose index is open; empty = none
  std::string ixtname;     // that index's file name, relative to ctrldir
  int ixt = -1;            // its handle
  uint32_t count = 0;      // index line 1: messages in the sub-board
  uint32_t lastwrite = 0;  // index line 2: time of the last message we wrote
  size_t hdrlen = 0;       // bytes lines 1 and 2 take in the file as read
  bool changed = false;    // a message was added since the open
};
extern syncstate syncst;

// FIDO_PTR.DAB in a sub-board's message directory:
//   offset  width  field
//   0       4      newest index entry time exported (uint32, seconds since 1970)
constexpr size_t kPtrSize = 4;
constexpr const char* kPtrFile = "FIDO_PTR.DAB";
void encodeptr(uint32_t t, uint8_t* p);
uint32_t decodeptr(const uint8_t* p);

// Index header, lines 1 and 2 of "<code>.IXT" (text, CR LF line ends):
//   offset  width  field
//   0       5      message count, "%05d"
//   5       2      CR LF
//   7       8      time of the last message this system wrote, "%08lX"
//   15      2      CR LF
constexpr size_t kIxtHdrSize = 17;
struct ixthdr {
  uint32_t count = 0;
  uint32_t lastwrite = 0;
};
std::string encodeixthdr(const ixthdr& h);
// Reads lines 1 and 2 from the start of `text`; gives the bytes they take.
size_t decodeixthdr(const std::string& text, ixthdr& h);

// One index entry, three text lines:
//   line 1: offset 0 width 8 file name without ".MSG"; 8 blank;
//           9 width 8 message time "%08lX"; 17 blank; 18 sender (to the line end)
//   line 2: offset 0 width 8 time written "%08lX"; 8 blank; 9 recipient
//   line 3: subject
constexpr size_t kEntryTimeAt = 9;
constexpr size_t kEntryFromAt = 18;
constexpr size_t kEntryToAt = 9;
constexpr size_t kEntryLineMax = 80;  // characters of an entry line that are read
struct ixtentry {
  std::string name;      // message file name without ".MSG"
  uint32_t msgtime = 0;  // the message's time
  std::string from;      // sender as stored ("name@address" for ours)
  uint32_t written = 0;  // when the entry was written
  std::string to;
  std::string subj;
};
std::string encodeentry(const ixtentry& e);
// From the three lines of an entry (line ends removed).
ixtentry decodeentry(const std::string& l1, const std::string& l2, const std::string& l3);

// Text files as DOS wrote them: "\n" becomes CR LF.
std::string dostext(const std::string& s);

// The date text of a message file header: "Sun Mar 05 1993 02:07 pm".
std::string syncdate(uint32_t seconds);
// A pattern with its first "%s" replaced by `value`; the rest is plain text.
std::string fillpattern(const std::string& pattern, const std::string& value);
// The body lines as the message file holds them, each followed by "\n".
std::string wrapbody(const char* body);

// Makes the area's index the open one; false when it cannot be opened.
bool opensyncarea(const arearec& area);
// Writes lines 1 and 2 of the open index back and closes it.
void closesyncarea();

// Stores the current message in a Synchronet sub-board; false when nothing was stored.
bool writesync(const arearec& area);
