// Spawning, keys, break and the clock.
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/tmpdir.h"

namespace {

TEST(PlatformSpawn, ProgramsAndShellLines) {
  unsetenv("COMSPEC");
  EXPECT_EQ(spawnprogram("velmaris-no-such-program arg"), -1);
  EXPECT_EQ(runprogram("test  a = a"), 0);  // run directly, split at blanks
  EXPECT_EQ(runprogram("test a = b"), 1);
  // A missing program makes the whole line go to the interpreter.
  EXPECT_EQ(runprogram("velmaris-no-such-program 2>/dev/null; exit 7"), 7);
  scratchdir tmp;
  // A script goes to the interpreter as a whole line, its DOS-shaped name resolved.
  rawfile(tmp / "job.bat", "#!/bin/sh\necho \"$1\" > " + tmp.path + "/out.txt\nexit 4\n");
  ASSERT_EQ(chmod((tmp / "job.bat").c_str(), 0755), 0);
  EXPECT_EQ(runprogram(tmp.path + "\\JOB.BAT ran"), 4);
  EXPECT_TRUE(fileexists(tmp / "out.txt"));
  setenv("COMSPEC", "/velmaris/no/such/shell", 1);
  EXPECT_EQ(runprogram("velmaris-no-such-program"), -1);
  unsetenv("COMSPEC");
  EXPECT_EQ(runprogram(""), -1);
}

// Runs `body` with standard input taken from `fd`.
template <typename F>
void withstdin(int fd, F body) {
  int saved = dup(STDIN_FILENO);
  dup2(fd, STDIN_FILENO);
  body();
  dup2(saved, STDIN_FILENO);
  close(saved);
}

TEST(PlatformKeys, NoTerminalNoKey) {
  int null = open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  withstdin(null, [] {
    keyboardinit();
    EXPECT_FALSE(stdinisterminal());
    EXPECT_EQ(pollkey(), -1);
  });
  close(null);
}

TEST(PlatformKeys, EscapeSequencesGiveBiosCodes) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  withstdin(slave, [&] {
    keyboardinit();
    const char typed[] = "\x1b[Aa\x1b[5~\x1b[D\x1b[C\x1b[B\x1b[6~\x1bOP\x1b";
    ASSERT_EQ(write(master, typed, sizeof typed - 1), long(sizeof typed - 1));
    const int want[] = {328, 'a', 329, 331, 333, 336, 337, 315, 27};
    std::vector<int> got;
    struct pollfd pf = {STDIN_FILENO, POLLIN, 0};
    while (got.size() < std::size(want) && poll(&pf, 1, 5000) == 1) {
      for (int k; (k = pollkey()) != -1;) got.push_back(k);
    }
    EXPECT_EQ(got, std::vector<int>(std::begin(want), std::end(want)));
    keyboardrestore();
  });
  close(slave);
  close(master);
}

TEST(PlatformBreak, FlagIsSetBySignal) {
  installbreak();
  // A hang-up and a reader gone away are breaks too, not the end of the program.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    clearbreakflag();
    EXPECT_FALSE(breakpressed());
    raise(sig);
    EXPECT_TRUE(breakpressed()) << strsignal(sig);
  }
  clearbreakflag();
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
}

TEST(PlatformClock, LocalTimeRoundTrips) {
  time_t now = nowseconds();
  struct tm t;
  localtm(now, t);
  EXPECT_EQ(makelocal(t), now);
  EXPECT_FALSE(zonename().empty());
  int cols, rows;
  screensize(cols, rows);
  EXPECT_GT(cols, 0);
  EXPECT_GT(rows, 0);
  uint64_t freeb;
  uint32_t cluster;
  EXPECT_TRUE(diskfree("/tmp", freeb, cluster));
  EXPECT_GT(cluster, 0u);
  EXPECT_GT(freememkb(), 0u);
}

}  // namespace
