// The BBS's read pointers that renumbering moves along: Lastread.bbs and
// Current.bbs (one pointer per board and user) and the highest message read
// in USERS.BBS, and the renumbering map that moves them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/areas.h"

// Lastread.bbs / Current.bbs record, 400 bytes, one per user:
//
//   off  width      field
//     0  200 x u16  message number of board b at 2 (b-1); 0 = no pointer
constexpr size_t kLastreadSize = 400;
struct lastreadrec {
  uint16_t board[kMaxBoards] = {};
};
void decodelastread(const uint8_t* p, lastreadrec& r);
void encodelastread(const lastreadrec& r, uint8_t* p);

// USERS.BBS record, 158 bytes, one per user. Only one field is ours; the
// rest belongs to the BBS and is carried unchanged:
//
//   off  width  field
//     0    130  kept as it is
//   130    u16  highest message read
//   132     26  kept as it is
constexpr size_t kUserSize = 158;
constexpr size_t kUoHighRead = 130;
struct userrec {
  uint8_t raw[kUserSize] = {};  // the record as read
  uint16_t highread = 0;        // highest message read
};
void decodeuser(const uint8_t* p, userrec& u);
void encodeuser(const userrec& u, uint8_t* p);  // raw, with highread put over it

// One entry per MSGIDX.BBS entry, in file order.
struct renumentry {
  int16_t oldnum = 0;  // number before renumbering
  int16_t newnum = 0;  // number after it, -1 for a deleted entry
  uint8_t board = 0;   // the entry's board
};

// The renumbering map with quick look-ups of the messages that remain.
class renummap {
 public:
  explicit renummap(const std::vector<renumentry>& entries);
  // A pointer of board `board`: the new number of the first remaining message
  // whose old number is v or more; above every remaining message, the new
  // highest number of the board (of the base when no message of the board
  // remains, 0 when none remains at all); 0 stays 0.
  uint16_t pointer(uint16_t v, int board) const;
  // A highest-message-read: the new number of the message numbered p, else of
  // the last remaining message below p, else of the first one; with every
  // message below p, that of the last one; 1 when no message remains.
  uint16_t highread(uint16_t p) const;

 private:
  size_t firstatleast(uint16_t v) const;  // index in `live`, live.size() when none
  std::vector<renumentry> live;           // the entries not deleted, in file order
  bool increasing = true;                 // old numbers of `live` increase
  uint16_t boardhigh[kMaxBoards] = {};    // highest new number of each board
};
