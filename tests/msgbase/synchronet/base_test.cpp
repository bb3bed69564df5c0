// The Synchronet base in a temporary BBS tree: MAIN.CFG, and messages written
// into sub-boards and read back from the files, failed writes included.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "msgbase/synchronet/syncbase.h"
#include "msgbase/synchronet/synccfg.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/runstate.h"
#include "toss/msgrec.h"

namespace fs = std::filesystem;

namespace {

// Writes messages through the Synchronet base into a scratch BBS tree and compares the files on
// disk byte for byte. The fixture builds the tree and reads MAIN.CFG into syncst before a test
// writes anything; the message itself goes through the global msg. A write leaves the sub-board's
// index open with its header counters not yet updated, so tests close the area or the base before
// they check a count. Failures are injected by replacing sys.write, which resetsyscalls puts back.
std::string readbytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives no characters, so a missing file reads as an empty string.
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the whole file; the temporary stream closes at the end of the statement, so the bytes
// can be read back as soon as this returns.
void writebytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Six lines, a count of two and two lines to skip, the three directories,
// one line, the three patterns; CR LF line ends.
const char* const kMainCfg =
    "l1\r\nl2\r\nl3\r\nl4\r\nl5\r\nl6\r\n2\r\nskip a\r\nskip b\r\n"
    "..\\\r\n..\r\n..\\\r\nnot read\r\n"
    "Subj: %s\r\nFrom: %s\r\nDate: %s\r\n";

// Gives each test its own tree with one sub-board, "general", and a message ready to be written to
// it.
class SyncBase : public ::testing::Test {
 protected:
  void SetUp() override {
    // An index left open by an earlier test has to be closed before syncst, which keeps the tag of
    // the open area, is wiped.
    closesync();
    resetrunstate();
    syncst = syncstate{};
    ASSERT_TRUE(allocbuffers());
    std::string tmpl = (fs::temp_directory_path() / "syncbase-XXXXXX").string();
    // mkdtemp fills in the X's within the string itself, so the path may be copied to dir only
    // after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    for (const char* d : {"ctrl", "data/subs/general", "indx/subs"})
      fs::create_directories(dir + "/" + d);
    writebytes(dir + "/ctrl/MAIN.CFG", kMainCfg);
    // Written the DOS way, with a backslash and capitals, while the directory on disk is "ctrl";
    // reading MAIN.CFG has to find it all the same.
    cfg.syncdir = dir + "\\CTRL";
    ASSERT_TRUE(readsyncmaincfg());
    area.type = kSyncArea;
    area.tag = "SYNC.ECHO";
    area.path = "general";
    area.haspath = true;
    setmessage("Hello\r--- Editor\r * Origin: Far away (2:250/3.4)\r");
  }
  void TearDown() override {
    closesync();
    resetsyscalls();
    fs::remove_all(dir);
  }

  // Builds msg anew around the given body. msg points into buffers instead of owning its text, so
  // the fixture's text array must outlive its use. A body beyond 4095 bytes is cut.
  void setmessage(const std::string& body) {
    msg = msgrec{};
    std::snprintf(text, sizeof text, "%s", body.c_str());
    kludgebuf[0] = seenbuf[0] = 0;
    msg.kludges = kludgebuf;
    msg.seenby = seenbuf;
    msg.text = text;
    msg.area = "SYNC.ECHO";
    msg.from = "Joe Sender";
    msg.to = "All";
    msg.subj = "Greetings";
    // Node 2 here, but the default body's origin line says 2:250/3.4, so the index entry shows
    // which of the two addresses was taken.
    msg.orig = {2, 250, 2, 0};
    msg.dest = {2, 250, 1, 0};
    // 5 March 1993, 14:05 local time (months count from 0); the message header shows it as "Fri
    // Mar 05 1993 02:05 pm".
    struct tm t {};
    t.tm_year = 93;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_isdst = -1;
    msg.datevalue = static_cast<uint32_t>(makelocal(t));
  }

  std::vector<std::string> msgfiles(const std::string& board = "general") const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir + "/data/subs/" + board))
      names.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted to give a stable result.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The index is named after the sub-board's code in capitals: path "general" gives GENERAL.IXT.
  std::string index(const std::string& code = "GENERAL") const {
    return readbytes(dir + "/indx/subs/" + code + ".IXT");
  }

  std::string dir;
  arearec area;
  char text[4096] = {};
};

// The count on line seven says how many lines to skip before the directories, so 0 skips none. A
// directory gets a closing backslash unless it already ends in a separator: ".." gives "..\INDX\",
// "/idx/" gives "/idx/INDX\". Directories are cut to 30 characters and patterns to 40, trailing
// blanks go, and lines absent from a short file count as empty.
TEST_F(SyncBase, MainCfgPositions) {
  static const struct {
    const char* name;
    std::string cfgtext;
    std::string data, index, subj, from, date;
  } cases[] = {
      {"CR LF lines", kMainCfg, "..\\DATA\\", "..\\INDX\\", "Subj: %s", "From: %s", "Date: %s"},
      {"LF lines, no count, blanks and tabs",
       "1\n2\n3\n4\n5\n6\n 0 \n/bbs/   \n/idx/\t\n-\n-\n\tS %s\nF %s   \nD\t%s\n", "/bbs/DATA\\",
       "/idx/INDX\\", "        S %s", "F %s", "D        %s"},
      {"long lines are cut",
       "1\n2\n3\n4\n5\n6\n1\nskipped\n" + std::string(35, 'p') + "\nX\\\n-\n-\n" +
           std::string(50, 's') + "\n%s\n%s\n",
       std::string(30, 'p') + "\\DATA\\", "X\\INDX\\", std::string(40, 's'), "%s", "%s"},
      {"short file", "1\n2\n3\n4\n5\n6\n0\n", "DATA\\", "INDX\\", "", "", ""},
  };
  for (const auto& c : cases) {
    writebytes(dir + "/ctrl/MAIN.CFG", c.cfgtext);
    // Cleared so that values from SetUp or the case before cannot pass for newly read ones.
    syncst = syncstate{};
    int depth = dirdepth();
    ASSERT_TRUE(readsyncmaincfg()) << c.name;
    EXPECT_EQ(dirdepth(), depth) << c.name;
    EXPECT_EQ(syncst.datapath, c.data) << c.name;
    EXPECT_EQ(syncst.indexpath, c.index) << c.name;
    EXPECT_EQ(syncst.subjpat, c.subj) << c.name;
    EXPECT_EQ(syncst.frompat, c.from) << c.name;
    EXPECT_EQ(syncst.datepat, c.date) << c.name;
    EXPECT_EQ(fs::path(syncst.ctrldir), fs::path(dir + "/ctrl")) << c.name;
  }
}

// Both ways to fail, no file and no directory, must leave the directory depth as it was.
TEST_F(SyncBase, MainCfgMissing) {
  fs::remove(dir + "/ctrl/MAIN.CFG");
  int depth = dirdepth();
  EXPECT_FALSE(readsyncmaincfg());
  EXPECT_EQ(dirdepth(), depth);
  cfg.syncdir = dir + "\\NOSUCH\\CTRL";
  EXPECT_FALSE(readsyncmaincfg());
  EXPECT_EQ(dirdepth(), depth);
}

TEST_F(SyncBase, WriteThenReadBack) {
  uint32_t before = static_cast<uint32_t>(nowseconds());
  int depth = dirdepth();
  ASSERT_TRUE(writesync(area));
  EXPECT_EQ(dirdepth(), depth);

  // A new sub-board's index starts with 0 and 0; the counters reach it at the close.
  std::vector<std::string> files = msgfiles();
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].substr(0, 8);
  EXPECT_EQ(files[0].substr(0, 2), "FN");
  EXPECT_EQ(files[0].substr(8), ".MSG");
  EXPECT_EQ(readbytes(dir + "/data/subs/general/" + files[0]),
            "Subj: Greetings\r\nFrom: Joe Sender\r\nDate: Fri Mar 05 1993 02:05 pm\r\n\r\n"
            "Hello\r\n--- Editor\r\n * Origin: Far away (2:250/3.4)\r\n");
  std::string ixt = index();
  // Checked first because substr throws when its start lies beyond the end of the string. The
  // header is 17 bytes: five digits and eight digits, each with CR LF.
  ASSERT_GE(ixt.size(), kIxtHdrSize);
  EXPECT_EQ(ixt.substr(0, kIxtHdrSize), "00000\r\n00000000\r\n");
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%08lX", static_cast<unsigned long>(msg.datevalue));
  std::string line1 = name + " " + stamp + " Joe Sender@2:250/3.4\r\n";
  ASSERT_GE(ixt.size(), kIxtHdrSize + line1.size() + 9);
  EXPECT_EQ(ixt.substr(kIxtHdrSize, line1.size()), line1);
  // The entry's second line opens with the time of writing as eight hex digits. It cannot be known
  // exactly, so it is held between clock readings taken before and after the write.
  uint32_t written = static_cast<uint32_t>(
      std::strtoul(ixt.substr(kIxtHdrSize + line1.size(), 8).c_str(), nullptr, 16));
  uint32_t after = static_cast<uint32_t>(nowseconds());
  EXPECT_GE(written, before);
  EXPECT_LE(written, after);
  EXPECT_EQ(ixt.substr(kIxtHdrSize + line1.size() + 8), " All\r\nGreetings\r\n");
  // The origin address went into the index only.
  EXPECT_EQ(msg.orig.node, 2);

  closesyncarea();
  // At the close the header takes the new count and the time the last message was written; the
  // entries after it stay untouched.
  std::snprintf(stamp, sizeof stamp, "%08lX", static_cast<unsigned long>(written));
  EXPECT_EQ(index(), "00001\r\n" + std::string(stamp) + "\r\n" + ixt.substr(kIxtHdrSize));

  // Reopened, the count goes on from the file; an empty body is stored too.
  setmessage("");
  ASSERT_TRUE(writesync(area));
  ASSERT_TRUE(writesync(area));
  closesync();
  EXPECT_EQ(index().substr(0, 7), "00003\r\n");
  EXPECT_EQ(msgfiles().size(), 3u);
}

// Only one index is open at a time: writing to the second area brings the first one's count to
// disk, while the second still shows 00000 until it is closed in turn.
TEST_F(SyncBase, AnotherAreaClosesTheOpenIndex) {
  fs::create_directories(dir + "/data/subs/other");
  arearec other = area;
  other.tag = "OTHER.ECHO";
  other.path = "OTHER";
  ASSERT_TRUE(writesync(area));
  ASSERT_TRUE(writesync(other));
  EXPECT_EQ(index("GENERAL").substr(0, 7), "00001\r\n");
  EXPECT_EQ(index("OTHER").substr(0, 7), "00000\r\n");
  EXPECT_EQ(syncst.opentag, "OTHER.ECHO");
  // The same area again, by another letter case of its tag, stays open.
  other.tag = "other.echo";
  EXPECT_TRUE(opensyncarea(other));
  EXPECT_EQ(syncst.opentag, "OTHER.ECHO");
}

// A header of the usual 17 bytes can be overwritten in place, but 99999 + 1 needs a sixth digit
// and "5\n0\n" is only 4 bytes long. The file must then grow without harm to the old entries, and
// the .$$$ file must be gone afterwards.
TEST_F(SyncBase, HeaderOfAnotherWidthIsRewrittenWhole) {
  const std::string entries = "00000001 2B000000 Someone\r\n2B000000 All\r\nOld one\r\n";
  static const struct {
    const char* name;
    std::string header;
    const char* count;
  } cases[] = {
      {"count outgrows five digits", "99999\r\n00000000\r\n", "100000"},
      {"header written by another program", "5\n0\n", "00006"},
  };
  for (const auto& c : cases) {
    writebytes(dir + "/indx/subs/GENERAL.IXT", c.header + entries);
    ASSERT_TRUE(writesync(area)) << c.name;
    closesync();
    std::string ixt = index();
    std::string want = std::string(c.count) + "\r\n";
    EXPECT_EQ(ixt.substr(0, want.size()), want) << c.name;
    // The second header line holds a time the test does not know, so its end is searched for; the
    // old entries must start right after it.
    size_t at = ixt.find("\r\n", want.size());
    ASSERT_NE(at, std::string::npos) << c.name;
    EXPECT_EQ(ixt.substr(at + 2, entries.size()), entries) << c.name;
    EXPECT_NE(ixt.find("Greetings\r\n"), std::string::npos) << c.name;
    EXPECT_FALSE(fs::exists(dir + "/indx/subs/GENERAL.$$$")) << c.name;
  }
}

int writes = 0;
int failat = 0;
long (*realwrite)(int, const void*, size_t) = nullptr;
// Fails the write whose number equals failat and passes the rest on. Numbers start at 1, so a
// failat of 0 never fails. The counters live outside because sys.write is a plain function
// pointer.
long failingwrite(int fd, const void* buf, size_t n) {
  if (++writes == failat) return -1;
  return realwrite(fd, buf, n);
}

TEST_F(SyncBase, FailedWriteLeavesNothingBehind) {
  // Opening first creates the index with its header, so the writes counted below belong to the
  // message alone.
  ASSERT_TRUE(opensyncarea(area));
  const std::string clean = index();
  for (int n : {1, 2}) {
    writes = 0;
    failat = n;
    realwrite = sys.write;
    sys.write = failingwrite;
    EXPECT_FALSE(writesync(area)) << "write " << n;
    // Restored before the checks, so that later writes in this test work again.
    resetsyscalls();
    EXPECT_TRUE(msgfiles().empty()) << "write " << n;
    EXPECT_EQ(index(), clean) << "write " << n;
  }
  closesync();
  EXPECT_EQ(index(), clean) << "nothing was added, so nothing is rewritten";
  ASSERT_TRUE(writesync(area));
  closesync();
  // The two failed attempts did not count: the first stored message makes it 1.
  EXPECT_EQ(index().substr(0, 7), "00001\r\n");
}

// With no place for the index the write must fail without leaving a message file that no index
// entry refers to.
TEST_F(SyncBase, UnopenableIndexStoresNothing) {
  fs::remove_all(dir + "/indx/subs");
  int depth = dirdepth();
  EXPECT_FALSE(writesync(area));
  EXPECT_EQ(dirdepth(), depth);
  EXPECT_TRUE(msgfiles().empty());
}

// The directory is made in capitals from path "newsub". MAIN.CFG's paths are relative to the
// control directory, so that directory is checked for stray entries too.
TEST_F(SyncBase, MissingMessageDirectoryIsMade) {
  area.path = "newsub";
  ASSERT_TRUE(writesync(area));
  EXPECT_EQ(msgfiles("NEWSUB").size(), 1u);
  for (const auto& e : fs::directory_iterator(dir + "/ctrl"))
    EXPECT_EQ(e.path().filename(), "MAIN.CFG");
}

}  // namespace
