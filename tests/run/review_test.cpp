// The run sequence on a small system: what a run without options still does,
// and the order of the Hudson maintenance jobs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"
#include "platform/platform.h"

namespace {

// Positions of the texts in `out`; -1 for a text that is missing.
std::vector<long> positions(const std::string& out, const std::vector<std::string>& texts) {
  std::vector<long> at;
  for (const auto& t : texts) {
    size_t p = out.find(t);
    at.push_back(p == std::string::npos ? -1 : static_cast<long>(p));
  }
  return at;
}

TEST(RunReview, ConfigurationNameAloneRunsNoJobButTheEndOfRunSteps) {
  fidosystem sys;
  sys.writefile("in/6A1B0001.PKT", std::string(60, '\0'));
  sys.writefile("Velmaris.Why", "Reasons for bad messages:\r\r");
  runresult r = sys.run({"Velmaris.Cfg"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, " Syntax:")) << r.out;
  EXPECT_TRUE(contains(sys.log(), "VLMRS Begin Velmaris")) << r.out;
  EXPECT_TRUE(sys.exists("in/6A1B0001.PKT"));  // no toss
  // The reasons file still goes to the sysop as a netmail, which deletes it.
  EXPECT_FALSE(sys.exists("Velmaris.Why")) << r.out;
  EXPECT_FALSE(sys.listdir("netmail").empty()) << r.out;
  EXPECT_TRUE(contains(r.out, "\nVelmaris: run complete!\n")) << r.out;
}

TEST(RunReview, HudsonMaintenanceOrder) {
  fidosystem sys(fidosystem::defaultconfig() + "MSGDIR {dir}/hud\nNETBOARD 9\n",
                 fidosystem::defaultareas() + "1 HUD.ECHO 2:250/2\n");
  sys.makedir("hud");
  ASSERT_EQ(sys.run({"Velmaris.Cfg"}).status, 0);  // makes the base files
  static const struct {
    std::vector<std::string> args;
    std::vector<std::string> inorder;
  } cases[] = {
      {{"-R"}, {" Renumbering Hudson base", " Checking Hudson base"}},
      {{"-R", "-P"},
       {" Checking Hudson base", " Purging/packing Hudson base", " Re-indexing",
        " Renumbering Hudson base"}},
      {{"-PO", "-R"},
       {" Checking Hudson base", " without packing", " Re-indexing", " Renumbering Hudson base"}},
      {{"-I", "-R"}, {" Re-indexing", " Renumbering Hudson base", " Checking Hudson base"}},
  };
  for (const auto& c : cases) {
    runresult r = sys.run(c.args);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<long> at = positions(r.out, c.inorder);
    for (size_t i = 0; i < at.size(); i++) {
      EXPECT_GE(at[i], 0) << c.inorder[i] << "\n" << r.out;
      if (i > 0) {
        EXPECT_LT(at[i - 1], at[i]) << c.inorder[i] << "\n" << r.out;
      }
    }
  }
}

// Another program reading the configuration file: it can still be read, but
// the SHARE test cannot open it for itself and the run ends before its log.
TEST(RunReview, ShareDetectionThatCannotOpenTheConfigurationFile) {
  fidosystem sys;
  int h = shareopen(sys.path("Velmaris.Cfg"), kRead, kDenyNone);
  ASSERT_GE(h, 0);
  runresult r = sys.run({"-ET"});
  fileclose(h);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_TRUE(contains(r.out, " Config looks good.\n SHARE-detection error!\n")) << r.out;
  EXPECT_FALSE(sys.exists("VELMARIS.LOG"));
  EXPECT_FALSE(contains(r.out, "run complete")) << r.out;
}

}  // namespace
