// An open JAM base: a new base's files, messages appended and read back
// with their subfields, text and index, headers changed in place, last-read
// records, damaged files told apart, the lock between two writers, and a
// write that fails half-way cut back.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "msgbase/jam/jamtest.h"

using namespace jamtest;

namespace {

class JamBase : public jamfixture {};

// Takes the lock, then reads the base header again before appending, so the new number follows
// what is in the files at that moment. The header comes in by value: jamappend fills in msgnum in
// this copy, and the caller gets the number as the result. The checks are EXPECT, since gtest's
// ASSERT macros cannot be used in a function that returns a value; so the unlock is reached after
// a failed check too.
uint32_t appendone(jambase& b, jammsghdr h, const std::string& text) {
  EXPECT_TRUE(jamlock(b));
  EXPECT_EQ(jamreadbase(b), jamresult::kOk);
  const char* failed = nullptr;
  EXPECT_TRUE(jamappend(b, h, text, &failed)) << (failed ? failed : "") << " " << b.error;
  jamunlock(b);
  return h.msgnum;
}

// The read-only open has to come first: it shows that a missing base is reported as kNoMessage,
// which could not be seen once kCreate has made the files.
TEST_F(JamBase, ANewBaseIsAnEmptyBaseOtherProgramsOpen) {
  jamhold b;
  EXPECT_EQ(jamopen(b, base(), jamopenmode::kRead), jamresult::kNoMessage);
  ASSERT_EQ(jamopen(b, base(), jamopenmode::kCreate), jamresult::kOk);
  EXPECT_EQ(jamcount(b), 0u);
  EXPECT_EQ(jamhighest(b), 0u);
  jamclose(b);
  // Lower-case names: what jamnntpd and crashmail open.
  std::string hdr = readbytes(base() + ".jhr");
  ASSERT_EQ(hdr.size(), kJamBaseHdrSize);
  // The length is given because the fourth byte is a NUL, which would end a plain C string. Bytes
  // 4 to 7 are passed over below: they hold the date the base was made, which differs from run to
  // run.
  EXPECT_EQ(hdr.substr(0, 4), std::string("JAM\0", 4));
  EXPECT_EQ(hdr.substr(8, 12), unhex("00 00 00 00 00 00 00 00 ff ff ff ff"));  // mod, active, pw
  // The number of the first message, low byte first: an empty base starts counting at 1.
  EXPECT_EQ(hdr.substr(20, 4), unhex("01 00 00 00"));
  EXPECT_EQ(readbytes(base() + ".jdt"), "");
  EXPECT_EQ(readbytes(base() + ".jdx"), "");
  EXPECT_TRUE(std::filesystem::exists(base() + ".jlr"));

  // Opening it again (any letter case of the files) changes nothing.
  std::filesystem::rename(base() + ".jhr", base() + ".JHR");
  // Just the header file has changed case, so the open must match each file by itself. Had it
  // missed .JHR, kCreate would have made a second header beside it.
  ASSERT_EQ(jamopen(b, base(), jamopenmode::kCreate), jamresult::kOk);
  jamclose(b);
  EXPECT_EQ(readbytes(base() + ".JHR"), hdr);
  jammsghdr h;
  ASSERT_EQ(jamopen(b, base(), jamopenmode::kRead), jamresult::kOk);
  EXPECT_EQ(jamreadmsg(b, 1, h), jamresult::kNoMessage);
}

TEST_F(JamBase, AppendedMessagesReadBackWithTheirFields) {
  jamhold b;
  ASSERT_EQ(jamopen(b, base(), jamopenmode::kCreate), jamresult::kOk);
  jammsghdr one = echohdr("Joe Sender", "All", "First");
  jamaddfield(one, kJamSubMsgId, "2:250/3 12345678");
  // The caller sets the CRC itself, next to the subfield it belongs to; the read below checks that
  // both come back.
  one.msgidcrc = jamcrc("2:250/3 12345678");
  one.datewritten = 0x5a000000;
  EXPECT_EQ(appendone(b, one, "Line one\rLine two\r"), 1u);
  EXPECT_EQ(appendone(b, echohdr("Ann", "Joe Sender", "Second"), "Reply\r"), 2u);
  // Each append adds one to both counters, so two messages take them from 0 to 2.
  EXPECT_EQ(b.hdr.activemsgs, 2u);
  EXPECT_EQ(b.hdr.modcounter, 2u);
  jamclose(b);

  // Opened again so that the counts and fields below come from the files and not from what the
  // writer had in memory.
  ASSERT_EQ(jamopen(b, base(), jamopenmode::kRead), jamresult::kOk);
  EXPECT_EQ(jamcount(b), 2u);
  EXPECT_EQ(jamhighest(b), 2u);
  EXPECT_EQ(b.hdr.activemsgs, 2u);
  jammsghdr h;
  ASSERT_EQ(jamreadmsg(b, 1, h), jamresult::kOk);
  EXPECT_EQ(h.msgnum, 1u);
  EXPECT_EQ(h.datewritten, 0x5a000000u);
  EXPECT_EQ(h.msgidcrc, jamcrc("2:250/3 12345678"));
  EXPECT_EQ(h.attr, kJamTypeEcho);
  ASSERT_NE(jamfield(h, kJamSubSender), nullptr);
  EXPECT_EQ(*jamfield(h, kJamSubSender), "Joe Sender");
  EXPECT_EQ(*jamfield(h, kJamSubReceiver), "All");
  EXPECT_EQ(*jamfield(h, kJamSubSubject), "First");
  EXPECT_EQ(*jamfield(h, kJamSubMsgId), "2:250/3 12345678");
  // A subfield the message does not have gives a null pointer, so a caller must test the result
  // before using it.
  EXPECT_EQ(jamfield(h, kJamSubPid), nullptr);
  std::string text;
  ASSERT_EQ(jamreadtext(b, h, text), jamresult::kOk);
  EXPECT_EQ(text, "Line one\rLine two\r");

  // The index: the receiver's CRC in lower case and the header's offset.
  jamidx ix;
  ASSERT_EQ(jamreadidx(b, 2, ix), jamresult::kOk);
  EXPECT_EQ(ix.usercrc, jamcrc("joe sender"));
  jammsghdr walk;
  uint32_t next = 0;
  // The walk starts right behind the base header and takes the end of each message header as the
  // start of the next. That end must equal the index offset of message 2, and after message 2 the
  // size of .jhr: the headers lie end to end with no gap.
  ASSERT_EQ(jamreadhdrat(b, static_cast<uint32_t>(kJamBaseHdrSize), walk, &next), jamresult::kOk);
  EXPECT_EQ(next, ix.hdroffset);
  ASSERT_EQ(jamreadhdrat(b, ix.hdroffset, walk, &next), jamresult::kOk);
  EXPECT_EQ(*jamfield(walk, kJamSubSubject), "Second");
  EXPECT_EQ(next, readbytes(base() + ".jhr").size());
  std::vector<jamidx> all;
  // Ten records are asked for and two exist: the range is cut to what is there, and that is no
  // error.
  ASSERT_EQ(jamreadidxs(b, 1, 10, all), jamresult::kOk);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].hdroffset, kJamBaseHdrSize);
  EXPECT_EQ(all[1].hdroffset, ix.hdroffset);
  // One past the last number, and below the first.
  EXPECT_EQ(jamreadmsg(b, 3, h), jamresult::kNoMessage);
  EXPECT_EQ(jamreadmsg(b, 0, h), jamresult::kNoMessage);
}

TEST_F(JamBase, LargeMessagesKeepEveryKludgeAndByte) {
  // 300 control lines, 64 KB of text, names of 35 characters.
  jamhold b;
  ASSERT_EQ(jamopen(b, base(), jamopenmode::kCreate), jamresult::kOk);
  std::string name35 = "Abcdefghij Klmnopqrst Uvwxyzabcd Ef";
  ASSERT_EQ(name35.size(), 35u);
  jammsghdr h = echohdr(name35, name35, "Big");
  for (int i = 0; i < 300; i++) jamaddfield(h, kJamSubFtsKludge, "X-KLUDGE: " + std::to_string(i));
  std::string text;
  while (text.size() < 65536) text += "0123456789abcdef0123456789abcdef0123456789abcdef012345678901234\r";
  // A line is 64 bytes with its \r, so 1024 of them make exactly 65536 and nothing is cut here;
  // the call keeps the size right should the line be changed.
  text.resize(65536);
  uint32_t n = appendone(b, h, text);
  jamclose(b);
  ASSERT_EQ(jamopen(b, base(), jamopenmode::kRead), jamresult::kOk);
  jammsghdr r;
  ASSERT_EQ(jamreadmsg(b, n, r), jamresult::kOk);
  EXPECT_EQ(*jamfield(r, kJamSubSender), name35);
  EXPECT_EQ(*jamfield(r, kJamSubReceiver), name35);
  size_t kludges = 0;
  for (const jamsubfield& f : r.subs)
    if (f.loid == kJamSubFtsKludge) {
      // The running count is also the number expected in the text, so this checks the order of the
      // repeated subfields as well as their content.
      EXPECT_EQ(f.data, "X-KLUDGE: " + std::to_string(kludges));
      kludges++;
    }
  EXPECT_EQ(kludges, 300u);
  std::string back;
  ASSERT_EQ(jamreadtext(b, r, back), jamresult::kOk);
  EXPECT_EQ(back, text);
  jamidx ix;
  ASSERT_EQ(jamreadidx(b, n, ix), jamresult::kOk);
  EXPECT_EQ(ix.usercrc, jamcrc(name35));
}

TEST_F(JamBase, HeadersChangeInPlaceAndIndexRecordsCanBeCleared) {
  jamhold b;
  ASSERT_EQ(jamopen(b, base(), jamopenmode::kCreate), jamresult::kOk);
  appendone(b, echohdr("Joe", "All", "One"), "a\r");
  appendone(b, echohdr("Joe", "All", "Two"), "b\r");
  jamidx ix;
  // jamupdatehdr works on a file offset, not a message number, and the index record is where that
  // offset is found.
  ASSERT_EQ(jamreadidx(b, 1, ix), jamresult::kOk);
  jammsghdr h;
  // The whole header is read first and just two members are changed, so that the write puts back
  // the others as they were. The attribute is or-ed in for the same reason: kJamTypeEcho must
  // survive.
  ASSERT_EQ(jamreadmsg(b, 1, h), jamresult::kOk);
  h.attr |= kJamSent;
  h.reply1st = 2;
  ASSERT_TRUE(jamlock(b));
  ASSERT_TRUE(jamupdatehdr(b, ix.hdroffset, h));
  // Changing a header in place does not count as a modification by itself; the caller raises the
  // counter and writes the base header. Two appends and this one make the 3 expected below.
  b.hdr.modcounter++;
  ASSERT_TRUE(jamwritebase(b));
  ASSERT_TRUE(jamwriteidx(b, 2, jamidx{}));  // "no message"
  jamunlock(b);
  jamclose(b);
  ASSERT_EQ(jamopen(b, base(), jamopenmode::kRead), jamresult::kOk);
  EXPECT_EQ(b.hdr.modcounter, 3u);
  jammsghdr r;
  ASSERT_EQ(jamreadmsg(b, 1, r), jamresult::kOk);
  EXPECT_EQ(r.attr, kJamTypeEcho | kJamSent);
  EXPECT_EQ(r.reply1st, 2u);
  EXPECT_EQ(*jamfield(r, kJamSubSubject), "One");
  // Nothing but its index record was changed for message 2, and that is enough to make the number
  // read as empty.
  EXPECT_EQ(jamreadmsg(b, 2, r), jamresult::kNoMessage);
}

TEST_F(JamBase, LastReadRecordsAreFoundByTheUsersName) {
  jamhold b;
  ASSERT_EQ(jamopen(b, base(), jamopenmode::kCreate), jamresult::kOk);
  jamlastread r;
  EXPECT_EQ(jamreadlast(b, jamcrc("Joe"), r), jamresult::kNoMessage);
  ASSERT_TRUE(jamwritelast(b, jamlastread{jamcrc("Joe"), 1, 5, 7}));
  ASSERT_TRUE(jamwritelast(b, jamlastread{jamcrc("Ann"), 2, 1, 1}));
  // The CRC does not depend on letter case, so this is the same user as "Joe" and the record is
  // replaced, not added: three writes leave two records, and the last values, 6 and 9, are the
  // ones read back.
  ASSERT_TRUE(jamwritelast(b, jamlastread{jamcrc("joe"), 1, 6, 9}));
  jamclose(b);
  EXPECT_EQ(readbytes(base() + ".jlr").size(), 2 * kJamLastSize);
  ASSERT_EQ(jamopen(b, base(), jamopenmode::kRead), jamresult::kOk);
  ASSERT_EQ(jamreadlast(b, jamcrc("JOE"), r), jamresult::kOk);
  EXPECT_EQ(r.lastread, 6u);
  EXPECT_EQ(r.highread, 9u);
  ASSERT_EQ(jamreadlast(b, jamcrc("Ann"), r), jamresult::kOk);
  EXPECT_EQ(r.userid, 2u);
  EXPECT_FALSE(jamwritelast(b, r));  // opened for reading
}

TEST_F(JamBase, DamagedFilesAreToldTruncatedOrCorrupt) {
  {
    jamhold b;
    ASSERT_EQ(jamopen(b, base(), jamopenmode::kCreate), jamresult::kOk);
    appendone(b, echohdr("Joe", "All", "One"), "hello\r");
  }
  std::string hdr = readbytes(base() + ".jhr");
  std::string txt = readbytes(base() + ".jdt");
  jamhold b;
  jammsghdr h;
  std::string text;
  // The base header takes 1024 bytes and the one message header follows it. Its fixed part is 76
  // bytes, so a cut at +40 falls inside it and a cut at +80 inside the subfields. Byte +2 belongs
  // to the signature, and +11 is the high byte of the subfield length, which 0xff turns into about
  // 4 billion.
  static const struct {
    const char* what;
    size_t jhrlen;     // cut .jhr to this (0: keep)
    long setbyte;      // byte of .jhr set to 0xff (-1: none)
    size_t jdtlen;     // cut .jdt (0: keep whole)
    // The results expected from the open, the message read and the text read, in that order. The
    // steps after the first one that fails are not run, so their kOk in the table is not checked.
    jamresult open, msg, txt;
  } cases[] = {
      {"base header cut", 500, -1, 0, jamresult::kTruncated, jamresult::kOk, jamresult::kOk},
      {"base signature", 0, 1, 0, jamresult::kCorrupt, jamresult::kOk, jamresult::kOk},
      {"message header cut", 1024 + 40, -1, 0, jamresult::kOk, jamresult::kTruncated, jamresult::kOk},
      {"subfields cut", 1024 + 80, -1, 0, jamresult::kOk, jamresult::kTruncated, jamresult::kOk},
      {"message signature", 0, 1024 + 2, 0, jamresult::kOk, jamresult::kCorrupt, jamresult::kOk},
      {"huge subfield length", 0, 1024 + 11, 0, jamresult::kOk, jamresult::kCorrupt, jamresult::kOk},
      {"text cut", 0, -1, 3, jamresult::kOk, jamresult::kOk, jamresult::kTruncated},
  };
  for (const auto& c : cases) {
    // Each case starts from the undamaged bytes, and both files are written anew, so no damage
    // carries over to the next case.
    std::string bad = hdr;
    if (c.jhrlen) bad.resize(c.jhrlen);
    if (c.setbyte >= 0) bad[static_cast<size_t>(c.setbyte)] = '\xff';
    writebytes(base() + ".jhr", bad);
    writebytes(base() + ".jdt", c.jdtlen ? txt.substr(0, c.jdtlen) : txt);
    ASSERT_EQ(jamopen(b, base(), jamopenmode::kRead), c.open) << c.what;
    // There is no jamclose after a failed open: the next case opens the same b again, so a failed
    // jamopen must leave it fit for use.
    if (c.open != jamresult::kOk) continue;
    ASSERT_EQ(jamreadmsg(b, 1, h), c.msg) << c.what;
    if (c.msg == jamresult::kOk) {
      EXPECT_EQ(jamreadtext(b, h, text), c.txt) << c.what;
    }
    jamclose(b);
  }
  // A base whose header is damaged is never written into.
  writebytes(base() + ".jhr", hdr.substr(0, 500));
  writebytes(base() + ".jdt", txt);
  // kCreate makes a base where there is none, but must not replace a damaged one: the 500 bytes
  // have to be left as they are.
  EXPECT_EQ(jamopen(b, base(), jamopenmode::kCreate), jamresult::kTruncated);
  EXPECT_EQ(readbytes(base() + ".jhr").size(), 500u);
}

// Both holders live in one process, so the lock must tell one open base from another. Plain fcntl
// record locks belong to the process and would let b in here.
TEST_F(JamBase, TheLockKeepsASecondWriterOut) {
  jamhold a, b;
  ASSERT_EQ(jamopen(a, base(), jamopenmode::kCreate), jamresult::kOk);
  ASSERT_EQ(jamopen(b, base(), jamopenmode::kWrite), jamresult::kOk);
  ASSERT_TRUE(jamlock(a));
  uint64_t start = monotonicms();
  EXPECT_FALSE(jamlock(b));
  EXPECT_GE(monotonicms() - start, 500u) << "gives up only after its retries";
  jamunlock(a);
  EXPECT_TRUE(jamlock(b));
  EXPECT_FALSE(jamlock(a));
  jamclose(b);  // closing releases it
  EXPECT_TRUE(jamlock(a));
}

TEST_F(JamBase, TwoWritersAtOnceGetNumbersOfTheirOwn) {
  {
    // The base is made before the fork, so the two children just open it and do not race to create
    // it.
    jamhold b;
    ASSERT_EQ(jamopen(b, base(), jamopenmode::kCreate), jamresult::kOk);
  }
  constexpr int kEach = 150;
  pid_t kids[2];
  for (int k = 0; k < 2; k++) {
    kids[k] = fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      jamhold b;
      if (jamopen(b, base(), jamopenmode::kWrite) != jamresult::kOk) _exit(2);
      for (int i = 0; i < kEach; i++) {
        // The other child may have appended since the last turn, so the base header is read again
        // under the lock; with the old one in memory two messages could get the same number. The
        // exit codes tell the steps apart: 2 open, 3 lock or read, 4 append.
        if (!jamlock(b) || jamreadbase(b) != jamresult::kOk) _exit(3);
        jammsghdr h = echohdr("Writer " + std::to_string(k), "All", std::to_string(i));
        if (!jamappend(b, h, "text " + std::to_string(k) + "/" + std::to_string(i) + "\r")) _exit(4);
        jamunlock(b);
      }
      // _exit ends the child at once, so it does not go on into the parent's checks or the rest of
      // the test run.
      _exit(0);
    }
  }
  for (pid_t kid : kids) {
    int st = 0;
    waitpid(kid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  jamhold b;
  ASSERT_EQ(jamopen(b, base(), jamopenmode::kRead), jamresult::kOk);
  EXPECT_EQ(jamcount(b), 2u * kEach);
  EXPECT_EQ(b.hdr.activemsgs, 2u * kEach);
  EXPECT_EQ(b.hdr.modcounter, 2u * kEach);
  std::set<std::string> seen;
  for (uint32_t n = 1; n <= 2 * kEach; n++) {
    jammsghdr h;
    ASSERT_EQ(jamreadmsg(b, n, h), jamresult::kOk) << n;
    std::string text;
    ASSERT_EQ(jamreadtext(b, h, text), jamresult::kOk) << n;
    // Rebuilds the text from the header: "Writer " is 7 characters, so sender "Writer 1" and
    // subject "42" give "text 1/42\r". A header paired with the other writer's text would show up
    // here.
    std::string want = "text " + jamfield(h, kJamSubSender)->substr(7) + "/" +
                       *jamfield(h, kJamSubSubject) + "\r";
    EXPECT_EQ(text, want) << n;
    seen.insert(text);
  }
  // The set drops duplicates, so 300 different texts mean that no message was lost or stored
  // twice.
  EXPECT_EQ(seen.size(), 2u * kEach);
}

TEST_F(JamBase, AWriteThatFailsHalfWayIsCutBack) {
  jamhold b;
  ASSERT_EQ(jamopen(b, base(), jamopenmode::kCreate), jamresult::kOk);
  appendone(b, echohdr("Joe", "All", "One"), "hello\r");
  jamclose(b);
  std::string hdr = readbytes(base() + ".jhr"), txt = readbytes(base() + ".jdt"),
              idx = readbytes(base() + ".jdx");
  // The child may write no file past 4 KB: the 64 KB text fails half-way.
  pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    // Passing the file size limit raises SIGXFSZ, which would kill the child. With the signal
    // ignored the write returns an error instead, and jamappend gets to clean up.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    // The limit holds for each file the child writes and does not touch the parent. The headers
    // stay well below 4096 bytes, so .jdt is the file that fails.
    setrlimit(RLIMIT_FSIZE, &lim);
    jamhold c;
    if (jamopen(c, base(), jamopenmode::kWrite) != jamresult::kOk || !jamlock(c)) _exit(2);
    jammsghdr h = echohdr("Joe", "All", "Two");
    const char* failed = nullptr;
    bool ok = jamappend(c, h, std::string(65536, 'x'), &failed);
    // 0 means the append failed and named .jdt, 3 that it wrongly succeeded, 4 that it failed at
    // another file or named none.
    _exit(ok ? 3 : failed && std::string(failed) == ".jdt" ? 0 : 4);
  }
  int st = 0;
  waitpid(kid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(readbytes(base() + ".jhr"), hdr);
  EXPECT_EQ(readbytes(base() + ".jdt"), txt);
  EXPECT_EQ(readbytes(base() + ".jdx"), idx);
}

}  // namespace

namespace {

TEST_F(JamBase, ABaseAtItsNumberLimitTakesNoMoreMessages) {
  jamhold b;
  ASSERT_EQ(jamopen(b, base(), jamopenmode::kCreate), jamresult::kOk);
  ASSERT_TRUE(jamlock(b));
  b.hdr.basemsgnum = 0xFFFFFFFD;  // room for the numbers ...FD and ...FE
  // The changed number must reach the file, because appendone reads the base header again before
  // it appends.
  ASSERT_TRUE(jamwritebase(b));
  jamunlock(b);
  EXPECT_EQ(appendone(b, echohdr("Joe", "All", "One"), "a\r"), 0xFFFFFFFDu);
  EXPECT_EQ(appendone(b, echohdr("Joe", "All", "Two"), "b\r"), 0xFFFFFFFEu);
  std::string hdr = readbytes(base() + ".jhr"), txt = readbytes(base() + ".jdt");
  ASSERT_TRUE(jamlock(b));
  jammsghdr h = echohdr("Joe", "All", "Three");
  const char* failed = nullptr;
  // The next number would be 0xFFFFFFFF, which is refused. The refusal must come before anything
  // is written: both files are compared with their state before the call.
  EXPECT_FALSE(jamappend(b, h, "c\r", &failed));
  ASSERT_NE(failed, nullptr);
  EXPECT_STREQ(failed, "full");
  jamunlock(b);
  EXPECT_EQ(readbytes(base() + ".jhr"), hdr);
  EXPECT_EQ(readbytes(base() + ".jdt"), txt);
  // First number plus count minus one: 0xFFFFFFFD + 2 - 1.
  EXPECT_EQ(jamhighest(b), 0xFFFFFFFEu);
}

}  // namespace

namespace {

// The same messages and reply links, once appended one by one with the
// headers changed in place, once held and written together: the same files.
TEST_F(JamBase, HeldMessagesAreWrittenAsTheSameMessagesAppendedOneByOne) {
  auto msg = [](int i) {
    jammsghdr h = echohdr("Joe", i % 2 ? "All" : "Ann", "Subject " + std::to_string(i));
    jamaddfield(h, kJamSubMsgId, "2:250/3 " + std::to_string(i));
    return h;
  };
  auto text = [](int i) { return "text " + std::to_string(i) + "\r"; };
  // Message 3 answers 1 (in the file), 4 answers 3 (held), 5 answers 1 too.
  jamhold one;
  ASSERT_EQ(jamopen(one, base("one"), jamopenmode::kCreate), jamresult::kOk);
  jamhold held;
  ASSERT_EQ(jamopen(held, base("held"), jamopenmode::kCreate), jamresult::kOk);
  for (jambase* b : {static_cast<jambase*>(&one), static_cast<jambase*>(&held)})
    for (int i = 1; i <= 2; i++) appendone(*b, msg(i), text(i));

  for (int i = 3; i <= 5; i++) {
    jammsghdr h = msg(i);
    h.replyto = i == 4 ? 3 : 1;
    appendone(one, h, text(i));
  }
  jammsghdr h;
  jamidx ix;
  ASSERT_TRUE(jamlock(one));
  ASSERT_EQ(jamreadmsg(one, 1, h), jamresult::kOk);
  // The links are set by hand: message 1 points to its first answer, 3. The second answer, 5, is
  // not named in 1 but hangs on 3 through replynext, while reply1st of 3 names its own answer, 4.
  h.reply1st = 3;
  ASSERT_EQ(jamreadidx(one, 1, ix), jamresult::kOk);
  ASSERT_TRUE(jamupdatehdr(one, ix.hdroffset, h));
  ASSERT_EQ(jamreadmsg(one, 3, h), jamresult::kOk);
  h.reply1st = 4;
  h.replynext = 5;
  ASSERT_EQ(jamreadidx(one, 3, ix), jamresult::kOk);
  ASSERT_TRUE(jamupdatehdr(one, ix.hdroffset, h));
  jamunlock(one);

  // The lock is kept from here until after jamheldwrite: the held messages get their numbers now,
  // and another writer's append would take the same ones.
  ASSERT_TRUE(jamlock(held));
  jamheld batch;
  ASSERT_EQ(jamheldbegin(held, batch), jamresult::kOk);
  EXPECT_EQ(jamheldfirst(held, batch), 3u);
  // Sets the point that jamheldback returns to; it is moved on after message 4 and its link.
  jamheldmark(batch);
  for (int i = 3; i <= 5; i++) {
    jammsghdr m = msg(i);
    m.replyto = i == 4 ? 3 : 1;
    ASSERT_TRUE(jamheldadd(held, batch, m, text(i)));
    // The number is given when the message is held, not when it is written, so that links to it
    // can be made at once.
    EXPECT_EQ(m.msgnum, static_cast<uint32_t>(i));
    jammsghdr parent;
    // The parent may be in the file (1) or still held (3); the call serves both. Message 3 becomes
    // reply1st of 1, and 4 that of 3. For 5, message 1 already has an answer, so the else branch
    // puts 5 into replynext of 3. One step along the chain is enough, as no message here has more
    // than two answers.
    ASSERT_EQ(jamheldfixed(held, batch, m.replyto, parent), jamresult::kOk) << i;
    if (parent.reply1st == 0) {
      parent.reply1st = m.msgnum;
      ASSERT_TRUE(jamheldset(held, batch, m.replyto, parent));
    } else {
      jammsghdr first;
      ASSERT_EQ(jamheldfixed(held, batch, parent.reply1st, first), jamresult::kOk);
      EXPECT_EQ(first.replynext, 0u);
      first.replynext = m.msgnum;
      ASSERT_TRUE(jamheldset(held, batch, parent.reply1st, first));
    }
    if (i == 4) jamheldmark(batch);
  }
  // A message taken back: its records and the link it made go, the rest stays.
  jammsghdr extra = msg(6);
  ASSERT_TRUE(jamheldadd(held, batch, extra, text(6)));
  jammsghdr parent;
  ASSERT_EQ(jamheldfixed(held, batch, 4, parent), jamresult::kOk);
  parent.reply1st = 6;
  ASSERT_TRUE(jamheldset(held, batch, 4, parent));
  // Message 2 is in the file, 4 is held: taking back must undo a link of either kind. That of 2 is
  // checked by the comparison of the .jhr files at the end.
  ASSERT_EQ(jamheldfixed(held, batch, 2, parent), jamresult::kOk);
  parent.reply1st = 6;
  ASSERT_TRUE(jamheldset(held, batch, 2, parent));
  jamheldback(batch);  // to the mark after message 4: message 5 goes as well
  // Messages 3 and 4 are left.
  ASSERT_EQ(batch.at.size(), 2u);
  jammsghdr five = msg(5);
  five.replyto = 1;
  ASSERT_TRUE(jamheldadd(held, batch, five, text(5)));
  ASSERT_EQ(jamheldfixed(held, batch, 3, parent), jamresult::kOk);
  EXPECT_EQ(parent.reply1st, 4u);
  // The link to 5 was made after the mark and is gone, while the link to 4, made before it, still
  // stands. So 5 has to be linked again.
  EXPECT_EQ(parent.replynext, 0u);
  parent.replynext = 5;
  ASSERT_TRUE(jamheldset(held, batch, 3, parent));
  ASSERT_EQ(jamheldfixed(held, batch, 4, parent), jamresult::kOk);
  EXPECT_EQ(parent.reply1st, 0u);
  // Nothing is in the files before the write.
  EXPECT_EQ(jamcount(held), 2u);
  const char* failed = nullptr;
  ASSERT_TRUE(jamheldwrite(held, batch, &failed)) << (failed ? failed : "") << held.error;
  EXPECT_TRUE(batch.at.empty());
  jamunlock(held);
  EXPECT_EQ(held.hdr.activemsgs, 5u);
  // One for each message, as with single appends; the changed links are not counted.
  EXPECT_EQ(held.hdr.modcounter, 5u);
  jamclose(one);
  jamclose(held);
  for (const char* ext : {".jdt", ".jdx", ".jhr"}) {
    std::string a = readbytes(base("one") + ext), b = readbytes(base("held") + ext);
    if (std::string(ext) == ".jhr") {
      ASSERT_GE(a.size(), 8u);
      ASSERT_GE(b.size(), 8u);
      // Puts four NUL bytes in place of bytes 4 to 7, as the two bases may have been made in
      // different seconds.
      a.replace(4, 4, 4, '\0');  // the date each base was made
      b.replace(4, 4, 4, '\0');
    }
    EXPECT_EQ(a, b) << ext;
  }
}

TEST_F(JamBase, HeldMessagesThatFailHalfWayAreCutBackWithTheirLinks) {
  jamhold b;
  ASSERT_EQ(jamopen(b, base(), jamopenmode::kCreate), jamresult::kOk);
  appendone(b, echohdr("Joe", "All", "One"), "hello\r");
  jamclose(b);
  std::string hdr = readbytes(base() + ".jhr"), txt = readbytes(base() + ".jdt"),
              idx = readbytes(base() + ".jdx");
  // Table: the file that fails, by what the child may write.
  for (bool texts : {true, false}) {
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      jamhold c;
      if (jamopen(c, base(), jamopenmode::kWrite) != jamresult::kOk || !jamlock(c)) _exit(2);
      jamheld batch;
      if (jamheldbegin(c, batch) != jamresult::kOk) _exit(5);
      for (int i = 0; i < 2; i++) {
        jammsghdr h = echohdr("Joe", "All", "Two");
        h.replyto = 1;
        // Small texts fit; the headers' subfields then pass the limit.
        if (!texts) jamaddfield(h, kJamSubFtsKludge, std::string(3000, 'k'));
        if (!jamheldadd(c, batch, h, texts ? std::string(40000, 'x') : "short\r")) _exit(6);
      }
      jammsghdr parent;
      if (jamheldfixed(c, batch, 1, parent) != jamresult::kOk) _exit(7);
      // This link changes the header of message 1, which is already in the file. Cutting the files
      // back to their old length would not undo it; the comparison of .jhr below demands the old
      // bytes too.
      parent.reply1st = 2;
      if (!jamheldset(c, batch, 1, parent)) _exit(8);
      // Set just before the write, so that the limit bears on jamheldwrite and not on the steps
      // that prepare the batch.
      struct rlimit lim = {4096, 4096};
      setrlimit(RLIMIT_FSIZE, &lim);
      const char* failed = nullptr;
      bool ok = jamheldwrite(c, batch, &failed);
      _exit(ok ? 3 : failed && std::string(failed) == (texts ? ".jdt" : ".jhr") ? 0 : 4);
    }
    int st = 0;
    waitpid(kid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0) << texts;
    EXPECT_EQ(readbytes(base() + ".jhr"), hdr) << texts;
    EXPECT_EQ(readbytes(base() + ".jdt"), txt) << texts;
    EXPECT_EQ(readbytes(base() + ".jdx"), idx) << texts;
  }
}

}  // namespace
