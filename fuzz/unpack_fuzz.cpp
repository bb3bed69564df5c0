// Fuzz target: an inbound mail bundle (ZIP and LHA are read in-process; ARJ
// and ARC need their tools, which no fuzz target starts). The first byte
// chooses the bundle's name (bits 0-2: a day-named extension or .ZIP) and
// whether it is unpacked on its own or by a whole run that then tosses the
// packets it held (bit 3).
#include <string>

#include "config/config.h"
#include "harness.h"
#include "outbound/unpack.h"
#include "run/runstate.h"
#include "system.h"

void fuzz::fuzzone(const uint8_t* data, size_t size) {
  if (size == 0) return;
  static const char* const exts[] = {"MO0", "TU1", "WE2", "TH3", "FR4", "SA5", "SU6", "ZIP"};
  std::string name = std::string("00FA0002.") + exts[data[0] & 7];
  bool wholerun = data[0] & 8;
  makesystem(0);
  put("in/" + name, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  // Members big enough to matter, small enough for the fuzzer's memory limit.
  unpacking.memberlimit = 1 << 20;
  unpacking.bundlelimit = 4 << 20;
  unpacking.usetools = false;
  if (wholerun) {
    runvelmaris({"-ET", "-X"});
    return;
  }
  guarded([&] {
    run.startdir = scratch();
    readconfig();
    unpackbundle(scratch() + "/in/" + name, scratch() + "/in");
  });
}
