// Fuzz target: a hostile Synchronet base. MAIN.CFG, the sub-board's index,
// its export pointer and two message files come from the input; a whole run
// scans them, or tosses a small packet into them. Input: job byte (bit 0:
// toss), then the five files (harness split).
#include <string>
#include <vector>

#include "harness.h"
#include "system.h"

void fuzz::fuzzone(const uint8_t* data, size_t size) {
  if (size == 0) return;
  bool toss = data[0] & 1;
  std::vector<std::string> parts = split(data + 1, size - 1, 5);
  makesystem(data[0] & kOptShare);
  if (!parts[0].empty()) put("sbbs/ctrl/MAIN.CFG", parts[0]);
  put("sbbs/indx/subs/GENERAL.IXT", parts[1]);
  if (!parts[2].empty()) put("sbbs/data/subs/general/FIDO_PTR.DAB", parts[2]);
  put("sbbs/data/subs/general/00000001.MSG", parts[3]);
  put("sbbs/data/subs/general/00000002.MSG", parts[4]);
  if (toss) {
    put("in/00000001.PKT", smallpacket());
    runvelmaris({"-ET", "-X"});
  } else {
    runvelmaris({"-ES", "-NS", "-X"});
  }
}
