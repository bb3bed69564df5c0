// Records of the BBS's pointer files and the renumbering map over them.
#include "msgbase/hudson/usersfiles.h"

#include <cstring>

#include "support/bytes.h"

// Converts user pointer records between file bytes and structs, and maps the message numbers in
// them to those given by renumbering. The constructor keeps the remaining entries and each board's
// highest new number, which pointer and highread then look up through firstatleast. Between two
// remaining messages, pointer moves up to the next and highread down to the one before.
void decodelastread(const uint8_t* p, lastreadrec& r) {
  for (int b = 0; b < kMaxBoards; b++) r.board[b] = get16(p + 2 * b);
}

void encodelastread(const lastreadrec& r, uint8_t* p) {
  for (int b = 0; b < kMaxBoards; b++) put16(p + 2 * b, r.board[b]);
}

void decodeuser(const uint8_t* p, userrec& u) {
  std::memcpy(u.raw, p, kUserSize);
  u.highread = get16(p + kUoHighRead);
}

void encodeuser(const userrec& u, uint8_t* p) {
  // The raw copy comes first, or it would put the old number back over highread.
  std::memcpy(p, u.raw, kUserSize);
  put16(p + kUoHighRead, u.highread);
}

namespace {
// Compared unsigned, 40000, held as -25536, still ranks above 32767.
uint16_t u16(int16_t v) { return static_cast<uint16_t>(v); }
}  // namespace

renummap::renummap(const std::vector<renumentry>& entries) {
  for (const renumentry& e : entries) {
    if (e.newnum == -1) continue;
    live.push_back(e);
    if (e.board >= 1 && e.board <= kMaxBoards && u16(e.newnum) > boardhigh[e.board - 1])
      boardhigh[e.board - 1] = u16(e.newnum);
  }
  for (size_t i = 1; i < live.size(); i++)
    if (u16(live[i].oldnum) <= u16(live[i - 1].oldnum)) increasing = false;
}

size_t renummap::firstatleast(uint16_t v) const {
  // Without rising order the first match in file order wins, not the smallest: old numbers 5, 9, 7
  // with v = 6 give index 1.
  if (!increasing) {
    for (size_t i = 0; i < live.size(); i++)
      if (u16(live[i].oldnum) >= v) return i;
    return live.size();
  }
  size_t lo = 0, hi = live.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (u16(live[mid].oldnum) >= v)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

uint16_t renummap::pointer(uint16_t v, int board) const {
  if (v == 0) return 0;
  size_t i = firstatleast(v);
  if (i < live.size()) return u16(live[i].newnum);
  // The user has read everything: the next message is new to him.
  if (board >= 1 && board <= kMaxBoards && boardhigh[board - 1]) return boardhigh[board - 1];
  uint16_t high = 0;
  for (const renumentry& e : live)
    if (u16(e.newnum) > high) high = u16(e.newnum);
  return high;
}

uint16_t renummap::highread(uint16_t p) const {
  if (live.empty()) return 1;
  size_t i = firstatleast(p);
  // A user who has read past the last message has read them all.
  if (i == live.size()) return u16(live.back().newnum);
  // With old numbers 10 and 20, p = 15 gives i = 1; 20 is still unread, so entry 0 is used.
  if (u16(live[i].oldnum) == p || i == 0) return u16(live[i].newnum);
  return u16(live[i - 1].newnum);
}
