// The toss journal's notes for files other programs append to: an append
// told by its bytes is taken back only while the file holds them, a change
// guarded by a record of the run only while that record is the file's end,
// an in-place restore leaves the file's length alone, and a file appended
// to and then rewritten under its name goes back to what it was before both. Each case takes
// its notes, "dies" (the journal closed with the message open), lets
// another program write, and has the next start-up undo the message.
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

class JournalAppends : public ::testing::Test {
 protected:
  void SetUp() override {
    resetrunstate();
    std::string tmpl = (std::filesystem::temp_directory_path() / "jnlappend-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    std::filesystem::create_directory(dir + "/in");
    run.startdir = dir;
    cfg.inbound = dir + "/in";
  }
  void TearDown() override {
    journalclose();
    std::filesystem::remove_all(dir);
  }
  std::string file(const char* name) const { return dir + "/" + name; }
  // A message is opened; `notes` takes its notes (and does its writes) on
  // the open files; then the run dies.
  template <class F>
  void diewith(F notes) {
    journalrecover();
    ASSERT_TRUE(journalopen());
    journalmessage(58);
    int a = shareopen(file("a"), kReadWrite, kDenyNone, kOpenCreate);
    int b = shareopen(file("b"), kReadWrite, kDenyNone, kOpenCreate);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    notes(a, b);
    fileclose(a);
    fileclose(b);
    journalclose();
  }
  void recover() {
    journalrecover();
    journalclose();
  }
  std::string dir;
};

void append(const std::string& path, const std::string& bytes) {
  writebytes(path, readbytes(path) + bytes);
}

TEST_F(JournalAppends, AnAppendIsTakenBackOnlyWhileTheFileHoldsIt) {
  const std::string ours = "OUR-RECORD-0123456789";  // 21 bytes
  static const struct {
    const char* what;
    bool written;        // our bytes went out before the kill
    size_t torn;         // ... only this many of them (0: all)
    const char* other;   // what another program appended afterwards
    bool cut;            // the undo takes the file back to "base"
  } cases[] = {
      {"ours, nothing after", true, 0, "", true},
      {"ours torn, nothing after", true, 5, "", true},
      {"not written, nothing", false, 0, "", true},
      {"not written, another record of the same size", false, 0, "THEIR-RECORD-01234567", false},
      {"not written, a shorter one", false, 0, "THEIRS", false},
      {"ours, another behind it", true, 0, "THEIRS", false},
  };
  for (const auto& c : cases) {
    writebytes(file("a"), "base");
    diewith([&](int a, int) {
      jappendbytes(a, 4, ours.data(), ours.size());
      if (c.written) {
        size_t n = c.torn ? c.torn : ours.size();
        ASSERT_TRUE(filewriteat(a, ours.data(), n, 4));
      }
    });
    append(file("a"), c.other);
    std::string before = readbytes(file("a"));
    recover();
    EXPECT_EQ(readbytes(file("a")), c.cut ? std::string("base") : before) << c.what;
  }
}

TEST_F(JournalAppends, GuardedChangesGoOnlyWithTheirRecord) {
  // a: records, the run's record "HDR" appended at 4; b: a counter changed
  // in place, under the guard of that record.
  static const struct {
    const char* what;
    bool record;        // the record went out before the kill
    const char* after;  // appended to a afterwards by another program
    bool restored;      // b gets its old counter back
  } cases[] = {
      {"record there, last in its file", true, "", true},
      {"record not written", false, "", false},
      {"record not written, another program's in its place", false, "HDX", false},
      {"record there, another program's behind it", true, "OTHER", false},
  };
  for (const auto& c : cases) {
    writebytes(file("a"), "base");
    writebytes(file("b"), "count=1;tail");
    diewith([&](int a, int b) {
      jguard g{a, 4, "HDR", 3};
      jappendbytes(a, 4, "HDR", 3);
      jrestoreif(&g, b, 0, 7, reinterpret_cast<const uint8_t*>("count=2"));
      if (c.record) {
        ASSERT_TRUE(filewriteat(a, "HDR", 3, 4));
      }
      ASSERT_TRUE(filewriteat(b, "count=2", 7, 0));
    });
    append(file("a"), c.after);
    recover();
    EXPECT_EQ(readbytes(file("b")), c.restored ? "count=1;tail" : "count=2;tail") << c.what;
  }
}

TEST_F(JournalAppends, AnInPlaceRestoreLeavesWhatOthersAppended) {
  writebytes(file("b"), "count=1;");
  diewith([&](int, int b) {
    jrestoreif(nullptr, b, 0, 7, reinterpret_cast<const uint8_t*>("count=2"));
    ASSERT_TRUE(filewriteat(b, "count=2", 7, 0));
  });
  append(file("b"), "a record of another program");
  recover();
  EXPECT_EQ(readbytes(file("b")), "count=1;a record of another program");

  // Changed by another program since: left as it is.
  writebytes(file("b"), "count=1;");
  diewith([&](int, int b) {
    jrestoreif(nullptr, b, 0, 7, reinterpret_cast<const uint8_t*>("count=2"));
    ASSERT_TRUE(filewriteat(b, "count=2", 7, 0));
  });
  writebytes(file("b"), "count=3;");
  recover();
  EXPECT_EQ(readbytes(file("b")), "count=3;");
}

// A signature file: a record appended, then the file rewritten whole (its
// old bytes saved first) and the new one renamed over it. The undo puts the
// old bytes back into the file that has the name now, and the append noted
// on the file it replaced is taken back from those bytes.
TEST_F(JournalAppends, AFileAppendedToThenReplacedGoesBackToItsStart) {
  writebytes(file("a"), "base");
  diewith([&](int a, int) {
    jappend(a, 4, 8);
    ASSERT_TRUE(filewriteat(a, "REC1", 4, 4));
    jsavefile(a);
    writebytes(file("a.new"), "REC1");
    std::filesystem::rename(file("a.new"), file("a"));
  });
  recover();
  EXPECT_EQ(readbytes(file("a")), "base");
}

}  // namespace
