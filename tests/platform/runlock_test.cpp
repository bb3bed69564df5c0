// The run lock: held by one process at a time, tells a second process who
// holds it, goes with the process that held it, and is never handed on to a
// program the run starts.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "platform/tmpdir.h"

namespace {

// What runlock gives in a new process (a child that ends at once):
// 0 taken, 1 busy, 2 failed; the holder's id on busy goes to `holder`.
int inchild(const std::string& path, long* holder = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t p = fork();
  if (p == 0) {
    close(fds[0]);
    long h = 0;
    lockresult r = runlock(path, h);
    long out[2] = {static_cast<long>(r), h};
    if (write(fds[1], out, sizeof out) != static_cast<ssize_t>(sizeof out)) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  long got[2] = {-1, 0};
  bool ok = read(fds[0], got, sizeof got) == static_cast<ssize_t>(sizeof got);
  close(fds[0]);
  waitpid(p, nullptr, 0);
  if (holder) *holder = got[1];
  return ok ? static_cast<int>(got[0]) : -1;
}

TEST(PlatformRunLock, OneHolderAtATime) {
  scratchdir d;
  std::string path = d / "VELMARIS.LCK";
  EXPECT_EQ(inchild(path), kLockTaken);  // a lock that went with its process
  // A process that holds it: the test itself, in a child so that the test
  // process stays free of it.
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t holder = fork();
  if (holder == 0) {
    long h = 0;
    char c = runlock(path, h) == kLockTaken && runlock(path, h) == kLockTaken ? 'y' : 'n';
    if (write(go[1], &c, 1) != 1) _exit(2);
    if (read(done[0], &c, 1) != 1) _exit(2);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(go[0], &c, 1), 1);
  EXPECT_EQ(c, 'y') << "taken, and taken again by its holder";
  long who = 0;
  EXPECT_EQ(inchild(path, &who), kLockBusy);
  EXPECT_EQ(who, holder);
  ASSERT_EQ(write(done[1], "x", 1), 1);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(inchild(path), kLockTaken);
  for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
}

TEST(PlatformRunLock, ProgramsTheRunStartsDoNotKeepIt) {
  scratchdir d;
  std::string path = d / "VELMARIS.LCK";
  pid_t p = fork();
  if (p == 0) {
    long h = 0;
    if (runlock(path, h) != kLockTaken) _exit(2);
    // A program that stays behind the run, as a mailer started by a hook may.
    _exit(runshell("sleep 2 >/dev/null 2>&1 &") == 0 ? 0 : 3);
  }
  int st = 0;
  waitpid(p, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(inchild(path), kLockTaken);
}

}  // namespace
