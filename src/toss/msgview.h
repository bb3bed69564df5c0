// Messages laid out for looking at them: the packed messages of a whole
// packet in memory, and a message text taken apart into its control lines,
// SEEN-BY, PATH and body. Nothing here changes a file or the current message;
// the sysop's inspection tool and its tests use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "toss/pkt.h"

// One packed message as it lies in the packet.
struct pktmsgview {
  uint64_t offset = 0;  // of its fixed part in the file
  uint64_t size = 0;    // bytes up to and with the text's zero byte
  pktmsg m;
  std::string date, to, from, subj;
  std::string text;     // raw, without its zero byte
};

// A packet read from its bytes. `damage` lists what a tosser would have to
// skip or guess at (a packet that holds none is sound); `notes` what is odd
// but harmless.
struct pktview {
  uint64_t size = 0;
  bool hashdr = false;  // at least 58 bytes
  pkthdr hdr;
  std::vector<pktmsgview> msgs;
  bool endmark = false;  // the two zero bytes after the last message
  uint64_t trailing = 0; // bytes after the end mark
  std::vector<std::string> damage;
  std::vector<std::string> notes;
};

// Walks the packet in `data`: the header, then message after message up to
// the end mark. Walking stops at the first message that is not whole.
void viewpacket(const uint8_t* data, size_t n, pktview& v);

// A message text taken apart. Lines end at CR (an LF after it, and a lone
// LF, end them too); a soft CR (0x8D) is kept as it is.
struct textview {
  std::string area;                  // tag of a first line "AREA:", else ""
  bool hasarea = false;
  std::vector<std::string> kludges;  // control lines without their ^A, PATH not among them
  std::vector<std::string> body;     // the other lines, in order
  std::vector<std::string> seenby;   // SEEN-BY (or ^ASEEN-BY) lines, without the keyword
  std::vector<std::string> path;     // ^APATH lines, without "^APATH: "
};
textview viewtext(const std::string& text);

// The names of the attribute word's bits that are set ("Pvt Crash ...").
std::string attrnames(uint16_t attr);
