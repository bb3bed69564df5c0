// Fuzz target: a hostile Spitfire base. The index, pointer and text files of
// echo board 5 and netmail board 1 come from the input; a whole run scans
// them, or tosses a small packet into them. Input: job byte (bit 0: toss),
// then SFMSG05.IDX, .PTR, .DAT, SFMSG01.IDX, .PTR, .DAT (harness split).
#include <string>
#include <vector>

#include "harness.h"
#include "system.h"

void fuzz::fuzzone(const uint8_t* data, size_t size) {
  if (size == 0) return;
  bool toss = data[0] & 1;
  std::vector<std::string> parts = split(data + 1, size - 1, 6);
  makesystem(data[0] & (kOptShare | kOptKeepAttrs));
  static const char* const files[] = {"SFMSG05.IDX", "SFMSG05.PTR", "SFMSG05.DAT",
                                      "SFMSG01.IDX", "SFMSG01.PTR", "SFMSG01.DAT"};
  for (int i = 0; i < 6; i++) put(std::string("sf/") + files[i], parts[i]);
  if (toss) {
    put("in/00000001.PKT", smallpacket());
    runvelmaris({"-ET", "-NT", "-X"});
  } else {
    runvelmaris({"-ES", "-NS", "-X"});
  }
}
