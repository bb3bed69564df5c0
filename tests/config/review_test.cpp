// Configuration and area file together: directories written relative to the
// start directory, and keywords given without their word.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/areas.h"
#include "config/config.h"
#include "run/runstate.h"

namespace {

class ConfigReview : public ::testing::Test {
 protected:
  void SetUp() override {
    resetrunstate();
    char tmpl[] = "/tmp/cfgreviewXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    d = tmpl;
    for (const char* sub : {"mail", "in", "out", "msgs"}) mkdir((d + "/" + sub).c_str(), 0755);
    run.startdir = d;
    cfg.configname = "VELMARIS.CFG";
    cfg.plain = true;
  }
  void TearDown() override {
    resetrunstate();
    std::string cmd = "rm -rf '" + d + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(d + "/" + name, std::ios::binary) << text;
  }
  // Reads the configuration and the area file; gives the console text.
  std::string readboth(const std::string& config, const std::string& areas) {
    write("VELMARIS.CFG", "SYSOP Joe\nADDRESS 2:250/1\nMAILDIR mail\nINBOUND in\nOUTBOUND out\n" +
                              config);
    write("AREAS.BBS", areas);
    testing::internal::CaptureStdout();
    readconfig();
    readareafile();
    return testing::internal::GetCapturedStdout();
  }
  std::string d;
};

// The MSGDIR base and an area naming the same directory are one base, however
// the two are written.
TEST_F(ConfigReview, RelativeMsgdirIsOneBaseWithTheAreaFile) {
  static const struct {
    const char* msgdir;
    const char* areadir;
  } cases[] = {
      {"msgs", "msgs"},
      {"msgs\\", "MSGS"},
      {"MSGS", "msgs/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.msgdir) + " / " + c.areadir);
    resetrunstate();
    run.startdir = d;
    cfg.configname = "VELMARIS.CFG";
    cfg.plain = true;
    readboth(std::string("MSGDIR ") + c.msgdir + "\nNETBOARD 9\n",
             std::string("origin\n1@") + c.areadir + " HUD.ECHO\n");
    EXPECT_EQ(hudsonbases.size(), 1u);
    arearec* a = findarea("HUD.ECHO");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->hudsonbase, 0);
    EXPECT_NE(findboard(0, 1), nullptr);
  }
}

// A MSGDIR line without its directory sets nothing: the next one gives the
// directory of the MSGDIR base as well as MSGDIR itself.
TEST_F(ConfigReview, MsgdirWithoutItsWordSetsNothing) {
  readboth("MSGDIR\nMSGDIR msgs\nNETBOARD 9\n", "origin\n");
  ASSERT_EQ(hudsonbases.size(), 1u);
  std::string want = d + "/MSGS";
  for (char& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(hudsonbases[0].dir, want);
  EXPECT_EQ(cfg.msgdir, d + "/msgs");
}

}  // namespace
