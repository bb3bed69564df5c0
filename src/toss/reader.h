// The message reader: packed messages from an open packet through a
// 50,000-byte window, and the line reader over the current message text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Refill points of the window.
constexpr size_t kShiftAfter = 33616;  // consumed bytes that make the window shift
constexpr size_t kMaxLine = 511;       // longest piece textline hands out

constexpr size_t kNoFix = static_cast<size_t>(-1);

enum windowstate { kWinNew = 0, kWinMore = 1, kWinExhausted = 2 };

struct readerstate {
  int state = kWinNew;      // window state
  size_t pos = 0;           // read position within the window
  size_t datalen = 0;       // bytes of packet data in the window
  int64_t winoffset = 0;    // file offset of the window's first byte
  uint32_t msgoffset = 0;   // file offset of the message last handed out
  uint32_t nextoffset = 0;  // file offset of the message after it
  int gap = 0;              // skipping damaged bytes: 0 no, 1 not yet reported, 2 reported
  size_t fixpos = kNoFix;   // window byte lent as a text terminator, restored on the next call
  uint8_t fixbyte = 0;      // its value
  bool toobig = false;      // the message at the window's start does not fit the window
};
extern readerstate rd;

// A new packet starts (or a packet is resumed): the next readmsg loads the
// window from the file's current position.
void newpacket();

// Reads the next message of the open packet `fh` into msg. Gives 0 when a
// message was read (msg.skip set when it must not be processed), 1 at the end
// of the packet. run.curpktoffset is left at the message just read, which is
// not yet processed; msgdone() moves it past. A message that does not fit
// the window is copied whole from the file into BADMSG and handed out as a
// skipped one (msg.badfailed when the copy failed); the run then ends with
// status 100 once all its work is done.
int readmsg(int fh);

// The decisions on the message last read are done: the resume offset moves
// to the next message.
void msgdone();

// Line reader over msg.text (msg.textlen, msg.readoff). Skips CR and LF, then
// hands out one line of at most 511 characters, cut to `maxlen`. False when
// nothing is left.
bool textline(std::string& out, size_t maxlen);

// Finds a line-start keyword such as "\n * Origin:" (case ignored, a CR in
// the text matches "\n"); gives the offset of the keyword, or -1.
long textfind(const char* text, const char* pattern);

// Where the tail lines of an echomail body start, as offsets into the text;
// -1 for none. A line starts at the text's start or after a CR or LF (not
// after one that is the text's first byte), keywords are matched ignoring
// case, and lines are looked for as far as textfind looks.
struct tailmarks {
  long origin = -1;          // the first " * Origin:" line
  long seenby = -1;          // the first "SEEN-BY:" line after it (after the start when
                             // there is no origin line); else the first "^ASEEN-BY:",
                             // else with `allseen` the first "^AALLSEEN:"
  bool allseenform = false;  // seenby is an ALLSEEN line
  long path = -1;            // the first "^APATH:" line after the origin line
};
// Finds them all in one pass: the same offsets textfind gives for each
// keyword from the origin line on.
tailmarks findtail(const char* text, bool allseen);
