// Run statistics: the per-area lines and rows, the totals in the log, the total time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/areas.h"
#include "config/config.h"
#include "run/log.h"
#include "run/runstate.h"
#include "run/stats.h"

namespace fs = std::filesystem;

namespace {

class RunStats : public ::testing::Test {
 protected:
  void SetUp() override { resetrunstate(); }
  void TearDown() override { resetrunstate(); }
};

// Counters are not set here; the row test relies on them starting at zero.
arearec area(uint8_t type, const char* tag, uint16_t board = 0) {
  arearec a;
  a.type = type;
  a.tag = tag;
  a.board = board;
  return a;
}

// Only the Spitfire code shows the board, with at least two digits: 7 gives "!07 " and 123 widens
// the code to five characters. A type without a code of its own, such as 9, gives question marks.
TEST_F(RunStats, TypeCodes) {
  static const struct {
    uint8_t type;
    uint16_t board;
    const char* code;
  } cases[] = {
      {kPassThrough, 0, "### "}, {kMsgArea, 0, "MSG "}, {kHudsonArea, 12, "Hud "},
      {kSpitfireArea, 7, "!07 "}, {kSpitfireArea, 123, "!123 "}, {kDollarArea, 0, "Sqi "},
      {kSyncArea, 0, "Syn "},    {9, 0, "??? "},
  };
  // The type is printed as int because a uint8_t would come out as a character.
  for (const auto& c : cases)
    EXPECT_EQ(typecode(area(c.type, "X", c.board)), c.code) << int(c.type);
}

// Counters at zero are left out, and an area with nothing to tell gives an empty line. The two
// purge counters are added: 4 and 3 give "7 purged". The last case keeps counts and their sum,
// 80000, above what 16 bits hold.
TEST_F(RunStats, AreaLogLines) {
  static const struct {
    uint32_t tossed, sent, dupes, linked, purgedage, purgedcount;
    const char* line;
  } cases[] = {
      {0, 0, 0, 0, 0, 0, ""},
      {3, 0, 0, 0, 0, 0, "MSG FIDO.TEST: 3 in"},
      {0, 0, 0, 0, 4, 3, "MSG FIDO.TEST: 7 purged"},
      {0, 0, 0, 0, 0, 7, "MSG FIDO.TEST: 7 purged"},
      {5, 2, 1, 0, 0, 0, "MSG FIDO.TEST: 5 in, 2 out, 1 dupes"},
      {1, 1, 1, 1, 1, 0, "MSG FIDO.TEST: 1 in, 1 out, 1 dupes, 1 linked, 1 purged"},
      {0, 0, 0, 9, 0, 0, "MSG FIDO.TEST: 9 linked"},
      {70000, 65536, 100000, 0, 40000, 40000, "MSG FIDO.TEST: 70000 in, 65536 out, 100000 dupes, 80000 purged"},
  };
  for (const auto& c : cases) {
    arearec a = area(kMsgArea, "FIDO.TEST");
    a.tossed = c.tossed;
    a.sent = c.sent;
    a.dupes = c.dupes;
    a.linked = c.linked;
    a.purgedage = c.purgedage;
    a.purgedcount = c.purgedcount;
    EXPECT_EQ(arealogline(a), c.line) << c.line;
  }
}

// Unlike the log line, the row keeps the two purge counters in separate columns. The tag is cut to
// 14 characters, and a zero leaves its column blank at full width, so every row has the same
// length.
TEST_F(RunStats, TableRowBlanksZeroColumns) {
  arearec a = area(kHudsonArea, "A.VERY.LONG.AREA.TAG");
  a.tossed = 12;
  a.dupes = 3;
  a.purgedcount = 100;
  //                 type tag(14)          IN(6) OUT(8) DUPES(10) LINK(7) K/A(7) K/N(8)
  EXPECT_EQ(arearow(a), "Hud A.VERY.LONG.AR    12                 3                   100\n");
  EXPECT_EQ(arearow(a).size(), 4u + 14 + 6 + 8 + 10 + 7 + 7 + 8 + 1);
  // Five and six digits still fit their columns, so the 100 at the end must not move.
  a.tossed = 70000;
  a.dupes = 100000;
  EXPECT_EQ(arearow(a), "Hud A.VERY.LONG.AR 70000            100000                   100\n");
}

// Hours appear from 3600 seconds on, and only then are minutes padded: 75 gives "1:15", but 3725,
// which is 3600 + 2 * 60 + 5, gives "1:02:05".
TEST_F(RunStats, ElapsedTime) {
  static const struct {
    long seconds;
    const char* text;
  } cases[] = {{0, "0:00"}, {75, "1:15"}, {3599, "59:59"}, {3600, "1:00:00"}, {3725, "1:02:05"},
               {36000 + 61, "10:01:01"}};
  for (const auto& c : cases) EXPECT_EQ(elapsedtext(c.seconds), c.text) << c.seconds;
}

// The counts are filled by position: processed, packets, dupes, grunged, forwarded, bad. Changing
// the member order of runcounters would silently change these cases.
TEST_F(RunStats, TotalsInTheLog) {
  static const struct {
    runcounters counts;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, {"No messages processed"}},
      {{5, 2, 1, 0, 0, 0}, {"5 messages processed", "Found 1 dupe"}},
      {{9, 1, 2, 1, 3, 1},
       {"9 messages processed", "Found 2 dupes", "1 grunged message skipped",
        "3 messages forwarded", "1 \"bad\" message"}},
      {{0, 0, 0, 2, 1, 2},
       {"No messages processed", "2 grunged messages skipped", "1 message forwarded",
        "2 \"bad\" messages"}},
      {{70000, 70, 100000, 65536, 70001, 123456},
       {"70000 messages processed", "Found 100000 dupes", "65536 grunged messages skipped",
        "70001 messages forwarded", "123456 \"bad\" messages"}},
  };
  std::string tmpl = (fs::temp_directory_path() / "velmaris-stats-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  for (const auto& c : cases) {
    // Must come before the settings below, since it resets cfg as well.
    resetrunstate();
    cfg.logfile = dir + "/stats.log";
    cfg.logtype = kLogFd;
    cfg.loglevel = 1;
    fs::remove(cfg.logfile);
    openlog();
    stats = c.counts;
    run.starttime = time(nullptr);
    testing::internal::CaptureStdout();
    reportstats();
    std::string out = testing::internal::GetCapturedStdout();
    closelog();
    std::ifstream f(cfg.logfile, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    std::string log = s.str();
    std::vector<std::string> got;
    // In this log format two spaces stand only between time and text. In "> 12:00:00  Found 1
    // dupe" they are at 10, so the text runs from 12 to the CR LF at 24.
    for (size_t pos = log.find("  "); pos != std::string::npos; pos = log.find("  ", pos)) {
      size_t end = log.find("\r\n", pos);
      got.push_back(log.substr(pos + 2, end - pos - 2));
      pos = end;
    }
    std::vector<std::string> want = c.lines;
    ASSERT_FALSE(got.empty()) << log;
    // The time itself can vary, so only the start of the last line is compared; it is then removed
    // before the totals are matched.
    EXPECT_EQ(got.back().rfind("Run complete, total time ", 0), 0u) << log;
    got.pop_back();
    EXPECT_EQ(got, want) << log;
    // With nothing processed the console omits this line, while the log says so in words.
    EXPECT_EQ(out.find(" Processed ") != std::string::npos, c.counts.processed != 0) << out;
    if (c.counts.processed == 70000) {
      EXPECT_NE(out.find(" Processed 70000 messages in 70 packets\n"), std::string::npos) << out;
      EXPECT_NE(out.find("    Dupes: 100000\n"), std::string::npos) << out;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
