// Command-line parsing: the first argument, the option table, consumed arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "run/options.h"
#include "run/runstate.h"

namespace {

class RunOptions : public ::testing::Test {
 protected:
  void SetUp() override { resetrunstate(); }
  // Adds the program name that parseargs expects in argv[0]. The pointers are taken after the
  // insertion, because inserting moves the strings, and they stay valid only while args lives,
  // that is, for this call.
  bool parse(std::vector<std::string> args) {
    args.insert(args.begin(), "velmaris");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    return parseargs(static_cast<int>(argv.size()), argv.data());
  }
};

// Case does not matter, but the whole argument does: "/et" is an option while
// "/etc/fido/velmaris.cfg" is a path, and one dot turns "/Sdaily" into the path "/S.daily". A dash
// argument is not a slash option at all.
TEST_F(RunOptions, SlashOptionOrPath) {
  static const struct {
    const char* arg;
    bool option;
  } cases[] = {
      {"/et", true},        {"/Sdaily", true},  {"/ES20", true},
      {"/etc/fido/velmaris.cfg", false},        {"/tmp/x.cfg", false},
      {"/S.daily", false},  {"velmaris.cfg", false}, {"-ET", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isslashoption(c.arg), c.option) << c.arg;
}

// A false result from parseargs stands for the usage text. One bad argument is enough, even
// between valid ones.
TEST_F(RunOptions, UsageSelected) {
  static const std::vector<std::string> cases[] = {
      {},                          // no argument at all
      {"-ETX"},                    // -ET is compared whole
      {"-ET", "-BOGUS", "-NS"},    // unknown among valid ones
      {"my.cfg", "-Z"},
      {"-"},
      {"/etc/fido/velmaris.cfg", "/etc/x"},  // only the first argument may be a path
      {"-MS", std::string(80, 'f')},         // a -MS name that does not fit
  };
  for (const auto& args : cases) {
    resetrunstate();
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_FALSE(parse(args)) << shown;
  }
}

// An option in first place leaves the default name; anything else there is stored exactly as
// typed, with its case and backslashes. The test creates none of these files.
TEST_F(RunOptions, ConfigFileArgument) {
  static const struct {
    std::vector<std::string> args;
    const char* config;
  } cases[] = {
      {{"-ET"}, "Velmaris.Cfg"},
      {{"/et"}, "Velmaris.Cfg"},
      {{"my.cfg"}, "my.cfg"},
      {{"/etc/fido/velmaris.cfg", "-ET"}, "/etc/fido/velmaris.cfg"},
      {{"C:\\FIDO\\VELMARIS.CFG", "/ET"}, "C:\\FIDO\\VELMARIS.CFG"},
  };
  for (const auto& c : cases) {
    resetrunstate();
    EXPECT_TRUE(parse(c.args)) << c.args[0];
    EXPECT_EQ(cfg.configname, c.config) << c.args[0];
  }
}

TEST_F(RunOptions, Switches) {
  ASSERT_TRUE(parse({"/et", "-es", "-Nt", "/NS", "-l", "-D", "-q", "-p", "-PO", "-I", "-x",
                     "-all"}));
  EXPECT_TRUE(cfg.tossecho && cfg.scanecho && cfg.tossnet && cfg.scannet);
  EXPECT_TRUE(cfg.linkafter && cfg.diag && cfg.quiet && cfg.purgepack && cfg.purgeonly);
  EXPECT_TRUE(cfg.rebuildindex && cfg.plain && cfg.scanall);
  EXPECT_FALSE(cfg.renumber);

  // Switches stay set in cfg from one parse to the next, so without this reset the checks on -A
  // would pass on the flags of the line before.
  resetrunstate();
  ASSERT_TRUE(parse({"-A"}));
  EXPECT_TRUE(cfg.tossecho && cfg.scanecho && cfg.tossnet && cfg.scannet);
  // -A turns on the four toss and scan jobs, while -all above sets scanall: the two must not be
  // mistaken for each other.
  EXPECT_FALSE(cfg.scanall);

  resetrunstate();
  ASSERT_TRUE(parse({"-R"}));
  EXPECT_TRUE(cfg.renumber && cfg.linkafter);
}

// Text after -ES or -NS that is not a number gives limit 0 and is still accepted, unlike -ETX.
// Both limits are compared so that a number cannot land in the wrong one.
TEST_F(RunOptions, ScanLimits) {
  static const struct {
    const char* arg;
    int echolimit, netlimit;
  } cases[] = {
      {"-ES3", 3, 0}, {"-ESX", 0, 0}, {"-es20", 20, 0}, {"/ES7", 7, 0},
      {"-NS5", 0, 5}, {"-NSabc", 0, 0}, {"-ES", 0, 0},
  };
  for (const auto& c : cases) {
    resetrunstate();
    ASSERT_TRUE(parse({c.arg})) << c.arg;
    EXPECT_EQ(cfg.scanecholimit, c.echolimit) << c.arg;
    EXPECT_EQ(cfg.scannetlimit, c.netlimit) << c.arg;
    // The scan itself must be switched on even where the limit is 0.
    EXPECT_TRUE(cfg.scanecho || cfg.scannet) << c.arg;
  }
}

// A schedule tag is cut to ten characters, whether attached or given as the next argument, whereas
// a -MS name that is too long is refused. An argument taken as tag or file name is consumed: after
// "-S", "-ET" no longer starts a toss, so tossecho stays false.
TEST_F(RunOptions, ScheduleAndFileArguments) {
  static const struct {
    std::vector<std::string> args;
    const char* tag;
    const char* msfile;
    bool tossecho;
  } cases[] = {
      {{"-Sdaily"}, "daily", "", false},
      {{"-S", "daily"}, "daily", "", false},
      {{"/Sdaily", "-ET"}, "daily", "", true},
      {{"-SABCDEFGHIJKLMNOPQ"}, "ABCDEFGHIJ", "", false},
      {{"-S", "ABCDEFGHIJKLMNOPQ"}, "ABCDEFGHIJ", "", false},
      {{"-S", "-ET"}, "-ET", "", false},  // the next argument is the tag, whatever it is
      {{"-ET", "-S"}, "", "", true},      // -S last: no schedule
      {{"-MS", "report.txt", "-ET"}, "", "report.txt", true},
      {{"-ET", "-MS"}, "", "", true},     // -MS last: no file
      {{"-MS", "-ET"}, "", "-ET", false},
  };
  for (const auto& c : cases) {
    resetrunstate();
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    ASSERT_TRUE(parse(c.args)) << shown;
    EXPECT_EQ(cfg.schedtag, c.tag) << shown;
    EXPECT_EQ(cfg.msfile, c.msfile) << shown;
    EXPECT_EQ(cfg.tossecho, c.tossecho) << shown;
  }
}

}  // namespace
