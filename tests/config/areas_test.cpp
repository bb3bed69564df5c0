// The area table in memory and in the temporary file: walks, look-ups,
// counters, the record layout on disk, the Hudson base directories.
#include "config/areas.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/addr.h"
#include "config/config.h"
#include "platform/platform.h"
#include "run/runstate.h"

namespace fs = std::filesystem;

namespace {

// Renders a record as one line of text, so that two tables can be compared as strings. A null
// pointer gives "none", which lets a failed look-up be compared like a hit. The counters are left
// out; counters() renders those.
std::string describe(const arearec* a) {
  if (a == nullptr) return "none";
  std::string s = std::to_string(a->type) + "|" + std::to_string(a->hudsonbase) + "|" +
                  std::to_string(a->board) + "|" + a->tag + "|" + (a->haspath ? a->path : "-") +
                  "|" + std::to_string(a->origmask) + "|" + std::to_string(a->orgindex) + "|" +
                  (a->bridgein ? "I" : "") + (a->bridgeout ? "O" : "") + "|" +
                  std::to_string(a->taghash) + "|" + std::to_string(a->andhash) + "|" +
                  std::to_string(a->gatehash) + "|";
  for (const netaddr& l : a->links)
    s += std::to_string(l.zone) + ":" + std::to_string(l.net) + "/" + std::to_string(l.node) + "." +
         std::to_string(l.point) + " ";
  return s;
}

// The expected strings in CountersLastForTheRun are written in this order of fields, so the two
// must change together.
std::string counters(const arearec* a) {
  return std::to_string(a->tossed) + "," + std::to_string(a->sent) + "," +
         std::to_string(a->dupes) + "," + std::to_string(a->linked) + "," +
         std::to_string(a->purgedage) + "," + std::to_string(a->purgedcount) + "," +
         std::to_string(a->basework) + "," + std::to_string(a->bytes);
}

// A file that cannot be opened gives an empty string, so it shows up as a failed comparison and
// not as an exception.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a directory of its own under /tmp, set up and configured before the test and
// removed after it. The table and the configuration are global state, so both ends clear them with
// resetrunstate.
class AreasTable : public ::testing::Test {
 protected:
  void SetUp() override {
    resetrunstate();
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/veltableXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    for (const char* d : {"/netmail", "/msgs", "/hudson", "/base2"})
      fs::create_directories(dir + d);
    // Lets the tests write C:\MSGS for the msgs directory made above, whatever the case of the
    // name.
    setdrivemap('C', dir);
    configure();
  }
  void TearDown() override {
    resetrunstate();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void configure() {
    run.startdir = dir;
    addownaddr("2:250/1", false);
    addownaddr("1:100/5", false);
    cfg.maildir = dir + "/netmail";
    cfg.areafile = "AREAS.BBS";
    cfg.hudson = true;
    cfg.msgdir = dir + "/hudson";
    cfg.netboard = 200;
    cfg.sfmsgdir = dir;
    cfg.spitfire = true;
    cfg.syncdir = dir + "\\CTRL";
    cfg.synchronet = true;
    // The first directory registered gets base number 0, which the board look-ups and
    // HudsonDirectories count on.
    hudsondir(cfg.msgdir);
  }
  // Starts again with the same configuration, in memory or with `tempfile`.
  void restart(const std::string& tempfile) {
    // The reset also drops the drive map and the settings, so both are put back here. The
    // directory and its AREAS.BBS stay, so the same text can be read again.
    resetrunstate();
    setdrivemap('C', dir);
    configure();
    cfg.tempfile = tempfile;
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // readareafile opens it.
  void areas(const std::string& text) { std::ofstream(dir + "/AREAS.BBS") << text; }
  void readquiet() {
    testing::internal::CaptureStdout();
    readareafile();
    testing::internal::GetCapturedStdout();
  }
  std::string tempname() { return dir + "/AREAS.TMP"; }

  // An area file of every base type, with control lines, /AND and /GATE pairs and
  // a tag given twice with the same type.
  static std::string bigfile(std::vector<std::string>& tags) {
    std::string t = "Origin line of the test system\n";
    for (int i = 0; i < 350; i++) {
      std::string n = std::to_string(i);
      std::string tag;
      switch (i % 7) {
        case 0:
          tag = "PASS." + n;
          // Two links, the second a point of the first. The repeated PASS.0 at the end has one
          // link, so the link count tells which of them a look-up gave.
          t += "P " + tag + " 2:250/" + n + " .5\n";
          break;
        case 1:
          tag = "HUD." + n;
          // Boards stay within 1 to 199 and leave 200 to the netmail area. Equal boards would need
          // values of i that are 199 apart, and 199 is no multiple of 7, so no two areas here
          // share one.
          t += std::to_string(i % 199 + 1) + " " + tag + " 1:2/3 4\n";
          break;
        case 2:
          tag = "HB2." + n;
          t += std::to_string(i % 200 + 1) + "@C:\\BASE2 " + tag + "\n";
          break;
        case 3:
          tag = "MSG." + n;
          t += "C:\\MSGS\\E" + n + " " + tag + " 2:250/1 .5 7\n";
          break;
        case 4:
          tag = "SF." + n;
          t += "!" + n + " " + tag + " 3:4/5\n";
          break;
        case 5:
          tag = "SY." + n;
          t += "%SUB" + n + " " + tag + "\n";
          break;
        case 6:
          tag = "DOL." + n;
          t += "$D:\\X" + n + " " + tag + "\n";
          break;
      }
      tags.push_back(tag);
      if (i % 23 == 0) t += "/ORG Origin number " + std::to_string(i % 3) + "\n";
      if (i % 31 == 0) t += std::string("/FROM ") + (i % 2 ? "1:100/5" : "2:250/1 1:100/5") + "\n";
      if (i % 37 == 0) t += std::string("/BRIDGE ") + (i % 2 ? "IN" : "OUT") + "\n";
      // True for nine values, 5, 46 and so on up to 333. The area gets a partner with the same tag
      // behind an "&": SY.5 and &SY.5 hold each other's hash in andhash.
      if (i % 41 == 5) {
        t += "/AND C:\\MSGS\\AND" + n + " 1:2/9\n";
        tags.push_back("&" + tag);
      }
      // True for eight values, 6 to 307. The partner's tag stands in the line itself, and the two
      // areas are joined through gatehash.
      if (i % 43 == 6) {
        t += "/GATE 1:100/5 GATE." + n + " 4:5/6\n";
        tags.push_back("GATE." + n);
      }
    }
    t += "P PASS.0 2:250/999\n";  // the same tag again: look-ups give the first
    return t;
  }

  // Everything a reader of the table can see: walks, look-ups by tag, hash, board.
  std::vector<std::string> snapshot(const std::vector<std::string>& tags) {
    std::vector<std::string> s;
    // Type 0 walks the whole table, whatever the type of the areas.
    for (int type = 0; type <= 5; type++) {
      s.push_back("walk " + std::to_string(type));
      // The text is made at once, because the record behind the pointer may be reused after enough
      // other areas are loaded.
      for (arearec* a = firstarea(type); a != nullptr; a = nextarea()) s.push_back(describe(a));
    }
    for (const std::string& tag : tags) s.push_back(tag + " " + describe(findarea(tag)));
    s.push_back("netmail " + describe(findarea("")));
    s.push_back("missing " + describe(findarea("NO.SUCH.AREA")) + describe(findhash(0)));
    // Boards 0 and 201 and base 2 lie just outside what the area file uses, so misses are compared
    // as well as hits.
    for (int base = 0; base <= 2; base++)
      for (int board = 0; board <= 201; board++)
        s.push_back("board " + describe(findboard(base, board)));
    return s;
  }

  std::string dir;
};

TEST_F(AreasTable, TagHash) {
  EXPECT_EQ(taghash("AB"), 0xCF96B3F8u);
  EXPECT_EQ(taghash("ab"), 0xCF96B3F8u);
  EXPECT_EQ(taghash("foo.echo"), taghash("FOO.ECHO"));
  // A tag whose CRC is 0 gets 1, since 0 marks an empty slot.
  EXPECT_EQ(taghash("X\xb4\xc9MH"), 1u);
}

TEST_F(AreasTable, MemoryAndTempFileGiveTheSameTable) {
  std::vector<std::string> tags;
  areas(bigfile(tags));
  readquiet();
  std::vector<std::string> inmemory = snapshot(tags);
  // 350 plain lines, nine /AND partners and eight /GATE partners, besides the netmail area.
  ASSERT_GT(areacount(), 350);
  EXPECT_FALSE(fs::exists(tempname()));

  restart(tempname());
  readquiet();
  EXPECT_TRUE(fs::exists(tempname()));
  std::vector<std::string> infile = snapshot(tags);
  // Has to stop the test on a difference, since the loop below indexes both vectors with one
  // counter.
  ASSERT_EQ(infile.size(), inmemory.size());
  for (size_t i = 0; i < infile.size(); i++) ASSERT_EQ(infile[i], inmemory[i]) << "line " << i;

  // Spot checks of what both agree on.
  EXPECT_EQ(findarea("PASS.0")->links.size(), 2u);
  EXPECT_EQ(findarea("&SY.5")->andhash, taghash("SY.5"));
  EXPECT_EQ(findarea("SY.5")->andhash, taghash("&SY.5"));
  EXPECT_EQ(findarea("GATE.6")->gatehash, taghash("DOL.6"));
  EXPECT_EQ(findarea("DOL.6")->gatehash, taghash("GATE.6"));
  // Closing the table also deletes its temporary file.
  closeareas();
  EXPECT_FALSE(fs::exists(tempname()));
}

TEST_F(AreasTable, CountersLastForTheRun) {
  std::vector<std::string> tags;
  areas(bigfile(tags));
  for (const std::string& tempfile : {std::string(), tempname()}) {
    SCOPED_TRACE(tempfile.empty() ? "in memory" : "temporary file");
    restart(tempfile);
    readquiet();
    // Walk past the cache several times, changing every area's counters.
    int n = 0;
    for (arearec* a = firstarea(0); a != nullptr; a = nextarea(), n++) {
      // 70000 does not fit in 16 bits; cut down to them it would come back as 4464.
      a->tossed = 70000u + static_cast<uint32_t>(n);  // counters are 32 bits wide
      a->sent = static_cast<uint32_t>(2 * n);
      a->dupes = 3;
      a->linked = static_cast<uint16_t>(n % 5);
      a->purgedage = 7;
      a->purgedcount = static_cast<uint32_t>(n + 100);
      // This counter is 16 bits wide. With fewer than 5536 areas the sum stays below 65536 and
      // does not wrap.
      a->basework = static_cast<uint16_t>(60000 + n);
      a->bytes = 100000u + static_cast<uint32_t>(n);
    }
    ASSERT_GT(n, 60);
    arearec* first = findarea("Netmail");
    ASSERT_NE(first, nullptr);
    // The netmail area comes first in the walk, so these are the values for n = 0.
    EXPECT_EQ(counters(first), "70000,0,3,0,7,100,60000,100000");
    first->tossed += 10;
    // A record stays as it is while fewer than 50 others are loaded.
    int loaded = 0;
    // The "%" lines of the area file give 50 areas to walk, enough to stop after loading 49
    // others.
    for (arearec* a = firstarea(kSyncArea); a != nullptr; a = nextarea())
      if (++loaded == 49) break;
    EXPECT_EQ(first->tag, "Netmail");
    EXPECT_EQ(first->tossed, 70010u);
    n = 0;
    for (arearec* a = firstarea(0); a != nullptr; a = nextarea(), n++) {
      // Only the first area was changed again after the walk, by 10.
      uint32_t tossed = n == 0 ? 70010u : 70000u + static_cast<uint32_t>(n);
      ASSERT_EQ(counters(a), std::to_string(tossed) + "," + std::to_string(2 * n) + ",3," +
                                 std::to_string(n % 5) + ",7," + std::to_string(n + 100) + "," +
                                 std::to_string(60000 + n) + "," + std::to_string(100000 + n))
          << a->tag;
    }
    EXPECT_EQ(findarea("Netmail")->tossed, 70010u);
  }
}

TEST_F(AreasTable, TempFileWrittenAtThe51stAreaInTheRecordLayout) {
  cfg.tempfile = tempname();
  // The arguments after the type are base, board, tag, path, origmask, orgindex, andhash and
  // gatehash. Most bytes differ, so a swapped field or byte order shows: board 0x0102 is stored as
  // 02 01.
  arearec* a = storeareafile(kMsgArea, 0, 0x0102, "AB", "C:\\X", 3, 2, 0x11223344, 0x55667788);
  // Changes made through the returned pointer must reach the file, although the area was stored
  // before them.
  a->bridgein = true;
  a->links.push_back(netaddr{2, 250, 1, 5});
  for (int i = 1; i < 50; i++)
    storeareafile(kPassThrough, 0, 0, "T" + std::to_string(i), nullptr, 0, 0, 0, 0);
  EXPECT_FALSE(fs::exists(tempname()));
  storeareafile(kPassThrough, 0, 0, "LAST", nullptr, 0, 0, 0, 0);
  ASSERT_TRUE(fs::exists(tempname()));
  // type, hudsonbase, origmask, bridgein, bridgeout, orgindex, board; tag; path;
  // links; taghash; gatehash, andhash, six 32-bit counters, basework, bytes
  const std::string first(
      "\x01\x00\x03\x00\x00\x00\x01\x00\x02\x02\x01"
      "\x03"
      "AB\x00"
      "\x05"
      "C:\\X\x00"
      "\x01\x02\x00\xfa\x00\x01\x00\x05\x00"
      "\xf8\xb3\x96\xcf"
      "\x88\x77\x66\x55\x44\x33\x22\x11"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00"
      "\x00\x00\x00\x00",
      72);
  // A pass-through record "Tn": no path, no links.
  auto plainsize = [](int i) { return 11 + ("T" + std::to_string(i)).size() + 2 + 1 + 1 + 4 + 38; };
  // The first record takes 72 bytes, T1 to T9 take 59 each and T10 to T49 take 60 each: 72 + 531 +
  // 2400 = 3003.
  size_t fifty = first.size();
  for (int i = 1; i < 50; i++) fifty += plainsize(i);
  std::string bytes = slurp(tempname());
  // The 51st area made room for itself by writing out the first 50; its own record is not in the
  // file yet.
  ASSERT_EQ(bytes.size(), fifty);
  EXPECT_EQ(bytes.substr(0, first.size()), first);
  // Eleven zero bytes of fixed fields, then the tag with a length that counts its closing zero (3
  // for "T1"), then zero for no path and zero for no links.
  EXPECT_EQ(bytes.substr(first.size(), 17),
            std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                        "\x03T1\x00\x00\x00",
                        17));

  // Writes what is still only in memory, here the record of LAST: 61 bytes, six of them for the
  // tag.
  finishareas();
  EXPECT_EQ(slurp(tempname()).size(), fifty + 11 + 6 + 1 + 1 + 4 + 38);
  EXPECT_EQ(describe(findarea("AB")), describe(a = findarea("ab")));
  EXPECT_EQ(a->path, "C:\\X");
  EXPECT_EQ(a->andhash, 0x11223344u);
  EXPECT_TRUE(a->bridgein);
  EXPECT_NE(findarea("LAST"), nullptr);
  EXPECT_EQ(areacount(), 51);
}

TEST_F(AreasTable, LeftoverTempFileIsDeletedAndReused) {
  // Longer than the new table, so any part of the old content that was kept would still show as
  // question marks.
  std::ofstream(tempname()) << std::string(5000, '?');
  cfg.tempfile = tempname();
  std::string text = "origin\n";
  for (int i = 0; i < 60; i++)
    text += "P OLD." + std::to_string(i) + " 2:250/" + std::to_string(i) + "\n";
  areas(text);
  readquiet();
  std::string bytes = slurp(tempname());
  EXPECT_EQ(bytes[0], '\x01');  // the netmail area's record starts the file
  EXPECT_EQ(bytes.find('?'), std::string::npos);
  EXPECT_EQ(findarea("OLD.59")->links.size(), 1u);
  EXPECT_EQ(findarea("OLD.59")->links[0].node, 59);
}

TEST_F(AreasTable, TempFileHeldByAnotherRunStopsTheRun) {
  std::ofstream(tempname()) << "held";
  // The child reports through `ready` that it holds the file, and keeps it until the parent writes
  // to `done`.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int h = shareopen(tempname(), kReadWrite, kDenyWrite);
    char c = h >= 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    // Leaves without running the exit handlers and buffer flushes that the child inherited from
    // the test program.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  cfg.tempfile = tempname();
  std::string text = "origin\n";
  for (int i = 0; i < 60; i++) text += "P ECHO." + std::to_string(i) + "\n";
  areas(text);
  // Death tests match what arrives on stderr, so the console output is sent there first.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        readareafile();
      },
      testing::ExitedWithCode(2), "^ Tempfile is in use, can't continue!\n$");
  // The run that failed must leave the other run's file alone.
  EXPECT_TRUE(fs::exists(tempname()));
  (void)!write(done[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST_F(AreasTable, TempFileThatCannotBeMade) {
  cfg.tempfile = dir + "/no/such/dir/AREAS.TMP";
  std::string text = "origin\n";
  for (int i = 0; i < 60; i++) text += "P ECHO." + std::to_string(i) + "\n";
  areas(text);
  EXPECT_EXIT(
      {
        dup2(2, 1);
        readareafile();
      },
      testing::ExitedWithCode(2), " Error: can't open temp file .*/no/such/dir/AREAS.TMP!!\n");
}

TEST_F(AreasTable, HudsonDirectories) {
  fs::create_directories(dir + "/msgs/base");
  EXPECT_EQ(hudsondir(cfg.msgdir + "/"), 0);
  int one = hudsondir("c:\\msgs\\base\\");
  EXPECT_EQ(one, 1);
  EXPECT_EQ(hudsondir("C:\\MSGS\\BASE"), one);
  EXPECT_EQ(hudsonbases[1].dir, "C:\\MSGS\\BASE");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        hudsondir("C:\\MSGS\\NOTHERE");
      },
      testing::ExitedWithCode(1),
      "^ Error: Hudson base directory C:\\\\MSGS\\\\NOTHERE does not exist\n$");
  // The death test above ran in a child process, so the list here still holds two bases and the
  // loop fills 2 to 99.
  for (int i = hudsonbases.size(); i < kMaxHudsonBases; i++) {
    fs::create_directories(dir + "/h" + std::to_string(i));
    ASSERT_EQ(hudsondir(dir + "/h" + std::to_string(i)), i);
  }
  EXPECT_EQ(hudsondir("C:\\MSGS\\BASE"), one);  // known ones are still found
  // The directory exists, so only the limit can end the run.
  fs::create_directories(dir + "/h100");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        hudsondir(dir + "/h100");
      },
      testing::ExitedWithCode(1), "^ Error: This version limited to 100 Hudson bases!\n$");
}

TEST_F(AreasTable, FindBoardNeedsTheBoardMark) {
  // Board 7 is used in both bases, so the look-up has to tell them apart by base number.
  areas("origin\n7 SEVEN\n7@C:\\BASE2 OTHER.SEVEN\n");
  readquiet();
  EXPECT_EQ(findboard(0, 7)->tag, "SEVEN");
  EXPECT_EQ(findboard(1, 7)->tag, "OTHER.SEVEN");
  EXPECT_EQ(findboard(0, 200)->tag, "Netmail");
  // An area record changed behind the table's back is not found without the mark.
  findarea("SEVEN")->board = 8;
  EXPECT_EQ(findboard(0, 8), nullptr);
  EXPECT_EQ(findboard(1, 8), nullptr);
  EXPECT_EQ(findboard(5, 7), nullptr);
}

}  // namespace
