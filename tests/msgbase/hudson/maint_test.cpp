// Hudson base maintenance: subject linking, purge limits, purging and packing,
// re-indexing and renumbering with the BBS's read pointers.
#include "msgbase/hudson/maint.h"

#include <sys/wait.h>

#include "common/e2e.h"
#include "msgbase/hudson/hudsontest.h"
#include "msgbase/hudson/usersfiles.h"
#include "run/jobs.h"
#include "support/strutil.h"

using namespace hudsontest;

namespace {

// ---------------------------------------------------------------------------
// Records and look-ups without a base

TEST(HudsonMaintRecords, PointerFileGoldenBytes) {
  // Boards 1 and 200 are set and the rest keep their zeros: 198 boards of two bytes give the 396
  // zero bytes. Words are stored low byte first, so 0x1234 comes out as 34 12.
  lastreadrec r;
  r.board[0] = 0x1234;
  r.board[199] = 0xabcd;
  uint8_t p[kLastreadSize];
  encodelastread(r, p);
  std::string want = unhex("34 12") + std::string(396, '\0') + unhex("cd ab");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), sizeof p), want);
  lastreadrec back;
  decodelastread(p, back);
  EXPECT_EQ(back.board[0], 0x1234);
  EXPECT_EQ(back.board[199], 0xabcd);

  // The filler shows that a user record survives decoding and encoding. Just bytes 130 and 131
  // hold highread, low byte first, so 07 01 reads as 0x0107, and the other bytes must come back as
  // they were.
  std::string user(kUserSize, '\x55');
  user[130] = '\x07';
  user[131] = '\x01';
  userrec u;
  decodeuser(reinterpret_cast<const uint8_t*>(user.data()), u);
  EXPECT_EQ(u.highread, 0x0107);
  u.highread = 0x0203;
  uint8_t out[kUserSize];
  encodeuser(u, out);
  std::string expect = user;
  expect[130] = '\x03';
  expect[131] = '\x02';
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), expect);
}

TEST(HudsonMaintRecords, RenumberMapMovesPointers) {
  // Index numbers 5, -1, 9, 12 become 1, -1, 2, 3; 9 lies on board 8, the others on 7.
  renummap map({{5, 1, 7}, {-1, -1, 0}, {9, 2, 8}, {12, 3, 7}});
  // The search crosses boards: pointer 6 of board 7 moves up to message 9 and takes its new number
  // 2, although 9 lies on board 8, while highread 6 falls back to message 5 and takes 1. A pointer
  // of 0 stays 0, but highread 0 or 1, with no message at or below it, becomes 1.
  static const struct {
    uint16_t old;
    uint16_t pointer;   // Lastread.bbs / Current.bbs of board 7: up to the next message
    uint16_t highread;  // USERS.BBS: down to the previous message
  } cases[] = {
      {9, 2, 2}, {6, 2, 1}, {13, 3, 3}, {12, 3, 3}, {5, 1, 1}, {1, 1, 1}, {0, 0, 1}, {10, 3, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map.pointer(c.old, 7), c.pointer) << c.old;
    EXPECT_EQ(map.highread(c.old), c.highread) << c.old;
  }
  // A pointer above every remaining message takes the new highest number of
  // its board, or of the base for a board left without messages.
  EXPECT_EQ(map.pointer(13, 8), 2);
  // 40000 does not fit a signed 16-bit number, so this fails if the pointer is compared as one.
  EXPECT_EQ(map.pointer(40000, 8), 2);
  // Board 3 has no messages, so the base's highest new number, 3, is used; on board 8 the same
  // pointer gave 2.
  EXPECT_EQ(map.pointer(13, 3), 3);
  EXPECT_EQ(renummap({{-1, -1, 0}}).pointer(13, 7), 0);
  // Old numbers out of order are looked up in file order all the same.
  renummap odd({{9, 1, 7}, {5, 2, 7}, {12, 3, 7}});
  // Message 9 is the first in the file at or above 6, so the pointer becomes 1. For highread a
  // sorted look-up would find 5 and give 2; in file order 9 comes first and already lies above 6,
  // which leaves 1.
  EXPECT_EQ(odd.pointer(6, 7), 1);
  EXPECT_EQ(odd.highread(6), 1);
  EXPECT_EQ(renummap({{-1, -1, 0}}).highread(4), 1);
}

TEST(HudsonMaintRecords, SubjectKeys) {
  // The final letter of "Short subject A" is its 15th character and still counts, whereas the two
  // long subjects differ only after the 15th.
  static const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Hello", "RE: hello", true},
      {"Hello", "Re:  RE:HELLO", true},
      {"A very long subject one", "a very long subject two", true},  // 15 characters agree
      {"Short subject A", "Short subject B", false},
      {"Hello", " RE: Hello", false},  // a blank before the RE: stays
      {"RE:", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(subjectkey(c.a) == subjectkey(c.b), c.same) << c.a << " / " << c.b;
  // Repeated prefixes and the blanks after them go first, then the rest is put in capitals and
  // cut: "Some things are" is exactly 15 characters long.
  EXPECT_EQ(subjectkey("re: re:   Some things are long"), "SOME THINGS ARE");
}

// ---------------------------------------------------------------------------
// A base with areas on boards 7 and 8

int inchild(void (*job)()) {
  // Text still in the stdio buffer would be copied into the child and could be printed a second
  // time when the job flushes or exits.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    job();
    // A job that returns counts as status 0. _exit skips exit handlers and destructors, so the
    // child does not go on as a second test program.
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // A child ended by a signal gives -1, which keeps a crash apart from the exit codes the tests
  // expect.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The Nth raw write or rename of the platform layer fails.
struct faults {
  // The three hooks share one counter, so with rename and replace both hooked, n counts the two
  // kinds together in the order they happen.
  static inline int n = 0, count = 0;
  static inline long (*realwrite)(int, const void*, size_t) = nullptr;
  static inline int (*realrename)(const char*, const char*) = nullptr;
  static inline int (*realreplace)(const char*, const char*) = nullptr;
  static long write(int fd, const void* b, size_t len) {
    // The counter equals n once, so a single call fails and later ones go through; the job's own
    // clean-up can therefore still write and rename.
    return ++count == n ? -1 : realwrite(fd, b, len);
  }
  static int rename(const char* a, const char* b) { return ++count == n ? -1 : realrename(a, b); }
  static int replace(const char* a, const char* b) { return ++count == n ? -1 : realreplace(a, b); }
};

// Runs `job` in a child with the Nth raw write (kind 0) or rename (kind 1,
// with or without replacing) failing; gives the child's exit status.
int failnth(int kind, int n, void (*job)()) {
  // The current calls are saved before the hooks go in, because the hooks forward to them. Saved
  // afterwards, a hook would call itself without end.
  faults::realwrite = sys.write;
  faults::realrename = sys.rename;
  faults::realreplace = sys.replace;
  faults::n = n;
  faults::count = 0;
  if (kind == 0) {
    sys.write = faults::write;
  } else {
    sys.rename = faults::rename;
    sys.replace = faults::replace;
  }
  // The child inherits the hooks and the zero count through the fork and counts in its own memory,
  // so the parent merely has to put its call table back.
  int status = inchild(job);
  resetsyscalls();
  return status;
}

// Gives each test a fresh base 0 with TEST.ECHO on board 7 and OTHER.ECHO on board 8. The helpers
// change the files on disk directly, so the base has to be closed whenever they are used, which
// add() sees to.
class HudsonMaint : public basefixture {
 protected:
  void SetUp() override {
    basefixture::SetUp();
    cfg.hudson = true;
    cfg.quiet = true;
    run.startdir = dir;
    // The configuration lies in the test's own directory, so a test can overwrite it with the
    // purge block it needs.
    cfg.configname = file("Velmaris.Cfg");
    writebytes(cfg.configname, "SYSOP Test\n");
    storeareafile(kHudsonArea, 0, 7, "TEST.ECHO", nullptr, 0, 0, 0, 0);
    storeareafile(kHudsonArea, 0, 8, "OTHER.ECHO", nullptr, 0, 0, 0, 0);
    finishareas();
  }
  void TearDown() override {
    // Hooks and break flag belong to the whole process and would carry over into the next test,
    // also when a failed assertion ends this one early.
    resetsyscalls();
    clearbreakflag();
    basefixture::TearDown();
  }

  // Closing after each message puts the files on disk in full before a test reads or patches them.
  // ASSERT_TRUE leaves just this helper, so the calling test goes on after a failure.
  void add(int board, const std::string& subj, const std::string& body = "text\r") {
    setmessage(body);
    msg.subj = subj;
    area.board = static_cast<uint16_t>(board);
    ASSERT_TRUE(writehudson(area));
    closehudson();
  }
  void addmany(int board, int count) {
    for (int i = 0; i < count; i++) add(board, strprintf("Message %d", i));
  }
  // Patches bytes of header record `rec` in MSGHDR.BBS.
  void patch(size_t rec, size_t off, const std::string& bytes) {
    // Records count from 0 and messages from 1: in a newly filled base record 4 is message #5. The
    // replacement has the length of what it covers, so the following records keep their places.
    std::string h = readbytes(file("MSGHDR.BBS"));
    h.replace(rec * kHdrSize + off, bytes.size(), bytes);
    writebytes(file("MSGHDR.BBS"), h);
  }
  // Marks record `rec` deleted the way the BBS does: header, index, counts.
  void deleterec(size_t rec) {
    std::string h = readbytes(file("MSGHDR.BBS"));
    // Bit 0 of byte 24 is the deleted flag; it is or-ed in so that the message's other attributes
    // stay. The header alone would then disagree with index and counts, hence the re-indexing.
    h[rec * kHdrSize + 24] = static_cast<char>(h[rec * kHdrSize + 24] | 1);
    writebytes(file("MSGHDR.BBS"), h);
    fixindex();
  }
  void fixindex() {
    // Googletest allows one capture of stdout at a time, so this must not be called from within
    // capture().
    testing::internal::CaptureStdout();
    reindex();
    testing::internal::GetCapturedStdout();
  }
  std::string capture(void (*job)()) {
    testing::internal::CaptureStdout();
    job();
    return testing::internal::GetCapturedStdout();
  }
  // The five base files as they are, and put back as they were.
  static constexpr const char* kFiles[] = {"MSGHDR.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS", "MSGTXT.BBS",
                                           "MSGINFO.BBS"};
  std::vector<std::string> snapshot() {
    std::vector<std::string> v;
    // The order of kFiles fixes the positions: element 0 of a snapshot is MSGHDR.BBS, and
    // restore() relies on the same order.
    for (const char* f : kFiles) v.push_back(readbytes(file(f)));
    return v;
  }
  void restore(const std::vector<std::string>& v) {
    // Rewrites the five files but removes nothing else, so tests look for strays before they
    // restore.
    for (size_t i = 0; i < v.size(); i++) writebytes(file(kFiles[i]), v[i]);
  }
  // Files other than the base's own and the configuration.
  std::vector<std::string> strays() {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::string n = e.path().filename();
      std::string ext = n.size() > 4 ? n.substr(n.size() - 4) : "";
      if (ext == ".NEW" || ext == ".BAK" || ext == ".NW$" || ext == ".BK$") v.push_back(n);
    }
    return v;
  }
  arearec* testecho() { return findboard(0, 7); }
};

// ---------------------------------------------------------------------------
// Linking

TEST_F(HudsonMaint, LinkThreadsOnTheirBoards) {
  add(7, "Hello");          // #1
  add(7, "Other");          // #2
  add(8, "Hello");          // #3, another board
  add(7, "RE: hello");      // #4
  add(7, "Hello");          // #5, deleted below
  add(7, "Re:  RE:HELLO");  // #6
  deleterec(4);
  cfg.linkafter = true;
  linkmsgs();
  hudsonimage img = load();
  // The thread runs #1, #4, #6, with 0 for no link. #3 has the same subject but another board, and
  // #5 is deleted, so #4 links past it to #6.
  struct {
    int prev, next;
  } want[] = {{0, 4}, {0, 0}, {0, 0}, {1, 6}, {0, 0}, {4, 0}};
  for (size_t r = 0; r < 6; r++) {
    EXPECT_EQ(img.hdrs[r].prevreply, want[r].prev) << r;
    EXPECT_EQ(img.hdrs[r].nextreply, want[r].next) << r;
  }
  EXPECT_TRUE(verifybase(img).empty());
  // Counts the messages that take part in the thread, three, and not the two links between them.
  EXPECT_EQ(testecho()->linked, 3);
  EXPECT_EQ(findboard(0, 8)->linked, 0);

  // Linked again without new mail: nothing changes, nothing is counted.
  std::string before = readbytes(file("MSGHDR.BBS"));
  linkmsgs();
  EXPECT_EQ(readbytes(file("MSGHDR.BBS")), before);
  EXPECT_EQ(testecho()->linked, 3);
}

TEST_F(HudsonMaint, LinkWithoutOptionTakesTossedBoardsOnly) {
  add(7, "Hello");
  add(7, "Re: Hello");
  add(8, "Again");
  add(8, "Re: Again");
  // Starts from an empty set so that board 8 alone counts as tossed, whatever adding the messages
  // has marked. The bit number is the board number less one.
  hudsonbases[0].tossedboards.reset();
  hudsonbases[0].tossedboards.set(8 - 1);
  linkmsgs();
  hudsonimage img = load();
  EXPECT_EQ(img.hdrs[1].prevreply, 0);
  EXPECT_EQ(img.hdrs[3].prevreply, 3);
  // NOLINK switches linking off altogether.
  cfg.nolink = true;
  // This option alone would link the pair on board 7, which is still unlinked, so an unchanged
  // header file shows that NOLINK takes precedence.
  cfg.linkafter = true;
  std::string before = readbytes(file("MSGHDR.BBS"));
  EXPECT_EQ(capture(linkmsgs), "");
  EXPECT_EQ(readbytes(file("MSGHDR.BBS")), before);
}

// ---------------------------------------------------------------------------
// Purge limits

TEST_F(HudsonMaint, PurgeLimitsFromTheConfiguration) {
  cfg.netboard = 3;
  // A board's own line replaces the default entirely: "TEST.ECHO 9" gives 9 messages and 0 days,
  // not the default's 60. Group lines count even after the block, so membership cannot be settled
  // until the whole file is read. Boards 0 and 201 are dropped and must not end up as limits of
  // board 200.
  static const struct {
    const char* name;
    const char* text;
    int board, msgs, days;
  } cases[] = {
      {"area tag", "PurgeInfo\nTEST.ECHO 100 30\nEnd\n", 7, 100, 30},
      {"board number", "PurgeInfo\n12 40\nEnd\n", 12, 40, 0},
      {"netmail board", "PurgeInfo\nnetmail 20 5\nEnd\n", 3, 20, 5},
      {"no block", "TEST.ECHO 100 30\n", 7, 0, 0},
      {"after End", "PurgeInfo\nEnd\nTEST.ECHO 100 30\n", 7, 0, 0},
      {"default group", "PurgeInfo\nGroup Default 50 60\nTEST.ECHO 9\nEnd\n", 8, 50, 60},
      {"own line beats default", "PurgeInfo\nGroup Default 50 60\nTEST.ECHO 9\nEnd\n", 7, 9, 0},
      {"group", "GroupDef echoes TEST.ECHO 14\nPurgeInfo\nGroup Echoes 70 7\nEnd\n", 14, 70, 7},
      {"group lines after the block",
       "PurgeInfo\nGroup Echoes 70 7\nEnd\nGroupDef Echoes OTHER.ECHO\nGroupDef x 7\n", 8, 70, 7},
      {"other group", "PurgeInfo\nGroup Echoes 70 7\nEnd\nGroupDef x TEST.ECHO\n", 7, 0, 0},
      {"board out of range", "PurgeInfo\n201 5 5\n0 5 5\nEnd\n", 200, 0, 0},
      {"negative is no limit", "PurgeInfo\nTEST.ECHO -5 -1\nEnd\n", 7, 0, 0},
      {"later block wins", "PurgeInfo\n7 1\nEnd\nPurgeInfo\n7 2\nEnd\n", 7, 2, 0},
  };
  for (const auto& c : cases) {
    writebytes(cfg.configname, c.text);
    purgelimits lim;
    getpurgeinfo(0, lim);
    EXPECT_EQ(lim.maxmsgs[c.board - 1], c.msgs) << c.name;
    EXPECT_EQ(lim.maxdays[c.board - 1], c.days) << c.name;
  }
  // Board numbers of another base count only with its directory.
  std::filesystem::create_directory(dir + "/second");
  // No area of the fixture lies in the second directory, so it is the purge line that brings in
  // the second base. Limits are indexed by board less one: board 5 is element 4.
  writebytes(cfg.configname, strprintf("PurgeInfo\n5 11\n6@%s/second 12\nEnd\n", dir.c_str()));
  purgelimits lim0, lim1;
  getpurgeinfo(0, lim0);
  getpurgeinfo(1, lim1);
  EXPECT_EQ(lim0.maxmsgs[4], 11);
  EXPECT_EQ(lim0.maxmsgs[5], 0);
  EXPECT_EQ(lim1.maxmsgs[4], 0);
  EXPECT_EQ(lim1.maxmsgs[5], 12);
  EXPECT_EQ(hudsonbases.size(), 2u);
}

// ---------------------------------------------------------------------------
// Purging

TEST_F(HudsonMaint, PurgeByNumberTakesTheOldest) {
  // Board 7 fills records 0 to 33 and board 8 records 34 to 36. Two deletions leave 32 active on
  // board 7, so a limit of 20 purges 12. With the two already deleted, records 0 to 13 are then
  // flagged, which is the r < 14 below.
  addmany(7, 34);
  addmany(8, 3);
  deleterec(3);
  deleterec(10);
  writebytes(cfg.configname, "PurgeInfo\nTEST.ECHO 20\nEnd\n");
  cfg.quiet = false;
  std::string out = capture(purgeonly);
  EXPECT_TRUE(contains(out, " Purging message base (37 messages, 35 active)...\n")) << out;
  EXPECT_TRUE(contains(out, "\n 12 messages purged from base\n")) << out;
  EXPECT_TRUE(contains(out, "\r 25...")) << out;
  hudsonimage img = load();
  for (size_t r = 0; r < img.hdrs.size(); r++)
    EXPECT_EQ(bool(img.hdrs[r].msgattr & kMaDeleted), r < 14) << r;
  EXPECT_EQ(testecho()->purgedcount, 12);
  // Messages over the number limit count in purgedcount; purgedage is kept for those that went by
  // age.
  EXPECT_EQ(testecho()->purgedage, 0);
  fixindex();
  img = load();
  EXPECT_TRUE(verifybase(img).empty());
  EXPECT_EQ(img.info.board[6], 20);
  EXPECT_EQ(img.info.board[7], 3);
}

TEST_F(HudsonMaint, PurgeByAge) {
  // A message goes when its age exceeds the limit: arrival on day 54 and today 64 make 10 days,
  // kept at a limit of 10 and purged at 9. The two cases over the year's end fix that age at 5 in
  // the same way.
  static const struct {
    const char* name;
    int mark, arrival;  // arrival mark and day put into the header
    const char* date;   // post date
    int today, days;
    bool purged;
  } cases[] = {
      {"tossed 10 days ago, 10 days kept", 0xAA, 54, "03-05-93", 64, 10, false},
      {"tossed 10 days ago, 9 days kept", 0xAA, 54, "03-05-93", 64, 9, true},
      {"no arrival mark: post date", 0x00, 54, "03-05-93", 74, 9, true},
      {"no arrival mark, recent post date", 0x00, 54, "03-05-93", 65, 9, false},
      {"over the year's end", 0x00, 0, "12-30-92", 5, 5, false},
      {"over the year's end, 4 days", 0x00, 0, "12-30-92", 5, 4, true},
      {"no limit", 0xAA, 1, "01-01-93", 300, 0, false},
      {"unreadable date has no age", 0x00, 0, "garbage", 300, 1, false},
  };
  for (const auto& c : cases) {
    // The fixture is set up once per test, so each case builds its own base by hand; the
    // framework's closing TearDown matches the last SetUp.
    TearDown();
    SetUp();
    add(7, "Old");
    // Byte 184 holds the arrival mark, bytes 185 and 186 the arrival day, low byte first.
    patch(0, 184,
          std::string(1, static_cast<char>(c.mark)) +
              std::string(1, static_cast<char>(c.arrival & 0xff)) +
              std::string(1, static_cast<char>(c.arrival >> 8)));
    // The post date at offset 33 is a length byte followed by its characters.
    patch(0, 33, std::string(1, static_cast<char>(std::strlen(c.date))) + c.date);
    // The 0 means no limit by number, so age alone can purge the message.
    writebytes(cfg.configname, strprintf("PurgeInfo\nTEST.ECHO 0 %d\nEnd\n", c.days));
    run.yearday = c.today;
    capture(purgeonly);
    EXPECT_EQ(bool(load().hdrs[0].msgattr & kMaDeleted), c.purged) << c.name;
    EXPECT_EQ(testecho()->purgedage, c.purged ? 1 : 0) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Packing

TEST_F(HudsonMaint, PackKeepsTheRestByteForByte) {
  add(7, "one", "short\r");
  add(7, "two", std::string(600, 'b') + "\r");  // three blocks
  add(8, "three", std::string(255, 'c'));       // exactly one block
  add(7, "four", "four\r");
  add(8, "five", std::string(300, 'e'));
  deleterec(1);
  writebytes(cfg.configname, "PurgeInfo\nOTHER.ECHO 1\nEnd\n");  // purges "three"
  // Read after the deletion but before the pack, so the flagged record is part of the bytes
  // counted as freed.
  std::string hdr = readbytes(file("MSGHDR.BBS")), txt = readbytes(file("MSGTXT.BBS"));
  // The survivors' records with new start blocks, and their blocks in order.
  std::string wanthdr, wanttxt;
  unsigned next = 0;
  for (size_t r : {0u, 3u, 4u}) {
    std::string rec = hdr.substr(r * kHdrSize, kHdrSize);
    // The casts keep bytes from 0x80 up from being sign-extended. Bytes 8 and 9 are the first text
    // block, 10 and 11 the number of blocks; survivors of 1, 1 and 2 blocks therefore get starts
    // 0, 1 and 2.
    unsigned start = static_cast<uint8_t>(rec[8]) | static_cast<uint8_t>(rec[9]) << 8;
    unsigned count = static_cast<uint8_t>(rec[10]) | static_cast<uint8_t>(rec[11]) << 8;
    rec[8] = static_cast<char>(next & 0xff);
    rec[9] = static_cast<char>(next >> 8);
    wanthdr += rec;
    wanttxt += txt.substr(start * kBlockSize, count * kBlockSize);
    next += count;
  }
  // A leftover backup must neither stop the pack nor remain after it, as the stray check below
  // shows.
  writebytes(file("MSGIDX.BAK"), "left by an earlier pack");
  cfg.quiet = false;
  std::string out = capture(packbase);
  EXPECT_EQ(readbytes(file("MSGHDR.BBS")), wanthdr);
  EXPECT_EQ(readbytes(file("MSGTXT.BBS")), wanttxt);
  // The reported figure covers headers and texts; what the two index files lose is not included.
  long freed = static_cast<long>(hdr.size() + txt.size() - wanthdr.size() - wanttxt.size());
  EXPECT_TRUE(contains(out, strprintf("\n Message base packed, %ld bytes freed\n", freed))) << out;
  EXPECT_TRUE(contains(out, " You've got plenty of space on drive C.\n")) << out;
  EXPECT_TRUE(contains(out, " (5 messages, 4 active)...\n")) << out;
  EXPECT_TRUE(strays().empty());
  EXPECT_EQ(findboard(0, 8)->purgedcount, 1);
  fixindex();
  hudsonimage img = load();
  EXPECT_TRUE(verifybase(img).empty());
  ASSERT_EQ(img.hdrs.size(), 3u);
  EXPECT_EQ(msgtext(img, img.hdrs[1]), "four\r");
  EXPECT_EQ(msgtext(img, img.hdrs[2]), std::string(300, 'e'));

  // A base with nothing to purge packs to the same bytes.
  std::vector<std::string> before = snapshot();
  // The limit of one message still applies, but board 8 now holds just "five", so nothing is left
  // to purge.
  out = capture(packbase);
  EXPECT_TRUE(contains(out, "\n Message base packed, 0 bytes freed\n")) << out;
  EXPECT_TRUE(snapshot() == before);
}

// A write or rename that fails anywhere leaves the base as it was.
TEST_F(HudsonMaint, FailedPackLeavesTheBase) {
  add(7, "one", std::string(700, 'a'));
  add(7, "two", "two\r");
  add(8, "three", std::string(400, 'c'));
  deleterec(1);
  std::vector<std::string> before = snapshot();
  for (int kind = 0; kind < 2; kind++) {
    bool finished = false;
    // Moves the failure one call further each time until the pack makes fewer than n such calls
    // and succeeds. Reaching that point shows that the earlier calls were tried in turn; 50 merely
    // bounds the loop.
    for (int n = 1; !finished && n < 50; n++) {
      int status = failnth(kind, n, packbase);
      if (status == 0) {
        finished = true;
        // Guards against a pack that reports success without having done anything.
        EXPECT_NE(snapshot()[0], before[0]);
      } else {
        EXPECT_EQ(status, 3) << kind << " " << n;
        EXPECT_TRUE(snapshot() == before) << kind << " " << n;
      }
      EXPECT_TRUE(strays().empty()) << kind << " " << n;
      restore(before);
    }
    EXPECT_TRUE(finished) << kind;
  }
}

TEST_F(HudsonMaint, BreakStopsPurgeAndPack) {
  addmany(7, 3);
  writebytes(cfg.configname, "PurgeInfo\nTEST.ECHO 1\nEnd\n");
  std::vector<std::string> before = snapshot();
  // Set before the fork, so the child starts with the flag. Whatever the child does to its copy,
  // the parent's stays set for the second run below.
  setbreakflag();
  EXPECT_EQ(inchild(packbase), 0);
  EXPECT_TRUE(snapshot() == before);
  EXPECT_TRUE(strays().empty());
  EXPECT_EQ(inchild(purgeonly), 0);
  EXPECT_TRUE(snapshot() == before);
}

// ---------------------------------------------------------------------------
// Re-indexing

TEST_F(HudsonMaint, ReindexRebuildsFromHeaders) {
  add(7, "one");
  add(8, "two");
  add(7, "three");
  add(7, "four");
  // Byte 26 is the board and byte 24 the attributes, where the value 1 marks the message deleted.
  patch(1, 26, std::string(1, '\0'));    // board 0
  patch(2, 24, std::string(1, '\x01'));  // deleted
  writebytes(file("MSGIDX.BBS"), "junk");
  writebytes(file("MSGTOIDX.BBS"), "");
  // Filled with 0x7f so that a field that is not rebuilt shows up in the check.
  writebytes(file("MSGINFO.BBS"), std::string(kInfoSize, '\x7f'));
  cfg.quiet = false;
  std::string out = capture(reindex);
  EXPECT_TRUE(contains(out, "\n Invalid board number (0) in message #2\n Mapping to board 200\n"))
      << out;
  hudsonimage img = load();
  EXPECT_TRUE(verifybase(img).empty());
  EXPECT_EQ(img.hdrs[1].board, 200);
  // Entries are three bytes, the number low byte first and then the board: c8 is board 200, and
  // the deleted message has ffff and board 0.
  EXPECT_EQ(readbytes(file("MSGIDX.BBS")), unhex("0100 07 0200 c8 ffff 00 0400 07"));
  EXPECT_EQ(img.toidx[2], "* Deleted *");
  EXPECT_EQ(img.info.low, 1);
  EXPECT_EQ(img.info.high, 4);
  EXPECT_EQ(img.info.board[199], 1);
  EXPECT_TRUE(strays().empty());

  // Without active messages: lowest 65535, highest 0.
  patch(0, 24, "\x01");
  // Record 2 is deleted already, so with these no active message remains.
  patch(1, 24, "\x01");
  patch(3, 24, "\x01");
  fixindex();
  EXPECT_EQ(readbytes(file("MSGINFO.BBS")), unhex("ffff 0000") + std::string(kInfoSize - 4, '\0'));
}

TEST_F(HudsonMaint, FailedReindexLeavesTheIndex) {
  addmany(7, 4);
  std::string idx = readbytes(file("MSGIDX.BBS"));
  // Six bytes are two of the four entries. Starting from a damaged index lets the test tell a
  // failed run, which leaves it short, from one that has rebuilt it.
  writebytes(file("MSGIDX.BBS"), idx.substr(0, 6));  // an index to be repaired
  std::vector<std::string> before = snapshot();
  for (int kind = 0; kind < 2; kind++) {
    bool finished = false;
    for (int n = 1; !finished && n < 30; n++) {
      int status = failnth(kind, n, reindex);
      if (status == 0) {
        finished = true;
        EXPECT_EQ(readbytes(file("MSGIDX.BBS")), idx);
      } else {
        EXPECT_EQ(status, 3) << kind << " " << n;
        EXPECT_TRUE(snapshot() == before) << kind << " " << n;
      }
      EXPECT_TRUE(strays().empty()) << kind << " " << n;
      restore(before);
    }
    EXPECT_TRUE(finished) << kind;
  }
}

// ---------------------------------------------------------------------------
// Renumbering

class HudsonRenum : public HudsonMaint {
 protected:
  // Index numbers 5, -1, 9, 12, -1 with reply links, two users' pointers.
  void SetUp() override {
    HudsonMaint::SetUp();
    for (int i = 0; i < 5; i++) add(7, "Subject");
    const int nums[] = {5, 7, 9, 12, 14};
    for (size_t r = 0; r < 5; r++) {
      // Writes number, previous reply 3 and next reply 4 as three words. The list form is needed
      // because a string literal would end at the first zero byte.
      patch(r, 0, std::string{static_cast<char>(nums[r]), 0, 3, 0, 4, 0});
      if (r == 1 || r == 4) patch(r, 24, "\x01");
    }
    fixindex();
    // One record per user, back to back. The values belong to boards 1 to 4, which have no
    // messages, so those above 12 fall back to the highest number of the base.
    writebytes(file("Lastread.bbs"), pointers({9, 6, 13, 0}) + pointers({5, 12, 1, 2}));
    writebytes(file("CURRENT.BBS"), pointers({12}));
    writebytes(file("USERS.BBS"), user('A', 6) + user('B', 12) + user('C', 13));
  }
  static std::string pointers(std::vector<uint16_t> v) {
    lastreadrec r;
    // Boards beyond the given values keep 0; the list must not exceed the record's 200 boards.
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
};

TEST_F(HudsonRenum, NumbersAndPointersMoveAlong) {
  std::string oldhdr = readbytes(file("MSGHDR.BBS"));
  writebytes(file("USERS.BAK"), "the sysop's own copy");
  std::string out = capture(renum);
  EXPECT_EQ(readbytes(file("USERS.BAK")), "the sysop's own copy");
  // Removed here because the stray check at the end would report any .BAK file.
  std::filesystem::remove(file("USERS.BAK"));
  EXPECT_EQ(out, " Renumbering Hudson base " + dir + "...\n");
  EXPECT_EQ(readbytes(file("MSGIDX.BBS")), unhex("0100 07 ffff 00 0200 07 0300 07 ffff 00"));
  hudsonimage img = load();
  // Deleted messages keep their old numbers 7 and 14 and their reply links; the others are
  // numbered 1 to 3 and lose their links, which referred to old numbers.
  const int nums[] = {1, 7, 2, 3, 14};
  for (size_t r = 0; r < 5; r++) {
    EXPECT_EQ(img.hdrs[r].msgnum, nums[r]) << r;
    bool deleted = r == 1 || r == 4;
    EXPECT_EQ(img.hdrs[r].prevreply, deleted ? 3 : 0) << r;
    EXPECT_EQ(img.hdrs[r].nextreply, deleted ? 4 : 0) << r;
    // Nothing else of the record changes.
    EXPECT_EQ(readbytes(file("MSGHDR.BBS")).substr(r * kHdrSize + 6, kHdrSize - 6),
              oldhdr.substr(r * kHdrSize + 6, kHdrSize - 6));
  }
  EXPECT_EQ(img.info.low, 1);
  EXPECT_EQ(img.info.high, 3);  // the deleted last entry does not count
  EXPECT_EQ(img.info.active, 3);
  // With 5, 9 and 12 now 1, 2 and 3, pointer 6 moves up to 9 and becomes 2, 13 takes the highest
  // number 3, and 0 stays 0. In USERS.BBS below, 6 goes down to 5 instead and becomes 1.
  EXPECT_EQ(readbytes(file("Lastread.bbs")), pointers({2, 2, 3, 0}) + pointers({1, 3, 1, 1}));
  EXPECT_EQ(readbytes(file("CURRENT.BBS")), pointers({3}));
  EXPECT_EQ(readbytes(file("USERS.BBS")), user('A', 1) + user('B', 3) + user('C', 3));
  EXPECT_TRUE(strays().empty());
}

TEST_F(HudsonRenum, UserFileInUseIsLeftAlone) {
  std::string users = readbytes(file("USERS.BBS"));
  // Even a reader that denies nothing to others keeps the renumbering from updating USERS.BBS;
  // CURRENT.BBS is still brought up to date.
  int held = shareopen(file("USERS.BBS"), kRead, kDenyNone);
  ASSERT_GE(held, 0);
  cfg.quiet = false;
  std::string out = capture(renum);
  fileclose(held);
  EXPECT_TRUE(contains(out, " Can't access USERS.BBS to update lastread pointers!\n")) << out;
  EXPECT_EQ(readbytes(file("USERS.BBS")), users);
  EXPECT_EQ(readbytes(file("CURRENT.BBS")), pointers({3}));
  EXPECT_TRUE(strays().empty());
}

TEST_F(HudsonRenum, EmptyBaseIsSkipped) {
  for (const char* f : {"MSGHDR.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS", "MSGTXT.BBS"})
    writebytes(file(f), "");
  EXPECT_EQ(capture(renum),
            " Renumbering Hudson base " + dir + "...\n Empty message base, skipped\n");
}

// Each failing write or rename leaves either the old base or the whole new
// one, and each pointer file old or new.
TEST_F(HudsonRenum, FailuresNeverHalfRenumber) {
  std::vector<std::string> before = snapshot();
  std::string lastread = readbytes(file("Lastread.bbs"));
  // A run without failures supplies the new state that later rounds are compared with.
  capture(renum);
  std::vector<std::string> after = snapshot();
  std::string newlast = readbytes(file("Lastread.bbs"));
  for (int kind = 0; kind < 2; kind++) {
    // Success cannot end this loop as in the pack test, since a failure late in the run, such as
    // in a pointer file, still gives status 0.
    for (int n = 1; n < 25; n++) {
      restore(before);
      // Lastread.bbs is not among the five files restore() puts back.
      writebytes(file("Lastread.bbs"), lastread);
      int status = failnth(kind, n, renum);
      std::vector<std::string> now = snapshot();
      if (status == 2) {
        EXPECT_TRUE(now == before) << kind << " " << n;
      } else {
        EXPECT_EQ(status, 0) << kind << " " << n;
        EXPECT_TRUE(now == after) << kind << " " << n;
      }
      std::string l = readbytes(file("Lastread.bbs"));
      // The pointers may be new only if the base is too; new pointers beside old message numbers
      // would send users to the wrong messages.
      EXPECT_TRUE(l == lastread || (status == 0 && l == newlast)) << kind << " " << n;
      EXPECT_TRUE(strays().empty()) << kind << " " << n;
    }
  }
}

}  // namespace
