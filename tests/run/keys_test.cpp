// Operator keys: the look-ahead queue, dropped cursor keys, the Escape pause
// and the idle list. Standard input is not a terminal in the suite, so only
// keys put into the queue can come, and every wait without one ends at once.
#include <gtest/gtest.h>

#include <vector>

#include "run/keys.h"
#include "run/runstate.h"

namespace {

class RunKeys : public ::testing::Test {
 protected:
  void SetUp() override { resetrunstate(); }
  void TearDown() override { resetrunstate(); }
  // Puts keys into the queue so that they come in the order given.
  static void typeahead(const std::vector<int>& keys) {
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) ungetkey(*it);
  }
};

TEST_F(RunKeys, WaitsWithoutAKeyEndAtOnce) {
  EXPECT_FALSE(keyready());
  EXPECT_EQ(timedkey(30), 0);
  EXPECT_EQ(timedkey(0), 0);
  EXPECT_EQ(waitkey(), 0);
  EXPECT_FALSE(escpause());
}

TEST_F(RunKeys, CursorKeysTypedAheadAreDropped) {
  static const struct {
    std::vector<int> keys;
    int first, second;
  } cases[] = {
      {{336, 336, 336, 336, 336, 27}, 27, 0},  // five Down, then Escape
      {{328, 329, 331, 333, 337, 500, 'y'}, 'y', 0},
      {{336}, 336, 0},         // a lone cursor key is kept
      {{'a', 336, 'b'}, 'a', 'b'},
      {{'a', 'b'}, 'a', 'b'},
  };
  for (const auto& c : cases) {
    resetkeys();
    typeahead(c.keys);
    EXPECT_EQ(timedkey(5), c.first) << c.keys.size();
    EXPECT_EQ(waitkey(), c.second) << c.keys.size();
  }
}

TEST_F(RunKeys, EscapePause) {
  // A key other than Escape is consumed and the run goes on.
  typeahead({'x', 27});
  EXPECT_FALSE(escpause());
  EXPECT_TRUE(keyready());
  // Escape pauses; the keyboard is emptied first, so the Escape typed ahead
  // does not end the pause, and the wait without a key continues the run.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(escpause());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "\n ESCAPE key pressed; Velmaris paused. Press ESCAPE again to quit,\n"
            " any other key (or wait 60 seconds) to continue processing.\n");
  EXPECT_FALSE(keyready());
}

TEST_F(RunKeys, FlushEmptiesTheQueue) {
  typeahead({'a', 'b', 'c'});
  flushkeys();
  EXPECT_FALSE(keyready());
}

int calls = 0;
void countingidle() {
  calls++;
  runidle();  // re-entry: the busy mark keeps this from recursing
}

TEST_F(RunKeys, IdleRoutinesRunOnceEach) {
  calls = 0;
  addidle(countingidle);
  runidle();
  EXPECT_EQ(calls, 1);
  runidle();
  EXPECT_EQ(calls, 2);
}

TEST_F(RunKeys, BreakExitEndsWithStatusSix) {
  EXPECT_EXIT(breakexit(), ::testing::ExitedWithCode(6), "");
}

}  // namespace
