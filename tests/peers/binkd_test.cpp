// A binkd mailer delivers the outbound a toss of ours leaves: the packet in
// the outbound itself, the one in the zone directory of zone 10 (out.00a,
// whose hex letter binkd looks for in lower case) and the one in the point
// directory of our point. Two binkd run on 127.0.0.1: A is our system, with
// our outbound; B answers as every system we wrote for. Skipped where binkd
// is not installed.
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

const char* const kConfig =
    "SYSOP Test Sysop\n"
    "ADDRESS 2:250/1\n"
    "AKA 10:633/1\n"
    "MAILDIR {dir}/netmail\n"
    "INBOUND {dir}/in\n"
    "OUTBOUND {dir}/out\n"
    "LOGFILE VELMARIS.LOG\n"
    "LOGLEVEL 3\n";

const char* const kAreas =
    "Velmaris peer test\n"
    "{dir}/echo/one PEER.ONE 2:250/9 2:250/2 2:250/1.5 10:633/2\n";


std::string binkdconfig(const std::string& dir, const std::string& outbound, const std::string& addresses,
                        int port) {
  return "log " + dir + "/binkd.log\nloglevel 4\nconlog 0\n"
         "domain fidonet " + outbound + " 2\n"
         "address " + addresses + "\n"
         "sysname \"Peer test\"\nsysop \"Test Sysop\"\nlocation \"loopback\"\n"
         "nodeinfo 115200,TCP,BINKP\n"
         "listen 127.0.0.1:" + std::to_string(port) + "\noport " + std::to_string(port) + "\n"
         "timeout 20\nconnect-timeout 5\ncall-delay 1\nrescan-delay 1\n"
         "inbound " + dir + "/inb\ninbound-nonsecure " + dir + "/inb\ntemp-inbound " + dir + "/tmp\n";
}

TEST(PeerBinkd, DeliversOurOutbound) {
  const std::string binkd = findtool("binkd");
  if (binkd.empty()) GTEST_SKIP() << "binkd is not installed";

  fidosystem sys(kConfig, kAreas);
  pktmsg echo;
  echo.orignet = echo.destnet = 250;
  echo.orignode = 9;
  echo.destnode = 1;
  echo.date = "12 Jan 26  09:30:00";
  echo.to = "All";
  echo.from = "Far Writer";
  echo.subj = "Carried by binkd";
  echo.text = "AREA:PEER.ONE\rThe text.\r--- t\r * Origin: Far (2:250/9)\rSEEN-BY: 250/1 9\r\x01PATH: 250/9\r";
  pktmsg net = echo;
  net.text = "\x01TOPT 5\rFor the point.\r";
  net.to = "Point Five";
  net.attr = 1;
  sys.writefile("in/5A1B0001.PKT", makepacket(addr("2:250/9"), addr("2:250/1"), {echo, net}));
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;

  // What binkd must find, and the system it must send each one to.
  const struct {
    const char* file;
    const char* to;
  } sends[] = {
      {"out/00FA0002.OUT", "2:250/2@fidonet"},
      {"out.00a/02790002.OUT", "10:633/2@fidonet"},
      {"out/00fa0001.pnt/00000005.OUT", "2:250/1.5@fidonet"},
  };
  std::multiset<std::string> packets;
  for (const auto& s : sends) {
    ASSERT_TRUE(sys.exists(s.file)) << s.file << "\n" << r.out;
    packets.insert(sys.readfile(s.file));
  }

  int pa = freeport(), pb = freeport();
  while (pb == pa) pb = freeport();
  ASSERT_GT(pa, 0);
  ASSERT_GT(pb, 0);
  const std::string a = sys.path("binkd-a"), b = sys.path("binkd-b");
  for (const std::string& d : {a + "/inb", a + "/tmp", b + "/inb", b + "/tmp", b + "/outb"}) fs::create_directories(d);
  std::string ca = binkdconfig(a, sys.path("out"), "2:250/1@fidonet 10:633/1@fidonet", pa);
  for (const auto& s : sends) ca += std::string("node ") + s.to + " 127.0.0.1:" + std::to_string(pb) + " peerpw\n";
  spill(a + "/binkd.cfg", ca);
  spill(b + "/binkd.cfg",
        binkdconfig(b, b + "/outb", "2:250/2@fidonet 10:633/2@fidonet 2:250/1.5@fidonet", pb) +
            "node 2:250/1@fidonet 127.0.0.1:" + std::to_string(pa) + " peerpw\n"
            "node 10:633/1@fidonet 127.0.0.1:" + std::to_string(pa) + " peerpw\n");

  binkdrun server(binkd, "-s", b + "/binkd.cfg", b + "/stdout");
  ASSERT_TRUE(server.running());
  for (int i = 0; i < 100 && !accepting(pb); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(accepting(pb)) << slurp(b + "/stdout") << slurp(b + "/binkd.log");

  // A polls every system it has mail for and quits; calls that meet a busy
  // AKA fail and are made again in the next round, a moment later (on a
  // loaded machine the sessions of a round may all overlap).
  auto left = [&] {
    size_t n = 0;
    for (const auto& s : sends) n += sys.exists(s.file);
    return n;
  };
  for (int round = 0; round < 10 && left() > 0; round++) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    binkdrun client(binkd, "-p", a + "/binkd.cfg", a + "/stdout");
    EXPECT_TRUE(client.wait(30)) << "binkd -p did not finish";
  }
  for (int i = 0; i < 100 && filesunder(b + "/inb").size() < std::size(sends); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.stop();

  std::string log = slurp(a + "/binkd.log");
  EXPECT_EQ(left(), 0u) << log;
  for (const auto& s : sends) {
    std::string sent = "sent: " + sys.path(s.file) + " (";
    size_t at = log.find(sent);
    ASSERT_NE(at, std::string::npos) << s.file << " not sent\n" << log;
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_TRUE(contains(line, s.to)) << line;
  }
  std::multiset<std::string> got;
  for (const std::string& f : filesunder(b + "/inb")) {
    EXPECT_EQ(lower(f).substr(f.size() - 4), ".pkt") << f;
    got.insert(slurp(b + "/inb/" + f));
  }
  EXPECT_TRUE(got == packets) << "B received other bytes than our packets\n" << log;
}

}  // namespace
