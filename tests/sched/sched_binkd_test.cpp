// A binkd mailer sends the file a schedule attached: a run with -S writes the
// flow file, binkd A (our system, our outbound) calls binkd B on 127.0.0.1,
// and B receives the file as it is, while ours stays where it was. Skipped
// where binkd is not installed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "common/e2e.h"
#include "peers/binkdrun.h"
#include "peers/peers.h"

namespace {

using namespace peers;


// Two runs of binkd are set up against each other on the loopback, and the flow file left by a
// schedule is the only work between them. Both configurations come from this function, called with
// directory, outbound, address and ports swapped, so each node line points at the other's listen
// port and both carry the same password. The order matters: the schedule run comes first, then B
// must be listening, then A calls, and B's inbound is read last.
std::string binkdconfig(const std::string& dir, const std::string& outbound,
                        const std::string& address, int port, const std::string& peer,
                        int peerport) {
  return "log " + dir + "/binkd.log\nloglevel 4\nconlog 0\n"
         "domain fidonet " + outbound + " 2\n"
         "address " + address + "\n"
         "sysname \"Sched test\"\nsysop \"Test Sysop\"\nlocation \"loopback\"\n"
         "nodeinfo 115200,TCP,BINKP\n"
         "listen 127.0.0.1:" + std::to_string(port) + "\noport " + std::to_string(port) + "\n"
         "timeout 20\nconnect-timeout 5\ncall-delay 1\nrescan-delay 1\n"
         "inbound " + dir + "/inb\ninbound-nonsecure " + dir + "/inb\n"
         "temp-inbound " + dir + "/tmp\n"
         "node " + peer + " 127.0.0.1:" + std::to_string(peerport) + " schedpw\n";
}

TEST(SchedBinkd, SendsTheAttachedFile) {
  const std::string binkd = findtool("binkd");
  if (binkd.empty()) GTEST_SKIP() << "binkd is not installed";

  fidosystem sys(fidosystem::defaultconfig() +
                 "Sched send\n  Attach 2:250/2 files/Report.Txt\nEnd\n");
  sys.makedir("files");
  const std::string report = "Monthly report\r\nfor the hub\r\n";
  sys.writefile("files/Report.Txt", report);
  runresult r = sys.run({"-Ssend"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The name is net and node in hex: 250 is 00FA and 2 is 0002. Checking it before binkd starts
  // keeps a fault in the schedule apart from one in the session.
  ASSERT_EQ(sys.readfile("out/00FA0002.FLO"), sys.path("files/Report.Txt") + "\r\n") << r.out;

  // The second call may give the same number again, so it is repeated until the two differ.
  int pa = freeport(), pb = freeport();
  while (pb == pa) pb = freeport();
  ASSERT_GT(pa, 0);
  ASSERT_GT(pb, 0);
  const std::string a = sys.path("binkd-a"), b = sys.path("binkd-b");
  // A has no outb here because its outbound is the one the schedule wrote to.
  for (const std::string& d : {a + "/inb", a + "/tmp", b + "/inb", b + "/tmp", b + "/outb"})
    fs::create_directories(d);
  spill(a + "/binkd.cfg",
        binkdconfig(a, sys.path("out"), "2:250/1@fidonet", pa, "2:250/2@fidonet", pb));
  spill(b + "/binkd.cfg",
        binkdconfig(b, b + "/outb", "2:250/2@fidonet", pb, "2:250/1@fidonet", pa));

  binkdrun server(binkd, "-s", b + "/binkd.cfg", b + "/stdout");
  ASSERT_TRUE(server.running());
  // A calls as soon as it starts, so B gets up to 5 seconds (100 times 50 ms) to accept
  // connections.
  for (int i = 0; i < 100 && !accepting(pb); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(accepting(pb)) << slurp(b + "/stdout") << slurp(b + "/binkd.log");
  {
    binkdrun client(binkd, "-p", a + "/binkd.cfg", a + "/stdout");
    EXPECT_TRUE(client.wait(30)) << "binkd -p did not finish";
  }
  // B finishes its side on its own, so the file may show up after A has ended; B is stopped only
  // after this wait.
  for (int i = 0; i < 100 && filesunder(b + "/inb").empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.stop();

  std::string log = slurp(a + "/binkd.log");
  EXPECT_TRUE(contains(log, "sent: " + sys.path("files/Report.Txt"))) << log;
  EXPECT_EQ(filesunder(b + "/inb"), std::vector<std::string>{"Report.Txt"}) << log;
  EXPECT_EQ(slurp(b + "/inb/Report.Txt"), report);
  EXPECT_EQ(sys.readfile("files/Report.Txt"), report);  // left alone after sending
}

}  // namespace
