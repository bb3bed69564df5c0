// Every failing call of a run, one at a time: for a toss of a small packet
// set and for -P and -R on a small Hudson base, the Nth write, rename (plain
// or replacing), lock, open, flush and truncation of the platform layer fails
// (N = 1, 2, ... until a run no longer gets that far); after each such run a
// clean run must leave every message exactly once and every base consistent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "msgbase/hudson/hudsonread.h"
#include "platform/platform.h"
#include "run/options.h"
#include "run/runstate.h"
#include "run/sequence.h"
#include "run/setup.h"
#include "support/strutil.h"
#include "toss/tosstest.h"

namespace {

using tosstest::pm;

// ---------------------------------------------------------------------------
// The failing call

enum callkind { kWriteCall, kRenameCall, kReplaceCall, kLockCall, kOpenCall, kSyncCall, kTruncCall };
const char* const kKindNames[] = {"write", "rename", "replace", "lock", "open", "fsync", "ftruncate"};
constexpr int kKinds = 7;

// Shared with the child that runs: which call fails, and how many were made.
// The child's file-making threads write too, so the count is atomic.
struct faultplan {
  int kind = -1;
  int n = 0;                     // the Nth call of the kind fails
  std::atomic<int> calls{0};     // calls of the kind so far
  std::atomic<bool> fired{false};
};
faultplan* plan = nullptr;
syscalls real;

bool failhere(int kind) {
  if (plan->kind != kind || ++plan->calls != plan->n) return false;
  plan->fired = true;
  return true;
}

long failwrite(int fd, const void* buf, size_t n) {
  if (failhere(kWriteCall)) {
    errno = ENOSPC;
    return -1;
  }
  return real.write(fd, buf, n);
}
int failrename(const char* from, const char* to) {
  if (failhere(kRenameCall)) {
    errno = EACCES;
    return -1;
  }
  return real.rename(from, to);
}
int failreplace(const char* from, const char* to) {
  if (failhere(kReplaceCall)) {
    errno = EACCES;
    return -1;
  }
  return real.replace(from, to);
}
int failsync(int fd) {
  if (failhere(kSyncCall)) {
    errno = EIO;
    return -1;
  }
  return real.fsync(fd);
}
int failtrunc(int fd, int64_t len) {
  if (failhere(kTruncCall)) {
    errno = EIO;
    return -1;
  }
  return real.ftruncate(fd, len);
}
int faillock(int fd, int64_t off, int64_t len) {
  if (failhere(kLockCall)) {
    errno = EAGAIN;
    return -1;
  }
  return real.lock(fd, off, len);
}
int failopen(const char* path, int flags, int mode) {
  if (failhere(kOpenCall)) {
    errno = EACCES;
    return -1;
  }
  return real.open(path, flags, mode);
}

// One run of the program in a child process of this one, in `dir`, with the
// Nth call of `kind` failing; its console output goes to failed-run.txt there.
// True when that call was made (and failed). `died` tells whether it ended by
// a signal.
bool failedrun(const std::string& dir, const std::vector<std::string>& args, int kind, int n,
               bool& died) {
  if (plan == nullptr) {
    void* p = mmap(nullptr, sizeof(faultplan), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) return false;
    plan = new (p) faultplan;
  }
  plan->calls = 0;
  plan->fired = false;
  plan->kind = kind;
  plan->n = n;
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int nul = ::open("/dev/null", O_RDWR);
    int out = ::open((dir + "/failed-run.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(nul, 0);
    dup2(out, 1);
    dup2(out, 2);
    resetrunstate();
    if (!changedir(dir)) _exit(120);
    real = sys;
    sys.write = failwrite;
    sys.rename = failrename;
    sys.lock = faillock;
    sys.open = failopen;
    sys.replace = failreplace;
    sys.fsync = failsync;
    sys.ftruncate = failtrunc;
    exithook = nullptr;  // the end of a real run: busy flags go at exit
    std::vector<const char*> argv{"velmaris"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    conbuffer();
    if (parseargs(static_cast<int>(argv.size()), argv.data())) {
      setup();
      runjobs();
    }
    vexit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  died = WIFSIGNALED(st);
  return plan->fired;
}

// ---------------------------------------------------------------------------
// What a system holds, read without the program's own packet and *.MSG code

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The texts of the whole messages of a packet; `why` says what else it holds.
std::string packettexts(const std::string& p, std::string& why) {
  std::string texts;
  if (p.size() < 60) {
    why = "shorter than a header and an end mark";
    return texts;
  }
  size_t at = 58;
  for (;;) {
    if (at + 2 > p.size()) {
      why = "no end mark";
      return texts;
    }
    unsigned type = static_cast<unsigned char>(p[at]) | static_cast<unsigned char>(p[at + 1]) << 8;
    if (type == 0) {
      if (at + 2 != p.size()) why = "bytes after the end mark at " + std::to_string(at);
      return texts;
    }
    if (type != 2) {
      why = "no message at " + std::to_string(at);
      return texts;
    }
    at += 14;
    for (int s = 0; s < 5; s++) {
      size_t nul = p.find('\0', at);
      if (nul == std::string::npos) {
        why = "a message cut short";
        return texts;
      }
      if (s == 4) texts += p.substr(at, nul - at) + "\n";
      at = nul + 1;
    }
  }
}

// Every file of a directory, one after the other.
std::string alltexts(const fidosystem& sys, const std::string& dir) {
  std::string all;
  for (const std::string& f : sys.listdir(dir)) all += sys.readfile(dir + "/" + f) + "\n";
  return all;
}

// The Hudson base in hudson/: its messages as "number|board|subject|text" in
// file order, and every way its files disagree.
std::vector<std::string> hudsonmsgs(const fidosystem& sys, std::vector<std::string>& faults) {
  std::vector<std::string> msgs;
  hudsonimage img;
  std::string why;
  if (!loadbase(sys.path("hudson"), img, why)) {
    faults.push_back(why);
    return msgs;
  }
  faults = verifybase(img);
  for (const msghdr& h : img.hdrs)
    if (!(h.msgattr & kMaDeleted))
      msgs.push_back(std::to_string(h.msgnum) + "|" + std::to_string(h.board) + "|" + h.subj + "|" +
                     msgtext(img, h));
  return msgs;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += "  " + x + "\n";
  return s;
}

// Left-overs no clean run may leave: busy flags, temporary and half-made files.
void nothingleft(const fidosystem& sys, std::string& problems) {
  for (const char* d : {".", "in", "out", "netmail", "echo/test", "hudson", "dupes", "unknown"})
    for (const std::string& f : sys.listdir(d)) {
      std::string up = strupper(f);
      std::string ext = up.size() > 4 ? up.substr(up.size() - 4) : "";
      if (ext == ".BSY" || ext == ".NEW" || ext == ".TMP" || ext == ".$$$")
        problems += " left behind " + std::string(d) + "/" + f + ";";
    }
  for (const std::string& f : sys.listdir("in"))
    if (strupper(f).find(".PKT") != std::string::npos) problems += " packet left " + f + ";";
}

// The fault points of one sweep, and those after which the clean run did not
// leave the system whole.
struct sweep {
  int points = 0;
  std::map<std::string, int> perkind;
  std::vector<std::string> failed;  // "write #9: what was wrong"
  std::string firstout;             // the failed and the clean run's output at the first of them

  // Records the outcome of fault point `n` of `kind`: the failed run must
  // end by itself, without a sanitizer report.
  void note(const fidosystem& sys, int kind, int n, bool fired, bool died, std::string problems,
            const runresult& clean) {
    std::string failedout = sys.readfile("failed-run.txt");
    if (died) problems += " the failed run died of a signal;";
    if (contains(failedout, "Sanitizer") || contains(failedout, "runtime error:"))
      problems += " a sanitizer report in the failed run;";
    if (fired) {
      points++;
      perkind[kKindNames[kind]]++;
    }
    if (problems.empty()) return;
    if (failed.empty()) firstout = failedout + "\n---\n" + clean.out;
    failed.push_back(std::string(kKindNames[kind]) + " #" + std::to_string(n) + ":" + problems);
  }
  // Prints the count and checks that every point passed.
  void finish(const char* job, int atleast) const {
    std::string kinds;
    for (const auto& [k, n] : perkind) kinds += " " + k + " " + std::to_string(n);
    std::printf("fault sweep %s: %d fault points tried (%s ), %zu failed\n", job, points,
                kinds.c_str(), failed.size());
    std::string list;
    for (const std::string& f : failed) list += "  " + f + "\n";
    EXPECT_TRUE(failed.empty()) << job << ": fault points after which a clean run did not "
                                << "leave the system whole:\n" << list
                                << "the failed and the clean run of the first:\n" << firstout;
    EXPECT_GE(points, atleast) << job;
  }
};

// ---------------------------------------------------------------------------
// A toss of a small packet set

const char* kTossConfig =
    "SIGDIR {dir}/sig\n"
    "DUPES {dir}/dupes\n"
    "UNKNOWN {dir}/unknown\n"
    "MSGDIR {dir}/hudson\n";
const char* kTossAreas =
    "Velmaris test system\n"
    "{dir}/echo/test TEST.ECHO 2:250/2 2:250/3\n"
    "3 TEST.HUD 2:250/2 2:250/3\n";

std::string token(int i) { return "token-" + std::to_string(100 + i) + "-end"; }

pm echomsg(const std::string& area, int i) {
  pm m;
  m.subj = "message " + std::to_string(i);
  m.text = "AREA:" + area + "\r\x01MSGID: 2:250/2 " + strprintf("%08x", 0xabc000 + i) + "\r" +
           token(i) + " text\r--- test\r * Origin: elsewhere (2:250/2)\rSEEN-BY: 250/2\r" +
           "\x01PATH: 250/2\r";
  return m;
}

// Two packets: echomail for a *.MSG and a Hudson area, a duplicate, mail for
// an unknown area and a netmail to the sysop.
void tossinput(const fidosystem& sys) {
  for (const char* d : {"sig", "dupes", "unknown", "hudson", "echo/test"}) sys.makedir(d);
  std::string a = tosstest::header(), b = tosstest::header();
  for (int i = 1; i <= 3; i++) a += tosstest::packed(echomsg(i % 2 ? "TEST.ECHO" : "TEST.HUD", i));
  a += tosstest::packed(echomsg("TEST.ECHO", 1));
  pm net;
  net.to = "Test Sysop";
  net.text = "\x01INTL 2:250/1 2:250/2\r" + token(9) + " netmail\r";
  a += tosstest::packed(net);
  for (int i = 4; i <= 6; i++) b += tosstest::packed(echomsg(i % 2 ? "TEST.ECHO" : "TEST.HUD", i));
  b += tosstest::packed(echomsg("NO.SUCH.AREA", 7));
  sys.writefile("in/00000001.PKT", a + tosstest::kEnd);
  sys.writefile("in/00000002.PKT", b + tosstest::kEnd);
}

// What is wrong with the system after the runs; empty when nothing.
std::string checktoss(const fidosystem& sys) {
  std::string problems;
  std::vector<std::string> faults;
  std::vector<std::string> hud = hudsonmsgs(sys, faults);
  for (const std::string& f : faults) problems += " Hudson base: " + f + ";";
  std::string stored = alltexts(sys, "echo/test") + joined(hud);
  std::string sent;
  for (const std::string& f : sys.listdir("out")) {
    std::string why;
    if (strupper(f).find(".OUT") == std::string::npos) continue;
    sent += packettexts(sys.readfile("out/" + f), why);
    if (!why.empty()) problems += " out/" + f + ": " + why + ";";
  }
  auto once = [&problems](const std::string& where, const std::string& text, int i) {
    int n = count(text, token(i));
    if (n != 1) problems += strprintf(" message %d %s %d times;", i, where.c_str(), n);
  };
  for (int i = 1; i <= 6; i++) {
    once("stored", stored, i);
    once("sent", sent, i);
  }
  once("among the duplicates", alltexts(sys, "dupes"), 1);
  once("in the unknown area's", alltexts(sys, "unknown"), 7);
  once("in the netmail directory", alltexts(sys, "netmail"), 9);
  nothingleft(sys, problems);
  return problems;
}

void tosssweep(const char* job, const std::vector<int>& kinds, int atleast) {
  std::string config = fidosystem::defaultconfig() + kTossConfig;
  sweep sw;
  for (int kind : kinds) {
    for (int n = 1;; n++) {
      fidosystem sys(config, kTossAreas);
      tossinput(sys);
      bool died = false;
      bool fired = failedrun(sys.dir(), {"-ET"}, kind, n, died);
      runresult clean = sys.run({"-ET"});
      std::string problems = checktoss(sys);
      if (clean.status != 0) problems += strprintf(" clean run ended with %d;", clean.status);
      sw.note(sys, kind, n, fired, died, problems, clean);
      if (!fired) break;
    }
  }
  sw.finish(job, atleast);
}

TEST(FaultSweep, TossLeavesEveryMessageOnce) {
  // About 90 points: the signature files of the two areas stay open while
  // their messages take turns, so there are fewer opens and locks than there
  // were when each change of area reopened one.
  tosssweep("toss", {kWriteCall, kRenameCall, kReplaceCall, kLockCall, kOpenCall, kSyncCall,
                     kTruncCall},
            80);
}

// ---------------------------------------------------------------------------
// -P and -R on a small Hudson base

const char* kHudsonAreas =
    "Velmaris test system\n"
    "3 TEST.HUD 2:250/2\n"
    "4 OTHER.HUD 2:250/2\n";

// A base with 10 messages in two boards (threads for the linker), tossed by a
// clean run; board 3 keeps 3 messages when purged, which leaves gaps.
void makebase(const fidosystem& sys) {
  sys.makedir("hudson");
  std::string p = tosstest::header();
  for (int i = 1; i <= 10; i++) {
    pm m;
    m.subj = i % 3 ? "Re: thread " + std::to_string(i % 2) : "thread " + std::to_string(i % 2);
    m.text = std::string("AREA:") + (i % 2 ? "TEST.HUD" : "OTHER.HUD") + "\r" + token(i) +
             " text\r--- test\r * Origin: elsewhere (2:250/2)\rSEEN-BY: 250/2\r";
    p += tosstest::packed(m);
  }
  sys.writefile("in/00000001.PKT", p + tosstest::kEnd);
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
}

void hudsonsweep(const char* job, const std::string& option) {
  std::string config =
      fidosystem::defaultconfig() + "MSGDIR {dir}/hudson\nPurgeInfo\n TEST.HUD 3\nEnd\n";
  // What one clean run leaves: the messages every run after a failed one must
  // end with.
  std::vector<std::string> want;
  {
    fidosystem sys(config, kHudsonAreas);
    makebase(sys);
    runresult r = sys.run({option});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> faults;
    want = hudsonmsgs(sys, faults);
    ASSERT_TRUE(faults.empty()) << joined(faults);
    ASSERT_GE(want.size(), 5u);
  }
  sweep sw;
  for (int kind = 0; kind < kKinds; kind++) {
    for (int n = 1;; n++) {
      fidosystem sys(config, kHudsonAreas);
      makebase(sys);
      bool died = false;
      bool fired = failedrun(sys.dir(), {option}, kind, n, died);
      runresult clean = sys.run({option});
      std::string problems;
      if (clean.status != 0) problems += strprintf(" clean run ended with %d;", clean.status);
      std::vector<std::string> faults;
      std::vector<std::string> got = hudsonmsgs(sys, faults);
      for (const std::string& f : faults) problems += " " + f + ";";
      if (got != want) problems += " messages:\n" + joined(got) + "  instead of\n" + joined(want);
      nothingleft(sys, problems);
      sw.note(sys, kind, n, fired, died, problems, clean);
      if (!fired) break;
    }
  }
  sw.finish(job, 10);
}

TEST(FaultSweep, PurgeLeavesTheBaseWhole) { hudsonsweep("-P", "-P"); }

TEST(FaultSweep, RenumberLeavesTheBaseWhole) { hudsonsweep("-R", "-R"); }

}  // namespace
