// Several programs writing one Hudson base at once under the record locks.
#include <sys/wait.h>

#include <map>

#include "msgbase/hudson/hudsontest.h"
#include "support/strutil.h"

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

}  // namespace
