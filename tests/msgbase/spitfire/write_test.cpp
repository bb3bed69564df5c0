// The Spitfire writer: the records a message leaves in a board, numbering,
// text records, names and flags, and what a failed write leaves behind.
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "common/e2e.h"
#include "msgbase/spitfire/sftest.h"
#include "support/strutil.h"

using namespace sftest;

namespace {

class SpitfireWrite : public sffixture {
 protected:
  bool write() {
    testing::internal::CaptureStdout();
    bool ok = writespitfire(area);
    out = testing::internal::GetCapturedStdout();
    return ok;
  }
  std::string out;
};

TEST_F(SpitfireWrite, FirstMessageMakesTheBoard) {
  ASSERT_TRUE(write()) << out;
  EXPECT_TRUE(out.empty()) << out;
  for (const char* f : {"SFMSG05.IDX", "SFMSG05.PTR", "SFMSG05.DAT"})
    EXPECT_TRUE(std::filesystem::exists(file(f))) << f;
  board b = load();
  ASSERT_EQ(b.ptrs.size(), 1u);
  ASSERT_EQ(b.idx.size(), 1u);
  EXPECT_EQ(b.ptrbytes, kSfPtrSize);
  EXPECT_EQ(b.idxbytes, kSfIdxSize);
  EXPECT_EQ(b.dat.size(), kSfDatSize);
  const sfptr& r = b.ptrs[0];
  EXPECT_EQ(r.date, "03-05-93 14:07:59");
  EXPECT_EQ(r.from, "Joe Sender");
  EXPECT_EQ(r.to, "All");
  EXPECT_EQ(r.to2, "All");
  EXPECT_EQ(r.subj, "Hello");
  EXPECT_EQ(r.mark, 1);
  EXPECT_EQ(r.sent, 1);
  EXPECT_EQ(r.deleted + r.received + r.killsent + r.priv + r.b155 + r.b156, 0);
  EXPECT_EQ(r.first, 0);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.board, 5);
  EXPECT_EQ(r.msgnum, 1u);
  EXPECT_EQ(r.msgnum2, 1u);
  EXPECT_EQ(r.dest, "");
  EXPECT_EQ(b.idx[0].msgnum, 1u);
  EXPECT_EQ(b.idx[0].msgnum2, 1u);
  EXPECT_EQ(b.text(r), "Body text\x01");
  EXPECT_EQ(b.dat.substr(11), std::string(kSfDatSize - 11, '\0'));  // the record's unused bytes
}

// Numbers follow the last record's number, whatever it is; the text follows
// the board's last DAT record.
TEST_F(SpitfireWrite, NumbersAndTextFollowTheBoard) {
  writeboard(dir, 5, {sfmsg{}, sfmsg{}, sfmsg{}});
  std::string ptr = readbytes(file("SFMSG05.PTR"));
  ptr[2 * kSfPtrSize + kPtrNum] = 41;  // the last record says #41
  writebytes(file("SFMSG05.PTR"), ptr);
  ASSERT_TRUE(write()) << out;
  setmessage("Second\r");
  ASSERT_TRUE(write()) << out;
  board b = load();
  ASSERT_EQ(b.ptrs.size(), 5u);
  EXPECT_EQ(b.ptrs[3].msgnum, 42u);
  EXPECT_EQ(b.ptrs[4].msgnum, 43u);
  EXPECT_EQ(b.idx[4].msgnum, 43u);
  EXPECT_EQ(b.ptrs[3].first, 3);
  EXPECT_EQ(b.ptrs[4].first, 4);
  EXPECT_EQ(b.text(b.ptrs[4]), "Second\x01");
}

// A board whose files end in a piece of a record (a write broken off by
// another program) takes the new records in place of the pieces.
TEST_F(SpitfireWrite, PiecesOfRecordsAreWrittenOver) {
  writeboard(dir, 5, {sfmsg{}});
  for (const char* f : {"SFMSG05.PTR", "SFMSG05.IDX", "SFMSG05.DAT"})
    writebytes(file(f), readbytes(file(f)) + std::string(9, '\x77'));
  ASSERT_TRUE(write()) << out;
  board b = load();
  EXPECT_EQ(b.ptrbytes, 2 * kSfPtrSize);
  EXPECT_EQ(b.idxbytes, 2 * kSfIdxSize);
  EXPECT_EQ(b.dat.size(), 2 * kSfDatSize);
  EXPECT_EQ(b.ptrs[1].msgnum, 2u);
  EXPECT_EQ(b.ptrs[1].first, 1);
  EXPECT_EQ(b.text(b.ptrs[1]), "Body text\x01");
}

TEST_F(SpitfireWrite, TextRecords) {
  static const struct {
    std::string body;
    std::vector<size_t> sizes;  // bytes of each DAT record
    std::string stored;         // empty: not checked
  } cases[] = {
      {std::string(300, 'x'), {127, 127, 46}, ""},
      {std::string(254, 'y'), {127, 127}, ""},
      {"Line one\r\nLine two\r\n", {18}, "Line one\x01Line two\x01"},
      {"\x01PID: x\rText\n", {13}, "@PID: x\x01Text\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 20));
    std::filesystem::remove(file("SFMSG05.DAT"));
    std::filesystem::remove(file("SFMSG05.PTR"));
    std::filesystem::remove(file("SFMSG05.IDX"));
    closespitfire();
    setmessage(c.body);
    ASSERT_TRUE(write()) << out;
    board b = load();
    ASSERT_EQ(b.ptrs.size(), 1u);
    ASSERT_EQ(b.ptrs[0].count, c.sizes.size());
    ASSERT_EQ(b.dat.size(), c.sizes.size() * kSfDatSize);
    for (size_t i = 0; i < c.sizes.size(); i++)
      EXPECT_EQ(static_cast<uint8_t>(b.dat[i * kSfDatSize]), c.sizes[i]) << "record " << i;
    if (!c.stored.empty()) {
      EXPECT_EQ(b.text(b.ptrs[0]), c.stored);
    }
  }
}

TEST_F(SpitfireWrite, NetmailAreaTextStartsWithItsOrigin) {
  area.tag = "NETMAIL";
  msg.area.clear();
  msg.orig = {2, 250, 3, 4};
  ASSERT_TRUE(write()) << out;
  board b = load();
  ASSERT_EQ(b.ptrs.size(), 1u);
  EXPECT_EQ(b.text(b.ptrs[0]),
            "@MSGFROM 2:250/3.4\x01\x01"
            "Body text\x01");
}

// Names are cut to 30 and the subject to 40 (the message's own too); SYSOPCVT
// names become the SYSOP name; the index holds the check values of the names
// as stored.
TEST_F(SpitfireWrite, NamesSubjectAndIndex) {
  cfg.sysopcvt = "The Alias";
  msg.from = std::string(35, 'F');
  msg.to = "the alias";
  msg.subj = std::string(50, 'S');
  ASSERT_TRUE(write()) << out;
  setmessage("Two\r");
  msg.from = "123456789";
  msg.to = "Joe";
  ASSERT_TRUE(write()) << out;
  board b = load();
  ASSERT_EQ(b.ptrs.size(), 2u);
  EXPECT_EQ(b.ptrs[0].from, std::string(30, 'F'));
  EXPECT_EQ(b.ptrs[0].to, "Test Sysop");
  EXPECT_EQ(b.ptrs[0].to2, "Test Sysop");
  EXPECT_EQ(b.ptrs[0].subj, std::string(40, 'S'));
  EXPECT_EQ(b.idx[0].fromcrc, textcrc(std::string(30, 'F')));
  EXPECT_EQ(b.idx[0].tocrc, textcrc("Test Sysop"));
  // CRC-32 of "123456789" without its final inversion.
  EXPECT_EQ(b.idx[1].fromcrc, 0x340BC6D9u);
  EXPECT_EQ(msg.subj, "Hello");
}

TEST_F(SpitfireWrite, SubjectOfTheMessageIsCutInPlace) {
  msg.subj = std::string(50, 'S');
  ASSERT_TRUE(write()) << out;
  EXPECT_EQ(msg.subj, std::string(40, 'S'));
}

TEST_F(SpitfireWrite, FlagBytes) {
  static const struct {
    uint8_t flagsa;
    bool bridgein;
    uint8_t sent, killsent, priv;
  } cases[] = {
      {0, false, 1, 0, 0},
      {0, true, 0, 0, 0},
      {kFlagKillSent | kFlagPrivate | kFlagReceived | kFlagSent, false, 1, 1, 1},
      {kFlagSent, true, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.flagsa} << " in " << c.bridgein);
    setmessage("x\r");
    msg.flagsa = c.flagsa;
    area.bridgein = c.bridgein;
    ASSERT_TRUE(write()) << out;
    const sfptr r = load().ptrs.back();
    EXPECT_EQ(r.sent, c.sent);
    EXPECT_EQ(r.killsent, c.killsent);
    EXPECT_EQ(r.priv, c.priv);
    EXPECT_EQ(r.received, 0);
    EXPECT_EQ(r.deleted, 0);
  }
}

TEST_F(SpitfireWrite, NullMessageIsHandledAndNotStored) {
  setmessage("");
  ASSERT_TRUE(write());
  EXPECT_EQ(out, " Null message, not tossed");
  cfg.quiet = true;
  ASSERT_TRUE(write());
  EXPECT_EQ(out, "");
  EXPECT_TRUE(load().ptrs.empty());
}

TEST_F(SpitfireWrite, FixdatesTakesNowForDatesAhead) {
  cfg.fixdates = true;
  uint32_t ahead = static_cast<uint32_t>(nowseconds()) + 3 * 86400;
  msg.datevalue = ahead;
  uint32_t before = static_cast<uint32_t>(nowseconds());
  ASSERT_TRUE(write());
  uint32_t after = static_cast<uint32_t>(nowseconds());
  EXPECT_GE(msg.datevalue, before);
  EXPECT_LE(msg.datevalue, after);
  struct tm t;
  localtm(static_cast<time_t>(msg.datevalue), t);
  EXPECT_EQ(load().ptrs[0].date, strprintf("%02d-%02d-%02d %02d:%02d:%02d", t.tm_mon + 1, t.tm_mday,
                                           t.tm_year % 100, t.tm_hour, t.tm_min, t.tm_sec));

  // Without FIXDATES the date stays.
  cfg.fixdates = false;
  setmessage("x\r");
  msg.datevalue = ahead;
  ASSERT_TRUE(write());
  EXPECT_EQ(msg.datevalue, ahead);
}

TEST_F(SpitfireWrite, UnopenableBoardStoresNothingSilently) {
  cfg.sfmsgdir = dir + "/missing";
  EXPECT_FALSE(write());
  EXPECT_EQ(out, "");
  cfg.sfmsgdir = dir;
  std::filesystem::create_directory(file("SFMSG05.DAT"));  // the IDX and PTR files open
  EXPECT_FALSE(write());
  EXPECT_EQ(out, "");
  EXPECT_EQ(sf.board, 0);
  area.board = 6;
  EXPECT_TRUE(write());  // another board still takes messages
}

// The Nth write fails: the board is left as it was before the message.
TEST_F(SpitfireWrite, FailedWriteLeavesTheBoardAsItWas) {
  static int writes, fail;
  for (fail = 1; fail <= 3; fail++) {
    SCOPED_TRACE(fail);
    closespitfire();
    writeboard(dir, 5, {sfmsg{}, sfmsg{}});
    std::string before[3];
    const char* names[3] = {"SFMSG05.DAT", "SFMSG05.PTR", "SFMSG05.IDX"};
    for (int i = 0; i < 3; i++) before[i] = readbytes(file(names[i]));
    setmessage(std::string(200, 'z'));
    writes = 0;
    sys.write = [](int fd, const void* buf, size_t n) -> long {
      if (++writes == fail) {
        errno = ENOSPC;
        return -1;
      }
      return ::write(fd, buf, n);
    };
    bool ok = write();
    resetsyscalls();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(contains(out, strprintf(" Error writing %s (", names[fail - 1]))) << out;
    EXPECT_TRUE(contains(out, "), message not stored!\n")) << out;
    for (int i = 0; i < 3; i++) EXPECT_EQ(readbytes(file(names[i])), before[i]) << names[i];
    // The board takes the next message as if nothing had happened.
    ASSERT_TRUE(write()) << out;
    EXPECT_EQ(load().ptrs.back().msgnum, 3u);
  }
}

// Another program holds the lock on the end of the PTR file: after ten tries
// the run ends with status 1.
TEST_F(SpitfireWrite, LockedBoardEndsTheRun) {
  ASSERT_TRUE(write());
  int other = shareopen(file("SFMSG05.PTR"), kReadWrite, kDenyNone);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(lockregion(other, kSfPtrSize, kSfPtrSize));
  EXPECT_EXIT(
      {
        testing::internal::CaptureStdout();
        writespitfire(area);
      },
      testing::ExitedWithCode(1), "");
  fileclose(other);
  // Without share mode no locks are taken.
  run.sharemode = false;
  other = shareopen(file("SFMSG05.PTR"), kReadWrite, kDenyNone);
  ASSERT_TRUE(lockregion(other, kSfPtrSize, kSfPtrSize));
  EXPECT_TRUE(write());
  fileclose(other);
}

// Two programs append to one board at the same time: every message is there
// once, with its own number and its own text records.
TEST_F(SpitfireWrite, TwoWritersShareABoard) {
  constexpr int kEach = 30;
  pid_t kids[2];
  for (int w = 0; w < 2; w++) {
    kids[w] = fork();
    ASSERT_GE(kids[w], 0);
    if (kids[w] == 0) {
      closespitfire();
      for (int n = 1; n <= kEach; n++) {
        setmessage(strprintf("%c %d\r", 'A' + w, n) +
                   std::string(static_cast<size_t>(n * 37 % 300), '.'));
        if (!writespitfire(area)) _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  board b = load();
  ASSERT_EQ(b.ptrs.size(), 2u * kEach);
  ASSERT_EQ(b.idx.size(), 2u * kEach);
  std::vector<bool> used(b.dat.size() / kSfDatSize);
  std::vector<std::string> heads;
  for (size_t i = 0; i < b.ptrs.size(); i++) {
    const sfptr& r = b.ptrs[i];
    EXPECT_EQ(r.msgnum, i + 1);
    EXPECT_EQ(b.idx[i].msgnum, i + 1);
    for (size_t d = r.first; d < size_t{r.first} + r.count && d < used.size(); d++) {
      EXPECT_FALSE(used[d]) << "DAT record " << d;
      used[d] = true;
    }
    std::string t = b.text(r);
    heads.push_back(t.substr(0, t.find('\x01')));
  }
  std::sort(heads.begin(), heads.end());
  EXPECT_EQ(std::unique(heads.begin(), heads.end()), heads.end());
}

}  // namespace
