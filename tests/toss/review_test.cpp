// Tossed echomail and the *.MSG scan that follows: a message the tosser has
// already sent to every link of its area must not leave a second time.
#include <gtest/gtest.h>

#include "common/e2e.h"
#include "toss/tosstest.h"

namespace {

using tosstest::pm;

std::string packet(const std::vector<pm>& msgs) {
  std::string p = tosstest::header();
  for (const pm& m : msgs) p += tosstest::packed(m);
  return p + tosstest::kEnd;
}

// Packed messages of a packet file (type word 2 at the start of each).
int countmsgs(const std::string& pkt) {
  int n = 0;
  for (size_t at = pkt.find("AREA:TEST.ECHO\r"); at != std::string::npos;
       at = pkt.find("AREA:TEST.ECHO\r", at + 1))
    n++;
  return n;
}

// The stored copy keeps its SEEN-BY in net/node form only: read back by the
// scan, the zone-3 link would stand as 2:5/6 and 3:5/6 would look unseen. The
// tosser stores its copy as sent, and the scan passes sent echomail over.
TEST(ReviewTossScan, TossedEchomailIsNotSentAgainByTheScan) {
  fidosystem sys(fidosystem::defaultconfig(),
                 "Velmaris test system\n"
                 "{dir}/echo/test TEST.ECHO 2:250/2 2:250/3 3:5/6\n");
  pm m;
  m.text = "AREA:TEST.ECHO\rhello\r * Origin: elsewhere (2:250/2)\rSEEN-BY: 250/2\r\x01PATH: 250/2\r";
  sys.writefile("in/00000001.PKT", packet({m}));
  runresult toss = sys.run({"-ET"});
  ASSERT_EQ(toss.status, 0) << toss.out;
  ASSERT_EQ(countmsgs(sys.readfile("out.003/00050006.OUT")), 1) << toss.out;
  ASSERT_EQ(countmsgs(sys.readfile("out/00FA0003.OUT")), 1) << toss.out;

  runresult scan = sys.run({"-ES"});
  ASSERT_EQ(scan.status, 0) << scan.out;
  EXPECT_EQ(countmsgs(sys.readfile("out.003/00050006.OUT")), 1) << scan.out;
  EXPECT_EQ(countmsgs(sys.readfile("out/00FA0003.OUT")), 1) << scan.out;
  EXPECT_TRUE(contains(sys.readfile("echo/test/2.MSG"), "\x01PATH: 250/2 1\r"));
}

}  // namespace
