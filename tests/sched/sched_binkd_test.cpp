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
#include "peers/peers.h"

namespace {

using namespace peers;

int freeport() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

bool accepting(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// One binkd in its own process group, stopped by that id only.
class binkdrun {
 public:
  binkdrun(const std::string& binkd, const std::string& opt, const std::string& cfg,
           const std::string& out) {
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      FILE* f = freopen(out.c_str(), "w", stdout);
      if (!f || !freopen("/dev/null", "r", stdin)) _exit(127);
      dup2(fileno(stdout), 2);
      execl(binkd.c_str(), binkd.c_str(), opt.c_str(), cfg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);
  }
  ~binkdrun() { stop(); }
  bool wait(int seconds) {
    for (int i = 0; i < seconds * 20 && pid > 0; i++) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) pid = -1;
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pid <= 0;
  }
  void stop() {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    if (!wait(5)) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  bool running() const { return pid > 0; }

 private:
  pid_t pid = -1;
};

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
  ASSERT_EQ(sys.readfile("out/00FA0002.FLO"), sys.path("files/Report.Txt") + "\r\n") << r.out;

  int pa = freeport(), pb = freeport();
  while (pb == pa) pb = freeport();
  ASSERT_GT(pa, 0);
  ASSERT_GT(pb, 0);
  const std::string a = sys.path("binkd-a"), b = sys.path("binkd-b");
  for (const std::string& d : {a + "/inb", a + "/tmp", b + "/inb", b + "/tmp", b + "/outb"})
    fs::create_directories(d);
  spill(a + "/binkd.cfg",
        binkdconfig(a, sys.path("out"), "2:250/1@fidonet", pa, "2:250/2@fidonet", pb));
  spill(b + "/binkd.cfg",
        binkdconfig(b, b + "/outb", "2:250/2@fidonet", pb, "2:250/1@fidonet", pa));

  binkdrun server(binkd, "-s", b + "/binkd.cfg", b + "/stdout");
  ASSERT_TRUE(server.running());
  for (int i = 0; i < 100 && !accepting(pb); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(accepting(pb)) << slurp(b + "/stdout") << slurp(b + "/binkd.log");
  {
    binkdrun client(binkd, "-p", a + "/binkd.cfg", a + "/stdout");
    EXPECT_TRUE(client.wait(30)) << "binkd -p did not finish";
  }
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
