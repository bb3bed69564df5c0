// The log file (line formats, levels, the cut, CR LF, the run separator) and
// the console writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "config/config.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/strutil.h"

namespace fs = std::filesystem;

namespace {

// Gives each test its own temporary directory and points cfg.logfile into it. The run state is
// global, so it is reset both before and after a test.
class RunLog : public ::testing::Test {
 protected:
  void SetUp() override {
    resetrunstate();
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer, not a literal.
    std::string tmpl = (fs::temp_directory_path() / "velmaris-log-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    cfg.logfile = dir + "/test.log";
  }
  void TearDown() override {
    resetrunstate();
    fs::remove_all(dir);
  }
  // Reads in binary mode so that the CR LF pairs can be compared byte for byte.
  std::string contents() const {
    std::ifstream f(dir + "/test.log", std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string dir;
};

TEST_F(RunLog, LineFormats) {
  static const struct {
    int logtype;
    const char* pattern;
  } cases[] = {
      {kLogBink,
       "\r\n"
       "! \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d\\d:\\d\\d:\\d\\d VLMRS "
       "error 7\r\n"
       "\\+ \\d\\d [A-Z][a-z][a-z] \\d\\d:\\d\\d:\\d\\d VLMRS action\r\n"},
      {kLogFd,
       "\r\n"
       "> \\d\\d:\\d\\d:\\d\\d  error 7\r\n"
       "> \\d\\d:\\d\\d:\\d\\d  action\r\n"},
  };
  for (const auto& c : cases) {
    // openlog appends to an existing file, and regex_match must cover the whole text, so the lines
    // of the previous case would make this one fail.
    fs::remove(cfg.logfile);
    cfg.logtype = c.logtype;
    cfg.loglevel = 2;
    openlog();
    ASSERT_TRUE(logisopen());
    logmsg(1, "error %d", 7);
    logmsg(2, "action");
    logmsg(3, "detail, not at level 2");
    closelog();
    std::string got = contents();
    EXPECT_TRUE(std::regex_match(got, std::regex(c.pattern))) << got;
  }
}

TEST_F(RunLog, LevelCharacters) {
  cfg.loglevel = 7;
  openlog();
  for (int level = 1; level <= 4; level++) logmsg(level, "x");
  closelog();
  std::string got = contents();
  std::string chars;
  // Starts at 2 to skip the CR LF that openlog writes, then steps past each line end to the first
  // character of the next line. The last line end leads to got.size(), which ends the loop.
  for (size_t pos = 2; pos < got.size(); pos = got.find("\r\n", pos) + 2) chars += got[pos];
  EXPECT_EQ(chars, "!+:$") << got;
}

TEST_F(RunLog, LevelZeroBecomesTwoWhenTheLogOpens) {
  cfg.loglevel = 0;
  logmsg(1, "before the log is open");  // goes nowhere
  openlog();
  EXPECT_EQ(cfg.loglevel, 2);
  logmsg(2, "two");
  logmsg(3, "three");
  closelog();
  logmsg(1, "after the log is closed");
  std::string got = contents();
  EXPECT_TRUE(got.find("VLMRS two\r\n") != std::string::npos) << got;
  EXPECT_EQ(got.find("three"), std::string::npos) << got;
  EXPECT_EQ(got.find("before"), std::string::npos) << got;
  EXPECT_EQ(got.find("after"), std::string::npos) << got;
}

// The 81 characters count the message text alone: the prefix comes before them and CR LF is still
// added after the cut. Position 80, a '0', is the last one kept.
TEST_F(RunLog, MessageCutAfter81Characters) {
  cfg.loglevel = 1;
  openlog();
  std::string text(100, 'a');
  for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>('0' + i % 10);
  logmsg(1, "%s", text.c_str());
  closelog();
  std::string got = contents();
  size_t at = got.find("VLMRS ");
  ASSERT_NE(at, std::string::npos) << got;
  EXPECT_EQ(got.substr(at + 6), text.substr(0, 81) + "\r\n");
}

// The empty line is written at each opening, not at closing, so the file also begins with one.
TEST_F(RunLog, RunsAreSeparatedByOneEmptyLine) {
  cfg.loglevel = 1;
  cfg.logtype = kLogFd;
  for (const char* text : {"first run", "second run"}) {
    openlog();
    logmsg(1, "%s", text);
    closelog();
  }
  std::string got = contents();
  EXPECT_TRUE(std::regex_match(
      got, std::regex("\r\n> \\d\\d:\\d\\d:\\d\\d  first run\r\n\r\n> \\d\\d:\\d\\d:\\d\\d  "
                      "second run\r\n")))
      << got;
}

// The directory does not exist, so the opening fails. Level 0 then stays 0; it becomes 2 only when
// the log really opens.
TEST_F(RunLog, UnopenableLogIsReportedAndTheRunGoesOn) {
  cfg.logfile = dir + "/missing/dir/test.log";
  cfg.loglevel = 0;
  testing::internal::CaptureStdout();
  openlog();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(logisopen());
  EXPECT_EQ(out, " Can't open logfile " + strupper(cfg.logfile) + "!\n");
  EXPECT_EQ(cfg.loglevel, 0);
  logmsg(1, "nowhere");  // must not fail
}

TEST_F(RunLog, ConsoleTextUnchangedAndCut) {
  testing::internal::CaptureStdout();
  conmsg(" Digesting areafile...\n");
  conmsg("\r %d", 42);
  conmsg("%s", std::string(200, 'z').c_str());
  // A text cut at the limit keeps its line end; the next one starts a line.
  conmsg(" %s\n", std::string(300, 'y').c_str());
  conmsg(" next\n");
  std::string out = testing::internal::GetCapturedStdout();
  // The limit covers the whole text with its line end: one space, kConLine - 2 letters and the
  // newline make kConLine. The z text had no newline, so none is added and the next text follows
  // directly.
  EXPECT_EQ(out, " Digesting areafile...\n\r 42" + std::string(kConLine, 'z') + " " +
                     std::string(kConLine - 2, 'y') + "\n next\n");
}

}  // namespace
