// The flush made in the background: one at a time, each part's failure
// with its reason, the caller's handles its own again at once, and a forked
// child (which inherits the memory of the parent's flushing thread, but not
// the thread) flushes with a thread of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "platform/platform.h"
#include "platform/tmpdir.h"

namespace {

// Waits for the flush started last, polling as the toss does between packets.
std::vector<flushpart> polluntilended() {
  std::vector<flushpart> parts;
  while (!flushended(false, parts)) sleepms(1);
  return parts;
}

TEST(BackgroundFlush, EachPartIsFlushedOrFailsWithItsReason) {
  scratchdir d;
  rawfile(d / "file", "bytes");
  int h = shareopen(d / "file", kReadWrite, kDenyNone);
  ASSERT_GE(h, 0);
  std::vector<flushpart> none;
  EXPECT_FALSE(flushended(true, none));  // nothing started
  std::vector<flushpart> parts{{d.path, -1, true, ""}, {d / "no/such/dir", -1, true, ""}, {"", h, true, ""}};
  ASSERT_TRUE(startflush(parts));
  EXPECT_FALSE(startflush(parts));  // one at a time
  // The duplicate the flush works on is its own: the caller may close.
  EXPECT_TRUE(fileclose(h));
  std::vector<flushpart> got = polluntilended();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].ok) << got[0].why;
  EXPECT_FALSE(got[1].ok);
  EXPECT_EQ(got[1].why, "file not found");
  EXPECT_TRUE(got[2].ok) << got[2].why;
  EXPECT_FALSE(flushended(true, none));

  // A bad handle fails in its place, and waiting gives the end at once.
  ASSERT_TRUE(startflush({{"", 9999, true, ""}, {d.path, -1, true, ""}}));
  ASSERT_TRUE(flushended(true, got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].ok);
  EXPECT_EQ(got[0].why, "invalid handle");
  EXPECT_TRUE(got[1].ok);
}

TEST(BackgroundFlush, AForkedChildFlushesOnAThreadOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer ends a fork child of a threaded process that starts a
  // thread, which is what this child must do.
  GTEST_SKIP() << "ThreadSanitizer does not let a fork child of a threaded process start threads";
#endif
  scratchdir d;
  // The parent's thread exists, and a flush of the parent's is running
  // when the child is made. The thread has made one flush before: a thread
  // just starting may hold a lock of the memory allocator (a sanitizer
  // build's), which a child, made from a parent with threads, would find
  // held for ever.
  std::vector<flushpart> got;
  ASSERT_TRUE(startflush({{d.path, -1, true, ""}}) && flushended(true, got));
  ASSERT_TRUE(startflush({{d.path, -1, true, ""}}));
  pid_t pid = fork();
  if (pid == 0) {
    // The parent's, inherited: made here, not waited for on the parent's thread.
    bool ok = flushended(true, got) && got.size() == 1 && got[0].ok;
    ok = ok && startflush({{d.path, -1, true, ""}}) && flushended(true, got) && got.size() == 1 && got[0].ok;
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  got = polluntilended();
  EXPECT_EQ(got.size(), 1u);
  int st = 0;
  // A child that waited on the parent's thread would never end: it is given 20 s.
  for (int i = 0; i < 2000 && waitpid(pid, &st, WNOHANG) == 0; i++) sleepms(10);
  if (waitpid(pid, &st, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    FAIL() << "the child hangs";
  }
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
