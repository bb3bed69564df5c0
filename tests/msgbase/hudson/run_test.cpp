// Hudson bases in whole runs of velmaris: a new MSGDIR, tossing into it, and
// a run that stops at an inconsistent base.
#include "common/e2e.h"
#include "msgbase/hudson/hudsontest.h"
#include "toss/tosstest.h"

namespace {

std::string hudsonconfig() { return fidosystem::defaultconfig() + "MSGDIR hudson\n"; }
// Puts TEST.HUD on board 3, the board the tossed headers are checked for.
const char* kHudsonAreas = "Velmaris test system\n3 TEST.HUD 2:250/2\n";

// Builds one packet with a message for each body. A body must end in \r, because the tear line is
// joined straight to it and would otherwise not start a line.
std::string echopacket(const std::vector<std::string>& bodies) {
  std::string pkt = tosstest::header();
  for (const std::string& b : bodies) {
    tosstest::pm m;
    m.text = "AREA:TEST.HUD\r" + b + "--- test\r * Origin: test (2:250/2)\r" +
             "SEEN-BY: 250/2\r\x01PATH: 250/2\r";
    pkt += tosstest::packed(m);
  }
  return pkt + tosstest::kEnd;
}

// A failed load is reported but does not stop the test, so callers assert the number of headers
// before they index them.
hudsonimage loadimage(const fidosystem& sys) {
  hudsonimage img;
  std::string why;
  EXPECT_TRUE(loadbase(sys.path("hudson"), img, why)) << why;
  return img;
}

TEST(HudsonRun, NewBaseTakesTossedMail) {
  fidosystem sys(hudsonconfig(), kHudsonAreas);
  // The directory exists but is empty, so the run has to create the base files itself.
  sys.makedir("hudson");
  sys.writefile("in/00000001.PKT", echopacket({"First\r", std::string(300, 'x') + "\r"}));
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " Hudson base files not found, new base files created\n")) << r.out;
  EXPECT_TRUE(contains(r.out, " Hudson base(s) look good.\n")) << r.out;

  hudsonimage img = loadimage(sys);
  EXPECT_TRUE(verifybase(img).empty());
  ASSERT_EQ(img.hdrs.size(), 2u) << r.out;
  EXPECT_EQ(img.hdrs[0].board, 3);
  // 300 characters exceed the 255 a block holds, and the lines added behind them still fit in the
  // second block.
  EXPECT_EQ(img.hdrs[1].numblocks, 2);
  EXPECT_EQ(img.hdrs[0].from, "Joe Sysop");
  // Zero would mean a header without an arrival mark, so tossing must have set one.
  EXPECT_NE(arrivalday(img.hdrs[0]), 0);
  std::string text = msgtext(img, img.hdrs[0]);
  EXPECT_TRUE(contains(text, "First\r")) << text;
  // The packet carries SEEN-BY as a plain line; in the base it stands behind a \x01.
  EXPECT_TRUE(contains(text, "\x01SEEN-BY: ")) << text;

  // A second run finds the base in order and appends behind the first two.
  sys.writefile("in/00000002.PKT", echopacket({"Third\r"}));
  r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(contains(r.out, "new base files created")) << r.out;
  img = loadimage(sys);
  EXPECT_TRUE(verifybase(img).empty());
  ASSERT_EQ(img.hdrs.size(), 3u);
  EXPECT_EQ(img.hdrs[2].msgnum, 3);
  EXPECT_TRUE(contains(msgtext(img, img.hdrs[2]), "Third\r"));
}

TEST(HudsonRun, InconsistentBaseEndsTheRun) {
  fidosystem sys(hudsonconfig(), kHudsonAreas);
  sys.makedir("hudson");
  sys.writefile("in/00000001.PKT", echopacket({"One\r", "Two\r"}));
  ASSERT_EQ(sys.run({"-ET"}).status, 0);
  std::string idx = sys.readfile("hudson/MSGIDX.BBS");
  // Three bytes are one index record against two headers. The file still holds a whole number of
  // records, so only a comparison with MSGHDR.BBS finds the damage.
  sys.writefile("hudson/MSGIDX.BBS", idx.substr(0, 3));

  sys.writefile("in/00000002.PKT", echopacket({"Three\r"}));
  runresult r = sys.run({"-ET"});
  // The check comes before tossing, and its failure becomes the exit status.
  EXPECT_EQ(r.status, 5) << r.out;
  EXPECT_TRUE(contains(r.out, " Msgbase error: size of MSGIDX.BBS does not match MSGHDR.BBS\n"))
      << r.out;
  EXPECT_TRUE(sys.exists("in/00000002.PKT"));  // nothing was tossed
}

}  // namespace
