// Fuzz target: *.MSG files. The header reader on its own, then a whole run
// that scans the echo area and the netmail directory and forwards the
// netmail. Input: option byte, then parts (harness split) for netmail/2.MSG,
// echo/test/2.MSG and echo/test/1.MSG (the high water mark).
#include <cstdlib>
#include <cstring>

#include "config/addr.h"
#include "config/config.h"
#include "harness.h"
#include "msgbase/msgdir/msgdir.h"
#include "platform/platform.h"
#include "run/runstate.h"
#include "system.h"
#include "toss/msgrec.h"

void fuzz::fuzzone(const uint8_t* data, size_t size) {
  if (size == 0) return;
  int opts = data[0];
  std::vector<std::string> parts = split(data + 1, size - 1, 3);
  makesystem(opts);
  put("netmail/2.MSG", parts[0]);
  put("echo/test/2.MSG", parts[1]);
  if (!parts[2].empty()) put("echo/test/1.MSG", parts[2]);

  if (parts[0].size() >= kMsgHdrSize) {
    msgfilehdr h;
    decodemsgfilehdr(reinterpret_cast<const uint8_t*>(parts[0].data()), h);
    uint8_t once[kMsgHdrSize], twice[kMsgHdrSize];
    encodemsgfilehdr(h, once);
    msgfilehdr back;
    decodemsgfilehdr(once, back);
    encodemsgfilehdr(back, twice);
    if (std::memcmp(once, twice, kMsgHdrSize) != 0) std::abort();
  }
  addownaddr("2:250/1", false);
  cfg.sysop = "Test Sysop";
  cfg.quiet = true;
  if (!allocbuffers()) std::abort();
  guarded([] {
    if (enterdir("netmail")) {
      if (readmsgfile("2.MSG")) fillmsghdr();
      uint16_t mark = 0;
      readhwm(mark);
      highestmsg();
    }
    leavedir();
  });
  resetrunstate();
  runvelmaris({"-ES", "-NS", "-NT", "-X"});
}
