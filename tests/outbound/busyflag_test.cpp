// Busy flags hold the process id as binkd writes it; a flag left by a process
// that no longer runs is taken over, every other flag is left alone; a flag
// is never left without its id; a failed packet write names its cause.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "outbound/flowfile.h"
#include "outbound/outbtest.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class BusyFlag : public outbfixture {
 protected:
  // The id of a process that has ended: a child that is reaped at once.
  static long deadpid() {
    // The child leaves through _exit, so it runs none of the test program's exit handlers and
    // flushes no copied output buffers. The wait matters too: an ended child that has not been
    // reaped still owns its id and would look alive to a check by signal.
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return p;
  }
  static std::string own() { return std::to_string(getpid()) + "\n"; }
};

TEST_F(BusyFlag, HoldsTheProcessIdAsBinkdWritesIt) {
  // binkd writes "%u\n" of its process id into the flags it makes.
  ASSERT_TRUE(createflag(path("00fa0002.bsy")));
  EXPECT_EQ(readfile("00fa0002.bsy"), own());
  // A second attempt fails even in the process that made the flag: creation is exclusive, and
  // syserror() names the cause of the latest failure.
  EXPECT_FALSE(createflag(path("00fa0002.bsy")));
  EXPECT_STREQ(syserror(), "file exists");
  EXPECT_EQ(listdir(""), std::vector<std::string>{"00fa0002.bsy"});  // nothing beside it
}

TEST_F(BusyFlag, OnlyAFlagOfAnEndedProcessIsStale) {
  const std::string dead = std::to_string(deadpid());
  const std::string parent = std::to_string(getppid());
  // The kinds are names, not texts, since the ids are known only at run time. Zero and negative
  // numbers address process groups in kill(), 99999999999999 does not fit a 32-bit process id, and
  // 1 is a process that runs though an ordinary user may not signal it; none of these may pass as
  // ended. The own id is stale because this run has not taken the flag, so an earlier process with
  // the same id must have left it.
  static const struct {
    const char* what;
    bool stale;
  } kinds[] = {
      {"dead", true},        {"dead no line end", true}, {"dead with blanks", true},
      {"own id", true},      {"running", false},         {"init", false},
      {"empty", false},      {"text", false},            {"dead then text", false},
      {"negative", false},   {"huge", false},            {"zero", false},
  };
  for (const auto& k : kinds) {
    std::string w = k.what;
    std::string text = w == "dead"               ? dead + "\n"
                       : w == "dead no line end" ? dead
                       : w == "dead with blanks" ? " " + dead + " \r\n"
                       : w == "own id"           ? own()
                       : w == "running"          ? parent + "\n"
                       : w == "init"             ? "1\n"
                       : w == "empty"            ? ""
                       : w == "text"             ? "busy\n"
                       : w == "dead then text"   ? dead + " binkd\n"
                       : w == "negative"         ? "-" + dead + "\n"
                       : w == "huge"             ? "99999999999999\n"
                                                 : "0\n";
    writefile("00fa0002.bsy", text);
    // No flag text here yields -1, so the comparison below fails if dropstaleflag reports success
    // without filling in pid.
    long pid = -1;
    EXPECT_EQ(dropstaleflag(path("00fa0002.bsy"), pid), k.stale) << w << ": \"" << text << "\"";
    EXPECT_EQ(exists("00fa0002.bsy"), !k.stale) << w;
    if (k.stale) {
      EXPECT_EQ(std::to_string(pid), w == "own id" ? std::to_string(getpid()) : dead);
    }
  }
}

TEST_F(BusyFlag, LinksAndDirectoriesAreNeverStale) {
  const std::string dead = std::to_string(deadpid()) + "\n";
  // The target holds the id of an ended process, so a check that followed the link would find the
  // flag stale.
  writefile("target", dead);
  ASSERT_EQ(symlink(path("target").c_str(), path("00fa0002.bsy").c_str()), 0);
  ASSERT_TRUE(std::filesystem::create_directory(path("00fa0003.bsy")));
  long pid = 0;
  EXPECT_FALSE(dropstaleflag(path("00fa0002.bsy"), pid));
  EXPECT_FALSE(dropstaleflag(path("00fa0003.bsy"), pid));
  EXPECT_TRUE(std::filesystem::is_symlink(path("00fa0002.bsy")));
  EXPECT_TRUE(std::filesystem::is_directory(path("00fa0003.bsy")));
  EXPECT_EQ(readfile("target"), dead);
}

TEST_F(BusyFlag, HoldTakesOverAStaleFlagAndGivesItBack) {
  ASSERT_TRUE(changedir(root));
  writefile("00fa0002.bsy", std::to_string(deadpid()) + "\n");
  testing::internal::CaptureStdout();
  bool held = holdflag("00fa0002.bsy");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(held);
  EXPECT_TRUE(contains(out, "which no longer runs, deleted")) << out;
  EXPECT_EQ(readfile("00fa0002.bsy"), own());
  dropflag("00fa0002.bsy");
  EXPECT_FALSE(exists("00fa0002.bsy"));
  // A flag of a running program stays and is not ours to take.
  writefile("00fa0002.bsy", std::to_string(getppid()) + "\n");
  EXPECT_FALSE(holdflag("00fa0002.bsy"));
  // The refused hold must leave no record behind, or this call would delete the other program's
  // flag.
  dropallflags();
  EXPECT_EQ(readfile("00fa0002.bsy"), std::to_string(getppid()) + "\n");
}

// Takes the place of the write call and fails as a full disk does, with errno set for syserror()
// to read.
long failwrite(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}

TEST_F(BusyFlag, FlagWhoseIdCannotBeWrittenIsNotMade) {
  sys.write = failwrite;
  EXPECT_FALSE(createflag(path("00fa0002.bsy")));
  EXPECT_STREQ(syserror(), "disk full");
  resetsyscalls();
  EXPECT_TRUE(listdir("").empty()) << "a flag without an id would hold the link for ever";
}

// A message that cannot go into its packet is reported with the packet and the cause.
TEST_F(BusyFlag, FailedPacketWriteNamesFileAndCause) {
  static const struct {
    const char* what;
    const char* cause;
  } cases[] = {
      {"flag held", "busy flag held"},
      {"disk full", "disk full"},
      {"directory", "access denied"},
      {"symlink", "symbolic link"},
  };
  for (const auto& c : cases) {
    std::string w = c.what;
    SCOPED_TRACE(w);
    resetsyscalls();
    std::filesystem::remove_all(path("OUTBOUND"));
    std::filesystem::create_directory(path("OUTBOUND"));
    // With no time to wait, the case of the held flag fails at once.
    pack.busywaitms = 0;
    // The name is net and node as four hex digits each: 100 is 0064 and 2 is 0002. The parent
    // process still runs, so its flag is not stale.
    if (w == "flag held") writefile("OUTBOUND/00640002.bsy", std::to_string(getppid()) + "\n");
    if (w == "disk full") sys.write = failwrite;
    if (w == "directory") std::filesystem::create_directory(path("OUTBOUND/00640002.OUT"));
    if (w == "symlink") {
      // The target starts empty, so text written through the link would show in it.
      writefile("elsewhere", "");
      ASSERT_EQ(symlink(path("elsewhere").c_str(), path("OUTBOUND/00640002.OUT").c_str()), 0);
    }
    netmail("1:100/1", "1:100/2");
    testing::internal::CaptureStdout();
    bool ok = packmsg();
    std::string out = testing::internal::GetCapturedStdout();
    // The real write comes back here, before packflush and dropallflags clean up.
    resetsyscalls();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(contains(out, "Error accessing " + path("OUTBOUND") + "/00640002.OUT (" +
                                  c.cause + ")!"))
        << out;
    EXPECT_TRUE(readfile("elsewhere").empty());
    // An open packet or a held flag would otherwise carry over into the next case, which deletes
    // the directory beneath it.
    packflush();
    dropallflags();
  }
}

}  // namespace
