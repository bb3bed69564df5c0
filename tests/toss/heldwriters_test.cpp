// Two writers holding the changes of the same messages at once (a Hudson
// base and message files, say): each is asked to write at the boundaries,
// and the messages are done only when the last of them has written. A run
// that dies after one has written and while the other still holds takes
// back the first one's changes too, so the next run tosses them once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/testbytes.h"
#include "config/config.h"
#include "platform/platform.h"
#include "run/runstate.h"
#include "toss/journal.h"

namespace {

std::string dir;
int calls[2];
bool keepholding[2];

std::string made(int w) { return dir + (w == 0 ? "/first" : "/second"); }

// Writes what writer `w` holds: a file of its own, noted first.
bool writeout(int w, jflushfn self) {
  jhold();
  jcreate(made(w));
  jflush();
  writebytes(made(w), "held");
  jheldwritten();
  jdeferdone(self);
  return true;
}

bool first(jheld what);
bool second(jheld what);
bool first(jheld what) {
  calls[0]++;
  if (what == jheld::kDrop) return (jdeferdone(first), true);
  if (what == jheld::kBoundary && keepholding[0]) return true;
  return writeout(0, first);
}
bool second(jheld what) {
  calls[1]++;
  if (what == jheld::kDrop) return (jdeferdone(second), true);
  if (what == jheld::kBoundary && keepholding[1]) return true;
  return writeout(1, second);
}

class HeldWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    resetrunstate();
    std::string tmpl = (std::filesystem::temp_directory_path() / "heldwriters-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    std::filesystem::create_directory(dir + "/in");
    run.startdir = dir;
    cfg.inbound = dir + "/in";
    calls[0] = calls[1] = 0;
    keepholding[0] = keepholding[1] = false;
  }
  void TearDown() override {
    journalclose();
    std::filesystem::remove_all(dir);
  }
  // One message whose changes both writers hold, then the next message's
  // boundary, where they write unless told to keep holding.
  void holdandcross() {
    journalrecover();
    ASSERT_TRUE(journalopen());
    journalpacket("00000001.PKT", pktidentity{}, 58);
    journalmessage(58);
    ASSERT_TRUE(jdefer(first));
    ASSERT_TRUE(jdefer(second));
    ASSERT_TRUE(jdefer(first));  // once only
    journalmessage(400);
  }
};

TEST_F(HeldWriters, BothAreAskedAndTheirWritesStayOnceBothHaveWritten) {
  holdandcross();
  EXPECT_EQ(calls[0], 1);
  EXPECT_EQ(calls[1], 1);
  EXPECT_TRUE(std::filesystem::exists(made(0)));
  EXPECT_TRUE(std::filesystem::exists(made(1)));
  journalclose();  // dies in the next message, which holds nothing
  journalrecover();
  journalclose();
  EXPECT_TRUE(std::filesystem::exists(made(0)));
  EXPECT_TRUE(std::filesystem::exists(made(1)));
}

TEST_F(HeldWriters, OneWrittenWhileTheOtherHoldsIsTakenBackByTheNextRun) {
  keepholding[1] = true;
  holdandcross();
  EXPECT_TRUE(std::filesystem::exists(made(0)));
  EXPECT_FALSE(std::filesystem::exists(made(1)));
  journalclose();  // dies: the second writer's changes are lost with it
  EXPECT_EQ(calls[1], 2);  // the boundary, then the drop
  journalrecover();
  journalclose();
  // The first message is tossed again: what the first writer made of it goes.
  EXPECT_FALSE(std::filesystem::exists(made(0)));
}

TEST_F(HeldWriters, TheEndOfThePacketHasEveryWriterWrite) {
  keepholding[0] = keepholding[1] = true;
  holdandcross();
  EXPECT_FALSE(std::filesystem::exists(made(0)));
  EXPECT_TRUE(journaldone("00000001.PKT", pktidentity{}, 900));
  EXPECT_TRUE(std::filesystem::exists(made(0)));
  EXPECT_TRUE(std::filesystem::exists(made(1)));
  journalclose();
  journalrecover();
  journalclose();
  EXPECT_TRUE(std::filesystem::exists(made(0)));
  EXPECT_TRUE(std::filesystem::exists(made(1)));
}

}  // namespace
