// A Spitfire message with more than 50,000 bytes of text leaves with its first
// 50,000, its tear and origin lines behind them, a console and a log line; it
// is marked sent like any other and not reported again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"
#include "msgbase/spitfire/sfboard.h"
#include "outbound/outbtest.h"
#include "support/strutil.h"

namespace {

// Numbered lines of 70 characters; `end` ends each line.
std::string numbered(int lines, char end) {
  std::string s;
  for (int i = 0; i < lines; i++) s += strprintf("%05d ", i) + std::string(64, 'x') + end;
  return s;
}

std::vector<packedmsg> packets(const fidosystem& sys, int node) {
  std::vector<packedmsg> all;
  std::string prefix = strprintf("00FA%04X.", node);
  for (const std::string& name : sys.listdir("out"))
    if (name.compare(0, prefix.size(), prefix) == 0)
      for (const packedmsg& m : splitpacket(sys.readfile("out/" + name))) all.push_back(m);
  return all;
}

TEST(SpitfireLongText, ExportedCutToFiftyThousandBytes) {
  if (!sfboard::available()) GTEST_SKIP() << "python3 is not installed";
  static const struct {
    int lines;  // of 71 stored bytes each
    bool cut;
  } cases[] = {
      {704, false},  // 49,984 bytes
      {800, true},   // 56,800
      {1000, true},  // 71,000
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    fidosystem sys(fidosystem::defaultconfig() + "SFMSGDIR {dir}/sf\n",
                   "Velmaris test system\n!5 SF.ECHO 2:250/2\n");
    sys.makedir("sf");
    sfboard::message big;
    big.text = numbered(c.lines, '\x01');
    sfboard::message small;
    small.text = "Small one\x01";
    sfboard::write(sys.path("sf"), 5, {big, small});

    runresult r = sys.run({"-ES"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string notice =
        " Area SF.ECHO #1 is longer than 50,000 bytes, exported cut to its first 50,000\n";
    EXPECT_EQ(contains(r.out, notice), c.cut) << r.out;
    EXPECT_EQ(contains(sys.log(), "Area SF.ECHO #1 longer than 50,000 bytes, exported cut"), c.cut)
        << sys.log();
    std::vector<packedmsg> out = packets(sys, 2);
    ASSERT_EQ(out.size(), 2u) << r.out;
    const std::string& t = out[0].text;
    size_t body = t.find("00000 ");
    ASSERT_NE(body, std::string::npos) << t.substr(0, 200);
    std::string whole = numbered(c.lines, '\r');
    std::string kept = c.cut ? whole.substr(0, 50000) : whole;
    EXPECT_EQ(t.substr(body, kept.size()), kept);
    std::string after = t.substr(body + kept.size());
    std::string tear = std::string(c.cut ? "\r" : "") + "--- Velmaris 1.10 alpha-3\r * Origin: ";
    EXPECT_EQ(after.substr(0, tear.size()), tear) << after.substr(0, 200);
    EXPECT_TRUE(contains(after, " (2:250/1)\rSEEN-BY: 250/1 2\r")) << after.substr(0, 200);
    EXPECT_TRUE(contains(out[1].text, "Small one\r"));

    std::vector<sfboard::record> b = sfboard::dump(sys.path("sf"), 5);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0]["sent"], "1");
    EXPECT_EQ(b[1]["sent"], "1");

    // Marked sent, so the next scan has nothing to say about it.
    r = sys.run({"-ES"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(contains(r.out, " Area SF.ECHO #")) << r.out;
    EXPECT_EQ(packets(sys, 2).size(), 2u);
  }
}

}  // namespace
