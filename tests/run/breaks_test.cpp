// Breaks of every kind end a run at a safe point with status 6 and the resume
// record, so that the next run tosses every message once: Ctrl-C, SIGTERM, a
// hang-up and a closed output pipe, also during the wait for a busy flag;
// and a break before start-up has finished gives the terminal back.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/e2e.h"
#include "common/liverun.h"
#include "common/mailcount.h"

namespace {

const char* const kAreas =
    "Velmaris test system\n"
    "{dir}/echo/test TEST.ECHO 2:250/2 2:250/3\n";

void expectonce(const fidosystem& fsys, int n) {
  std::string why;
  EXPECT_TRUE(mailcount::eachonce(mailcount::msgsubjects(fsys, "echo/test"), n, why))
      << "area: " << why;
  bool ends = false;
  EXPECT_TRUE(mailcount::eachonce(
      mailcount::pktsubjects(fsys.readfile("out/00FA0003.OUT"), &ends), n, why))
      << "link: " << why;
  EXPECT_TRUE(ends);
}

// Another program holds the link's busy flag for longer than the run would
// wait; the break must end the wait, and the next run resumes at the
// message that was waiting.
TEST(Breaks, EndTheBusyFlagWaitAndTheNextRunResumes) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    fidosystem fsys(fidosystem::defaultconfig(), kAreas);
    fsys.writefile("in/00000001.PKT", mailcount::echopacket(1, 3));
    fsys.writefile("out/00fa0003.bsy", std::to_string(getpid()) + "\n");
    liverun r(fsys, {"-ET"});
    ASSERT_TRUE(waitfor([&] { return contains(fsys.log(), "Unpacking 00000001.PKT"); }, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r.signal(sig);
    // The flag wait is 30 seconds; the break ends it at once.
    ASSERT_TRUE(r.finish(15)) << "the wait went on after the signal";
    EXPECT_EQ(r.status, 6) << r.out;
    EXPECT_TRUE(contains(r.out, "*** BREAK DETECTED ***")) << r.out;
    EXPECT_TRUE(contains(fsys.log(), "Ctrl-Break pressed!"));
    EXPECT_TRUE(fsys.exists("in/VELMARIS.MAX"));
    EXPECT_EQ(fsys.readfile("out/00fa0003.bsy"), std::to_string(getpid()) + "\n");

    fsys.removefile("out/00fa0003.bsy");
    runresult again = fsys.run({"-ET"});
    EXPECT_EQ(again.status, 0) << again.out;
    expectonce(fsys, 3);
    EXPECT_EQ(fsys.listdir("in"), std::vector<std::string>{});
  }
}

// "velmaris -ET | head": the reader is gone before the run has written its
// first piece of console output. The write fails quietly, the run stops at
// the next message with the resume record, and the next run does the rest.
TEST(Breaks, ClosedOutputPipeStopsTheTossAtASafePoint) {
  fidosystem fsys(fidosystem::defaultconfig(), kAreas);
  // More console output than the run collects before its first write.
  const int n = 3000;
  for (int p = 0; p < 3; p++)
    fsys.writefile("in/0000000" + std::to_string(p + 1) + ".PKT",
                   mailcount::echopacket(p * 1000 + 1, 1000));
  liverun r(fsys, {"-ET"}, true);
  ASSERT_TRUE(r.finish(60));
  EXPECT_EQ(r.termsig, 0) << "killed by " << strsignal(r.termsig);
  EXPECT_EQ(r.status, 6);
  EXPECT_TRUE(fsys.exists("in/VELMARIS.MAX"));
  EXPECT_LT(mailcount::msgsubjects(fsys, "echo/test").size(), static_cast<size_t>(n));

  runresult again = fsys.run({"-ET"});
  EXPECT_EQ(again.status, 0) << again.out.substr(0, 2000);
  expectonce(fsys, n);
}

// ---------------------------------------------------------------------------
// Ctrl-C before start-up has finished, on a real terminal (tmux).

bool havetmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string tmuxcmd(const std::string& sock, const std::string& args) {
  return "env -u TMUX tmux -L " + sock + " " + args;
}

// A tmux server of the test's own, stopped when the test is done with it.
struct tmuxserver {
  std::string sock;
  explicit tmuxserver(const std::string& name) : sock(name) {}
  ~tmuxserver() {
    if (std::system(tmuxcmd(sock, "kill-server 2>/dev/null").c_str()) != 0) {
    }
  }
};

TEST(Breaks, CtrlCBeforeStartUpEndsGivesTheTerminalBack) {
  if (!havetmux()) GTEST_SKIP() << "tmux not installed";
  std::string notoss;
  for (int i = 0; i < 11; i++) notoss += "NOTOSS Name " + std::to_string(i) + "\n";
  static const struct {
    const char* where;
    const char* args;  // words after the program name
    bool notoss;       // eleven NOTOSS lines: a wait while the configuration is read
  } cases[] = {
      {"usage screen", "", false},
      {"NOTOSS wait", "-ET", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    fidosystem fsys(fidosystem::defaultconfig() + (c.notoss ? notoss : ""), kAreas);
    std::string pkt = mailcount::echopacket(1, 1);
    fsys.writefile("in/00000001.PKT", pkt);
    tmuxserver server("vel" + std::to_string(getpid()) + (c.notoss ? "n" : "u"));
    const std::string& sock = server.sock;
    // The shell survives the Ctrl-C with a trap of its own (not an ignore,
    // which the program would inherit) and records what the terminal is
    // like once the program has ended.
    fsys.writefile("break.sh", "trap : INT\ncd '" + fsys.dir() + "'\n" VELMARIS_BIN " " +
                                   c.args + "\necho $? > status\nstty -a > stty\nsleep 30\n");
    std::string start =
        tmuxcmd(sock, "new-session -d -x 100 -y 30 'sh " + fsys.path("break.sh") + "'");
    ASSERT_EQ(std::system(start.c_str()), 0) << start;
    // Once the program waits for a key, its screen is on the alternate screen.
    bool up = waitfor(
        [&] {
          std::string probe = tmuxcmd(sock, "display -p '#{alternate_on}' > '" +
                                                fsys.path("alt") + "' 2>/dev/null");
          return std::system(probe.c_str()) == 0 && slurp(fsys.path("alt")) == "1\n";
        },
        20);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(up);
    ASSERT_EQ(std::system(tmuxcmd(sock, "send-keys C-c").c_str()), 0);
    bool done = waitfor([&] { return !slurp(fsys.path("stty")).empty(); }, 20);
    std::string alt = tmuxcmd(sock, "display -p '#{alternate_on}' > '" + fsys.path("alt") + "'");
    bool altread = std::system(alt.c_str()) == 0;
    ASSERT_TRUE(done) << "the program did not end at Ctrl-C";
    EXPECT_EQ(slurp(fsys.path("status")), "6\n");
    std::string stty = " " + slurp(fsys.path("stty"));
    EXPECT_TRUE(contains(stty, " icanon ") && contains(stty, " echo ")) << stty;
    EXPECT_TRUE(altread);
    EXPECT_EQ(slurp(fsys.path("alt")), "0\n") << "left on the alternate screen";
    EXPECT_EQ(fsys.readfile("in/00000001.PKT"), pkt);
  }
}

}  // namespace
