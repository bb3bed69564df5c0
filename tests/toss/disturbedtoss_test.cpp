// Tosses disturbed from outside: two runs started together, a resume record
// planted in the inbound by a remote system, a hang-up and a closed output
// pipe in the middle of a toss. Whatever happens, after the next run every
// message is in its area exactly once and in the downlink's packet exactly
// once, no packet or busy flag is left and nothing is written outside the
// system.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "toss/tosstest.h"

namespace {

namespace fs = std::filesystem;
using tosstest::pm;

const char* const kAreas =
    "Velmaris test system\n"
    "{dir}/echo/test TEST.ECHO 2:250/2 2:250/3\n";

std::string subject(int n) { return "Message " + std::to_string(n); }

// Packet `p` of `per` echomail from the hub 2:250/2, messages numbered on
// from p * per; the downlink 2:250/3 has not seen them.
std::string packet(int p, int per) {
  std::string out = tosstest::header();
  for (int i = 0; i < per; i++) {
    int n = p * per + i;
    pm m;
    m.subj = subject(n);
    char id[16];
    std::snprintf(id, sizeof id, "%08x", 0x5a000000u + static_cast<unsigned>(n));
    m.text = "AREA:TEST.ECHO\r\x01MSGID: 2:250/2 " + std::string(id) + "\r" +
             "Text of message " + std::to_string(n) + ", long enough to be a real one.\r" +
             "--- test\r * Origin: the hub (2:250/2)\rSEEN-BY: 250/1 2\r\x01PATH: 250/2\r";
    out += tosstest::packed(m);
  }
  return out + tosstest::kEnd;
}

std::string pktname(int p) {
  char name[16];
  std::snprintf(name, sizeof name, "%08X.PKT", 0x10000000u + static_cast<unsigned>(p));
  return name;
}

void fillinbound(const fidosystem& fsys, int packets, int per) {
  for (int p = 0; p < packets; p++) fsys.writefile("in/" + pktname(p), packet(p, per));
}

bool endswith(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); i++)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i]) return false;
  return true;
}

// What a run left: subjects in the area (1.MSG, the high-water mark, left
// out), subjects in the downlink's packets, and the faults a reader sees.
struct outcome {
  std::map<std::string, int> stored, forwarded;
  int emptyfiles = 0, midmarks = 0, flags = 0, inbound = 0;
};

outcome look(const fidosystem& fsys) {
  outcome o;
  for (const std::string& n : fsys.listdir("echo/test")) {
    std::string b = fsys.readfile("echo/test/" + n);
    if (!endswith(n, ".msg")) continue;
    if (b.empty()) {
      o.emptyfiles++;
      continue;
    }
    if (b.size() < 190) continue;
    std::string subj = b.substr(72, 72);
    subj = subj.substr(0, subj.find('\0'));
    if (subj != "High water mark") o.stored[subj]++;
  }
  for (const std::string& n : fsys.listdir("out")) {
    if (endswith(n, ".bsy")) o.flags++;
    if (!endswith(n, "ut")) continue;
    std::string b = fsys.readfile("out/" + n);
    // Messages up to the end mark, and on past a mark that has more behind it.
    size_t p = 58;
    while (p + 2 <= b.size()) {
      if (b[p] == 0 && b[p + 1] == 0) {
        if (p + 2 == b.size()) break;
        o.midmarks++;
        p += 2;
        continue;
      }
      p += 14;
      std::string fields[5];
      for (std::string& f : fields) {
        size_t e = b.find('\0', p);
        if (e == std::string::npos) {
          p = b.size();
          break;
        }
        f = b.substr(p, e - p);
        p = e + 1;
      }
      if (!fields[3].empty()) o.forwarded[fields[3]]++;
    }
  }
  for (const std::string& n : fsys.listdir("in"))
    if (endswith(n, ".pkt")) o.inbound++;
  return o;
}

void expectexactlyonce(const fidosystem& fsys, int total, const std::string& what) {
  outcome o = look(fsys);
  int lost = 0, doubled = 0, fwdlost = 0, fwddoubled = 0;
  for (int n = 0; n < total; n++) {
    int s = o.stored.count(subject(n)) ? o.stored[subject(n)] : 0;
    int f = o.forwarded.count(subject(n)) ? o.forwarded[subject(n)] : 0;
    lost += s == 0;
    doubled += s > 1 ? s - 1 : 0;
    fwdlost += f == 0;
    fwddoubled += f > 1 ? f - 1 : 0;
  }
  EXPECT_EQ(lost, 0) << what;
  EXPECT_EQ(doubled, 0) << what;
  EXPECT_EQ(fwdlost, 0) << what;
  EXPECT_EQ(fwddoubled, 0) << what;
  EXPECT_EQ(o.stored.size(), static_cast<size_t>(total)) << what;
  EXPECT_EQ(o.emptyfiles, 0) << what;
  EXPECT_EQ(o.midmarks, 0) << what;
  EXPECT_EQ(o.flags, 0) << what;
  EXPECT_EQ(o.inbound, 0) << what;
  EXPECT_FALSE(fsys.exists("in/VELMARIS.MAX")) << what;
}

// A run of velmaris in the system, started and left running: standard input
// from /dev/null, standard output to `outfd` (-1: /dev/null), `prefix` put
// before the program (strace and its options).
pid_t start(const fidosystem& fsys, const std::vector<std::string>& args, int outfd = -1,
            const std::vector<std::string>& prefix = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = outfd >= 0 ? outfd : open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || chdir(fsys.dir().c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    for (int fd = 3; fd < 1024; fd++) close(fd);  // the parent's end of a pipe too
    signal(SIGPIPE, SIG_DFL);
    std::vector<std::string> all = prefix;
    all.push_back(VELMARIS_BIN);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    alarm(120);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The exit status, or 1000 + the signal that ended it.
int finish(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
}

std::string strace() {
  for (const char* d : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"})
    if (access(d, X_OK) == 0) return d;
  return "";
}

// strace options that send `sig` to the run on entry to the `when`-th
// linkat of one of its threads: the message files are given their names so,
// by the threads that make them, which share the files of an area out among
// them (strace counts each thread's calls on their own), so with a few
// hundred messages this is somewhere in the middle of the toss. A sanitizer
// build's leak check cannot run under a tracer and is told so.
std::vector<std::string> signalat(const std::string& sig, int when) {
  return {strace(), "-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=linkat",
          "-e", "inject=linkat:signal=" + sig + ":when=" + std::to_string(when)};
}

TEST(DisturbedToss, TwoRunsStartedTogetherTossEveryMessageOnce) {
  for (int attempt = 0; attempt < 2; attempt++) {
    fidosystem fsys(fidosystem::defaultconfig(), kAreas);
    fillinbound(fsys, 4, 250);
    pid_t a = start(fsys, {"-ET"});
    pid_t b = start(fsys, {"-ET"});
    int sa = finish(a), sb = finish(b);
    EXPECT_EQ(sa, 0) << "attempt " << attempt;
    EXPECT_EQ(sb, 0) << "attempt " << attempt;
    expectexactlyonce(fsys, 4 * 250, "two runs at once, attempt " + std::to_string(attempt));
  }
}

// A resume record that a remote system may place in the inbound (by a
// session or inside a bundle): 13 bytes of packet name with its NUL, then the
// offset of the next message, little-endian.
std::string record(const std::string& name, uint32_t offset) {
  std::string r = name.substr(0, 12);
  r.resize(13, '\0');
  for (int i = 0; i < 4; i++) r.push_back(static_cast<char>((offset >> (8 * i)) & 0xFF));
  return r;
}

TEST(DisturbedToss, PlantedResumeRecordChangesNothing) {
  const int per = 20;
  const uint32_t second = static_cast<uint32_t>(packet(1, per).size());
  static const struct {
    const char* what;
    int packet;        // the packet it names (-1: one that is not there)
    uint32_t offset;   // 0xFFFFFFFF: the end of the named packet
    bool symlink;      // the record is a symbolic link to a file outside the system
  } cases[] = {
      {"another packet, offset at its end", 1, 0xFFFFFFFF, false},
      {"first packet, offset inside a message", 0, 100, false},
      {"first packet, offset past its end", 0, 1000000, false},
      {"a packet that is not there", -1, 58, false},
      {"a symbolic link to a record outside", 1, 0xFFFFFFFF, true},
  };
  for (const auto& c : cases) {
    fidosystem fsys(fidosystem::defaultconfig(), kAreas);
    fillinbound(fsys, 3, per);
    std::string name = c.packet < 0 ? "DEADBEEF.PKT" : pktname(c.packet);
    uint32_t offset = c.offset == 0xFFFFFFFF ? second : c.offset;
    std::string outside = fsys.dir() + ".outside";
    if (c.symlink) {
      std::FILE* f = std::fopen(outside.c_str(), "wb");
      ASSERT_TRUE(f);
      std::string r = record(name, offset);
      std::fwrite(r.data(), 1, r.size(), f);
      std::fclose(f);
      ASSERT_EQ(symlink(outside.c_str(), fsys.path("in/VELMARIS.MAX").c_str()), 0);
    } else {
      fsys.writefile("in/VELMARIS.MAX", record(name, offset));
    }
    runresult r = fsys.run({"-ET"});
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
    expectexactlyonce(fsys, 3 * per, c.what);
    if (c.symlink) {
      EXPECT_TRUE(fs::exists(outside)) << c.what;
      EXPECT_EQ(fs::file_size(outside), 17u) << c.what;
      fs::remove(outside);
    }
  }
}

TEST(DisturbedToss, ResumeRecordIsNotWrittenThroughASymbolicLink) {
  if (strace().empty()) GTEST_SKIP() << "strace is not installed";
  for (bool dangling : {true, false}) {
    fidosystem fsys(fidosystem::defaultconfig(), kAreas);
    fillinbound(fsys, 2, 150);
    std::string outside = fsys.dir() + ".outside";
    if (!dangling) {
      std::FILE* f = std::fopen(outside.c_str(), "wb");
      ASSERT_TRUE(f);
      std::fputs("not yours", f);
      std::fclose(f);
    }
    ASSERT_EQ(symlink(outside.c_str(), fsys.path("in/VELMARIS.MAX").c_str()), 0);
    // SIGTERM in the middle of the toss: the run writes its resume record.
    int st = finish(start(fsys, {"-ET"}, -1, signalat("SIGTERM", 30)));
    EXPECT_EQ(st, 6) << "dangling " << dangling;
    runresult r = fsys.run({"-ET"});
    EXPECT_EQ(r.status, 0) << r.out;
    expectexactlyonce(fsys, 2 * 150, dangling ? "dangling link" : "link to a file");
    if (dangling) {
      EXPECT_FALSE(fs::exists(outside)) << "a file was made outside the system";
    } else {
      std::FILE* f = std::fopen(outside.c_str(), "rb");
      ASSERT_TRUE(f);
      char buf[32] = {};
      size_t n = std::fread(buf, 1, sizeof buf, f);
      std::fclose(f);
      EXPECT_EQ(std::string(buf, n), "not yours");
    }
    fs::remove(outside);
  }
}

TEST(DisturbedToss, HangupOrBrokenPipeDuringTossResumesWithoutDoubles) {
  if (strace().empty()) GTEST_SKIP() << "strace is not installed";
  for (const char* sig : {"SIGHUP", "SIGPIPE"}) {
    fidosystem fsys(fidosystem::defaultconfig(), kAreas);
    fillinbound(fsys, 2, 150);
    int st = finish(start(fsys, {"-ET"}, -1, signalat(sig, 30)));
    EXPECT_EQ(st, 6) << sig << ": the run ends as after SIGTERM";
    EXPECT_LT(look(fsys).stored.size(), 300u) << sig << ": the signal came after the toss";
    runresult r = fsys.run({"-ET"});
    EXPECT_EQ(r.status, 0) << sig << "\n" << r.out;
    expectexactlyonce(fsys, 2 * 150, sig);
  }
}

TEST(DisturbedToss, OutputPipeClosedByReaderDuringTossResumesWithoutDoubles) {
  // velmaris -ET -D | head -1: the reader goes away after the first line,
  // and the diagnostic console text of a few thousand messages is several
  // buffers long, so the run writes to the closed pipe while it tosses.
  fidosystem fsys(fidosystem::defaultconfig(), kAreas);
  fillinbound(fsys, 6, 500);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = start(fsys, {"-ET", "-D"}, fds[1]);
  close(fds[1]);
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') {
  }
  close(fds[0]);
  int st = finish(pid);
  EXPECT_TRUE(st == 0 || st == 6) << "status " << st << " (1000 + n: killed by signal n)";
  runresult r = fsys.run({"-ET"});
  EXPECT_EQ(r.status, 0) << r.out;
  expectexactlyonce(fsys, 6 * 500, "closed output pipe");
}

// A *.MSG file with the Local attribute as a BBS writes it when a user
// enters a message: it takes the next free number of the area.
std::string bbsmessage(const std::string& subj) {
  std::string h(190, '\0');
  auto put = [&h](size_t off, const std::string& text) { h.replace(off, text.size(), text); };
  put(0, "Sysop");
  put(36, "All");
  put(72, subj);
  put(144, "01 Jan 24  12:00:00");
  h[186] = 0x00;  // attribute 0x0100: Local
  h[187] = 0x01;
  return h + "Entered on the BBS while no run was going.\r" + std::string(1, '\0');
}

int highestnumber(const fidosystem& fsys, const std::string& dir) {
  int high = 0;
  for (const std::string& n : fsys.listdir(dir))
    if (endswith(n, ".msg")) high = std::max(high, std::atoi(n.c_str()));
  return high;
}

TEST(DisturbedToss, AMessageEnteredOnTheBbsAfterAKillSurvivesTheNextRun) {
  // Killed just before a new *.MSG file gets its name, the run leaves that
  // number free; the BBS takes it for a user's message before the next run,
  // whose undo of the killed message must leave the user's file alone.
  if (strace().empty()) GTEST_SKIP() << "strace is not installed";
  for (int when = 1; when <= 6; when++) {
    fidosystem fsys(fidosystem::defaultconfig(), kAreas);
    fillinbound(fsys, 1, 20);
    std::vector<std::string> kill = {strace(), "-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0",
                                     "-e", "trace=rename,renameat,renameat2",
                                     "-e", "inject=rename,renameat,renameat2:signal=SIGKILL:when=" + std::to_string(when)};
    if (finish(start(fsys, {"-ET"}, -1, kill)) != 1000 + SIGKILL) break;
    int n = std::max(2, highestnumber(fsys, "echo/test") + 1);  // 1.MSG: the high-water mark
    fsys.writefile("echo/test/" + std::to_string(n) + ".MSG", bbsmessage("Entered on the BBS"));
    runresult r = fsys.run({"-ET"});
    EXPECT_EQ(r.status, 0) << r.out;
    outcome o = look(fsys);
    EXPECT_EQ(o.stored["Entered on the BBS"], 1) << "killed at rename " << when << ", BBS message " << n << ".MSG";
    o.stored.erase("Entered on the BBS");
    EXPECT_EQ(o.stored.size(), 20u) << "killed at rename " << when;
  }
}

TEST(DisturbedToss, ABbsMessageKilledWhileItIsScannedIsSentOnce) {
  // A kill between the scan's packet write and its mark in the message (the
  // rewrite, the high-water mark) must not send the message again next run.
  if (strace().empty()) GTEST_SKIP() << "strace is not installed";
  for (const char* call : {"rename,renameat,renameat2", "write", "close"}) {
    for (int when = 1; when <= 8; when++) {
      fidosystem fsys(fidosystem::defaultconfig(), kAreas);
      fsys.makedir("echo/test");
      fsys.writefile("echo/test/2.MSG", bbsmessage("Entered on the BBS"));
      std::vector<std::string> kill = {strace(), "-f", "-qq", "-o", "/dev/null", "-E",
                                       "ASAN_OPTIONS=detect_leaks=0", "-e", std::string("trace=") + call,
                                       "-e", std::string("inject=") + call + ":signal=SIGKILL:when=" +
                                                 std::to_string(when)};
      if (finish(start(fsys, {"-ES"}, -1, kill)) != 1000 + SIGKILL) break;
      runresult r = fsys.run({"-ES"});
      EXPECT_EQ(r.status, 0) << r.out;
      outcome o = look(fsys);
      EXPECT_EQ(o.stored["Entered on the BBS"], 1) << call << " #" << when;
      // once to the hub and once to the downlink
      EXPECT_EQ(o.forwarded["Entered on the BBS"], 2) << call << " #" << when;
    }
  }
}

}  // namespace
