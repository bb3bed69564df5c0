// Several programs writing one Hudson base at once under the record locks.
#include <sys/wait.h>

#include <map>

#include "common/e2e.h"
#include "common/liverun.h"
#include "msgbase/hudson/hudsontest.h"
#include "support/strutil.h"
#include "toss/tosstest.h"

using namespace hudsontest;

namespace {

class HudsonShare : public basefixture {
 protected:
  // The body of message `n` of writer `who`: its name, then filler to a length
  // that crosses block boundaries in different places.
  static std::string bodyof(char who, int n) {
    std::string s = strprintf("%c %d\r", who, n);
    size_t len = 40 + static_cast<size_t>(n * 97 + who) % 700;
    while (s.size() < len) s += static_cast<char>('a' + s.size() % 26);
    return s;
  }

  // Every record lock comes a moment late, so that the other programs often
  // append between the writer's look at the file ends and its locks.
  static int slowlock(int fd, int64_t off, int64_t len) {
    sleepms(1);
    return reallock(fd, off, len);
  }
  static inline int (*reallock)(int, int64_t, int64_t) = nullptr;

  // Writes `count` messages; the exit status tells whether all were stored.
  [[noreturn]] void writer(char who, int count) {
    reallock = sys.lock;
    sys.lock = slowlock;
    for (int n = 1; n <= count; n++) {
      setmessage(bodyof(who, n));
      msg.subj = strprintf("%c %d", who, n);
      if (!writehudson(area)) _exit(1);
    }
    closehudson();
    _exit(0);
  }

  // Like a BBS on another node: takes the locks of MSGINFO.BBS and of the end of
  // MSGHDR.BBS for a moment, again and again, and now and then enters a
  // message of its own, until the STOP file appears.
  [[noreturn]] void bbs() {
    int info = shareopen(file("MSGINFO.BBS"), kReadWrite, kDenyNone);
    int hdr = shareopen(file("MSGHDR.BBS"), kReadWrite, kDenyNone);
    if (info < 0 || hdr < 0) _exit(3);
    int own = 0;
    for (int round = 0; !fileexists(file("STOP")); round++) {
      int64_t end = filelength(hdr);
      if (lockregion(info, 0, kInfoSize)) {
        bool both = lockregion(hdr, end, kHdrSize);
        sleepms(2);
        if (both) unlockregion(hdr, end, kHdrSize);
        unlockregion(info, 0, kInfoSize);
      }
      sleepms(20);
      if (round % 4 == 3 && own < kBbsMessages) {
        own++;
        setmessage(bodyof('C', own));
        msg.subj = strprintf("C %d", own);
        if (!writehudson(area)) _exit(1);
      }
    }
    closehudson();
    _exit(own == kBbsMessages ? 0 : 4);
  }

  static constexpr int kPerWriter = 40;
  static constexpr int kBbsMessages = 10;
};

TEST_F(HudsonShare, TwoWritersAndABbs) {
  pid_t b = fork();
  ASSERT_GE(b, 0);
  if (b == 0) bbs();
  pid_t w1 = fork();
  ASSERT_GE(w1, 0);
  if (w1 == 0) writer('A', kPerWriter);
  pid_t w2 = fork();
  ASSERT_GE(w2, 0);
  if (w2 == 0) writer('B', kPerWriter);

  int st1 = 0, st2 = 0, stb = 0;
  waitpid(w1, &st1, 0);
  waitpid(w2, &st2, 0);
  // The BBS enters all its own messages before it is told to stop.
  bool bbsdone = false;
  for (int i = 0; i < 3000 && !bbsdone && load().hdrs.size() < 2 * kPerWriter + kBbsMessages; i++) {
    bbsdone = waitpid(b, &stb, WNOHANG) == b;
    sleepms(20);
  }
  writebytes(file("STOP"), "");
  if (!bbsdone) waitpid(b, &stb, 0);
  ASSERT_TRUE(WIFEXITED(st1) && WEXITSTATUS(st1) == 0) << st1;
  ASSERT_TRUE(WIFEXITED(st2) && WEXITSTATUS(st2) == 0) << st2;
  ASSERT_TRUE(WIFEXITED(stb) && WEXITSTATUS(stb) == 0) << stb;

  hudsonimage img = load();
  std::vector<std::string> bad = verifybase(img);
  for (const std::string& s : bad) ADD_FAILURE() << s;
  std::map<std::string, int> count;
  for (const msghdr& h : img.hdrs) {
    count[h.subj]++;
    char who = h.subj[0];
    int n = std::atoi(h.subj.c_str() + 2);
    EXPECT_EQ(msgtext(img, h), bodyof(who, n)) << h.subj;
  }
  ASSERT_EQ(img.hdrs.size(), 2u * kPerWriter + kBbsMessages);
  for (char who : {'A', 'B', 'C'})
    for (int n = 1; n <= (who == 'C' ? kBbsMessages : kPerWriter); n++)
      EXPECT_EQ(count[strprintf("%c %d", who, n)], 1) << who << " " << n;
  EXPECT_EQ(img.info.high, 2 * kPerWriter + kBbsMessages);
  EXPECT_EQ(img.hdrs.back().msgnum, 2 * kPerWriter + kBbsMessages);
}

// A toss holds a base's locks while it collects the records of a packet's
// messages; a BBS that enters messages meanwhile must get the locks within
// its attempts (the writer's own: ten, with growing waits), and its messages
// stand whole between the toss's.
TEST_F(HudsonShare, ABbsEntersMessagesWhileATossHoldsTheBase) {
  constexpr int kPackets = 30, kPerPacket = 150;
  fidosystem sys(fidosystem::defaultconfig() + "MSGDIR " + dir + "\n",
                 "Velmaris test system\n3 TEST.HUD 2:250/2\n");
  for (int p = 0; p < kPackets; p++) {
    std::string pkt = tosstest::header();
    for (int i = 0; i < kPerPacket; i++) {
      tosstest::pm m;
      m.subj = strprintf("T %d", p * kPerPacket + i);
      m.text = "AREA:TEST.HUD\r" + bodyof('T', p * kPerPacket + i) + "\r--- test\r * Origin: hub (2:250/2)\r" +
               "SEEN-BY: 250/1 2\r\x01PATH: 250/2\r";
      pkt += tosstest::packed(m);
    }
    sys.writefile(strprintf("in/%08X.PKT", p + 1), pkt + std::string(2, '\0'));
  }
  liverun toss(sys, {"-ET"});
  pid_t b = fork();
  ASSERT_GE(b, 0);
  if (b == 0) {
    // The BBS: a message every few milliseconds while the toss runs, each
    // written at once under its own locks; the longest write is kept.
    uint64_t longest = 0;
    int own = 0;
    while (!fileexists(file("STOP")) && own < 2000) {
      own++;
      setmessage(bodyof('C', own));
      msg.subj = strprintf("C %d", own);
      uint64_t t0 = monotonicms();
      if (!writehudson(area)) _exit(1);
      longest = std::max(longest, monotonicms() - t0);
      sleepms(3);
    }
    closehudson();
    writebytes(file("BBS"), strprintf("%d %llu", own, static_cast<unsigned long long>(longest)));
    _exit(0);
  }
  ASSERT_TRUE(toss.finish(60)) << toss.out;
  writebytes(file("STOP"), "");
  int stb = 0;
  waitpid(b, &stb, 0);
  EXPECT_EQ(toss.status, 0) << toss.out;
  ASSERT_TRUE(WIFEXITED(stb) && WEXITSTATUS(stb) == 0) << stb;
  int own = 0;
  unsigned long long longest = 0;
  ASSERT_EQ(std::sscanf(readbytes(file("BBS")).c_str(), "%d %llu", &own, &longest), 2);
  std::printf("BBS: %d messages entered during the toss, longest write %llu ms\n", own, longest);

  hudsonimage img = load();
  for (const std::string& f : verifybase(img)) ADD_FAILURE() << f;
  std::map<std::string, int> count;
  for (const msghdr& h : img.hdrs) {
    count[h.subj]++;
    int n = std::atoi(h.subj.c_str() + 2);
    std::string body = msgtext(img, h);
    if (h.subj[0] == 'C')
      EXPECT_EQ(body, bodyof('C', n)) << h.subj;
    else
      EXPECT_EQ(body.substr(0, body.find("\r--- test\r")), bodyof('T', n)) << h.subj;
  }
  for (int n = 0; n < kPackets * kPerPacket; n++) EXPECT_EQ(count[strprintf("T %d", n)], 1) << n;
  for (int n = 1; n <= own; n++) EXPECT_EQ(count[strprintf("C %d", n)], 1) << n;
  EXPECT_EQ(img.hdrs.size(), static_cast<size_t>(kPackets * kPerPacket + own)) << toss.out;
  EXPECT_EQ(img.info.high, kPackets * kPerPacket + own);
}

// A toss killed at a system call, then a message entered on the BBS before
// the next run: the next run must never take back the BBS's message, nor
// store the toss's messages twice. The kills land before the packet's
// records are written, while the locks are let go after they are (fcntl),
// at the flush before the packet goes, and at its removal. (A kill between
// the writes of the five files, followed by a BBS write before the next run,
// leaves the files in disagreement whatever the next run does: the base
// check at its start then stops it.)
TEST_F(HudsonShare, ABbsMessageAfterAKilledTossSurvivesTheNextRun) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  constexpr int kMessages = 6;
  int points = 0;
  for (const char* call : {"fcntl", "fsync,syncfs", "unlink", "openat"}) {
    for (int when = 1; when < 200; when++) {
      // A fresh base for each kill point.
      for (const char* f : {"MSGHDR.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS", "MSGTXT.BBS"}) writebytes(file(f), "");
      writebytes(file("MSGINFO.BBS"), std::string(kInfoSize, '\0'));
      fidosystem sys(fidosystem::defaultconfig() + "MSGDIR " + dir + "\n",
                     "Velmaris test system\n3 TEST.HUD 2:250/2\n");
      std::string pkt = tosstest::header();
      for (int i = 1; i <= kMessages; i++) {
        tosstest::pm m;
        m.subj = strprintf("T %d", i);
        m.text = "AREA:TEST.HUD\r" + bodyof('T', i) + "\r--- test\r * Origin: hub (2:250/2)\rSEEN-BY: 250/1 2\r";
        pkt += tosstest::packed(m);
      }
      sys.writefile("in/00000001.PKT", pkt + std::string(2, '\0'));
      runresult killed =
          sys.run({"-ET"}, {"strace", "-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                            std::string("trace=") + call, "-e",
                            std::string("inject=") + call + ":signal=SIGKILL:when=" + std::to_string(when)});
      if (killed.status == 0) break;
      points++;
      setmessage(bodyof('C', when));
      msg.subj = "C 1";
      ASSERT_TRUE(writehudson(area));
      closehudson();
      runresult again = sys.run({"-ET"});
      std::string what = std::string("killed at ") + call + " " + std::to_string(when);
      EXPECT_EQ(again.status, 0) << what << "\n" << again.out;
      hudsonimage img = load();
      for (const std::string& f : verifybase(img)) ADD_FAILURE() << what << ": " << f;
      std::map<std::string, int> count;
      for (const msghdr& h : img.hdrs) {
        count[h.subj]++;
        if (h.subj == "C 1") {
          EXPECT_EQ(msgtext(img, h), bodyof('C', when)) << what;
        }
      }
      EXPECT_EQ(count["C 1"], 1) << what;
      for (int i = 1; i <= kMessages; i++) EXPECT_EQ(count[strprintf("T %d", i)], 1) << what << ", message " << i;
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::printf("killed tosses checked: %d\n", points);
  EXPECT_GT(points, 10);
}

// A toss that waits for a link's busy flag (the mailer is sending to it)
// while it holds a base's records: it lets the base's locks go first, so a
// BBS that writes meanwhile gets them within its attempts.
TEST_F(HudsonShare, ABbsGetsTheBaseWhileTheTossWaitsForABusyFlag) {
  fidosystem sys(fidosystem::defaultconfig() + "MSGDIR " + dir + "\n",
                 "Velmaris test system\n3 TEST.HUD 2:250/2 2:250/3\n");
  std::string pkt = tosstest::header();
  for (int i = 1; i <= 3; i++) {
    tosstest::pm m;
    m.subj = strprintf("T %d", i);
    // The second is new to 2:250/3: it is sent there, past the busy flag.
    m.text = "AREA:TEST.HUD\r" + bodyof('T', i) + "\r--- test\r * Origin: hub (2:250/2)\r" +
             (i == 2 ? "SEEN-BY: 250/1 2\r" : "SEEN-BY: 250/1 2 3\r");
    pkt += tosstest::packed(m);
  }
  sys.writefile("in/00000001.PKT", pkt + std::string(2, '\0'));
  sys.writefile("out/00fa0003.bsy", strprintf("%ld\n", static_cast<long>(getpid())));
  liverun toss(sys, {"-ET"});
  sleepms(1000);  // the toss waits for the flag by now, the first message held
  pid_t b = fork();
  ASSERT_GE(b, 0);
  if (b == 0) {
    setmessage(bodyof('C', 1));
    msg.subj = "C 1";
    bool ok = writehudson(area);
    closehudson();
    _exit(ok ? 0 : 1);
  }
  int stb = 0;
  waitpid(b, &stb, 0);
  sys.removefile("out/00fa0003.bsy");
  ASSERT_TRUE(toss.finish(60)) << toss.out;
  EXPECT_TRUE(WIFEXITED(stb) && WEXITSTATUS(stb) == 0) << "the BBS did not get the locks: " << stb;
  EXPECT_EQ(toss.status, 0) << toss.out;
  hudsonimage img = load();
  for (const std::string& f : verifybase(img)) ADD_FAILURE() << f;
  std::map<std::string, int> count;
  for (const msghdr& h : img.hdrs) count[h.subj]++;
  for (const char* s : {"T 1", "T 2", "T 3", "C 1"}) EXPECT_EQ(count[s], 1) << s << "\n" << toss.out;
  std::string out = sys.readfile("out/00FA0003.OUT");
  EXPECT_NE(out.find(bodyof('T', 2)), std::string::npos);
  EXPECT_EQ(out.find(bodyof('T', 1)), std::string::npos);
}

}  // namespace
