// Fuzz target: a message text taken apart (area tag, control lines, SEEN-BY,
// ALLSEEN and PATH), its lists sorted and de-duplicated, and the SEEN-BY and
// PATH lines written again for one zone, all zones and the ALLSEEN form.
// The first byte chooses the form of the tag: from the text, or given.
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/addr.h"
#include "config/config.h"
#include "harness.h"
#include "toss/msgrec.h"
#include "toss/seenby.h"

void fuzz::fuzzone(const uint8_t* data, size_t size) {
  if (size == 0) return;
  addownaddr("2:250/1", false);
  addownaddr("1:100/5.2", false);
  cfg.sysop = "Test Sysop";
  cfg.quiet = true;
  if (!allocbuffers()) std::abort();
  bool given = data[0] & 1;
  cfg.bossof = (data[0] & 2) ? 250 : 0;
  data++;
  size--;
  size_t n = size < kWorkBufSize - 1 ? size : kWorkBufSize - 1;
  std::memcpy(pktbuf, data, n);
  pktbuf[n] = '\0';
  msg.text = pktbuf;
  msg.orig = {2, 250, 2, 0};
  msg.dest = {2, 250, 1, 0};
  guarded([&] {
    splitmsg(given ? "TEST.ECHO" : nullptr);
    netaddr own{2, 250, 1, 0};
    alreadyseen(own);
    alreadyseen(netaddr{2, 250, 2, 0});
    addseen(seenbylist, own);
    dedupeseen();
    seenbuf[0] = '\0';
    writeseenby(2, own);
    seenbuf[0] = '\0';
    writeseenby(0, own);
    seenbuf[0] = '\0';
    writeseenby(-1, own);
    sortseen(false);
    originfor(0xFFFFFFFFu, 1);
  });
}
