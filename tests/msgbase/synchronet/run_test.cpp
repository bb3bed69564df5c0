// The Synchronet base in whole runs of velmaris: SYNCDIR without MAIN.CFG,
// tossing into a sub-board, and scanning it with FIDO_PTR.DAB.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"
#include "platform/platform.h"
#include "support/bytes.h"
#include "toss/tosstest.h"

namespace {

// The last three lines are the header patterns: the stored message file begins with them, each %s
// filled in. The lines before them carry no labels, so their number and order must stay as they
// are.
const char* const kMainCfg =
    "l1\r\nl2\r\nl3\r\nl4\r\nl5\r\nl6\r\n0\r\n..\\\r\n..\\\r\n..\\\r\n-\r\n"
    "Subj: %s\r\nFrom: %s\r\nDate: %s\r\n";

std::string syncconfig() { return fidosystem::defaultconfig() + "SYNCDIR {dir}/sbbs\n"; }
const char* const kSyncAreas = "Velmaris test system\n%general SYNC.ECHO 2:250/2\n";

// The BBS tree: control, data and index directories in mixed letter case.
void makebbs(fidosystem& sys) {
  sys.makedir("sbbs/ctrl");
  sys.makedir("sbbs/data/subs/general");
  sys.makedir("sbbs/indx/subs");
  sys.writefile("sbbs/ctrl/MAIN.CFG", kMainCfg);
}

// The string gets its four bytes first because put32 writes straight into its buffer.
std::string ptrbytes(uint32_t t) {
  std::string p(4, '\0');
  put32(reinterpret_cast<uint8_t*>(p.data()), t);
  return p;
}

// One index entry; name is also the message file's name without .MSG, so it must agree with the
// files writebbs makes.
struct bbsentry {
  const char* name;
  uint32_t time;
  const char* to;
  const char* subj;
};

// An index as the BBS keeps it, with one of our own entries among its own.
std::string bbsindex(const std::vector<bbsentry>& entries) {
  // The count is fixed at 4 to match kEntries; a list of another length needs another header.
  std::string ixt = "00004\r\n00000000\r\n";
  for (const bbsentry& e : entries) {
    // Eight hex digits and the terminating zero take 9 of the 16 bytes.
    char t[16];
    std::snprintf(t, sizeof t, "%08X", e.time);
    // The same stamp goes into both places of an entry, the message time in its first line and the
    // written time in its second, so these tests do not depend on which of the two the scan
    // compares.
    ixt +=
        std::string(e.name) + " " + t + " Bbs User\r\n" + t + " " + e.to + "\r\n" + e.subj + "\r\n";
  }
  return ixt;
}

std::string bbsmsg(const std::string& subj, const std::string& body) {
  return "Subj: " + subj + "\r\nFrom: Bbs User\r\nDate: Thu Jan 01 1993 10:00 am\r\n\r\n" + body;
}

// The stamps rise in steps of 0x10, so a pointer can be set at any entry. The second entry has the
// FN name of a tossed message and the third an NE: subject; the scan must export neither, which
// leaves the first and the last.
const std::vector<bbsentry> kEntries = {
    {"00000001", 0x2b000010, "All", "First"},
    {"FN0010A0", 0x2b000020, "All", "Tossed here"},
    {"00000002", 0x2b000030, "Sysop", "NE:Netmail"},
    {"00000003", 0x2b000040, "Someone", "Second"},
};

void writebbs(fidosystem& sys) {
  sys.writefile("sbbs/indx/subs/GENERAL.IXT", bbsindex(kEntries));
  sys.writefile("sbbs/data/subs/general/00000001.MSG", bbsmsg("First", "Line one\r\nLine two\r\n"));
  sys.writefile("sbbs/data/subs/general/FN0010A0.MSG", bbsmsg("Tossed here", "Ours\r\n"));
  sys.writefile("sbbs/data/subs/general/00000002.MSG", bbsmsg("NE:Netmail", "Private\r\n"));
  sys.writefile("sbbs/data/subs/general/00000003.MSG", bbsmsg("Second", "Second body\r\n"));
}

// A file that is not exactly four bytes long gives 0xffffffff, a value no case here expects, so it
// cannot pass for a pointer of 0.
uint32_t ptrof(const fidosystem& sys) {
  std::string p = sys.readfile("sbbs/data/subs/general/FIDO_PTR.DAB");
  if (p.size() != 4) return 0xffffffffu;
  return get32(reinterpret_cast<const uint8_t*>(p.data()));
}

// The control directory exists but holds no MAIN.CFG, so the run ends with status 1 before any
// scan. The message shows the path with DOS backslashes and capitals, whatever the directory is
// called on disk.
TEST(SyncRun, SyncdirWithoutMainCfg) {
  fidosystem sys(syncconfig(), kSyncAreas);
  sys.makedir("sbbs/ctrl");
  runresult r = sys.run({"-ES"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(
      r.out, " Error: Can't get Synchronet data from " + sys.path("sbbs") + "\\CTRL\\MAIN.CFG!\n"))
      << r.out;
}

TEST(SyncRun, TossedMailIsStoredInTheSubBoard) {
  fidosystem sys(syncconfig(), kSyncAreas);
  makebbs(sys);
  tosstest::pm m;
  m.subj = "Tossed";
  // The first body line is 60 + 1 + 39 = 100 characters long, too long for one line of the
  // sub-board, so it must come back broken at its blank.
  m.text = "AREA:SYNC.ECHO\r" + std::string(60, 'a') + " " + std::string(39, 'b') +
           "\r--- test\r * Origin: Far (2:250/2.7)\rSEEN-BY: 250/2\r\x01PATH: 250/2\r";
  sys.writefile("in/00000001.PKT", tosstest::header() + tosstest::packed(m) + tosstest::kEnd);
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(sys.exists("in/00000001.PKT")) << r.out;

  std::vector<std::string> files = sys.listdir("sbbs/data/subs/general");
  ASSERT_EQ(files.size(), 1u) << r.out;
  EXPECT_EQ(files[0].substr(0, 2), "FN");
  // The SEEN-BY and PATH lines of the packet are not stored, and each CR of the body becomes CR
  // LF.
  EXPECT_EQ(sys.readfile("sbbs/data/subs/general/" + files[0]),
            "Subj: Tossed\r\nFrom: Joe Sysop\r\nDate: Fri Mar 05 1993 02:07 pm\r\n\r\n" +
                std::string(60, 'a') + "\r\n" + std::string(39, 'b') +
                "\r\n--- test\r\n * Origin: Far (2:250/2.7)\r\n");
  std::string ixt = sys.readfile("sbbs/indx/subs/GENERAL.IXT");
  EXPECT_EQ(ixt.substr(0, 7), "00001\r\n") << ixt;
  EXPECT_TRUE(contains(ixt, "\r\n" + files[0].substr(0, 8) + " ")) << ixt;
  // The sender's address has the point number 7, which the text of the message gives only in its
  // origin line.
  EXPECT_TRUE(contains(ixt, " Joe Sysop@2:250/2.7\r\n")) << ixt;
  EXPECT_TRUE(contains(ixt, " All\r\nTossed\r\n")) << ixt;

  // Our own entries are never exported.
  r = sys.run({"-ES"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " Scanning Synchronet-style message areas for unsent messages...\n"))
      << r.out;
  EXPECT_FALSE(contains(r.out, " Area SYNC.ECHO -- ")) << r.out;
  // The packet's name is the link's net and node in hex: 250 is 00FA and 2 is 0002.
  EXPECT_FALSE(sys.exists("out/00FA0002.OUT"));
}

TEST(SyncRun, MailThatCannotBeStoredStaysInItsPacket) {
  fidosystem sys(syncconfig(), kSyncAreas);
  makebbs(sys);
  sys.makedir("sbbs/indx/subs/GENERAL.IXT");  // a directory where the index should be
  tosstest::pm m;
  m.text = "AREA:SYNC.ECHO\rKept\r--- test\r * Origin: Far (2:250/2)\rSEEN-BY: 250/2\r";
  std::string pkt = tosstest::header() + tosstest::packed(m) + tosstest::kEnd;
  sys.writefile("in/00000001.PKT", pkt);
  runresult r = sys.run({"-ET"});
  EXPECT_TRUE(contains(r.out, " Error: can't open the index of Synchronet sub-board general"))
      << r.out;
  // The packet must be unchanged to the byte and no message file may be left behind, so that a
  // later run can toss the mail without storing it twice.
  EXPECT_EQ(sys.readfile("in/00000001.PKT"), pkt) << r.out;
  EXPECT_TRUE(sys.listdir("sbbs/data/subs/general").empty());
}

TEST(SyncRun, ScanExportsEntriesNewerThanThePointer) {
  // With the pointer at 0x2b000010 the first entry is not newer and stays behind; the two in the
  // middle are never exported, so only the one at 0x2b000040 goes out. The pointer ends on the
  // last entry in each case.
  static const struct {
    const char* name;
    uint32_t ptr;  // 0: no FIDO_PTR.DAB
    std::vector<const char*> exported;
    uint32_t ptrafter;
  } cases[] = {
      {"no pointer", 0, {"Line one\rLine two\r", "Second body\r"}, 0x2b000040},
      {"pointer at the first", 0x2b000010, {"Second body\r"}, 0x2b000040},
      {"pointer at the last", 0x2b000040, {}, 0x2b000040},
  };
  for (const auto& c : cases) {
    // Each case gets a system of its own, as a run moves the pointer and leaves a packet behind.
    fidosystem sys(syncconfig(), kSyncAreas);
    makebbs(sys);
    writebbs(sys);
    if (c.ptr) sys.writefile("sbbs/data/subs/general/FIDO_PTR.DAB", ptrbytes(c.ptr));
    runresult r = sys.run({"-ES"});
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out;
    std::string pkt = sys.readfile("out/00FA0002.OUT");
    // One such line is printed for each exported message, so counting them also catches a message
    // exported twice.
    size_t marks = 0;
    for (size_t at = r.out.find(" Area SYNC.ECHO -- 2:250/2 -- marked as sent\n");
         at != std::string::npos;
         at = r.out.find(" Area SYNC.ECHO -- 2:250/2 -- marked as sent\n", at + 1))
      marks++;
    EXPECT_EQ(marks, c.exported.size()) << c.name << "\n" << r.out;
    for (const char* body : c.exported) {
      EXPECT_TRUE(contains(pkt, body)) << c.name << " " << body;
    }
    for (const char* never : {"Ours\r", "Private\r"}) {
      EXPECT_FALSE(contains(pkt, never)) << c.name << " " << never;
    }
    if (!c.exported.empty()) {
      EXPECT_TRUE(contains(pkt, "AREA:SYNC.ECHO\r")) << c.name;
      EXPECT_TRUE(contains(pkt, "\r--- Velmaris 1.10 alpha-3\r * Origin: ")) << c.name;
      // SEEN-BY names this system and the link, with the net written once: 250/1 2.
      EXPECT_TRUE(contains(pkt, " (2:250/1)\rSEEN-BY: 250/1 2\r\x01PATH: 250/1\r")) << c.name;
      EXPECT_TRUE(contains(sys.log(), "Area SYNC.ECHO exported")) << c.name;
    }
    EXPECT_EQ(ptrof(sys), c.ptrafter) << c.name;
  }
}

TEST(SyncRun, BridgedAreaKeepsItsPointer) {
  fidosystem sys(syncconfig(), "Velmaris test system\n/BRIDGE OUT\n%general SYNC.ECHO 2:250/2\n");
  makebbs(sys);
  writebbs(sys);
  sys.writefile("sbbs/data/subs/general/FIDO_PTR.DAB", ptrbytes(0x2b000010));
  // The second pass lists the area again because the first left the pointer at 0x2b000010, so the
  // last entry still counts as new. The console line also lacks "marked as sent".
  for (int pass = 0; pass < 2; pass++) {
    runresult r = sys.run({"-ES"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, " Area SYNC.ECHO -- 2:250/2 \n")) << "pass " << pass << "\n"
                                                                  << r.out;
    EXPECT_EQ(ptrof(sys), 0x2b000010u) << "pass " << pass;
  }
}

TEST(SyncRun, UnreadableFilesAndAreas) {
  // A missing message file is passed over; one that is there but cannot be
  // read holds the pointer before it, so the next scan takes it.
  {
    fidosystem sys(syncconfig(), kSyncAreas);
    makebbs(sys);
    writebbs(sys);
    // The file is gone for good, so waiting for it would block the area: the later message goes
    // out and the pointer moves to the end.
    sys.removefile("sbbs/data/subs/general/00000001.MSG");
    runresult r = sys.run({"-ES"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, " Couldn't access 00000001.MSG in area SYNC.ECHO!\n")) << r.out;
    EXPECT_TRUE(contains(sys.log(), "Couldn't access 00000001.MSG in area SYNC.ECHO!"));
    EXPECT_TRUE(contains(sys.readfile("out/00FA0002.OUT"), "Second body\r"));
    EXPECT_EQ(ptrof(sys), 0x2b000040u);
  }
  {
    fidosystem sys(syncconfig(), kSyncAreas);
    makebbs(sys);
    writebbs(sys);
    // The file is held open with all sharing denied while the program runs as its own process,
    // which makes it present but unreadable.
    int h = shareopen(sys.path("sbbs/data/subs/general/00000001.MSG"), kReadWrite, kDenyAll);
    ASSERT_GE(h, 0);
    runresult r = sys.run({"-ES"});
    // Closed before the checks, so that a failed ASSERT does not leave the file locked; the second
    // run needs it free.
    fileclose(h);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, " Couldn't access 00000001.MSG in area SYNC.ECHO!\n")) << r.out;
    // The scan stops at the locked message: not even 00000003, which could be read, is exported,
    // since moving the pointer past it would lose 00000001.
    EXPECT_FALSE(sys.exists("out/00FA0002.OUT")) << r.out;
    EXPECT_EQ(ptrof(sys), 0u);
    r = sys.run({"-ES"});
    EXPECT_TRUE(contains(sys.readfile("out/00FA0002.OUT"), "Line one\rLine two\r")) << r.out;
    EXPECT_EQ(ptrof(sys), 0x2b000040u);
  }
  {
    fidosystem sys(syncconfig(), kSyncAreas);
    makebbs(sys);
    sys.makedir("sbbs/indx/subs/GENERAL.IXT");  // a directory where the index should be
    runresult r = sys.run({"-ES"});
    // An area that cannot be opened is skipped and logged, but the run still ends with status 0.
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, " Could not access area SYNC.ECHO -- skipped...\n")) << r.out;
    EXPECT_TRUE(contains(sys.log(), "Couldn't access area SYNC.ECHO -- skipped"));
  }
}

}  // namespace
