// -NT moves netmail for this system from the *.MSG directory into the
// Spitfire netmail board also when there are no Hudson bases; without any
// netmail board the directory is left to the export.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "msgbase/spitfire/sfboard.h"
#include "support/bytes.h"

namespace {

// A *.MSG file from 2:250/9 to the sysop at 2:250/1, from the header layout.
std::string netmsg(const std::string& to) {
  std::string h(190, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(h.data());
  std::memcpy(p + 0, "Joe Remote", 10);
  std::memcpy(p + 36, to.data(), to.size());
  std::memcpy(p + 72, "Hello", 5);
  std::memcpy(p + 144, "05 Mar 93  14:07:59", 19);
  put16(p + 166, 1);    // destination node
  put16(p + 168, 9);    // origin node
  put16(p + 172, 250);  // origin net
  put16(p + 174, 250);  // destination net
  return h + "Body line\r";
}

TEST(NetmailSpitfireBoard, TossWithoutHudsonBases) {
  if (!sfboard::available()) GTEST_SKIP() << "python3 is not installed";
  static const struct {
    const char* name;
    const char* config;
    bool unwritable;  // the board's PTR file cannot be opened
    bool tossed;
    const char* shown;
  } cases[] = {
      {"netmail board", "SFMSGDIR {dir}/sf\nSFNETBOARD 1\n", false, true, "tossed and deleted\n"},
      {"board that cannot be written", "SFMSGDIR {dir}/sf\nSFNETBOARD 1\n", true, false,
       "not tossed, message kept\n"},
      {"no netmail board", "SFMSGDIR {dir}/sf\n", false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fidosystem sys(fidosystem::defaultconfig() + c.config, "Velmaris test system\n");
    sys.makedir("sf");
    if (c.unwritable) sys.makedir("sf/SFMSG01.PTR");
    sys.writefile("netmail/2.MSG", netmsg("Test Sysop"));
    runresult r = sys.run({"-NT"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(sys.exists("netmail/2.MSG"), c.tossed) << r.out;
    if (c.shown)
      EXPECT_TRUE(
          contains(r.out, std::string(" Scanning 2.MSG -- from 250/9 to 250/1 -- ") + c.shown))
          << r.out;
    else
      EXPECT_FALSE(contains(r.out, " Scanning 2.MSG")) << r.out;
    if (c.unwritable) continue;
    std::vector<sfboard::record> b = sfboard::dump(sys.path("sf"), 1);
    if (!c.tossed) {
      EXPECT_TRUE(b.empty());
      continue;
    }
    ASSERT_EQ(b.size(), 1u) << r.out;
    EXPECT_EQ(b[0]["to"], "Test Sysop");
    EXPECT_EQ(b[0]["from"], "Joe Remote");
    EXPECT_EQ(b[0]["subj"], "Hello");
    EXPECT_EQ(b[0]["board"], "1");
    EXPECT_EQ(b[0]["num"], "1");
    EXPECT_EQ(b[0]["sent"], "1");
    EXPECT_EQ(b[0]["idxok"], "1");
    EXPECT_EQ(b[0]["text"],
              "@MSGFROM 2:250/9\x01\x01"
              "Body line\x01");
  }
}

}  // namespace
