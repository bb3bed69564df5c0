// A run killed while it holds a link's busy flag leaves the flag with its
// process id; the next run deletes it as stale, says so, and delivers every
// message once instead of waiting for a flag nobody holds.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "common/e2e.h"
#include "common/liverun.h"
#include "common/mailcount.h"

namespace {

TEST(StaleFlagRun, FlagOfAKilledRunIsDeletedByTheNext) {
  fidosystem fsys(fidosystem::defaultconfig(),
                  "Velmaris test system\n"
                  "{dir}/echo/test TEST.ECHO 2:250/2 2:250/3\n");
  const int n = 2000;
  for (int p = 0; p < 2; p++)
    fsys.writefile("in/0000000" + std::to_string(p + 1) + ".PKT",
                   mailcount::echopacket(p * 1000 + 1, 1000));
  std::string pid;
  {
    liverun first(fsys, {"-ET"});
    pid = std::to_string(first.pid) + "\n";
    // The flag is held while an inbound packet is tossed.
    ASSERT_TRUE(waitfor([&] { return fsys.readfile("out/00fa0003.bsy") == pid; }, 30));
    first.signal(SIGKILL);
    ASSERT_TRUE(first.finish(20));
    ASSERT_EQ(first.termsig, SIGKILL);
  }
  if (fsys.readfile("out/00fa0003.bsy") != pid) GTEST_SKIP() << "the run had given its flag back";
  runresult again = fsys.run({"-ET"});
  EXPECT_EQ(again.status, 0) << again.out.substr(0, 3000);
  EXPECT_TRUE(contains(fsys.log(), "VLMRS Deleted stale busy flag out/00fa0003.bsy of process " +
                                       pid.substr(0, pid.size() - 1) + "\r\n"))
      << fsys.log().substr(0, 3000);
  EXPECT_FALSE(fsys.exists("out/00fa0003.bsy"));
  std::string why;
  EXPECT_TRUE(mailcount::eachonce(mailcount::msgsubjects(fsys, "echo/test"), n, why))
      << "area: " << why.substr(0, 500);
  bool ends = false;
  EXPECT_TRUE(mailcount::eachonce(
      mailcount::pktsubjects(fsys.readfile("out/00FA0003.OUT"), &ends), n, why))
      << "link: " << why.substr(0, 500);
  EXPECT_TRUE(ends);
}

}  // namespace
