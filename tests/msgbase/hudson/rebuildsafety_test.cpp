// Hudson maintenance that a crash, another writer or a damaged base cannot turn
// into a broken base: -P, -PO, -I and -R killed at every write, rename and
// flush, the check while another process appends, the files' owners and modes,
// and packing a base whose texts overlap or lie past the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "common/e2e.h"
#include "msgbase/hudson/hudsontest.h"
#include "msgbase/hudson/maint.h"
#include "msgbase/hudson/usersfiles.h"
#include "run/jobs.h"
#include "support/strutil.h"

using namespace hudsontest;

namespace {

// Hooks on every raw call of the platform layer that changes a file; the Nth
// of them kills the process before it is made.
struct killpoint {
  static inline int n = 0, count = 0;
  static inline syscalls real;
  static void hit() {
    if (++count == n) raise(SIGKILL);
  }
  static long write(int fd, const void* b, size_t len) {
    hit();
    return real.write(fd, b, len);
  }
  static int rename(const char* a, const char* b) {
    hit();
    return real.rename(a, b);
  }
  static int replace(const char* a, const char* b) {
    hit();
    return real.replace(a, b);
  }
  static int unlink(const char* p) {
    hit();
    return real.unlink(p);
  }
  static int fsync(int fd) {
    hit();
    return real.fsync(fd);
  }
  static int ftruncate(int fd, int64_t len) {
    hit();
    return real.ftruncate(fd, len);
  }
  static void arm(int at) {
    real = sys;
    n = at;
    count = 0;
    sys.write = write;
    sys.rename = rename;
    sys.replace = replace;
    sys.unlink = unlink;
    sys.fsync = fsync;
    sys.ftruncate = ftruncate;
  }
};

// Runs `job` in a child with its console output thrown away (or kept in
// `out`): the child's exit status, or minus the signal that ended it.
int inchild(const std::function<int()>& job, std::string* out = nullptr) {
  fflush(stdout);
  std::string outfile = (std::filesystem::temp_directory_path() /
                         strprintf("hudson-child-%d.out", static_cast<int>(getpid())))
                            .string();
  pid_t pid = fork();
  if (pid == 0) {
    int to = out ? open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                 : open("/dev/null", O_WRONLY);
    dup2(to, 1);
    _exit(job());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (out) {
    *out = readbytes(outfile);
    std::filesystem::remove(outfile);
  }
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1000;
}

// The Hudson jobs of a run with one maintenance option, in the order a run has them.
int maintenance(char option) {
  finishrebuilds();
  if (option == 'I') reindex();
  if (option == 'R') renum();
  if (checkbase() != 0) return 5;
  if (option == 'P') {
    packbase();
    reindex();
  } else if (option == 'O') {
    purgeonly();
    reindex();
  }
  return 0;
}

// A run without options: what it does to a base before any mail is tossed.
int plainrun() {
  finishrebuilds();
  return checkbase();
}

using dirimage = std::map<std::string, std::string>;  // file name -> bytes

class HudsonRebuild : public basefixture {
 protected:
  void SetUp() override {
    basefixture::SetUp();
    cfg.hudson = true;
    cfg.quiet = true;
    run.startdir = dir;
    cfg.configname = file("Velmaris.Cfg");
    writebytes(cfg.configname, "SYSOP Test\n");
    storeareafile(kHudsonArea, 0, 7, "TEST.ECHO", nullptr, 0, 0, 0, 0);
    storeareafile(kHudsonArea, 0, 8, "OTHER.ECHO", nullptr, 0, 0, 0, 0);
    finishareas();
  }
  void TearDown() override {
    resetsyscalls();
    basefixture::TearDown();
  }

  void add(int board, const std::string& subj, const std::string& body) {
    setmessage(body);
    msg.subj = subj;
    area.board = static_cast<uint16_t>(board);
    ASSERT_TRUE(writehudson(area));
    closehudson();
    bodies[subj] = body;
  }
  void patch(size_t rec, size_t off, const std::string& bytes) {
    std::string h = readbytes(file("MSGHDR.BBS"));
    h.replace(rec * kHdrSize + off, bytes.size(), bytes);
    writebytes(file("MSGHDR.BBS"), h);
  }
  void quietly(void (*job)()) {
    testing::internal::CaptureStdout();
    job();
    testing::internal::GetCapturedStdout();
  }
  // Six messages on boards 7 and 8, record `deleted` of them deleted, texts
  // of one to three blocks.
  void sixmessages(size_t deleted = 1) {
    add(7, "one", "short\r");
    add(7, "two", std::string(600, 'b') + "\r");
    add(8, "three", std::string(255, 'c'));
    add(7, "four", "four\r");
    add(8, "five", std::string(300, 'e'));
    add(8, "six", "six\r");
    patch(deleted, 24, "\x01");
    quietly(reindex);
  }
  static std::string pointers(std::vector<uint16_t> v) {
    lastreadrec r;
    for (size_t b = 0; b < v.size(); b++) r.board[b] = v[b];
    uint8_t p[kLastreadSize];
    encodelastread(r, p);
    return std::string(reinterpret_cast<char*>(p), sizeof p);
  }
  static std::string user(char fill, uint16_t highread) {
    std::string u(kUserSize, fill);
    u[130] = static_cast<char>(highread & 0xff);
    u[131] = static_cast<char>(highread >> 8);
    return u;
  }

  // Every file of the directory but the configuration.
  dirimage image() {
    dirimage m;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::string n = e.path().filename();
      if (n != "Velmaris.Cfg") m[n] = readbytes(e.path().string());
    }
    return m;
  }
  void restore(const dirimage& m) {
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename() != "Velmaris.Cfg") std::filesystem::remove(e.path());
    for (const auto& [n, bytes] : m) writebytes(file(n.c_str()), bytes);
    flushdircache();
  }
  // The base passes the reader's check and every active message has the
  // text it was written with.
  void expectsound(const std::string& where) {
    hudsonimage img = load();
    std::vector<std::string> bad = verifybase(img);
    EXPECT_TRUE(bad.empty()) << where << ": " << (bad.empty() ? "" : bad[0]);
    for (const msghdr& h : img.hdrs) {
      if (h.msgattr & kMaDeleted) continue;
      EXPECT_EQ(msgtext(img, h), bodies[h.subj]) << where << ": " << h.subj;
    }
  }

  // Kills the run with `option` at each write, rename, delete and flush in
  // turn; after each kill a plain run must pass its check and leave exactly
  // the old files or exactly those of an uninterrupted run.
  void walk(char option) {
    dirimage before = image();
    std::vector<dirimage> killed;
    dirimage after;
    bool finished = false;
    for (int n = 1; n < 1000 && !finished; n++) {
      restore(before);
      int st = inchild([n, option] {
        killpoint::arm(n);
        return maintenance(option);
      });
      if (st != -SIGKILL) {
        ASSERT_EQ(st, 0) << option << " with no kill at " << n;
        after = image();
        finished = true;
        break;
      }
      std::string where = strprintf("-%c killed at %d", option, n);
      EXPECT_EQ(inchild(plainrun), 0) << where;
      killed.push_back(image());
      expectsound(where);
    }
    ASSERT_TRUE(finished) << option;
    EXPECT_FALSE(after == before) << option;
    expectsound(strprintf("-%c", option));
    size_t old = 0, done = 0;
    for (size_t i = 0; i < killed.size(); i++) {
      if (killed[i] == before)
        old++;
      else if (killed[i] == after)
        done++;
      else
        ADD_FAILURE() << "-" << option << " killed at " << i + 1 << " left a third base";
    }
    // The walk went past the step that commits the new files.
    EXPECT_GT(old, 0u) << option;
    EXPECT_GT(done, 0u) << option;
  }

  std::map<std::string, std::string> bodies;  // subject -> text
};

TEST_F(HudsonRebuild, PackKilledAnywhere) {
  sixmessages();
  writebytes(cfg.configname, "PurgeInfo\nOTHER.ECHO 1\nEnd\n");
  walk('P');
}

TEST_F(HudsonRebuild, PurgeKilledAnywhere) {
  sixmessages();
  writebytes(cfg.configname, "PurgeInfo\nOTHER.ECHO 1\nEnd\n");
  walk('O');
}

TEST_F(HudsonRebuild, ReindexKilledAnywhere) {
  sixmessages();
  std::string info = readbytes(file("MSGINFO.BBS"));
  info[0] = 0;  // a lowest number the headers do not have
  writebytes(file("MSGINFO.BBS"), info);
  walk('I');
}

TEST_F(HudsonRebuild, RenumberKilledAnywhere) {
  sixmessages(5);  // a deleted message keeps its number, which must stay the highest
  const int nums[] = {5, 7, 9, 12, 14, 20};
  for (size_t r = 0; r < 6; r++) patch(r, 0, std::string{static_cast<char>(nums[r]), 0});
  quietly(reindex);
  writebytes(file("Lastread.bbs"), pointers({9, 6, 13}) + pointers({0, 0, 0, 0, 0, 0, 12, 21}));
  writebytes(file("CURRENT.BBS"), pointers({12}));
  writebytes(file("USERS.BBS"), user('A', 6) + user('B', 12));
  walk('R');
}

// A record of each state a crash can leave behind, and what the next run makes of it.
TEST_F(HudsonRebuild, CommitRecordStates) {
  sixmessages();
  dirimage old = image();
  static const struct {
    const char* name;
    bool complete;  // the record has its end line
    int renamed;    // files of the set already renamed
    bool isnew;     // the new files are in place afterwards
  } cases[] = {
      {"complete, none renamed", true, 0, true},
      {"complete, one renamed", true, 1, true},
      {"complete, all renamed", true, 2, true},
      {"cut short", false, 0, false},
  };
  for (const auto& c : cases) {
    restore(old);
    writebytes(file("MSGHDR.NEW"), "new headers");
    writebytes(file("MSGTXT.NEW"), "new texts");
    std::string rec = "Velmaris rebuild\r\nMSGHDR.NEW\tMSGHDR.BBS\r\nMSGTXT.NEW\tMSGTXT.BBS\r\n";
    if (c.complete) rec += "end 2\r\n";
    writebytes(file(kRebuildRecord), rec);
    if (c.renamed >= 1) std::filesystem::rename(file("MSGHDR.NEW"), file("MSGHDR.BBS"));
    if (c.renamed >= 2) std::filesystem::rename(file("MSGTXT.NEW"), file("MSGTXT.BBS"));
    flushdircache();
    finishrebuild(dir);
    dirimage now = image();
    EXPECT_EQ(now["MSGHDR.BBS"], c.isnew ? "new headers" : old["MSGHDR.BBS"]) << c.name;
    EXPECT_EQ(now["MSGTXT.BBS"], c.isnew ? "new texts" : old["MSGTXT.BBS"]) << c.name;
    EXPECT_EQ(now.size(), old.size()) << c.name;  // no record, no .NEW file left
  }

  // A record naming a file outside the base directory is no record of ours.
  restore(old);
  std::string victim = std::filesystem::path(dir).filename().string() + "-victim";
  writebytes(file("MSGHDR.NEW"), "new headers");
  writebytes(file(kRebuildRecord),
             "Velmaris rebuild\r\nMSGHDR.NEW\t../" + victim + "\r\nend 1\r\n");
  flushdircache();
  finishrebuild(dir);
  EXPECT_FALSE(std::filesystem::exists(dir + "/../" + victim));
  EXPECT_TRUE(image() == old);

  // A base file that only exists as a backup is put back, and pack keeps it.
  restore(old);
  std::filesystem::rename(file("MSGTXT.BBS"), file("MSGTXT.BAK"));
  writebytes(file("MSGHDR.BAK"), "an old copy");
  flushdircache();
  finishrebuild(dir);
  EXPECT_EQ(readbytes(file("MSGTXT.BBS")), old["MSGTXT.BBS"]);
  EXPECT_TRUE(std::filesystem::exists(file("MSGHDR.BAK")));

  // A record whose program is still putting its set in place is left to it.
  restore(old);
  writebytes(file("MSGHDR.NEW"), "new headers");
  writebytes(file(kRebuildRecord), "Velmaris rebuild\r\nMSGHDR.NEW\tMSGHDR.BBS\r\nend 1\r\n");
  int held = shareopen(file(kRebuildRecord), kReadWrite, kDenyAll);
  ASSERT_GE(held, 0);
  testing::internal::CaptureStdout();
  finishrebuild(dir);
  testing::internal::GetCapturedStdout();
  fileclose(held);
  EXPECT_EQ(readbytes(file("MSGHDR.BBS")), old["MSGHDR.BBS"]);
  EXPECT_TRUE(std::filesystem::exists(file("MSGHDR.NEW")));
  EXPECT_TRUE(std::filesystem::exists(file(kRebuildRecord)));
}

// Another process appends thousands of messages while the check runs again
// and again: sizes seen in the middle of an append are no fault. The writer
// goes on until the checker has made its checks, however fast either is.
TEST_F(HudsonRebuild, CheckWhileAnotherProcessAppends) {
  for (bool share : {true, false}) {
    TearDown();
    SetUp();
    run.sharemode = share;
    add(7, "first", "first\r");
    constexpr int kMessages = 3000;
    constexpr int kChecks = 20;
    constexpr int kMostMessages = 12000;  // well inside the 16,000 a base holds
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    std::string counted = file("written.txt");
    pid_t pid = fork();
    if (pid == 0) {
      close(stop[1]);
      fcntl(stop[0], F_SETFL, O_NONBLOCK);
      int n = 0;
      for (;;) {
        setmessage(strprintf("Message %d\r", n));
        if (!writehudson(area)) _exit(1);
        n++;
        char c;
        if (n >= kMostMessages || (n >= kMessages && read(stop[0], &c, 1) == 0)) break;  // the checker is done
      }
      closehudson();
      writebytes(counted, std::to_string(n));
      _exit(0);
    }
    close(stop[0]);
    fflush(stdout);
    int out = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    int checks = 0, faults = 0, st = 0;
    for (; checks < kChecks && waitpid(pid, &st, WNOHANG) == 0; checks++)
      if (checkbase() != 0) faults++;
    close(stop[1]);
    while (waitpid(pid, &st, WNOHANG) == 0) {
      checks++;
      if (checkbase() != 0) faults++;
    }
    conflush();
    fflush(stdout);
    dup2(out, 1);
    close(out);
    close(null);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << share;
    EXPECT_EQ(faults, 0) << share << ": " << checks << " checks";
    EXPECT_EQ(load().hdrs.size(), static_cast<size_t>(std::atoi(readbytes(counted).c_str())) + 1) << share;
  }
}

// The rebuilt files keep the owner, group and mode of those they replace, so
// that a BBS running under another account can still write its base.
TEST_F(HudsonRebuild, RebuiltFilesKeepOwnerAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  sixmessages();
  writebytes(file("Lastread.bbs"), pointers({1, 2}));
  writebytes(file("USERS.BBS"), user('A', 3));
  writebytes(cfg.configname, "PurgeInfo\nOTHER.ECHO 1\nEnd\n");
  constexpr uid_t kUid = 4321;
  constexpr gid_t kGid = 4322;
  const char* files[] = {"MSGHDR.BBS",  "MSGIDX.BBS",   "MSGTOIDX.BBS", "MSGTXT.BBS",
                         "MSGINFO.BBS", "Lastread.bbs", "USERS.BBS"};
  for (const char* f : files) {
    ASSERT_EQ(chown(file(f).c_str(), kUid, kGid), 0);
    ASSERT_EQ(chmod(file(f).c_str(), 0660), 0);
  }
  static const struct {
    const char* name;
    void (*job)();
  } jobs[] = {{"reindex", reindex}, {"renum", renum}, {"purge", purgeonly}, {"pack", packbase}};
  for (const auto& j : jobs) {
    std::string before = readbytes(file("MSGINFO.BBS"));
    ASSERT_EQ(inchild([&j] {
                j.job();
                return 0;
              }),
              0)
        << j.name;
    for (const char* f : files) {
      struct stat st;
      ASSERT_EQ(stat(file(f).c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_uid, kUid) << j.name << " " << f;
      EXPECT_EQ(st.st_gid, kGid) << j.name << " " << f;
      EXPECT_EQ(st.st_mode & 07777, 0660u) << j.name << " " << f;
    }
  }
}

// Base files written in lower case keep their names through every rebuild:
// the new file takes the name on disk, no second file beside it.
TEST_F(HudsonRebuild, RebuiltFilesKeepTheirNamesOnDisk) {
  sixmessages();
  writebytes(file("Lastread.bbs"), pointers({1, 2}));
  writebytes(cfg.configname, "PurgeInfo\nOTHER.ECHO 1\nEnd\n");
  for (std::string f : {"MSGHDR.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS", "MSGTXT.BBS", "MSGINFO.BBS"}) {
    std::string lower = f;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::filesystem::rename(file(f.c_str()), file(lower.c_str()));
  }
  flushdircache();
  std::vector<std::string> names;
  for (const auto& [n, bytes] : image()) names.push_back(n);
  static const struct {
    const char* name;
    void (*job)();
  } jobs[] = {{"reindex", reindex}, {"renum", renum}, {"purge", purgeonly}, {"pack", packbase}};
  for (const auto& j : jobs) {
    EXPECT_EQ(inchild([&j] {
                j.job();
                return 0;
              }),
              0)
        << j.name;
    std::vector<std::string> now;
    for (const auto& [n, bytes] : image()) now.push_back(n);
    EXPECT_EQ(now, names) << j.name;
  }
  expectsound("lower case");
}

// The start block and block count of header record `rec`.
std::pair<unsigned, unsigned> blocksof(const std::string& hdr, size_t rec) {
  const auto* p = reinterpret_cast<const uint8_t*>(hdr.data()) + rec * kHdrSize;
  return {get16(p + 8), get16(p + 10)};
}

// Texts that overlap or reach past the end are reported by the check; a
// pack gives every message a text of its own and never wraps a start block.
TEST_F(HudsonRebuild, PackOfADamagedBase) {
  add(7, "one", "one\r");
  add(7, "two", std::string(600, 'b'));
  add(8, "three", "three\r");
  add(8, "four", "four\r");
  patch(1, 8, std::string("\x00\x00", 2));          // "two" starts where "one" does
  patch(2, 8, std::string("\x60\xea", 2));          // block 60000, far past the end
  patch(3, 8, std::string("\x04\x00\x03\x00", 4));  // blocks 4 to 6 of 0 to 5
  testing::internal::CaptureStdout();
  EXPECT_EQ(checkbase(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(contains(out, " Msgbase warning: 1 message texts overlap others")) << out;
  EXPECT_TRUE(contains(out, " Msgbase warning: 2 message texts lie past the end of MSGTXT.BBS"))
      << out;
  std::string oldtxt = readbytes(file("MSGTXT.BBS"));
  ASSERT_EQ(oldtxt.size(), 6 * kBlockSize);

  EXPECT_EQ(inchild([] {
              packbase();
              reindex();
              return 0;
            }),
            0);
  std::string hdr = readbytes(file("MSGHDR.BBS")), txt = readbytes(file("MSGTXT.BBS"));
  // Each header its own blocks, in order, all inside the file: "one" 1, "two"
  // its 3 (a copy of the blocks it pointed at), "three" none, "four" the 2
  // of its 3 that were there.
  const std::pair<unsigned, unsigned> want[] = {{0, 1}, {1, 3}, {4, 0}, {4, 2}};
  for (size_t r = 0; r < 4; r++) EXPECT_EQ(blocksof(hdr, r), want[r]) << r;
  ASSERT_EQ(txt.size(), 6 * kBlockSize);
  EXPECT_EQ(txt.substr(0, kBlockSize), oldtxt.substr(0, kBlockSize));
  EXPECT_EQ(txt.substr(kBlockSize, 3 * kBlockSize), oldtxt.substr(0, 3 * kBlockSize));
  EXPECT_EQ(txt.substr(4 * kBlockSize), oldtxt.substr(4 * kBlockSize));
  testing::internal::CaptureStdout();
  EXPECT_EQ(checkbase(), 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(contains(out, "warning")) << out;

  // Headers into an empty MSGTXT.BBS: no empty base for the check; for the
  // pack nothing to copy, nothing written.
  for (size_t r = 0; r < 4; r++) patch(r, 8, std::string("\x30\x75\x30\x75", 4));  // 30000+30000
  writebytes(file("MSGTXT.BBS"), "");
  testing::internal::CaptureStdout();
  EXPECT_EQ(checkbase(), 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(contains(out, "Empty message base")) << out;
  EXPECT_TRUE(contains(out, " Msgbase warning: 4 message texts lie past the end of MSGTXT.BBS"))
      << out;
  EXPECT_EQ(inchild([] {
              packbase();
              return 0;
            }),
            0);
  EXPECT_EQ(readbytes(file("MSGTXT.BBS")), "");
  hdr = readbytes(file("MSGHDR.BBS"));
  for (size_t r = 0; r < 4; r++) EXPECT_EQ(blocksof(hdr, r).second, 0u) << r;
}

TEST_F(HudsonRebuild, PackRefusesTextsThatDoNotFit) {
  add(7, "one", "one\r");
  add(7, "two", "two\r");
  // Two texts of 40,000 blocks each over the same blocks: their copies would
  // need 80,000, more than a start block can address.
  patch(0, 8, std::string("\x00\x00\x40\x9c", 4));
  patch(1, 8, std::string("\x00\x00\x40\x9c", 4));
  std::filesystem::resize_file(file("MSGTXT.BBS"), 40000 * kBlockSize);
  dirimage before = image();
  std::string out;
  EXPECT_EQ(inchild(
                [] {
                  packbase();
                  return 0;
                },
                &out),
            3);
  // The space asked for counts both copies.
  EXPECT_TRUE(contains(
      out, strprintf(" Packing may require up to %zu bytes", 2 * kHdrSize + 80000 * kBlockSize)))
      << out;
  EXPECT_TRUE(contains(out, " -- the texts don't fit in MSGTXT.BBS!!\n")) << out;
  EXPECT_TRUE(image() == before);
}

}  // namespace
