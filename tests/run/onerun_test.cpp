// One run at a time per system: a run waits for the run that holds the
// system, ends with status 2 and changes nothing when that one does not end
// in time, and two runs started together toss and forward every message once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "common/e2e.h"
#include "common/liverun.h"
#include "common/mailcount.h"
#include "platform/platform.h"

namespace {

const char* const kAreas =
    "Velmaris test system\n"
    "{dir}/echo/test TEST.ECHO 2:250/2 2:250/3\n";

// VELMARIS.LCK held as another run holds it: an ordinary fcntl lock on the
// whole file, with that run's process id inside.
class heldlock {
 public:
  heldlock(const fidosystem& fsys, const std::string& text) {
    fd = open(fsys.path("VELMARIS.LCK").c_str(), O_RDWR | O_CREAT, 0644);
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    locked = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 && ftruncate(fd, 0) == 0 &&
             write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  ~heldlock() { release(); }
  void release() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  bool locked = false;

 private:
  int fd = -1;
};

std::string withlockwait(int seconds) {
  return fidosystem::defaultconfig() + "LOCKWAIT " + std::to_string(seconds) + "\n";
}

TEST(OneRun, SecondRunGivesUpWithStatus2AndTouchesNothing) {
  static const struct {
    int lockwait;
    bool waits;  // the console tells of the wait
  } cases[] = {{1, true}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("LOCKWAIT " + std::to_string(c.lockwait));
    fidosystem fsys(withlockwait(c.lockwait), kAreas);
    std::string pkt = mailcount::echopacket(1, 3);
    fsys.writefile("in/00000001.PKT", pkt);
    heldlock other(fsys, "4242\n");
    ASSERT_TRUE(other.locked);
    // The other run has its log open, denying writes as a run does.
    int logh = shareopen(fsys.path("VELMARIS.LOG"), kWrite, kDenyWrite, kOpenCreate | kOpenAppend);
    ASSERT_GE(logh, 0);
    runresult r = fsys.run({"-ET"});
    fileclose(logh);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(contains(r.out, "waiting up to 1 seconds"), c.waits) << r.out;
    EXPECT_TRUE(contains(r.out, "Error: another Velmaris run (process 4242) still holds " +
                                    fsys.path("VELMARIS.LCK")))
        << r.out;
    EXPECT_TRUE(contains(fsys.log(), "Run ended: another run (process 4242) holds VELMARIS.LCK"))
        << fsys.log();
    EXPECT_EQ(fsys.readfile("in/00000001.PKT"), pkt);
    EXPECT_EQ(fsys.listdir("in").size(), 1u);
    EXPECT_TRUE(fsys.listdir("out").empty());
    EXPECT_FALSE(fsys.exists("echo/test")) << "the area file was read";
  }
}

TEST(OneRun, LockFileThatCannotBeLockedEndsWithStatus2) {
  static const struct {
    const char* what;
    const char* cause;
  } cases[] = {{"directory", "access denied"}, {"symlink", "symbolic link"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fidosystem fsys(fidosystem::defaultconfig(), kAreas);
    if (std::string(c.what) == "directory") {
      fsys.makedir("VELMARIS.LCK");
    } else {
      ASSERT_EQ(symlink(fsys.path("elsewhere").c_str(), fsys.path("VELMARIS.LCK").c_str()), 0);
    }
    fsys.writefile("in/00000001.PKT", mailcount::echopacket(1, 1));
    runresult r = fsys.run({"-ET"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(contains(r.out, std::string("Error: can't lock ") + fsys.path("VELMARIS.LCK") +
                                    ": " + c.cause))
        << r.out;
    EXPECT_TRUE(fsys.exists("in/00000001.PKT"));
    EXPECT_FALSE(fsys.exists("elsewhere")) << "created through the link";
  }
}

TEST(OneRun, WaitingRunGoesOnOnceTheLockIsFree) {
  fidosystem fsys(withlockwait(30), kAreas);
  fsys.writefile("in/00000001.PKT", mailcount::echopacket(1, 3));
  heldlock other(fsys, "4242\n");
  ASSERT_TRUE(other.locked);
  liverun r(fsys, {"-ET"});
  ASSERT_TRUE(waitfor([&] { r.finish(0); return contains(r.out, "waiting up to 30 seconds"); }, 20))
      << r.out;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(fsys.exists("in/00000001.PKT")) << "tossed while another run held the lock";
  other.release();
  ASSERT_TRUE(r.finish(60));
  EXPECT_EQ(r.status, 0) << r.out;
  std::string why;
  EXPECT_TRUE(mailcount::eachonce(mailcount::msgsubjects(fsys, "echo/test"), 3, why)) << why;
  EXPECT_TRUE(std::regex_search(fsys.log(), std::regex("VLMRS Waited [0-9]+ seconds for another run to end")))
      << fsys.log();
  // The lock file stays, with the id of the last run that held it.
  EXPECT_EQ(fsys.readfile("VELMARIS.LCK"), std::to_string(r.pid) + "\n");
}

TEST(OneRun, BreakDuringTheWaitEndsWithStatus6) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    fidosystem fsys(withlockwait(60), kAreas);
    std::string pkt = mailcount::echopacket(1, 1);
    fsys.writefile("in/00000001.PKT", pkt);
    heldlock other(fsys, "4242\n");
    liverun r(fsys, {"-ET"});
    ASSERT_TRUE(waitfor([&] { r.finish(0); return contains(r.out, "waiting up to 60"); }, 20))
        << r.out;
    r.signal(sig);
    ASSERT_TRUE(r.finish(20)) << "the wait went on after the signal";
    EXPECT_EQ(r.status, 6) << r.out;
    EXPECT_TRUE(contains(r.out, "*** BREAK DETECTED ***")) << r.out;
    EXPECT_EQ(fsys.readfile("in/00000001.PKT"), pkt);
    EXPECT_TRUE(fsys.listdir("out").empty());
  }
}

// The first run is kept inside its toss by a busy flag of the link that a
// running program (this test) holds; the second is started meanwhile and
// must wait. When the flag goes, the first finishes; the second then finds
// nothing left to do twice.
TEST(OneRun, TwoRunsStartedTogetherTossAndForwardEveryMessageOnce) {
  fidosystem fsys(fidosystem::defaultconfig(), kAreas);
  fsys.writefile("in/00000001.PKT", mailcount::echopacket(1, 20));
  fsys.writefile("in/00000002.PKT", mailcount::echopacket(21, 20));
  fsys.writefile("out/00fa0003.bsy", std::to_string(getpid()) + "\n");
  liverun first(fsys, {"-ET"});
  ASSERT_TRUE(waitfor([&] { return fsys.readfile("VELMARIS.LCK") == std::to_string(first.pid) + "\n"; }, 20));
  liverun second(fsys, {"-ET"});
  ASSERT_TRUE(waitfor([&] { second.finish(0); return contains(second.out, "waiting up to 60"); }, 20))
      << second.out;
  fsys.removefile("out/00fa0003.bsy");
  ASSERT_TRUE(first.finish(60));
  ASSERT_TRUE(second.finish(60));
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(second.status, 0) << second.out;
  std::string why;
  EXPECT_TRUE(mailcount::eachonce(mailcount::msgsubjects(fsys, "echo/test"), 40, why)) << why;
  bool ends = false;
  EXPECT_TRUE(mailcount::eachonce(
      mailcount::pktsubjects(fsys.readfile("out/00FA0003.OUT"), &ends), 40, why))
      << why;
  EXPECT_TRUE(ends);
  EXPECT_EQ(fsys.listdir("out"), std::vector<std::string>{"00FA0003.OUT"});
}

}  // namespace
