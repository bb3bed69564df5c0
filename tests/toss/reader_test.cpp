// The message reader over packets of every shape: window shifts, resume
// offsets, damaged packets, messages too big; the text line reader and finder.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/addr.h"
#include "config/config.h"
#include "platform/platform.h"
#include "run/runstate.h"
#include "msgbase/msgdir/msgdir.h"
#include "toss/badmsg.h"
#include "toss/msgrec.h"
#include "toss/pkt.h"
#include "toss/reader.h"
#include "toss/seenby.h"
#include "toss/tosstest.h"

using namespace tosstest;

namespace {

// The three vectors run in step: entry i of each belongs to the same message. Skipped messages are
// only counted, so an index here need not be the message's place in the packet.
struct readout {
  std::vector<std::string> subjects;  // of the messages not skipped
  std::vector<uint32_t> offsets;      // file offset of each of them
  std::vector<std::string> origins;   // and its origin address
  int skipped = 0;
};

class ReaderTest : public ::testing::Test {
 protected:
  scratch tmp;
  int fh = -1;

  void SetUp() override {
    resetrunstate();
    addownaddr("2:250/1", false);
    cfg.sysop = "Sysop Name";
    cfg.quiet = true;
    ASSERT_TRUE(allocbuffers());
    // The fixed part of a packed message holds nets and nodes but no zones, so these packet
    // defaults supply the zone 2 in the addresses the tests expect.
    pktdef = pktdefaults{2, 2, 0, 0};
  }
  void TearDown() override {
    if (fh >= 0) fileclose(fh);
    freebuffers();
  }

  // Opens a packet file positioned at `offset` (default: after the header).
  void open(const std::string& bytes, uint32_t offset = kPktHdrSize) {
    // A test may open several packets, all under the one name TEST.PKT, so the former handle is
    // closed before the file is written anew. A failed ASSERT in here leaves only this helper; the
    // test itself goes on.
    if (fh >= 0) fileclose(fh);
    fh = shareopen(tmp.write("TEST.PKT", bytes), kRead, kDenyNone);
    ASSERT_GE(fh, 0);
    ASSERT_EQ(fileseek(fh, offset, SEEK_SET), offset);
    newpacket();
  }

  // The limit keeps a reader that never reaches the end from hanging the test. Values are copied
  // out of msg before the next readmsg() refills it, and msgdone() is called for skipped messages
  // too.
  readout readall(int limit = 100000) {
    readout r;
    while (limit-- > 0 && readmsg(fh) == 0) {
      if (msg.skip) {
        r.skipped++;
      } else {
        r.subjects.push_back(msg.subj);
        r.offsets.push_back(rd.msgoffset);
        r.origins.push_back(addrtextfull(msg.orig));
      }
      msgdone();
    }
    return r;
  }
};

std::string readfile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A textlen above the natural length gives a text of exactly that length, still ending in a CR:
// the text of message 1 has 18 characters, so 80 adds 61 x's and the CR. A smaller value, such as
// the default 0, changes nothing.
pm numbered(int i, size_t textlen = 0) {
  pm m;
  m.subj = "#" + std::to_string(i);
  m.text = "Line of message " + std::to_string(i) + "\r";
  if (textlen > m.text.size()) m.text += std::string(textlen - m.text.size() - 1, 'x') + "\r";
  return m;
}

TEST_F(ReaderTest, ThreeSmallMessages) {
  pm a = numbered(1);
  a.to = "SysOp";  // netmail to us: the sysop's name
  a.attr = 0x0001 | 0x0004 | 0x0008 | 0x0010 | 0x0080 | 0x0100 | 0x0002;
  a.cost = 9;
  a.text = "\x01MSGID: 2:250/2 1234abcd\rHello there\r";
  pm b = numbered(2);
  b.dest = netaddr{2, 250, 7, 0};
  b.to = "SysOp";  // not for us: stays
  open(header() + packed(a) + packed(b) + packed(numbered(3)) + kEnd);

  ASSERT_EQ(readmsg(fh), 0);
  EXPECT_FALSE(msg.skip);
  EXPECT_EQ(msg.subj, "#1");
  EXPECT_EQ(msg.to, "Sysop Name");
  EXPECT_EQ(msg.from, "Joe Sysop");
  EXPECT_EQ(msg.date, "05 Mar 93  14:07:59");
  EXPECT_EQ(msg.datevalue, parsedate("05 Mar 93  14:07:59"));
  EXPECT_EQ(addrtextfull(msg.orig), "2:250/2");
  EXPECT_EQ(addrtextfull(msg.dest), "2:250/1");
  EXPECT_TRUE(msg.area.empty());
  // The line that begins with byte 1 goes to msg.kludges with its CR, and msg.text starts at the
  // first plain line.
  EXPECT_EQ(std::string(msg.kludges), "\x01MSGID: 2:250/2 1234abcd\r");
  EXPECT_EQ(std::string(msg.text), "Hello there\r");
  // private, received, file, kill/sent and local kept; sent and flavour not
  EXPECT_EQ(msg.flagsa, kFlagPrivate | kFlagReceived | kFlagFile | kFlagKillSent);
  EXPECT_EQ(msg.flagsb, kFlagLocal);
  EXPECT_EQ(msgflavour(), kNormal);
  EXPECT_EQ(msg.lastcost, 9);
  EXPECT_EQ(run.curpktoffset, kPktHdrSize);  // not yet processed
  msgdone();

  // From here on readmsg() is called without msgdone(), which must not hold the reader back:
  // msgdone() moves the resume offset, not the reading position. Past the end, readmsg() keeps
  // returning 1.
  ASSERT_EQ(readmsg(fh), 0);
  EXPECT_EQ(msg.to, "SysOp");
  ASSERT_EQ(readmsg(fh), 0);
  EXPECT_EQ(msg.subj, "#3");
  EXPECT_EQ(readmsg(fh), 1);
  EXPECT_EQ(readmsg(fh), 1);
}

// Crash is 0x0002 and hold 0x0200; with both set, crash wins. Without keepattrs the bits are
// ignored and the message is normal.
TEST_F(ReaderTest, KeepAttrsFlavour) {
  static const struct {
    bool keep;
    uint16_t attr;
    int flavour;
  } cases[] = {{false, 0x0002, kNormal}, {true, 0x0002, kCrash}, {true, 0x0200, kHold},
               {true, 0x0202, kCrash},   {true, 0x0000, kNormal}};
  for (const auto& c : cases) {
    cfg.keepattrs = c.keep;
    pm m = numbered(1);
    m.attr = c.attr;
    open(header() + packed(m) + kEnd);
    ASSERT_EQ(readmsg(fh), 0);
    EXPECT_EQ(msgflavour(), c.flavour) << c.keep << " " << c.attr;
  }
}

TEST_F(ReaderTest, LargePacketAcrossShiftsLosesNothing) {
  // Messages of uneven sizes, so that every shift cuts one in two.
  std::string bytes = header();
  std::vector<uint32_t> where;
  int n = 0;
  while (bytes.size() < 200000) {
    where.push_back(static_cast<uint32_t>(bytes.size()));
    // Text lengths run from 80 to 979 and do not repeat within 900 messages, as 37 and 900 have no
    // common factor: message 1 has 117 bytes, message 25 has 105.
    bytes += packed(numbered(n, 80 + (n * 37) % 900));
    n++;
  }
  open(bytes + kEnd);
  readout r = readall();
  ASSERT_EQ(r.subjects.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(r.subjects[i], "#" + std::to_string(i));
    EXPECT_EQ(r.offsets[i], where[i]) << i;
  }
  EXPECT_EQ(r.skipped, 0);
  EXPECT_EQ(stats.grunged, 0);
}

TEST_F(ReaderTest, ResumeAtTheSixthMessage) {
  std::string bytes = header();
  std::vector<uint32_t> where;
  for (int i = 1; i <= 9; i++) {
    where.push_back(static_cast<uint32_t>(bytes.size()));
    bytes += packed(numbered(i, 3000));
  }
  bytes += kEnd;
  open(bytes);
  for (int i = 1; i <= 5; i++) {
    ASSERT_EQ(readmsg(fh), 0);
    msgdone();
  }
  // where[] counts from 0, so where[5] is the start of #6, just behind the last message done.
  // Reading #6 leaves the offset there until msgdone(), so a run broken off at that point reads #6
  // again and loses nothing.
  EXPECT_EQ(run.curpktoffset, where[5]);
  ASSERT_EQ(readmsg(fh), 0);  // read, interrupted before its decisions are done
  EXPECT_EQ(msg.subj, "#6");
  uint32_t saved = run.curpktoffset;
  EXPECT_EQ(saved, where[5]);

  open(bytes, saved);
  readout r = readall();
  EXPECT_EQ(r.subjects, (std::vector<std::string>{"#6", "#7", "#8", "#9"}));
  EXPECT_EQ(r.offsets.front(), where[5]);
}

TEST_F(ReaderTest, MessageOfThirtyThousandBytesAfterAShift) {
  std::string bytes = header();
  // Message 1 ends near file offset 30000 and message 2 takes over 30000 bytes more. The window
  // cannot hold both, so a shift must come before the second is whole.
  uint32_t firstlen = 30000 - kPktHdrSize;
  bytes += packed(numbered(1, firstlen - 60));
  pm big = numbered(2, 30000);
  bytes += packed(big) + packed(numbered(3)) + kEnd;
  open(bytes);
  readout r = readall();
  EXPECT_EQ(r.subjects, (std::vector<std::string>{"#1", "#2", "#3"}));
  open(bytes);
  readmsg(fh);
  readmsg(fh);
  EXPECT_EQ(std::string(msg.text), big.text);
}

TEST_F(ReaderTest, MessageOfFiftyThousandBytesFits) {
  // Fixed part, strings and text end exactly at the window's last byte.
  pm m = numbered(1);
  std::string probe = packed(m);
  // The probe's size covers the fixed part, the strings, the short text and its NUL; adding the
  // difference as text makes the packed message exactly kReadWindow bytes long. Nothing of #2 is
  // in the window with it, so reading #2 needs new data from the file.
  m.text += std::string(kReadWindow - probe.size(), 'y');
  std::string one = packed(m);
  ASSERT_EQ(one.size(), kReadWindow);
  open(header() + one + packed(numbered(2)) + kEnd);
  readout r = readall();
  EXPECT_EQ(r.subjects, (std::vector<std::string>{"#1", "#2"}));
}

// A message longer than the window is kept whole in BADMSG, its text byte for
// byte, and reading goes on behind it; the run is to end with status 100.
TEST_F(ReaderTest, MessageTooBigIsKeptWholeAndReadingGoesOn) {
  static const struct {
    const char* name;
    std::vector<size_t> sizes;  // text lengths; 0 for a small message
  } cases[] = {
      {"between small ones", {0, 60000, 0}},
      {"first in the packet", {60000, 0}},
      {"two in a row", {0, 51000, 130000, 0}},
      {"last in the packet", {0, 0, 75000}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(tmp.dir + "/bad");
    std::filesystem::create_directory(tmp.dir + "/bad");
    cfg.badmsg = tmp.dir + "/bad";
    cfg.nowarn = false;
    // The case before leaves endstatus at 100, so each one begins with fresh run state. With the
    // emptied directory and resetbadmsgs(), its copies are expected to be numbered from 1.MSG
    // again.
    run = runstate{};
    run.startdir = tmp.dir;  // where the reasons file goes
    resetbadmsgs();
    std::string bytes = header();
    std::vector<std::string> small, bigtexts;
    for (size_t i = 0; i < c.sizes.size(); i++) {
      pm m = numbered(static_cast<int>(i + 1), c.sizes[i]);
      if (c.sizes[i]) {
        // The AREA line adds 14 bytes and has to be in the copy as well: 60000 becomes 60014, and
        // the file is that plus kMsgHdrSize, with no NUL at its end.
        m.text = "AREA:BIG.ECHO\r" + m.text;
        bigtexts.push_back(m.text);
      } else {
        small.push_back(m.subj);
      }
      bytes += packed(m);
    }
    open(bytes + kEnd);
    readout r = readall();
    EXPECT_EQ(r.subjects, small) << c.name;
    EXPECT_EQ(r.skipped, static_cast<int>(bigtexts.size())) << c.name;
    EXPECT_EQ(run.endstatus, 100) << c.name;
    for (size_t i = 0; i < bigtexts.size(); i++) {
      std::string copy = readfile(tmp.dir + "/bad/" + std::to_string(i + 1) + ".MSG");
      ASSERT_EQ(copy.size(), kMsgHdrSize + bigtexts[i].size()) << c.name << i;
      EXPECT_EQ(copy.substr(kMsgHdrSize), bigtexts[i]) << c.name << i;
      EXPECT_EQ(copy.substr(0, 9), "Joe Sysop") << c.name << i;
    }
    EXPECT_FALSE(std::filesystem::exists(tmp.dir + "/bad/" + std::to_string(bigtexts.size() + 1) + ".MSG"))
        << c.name;
  }

  // A copy that cannot be written leaves no part of it, and the reader tells
  // the tosser so: the message stays in its packet.
  std::filesystem::remove_all(tmp.dir + "/bad");
  std::filesystem::create_directory(tmp.dir + "/bad");
  resetbadmsgs();
  open(header() + packed(numbered(1)) + packed(numbered(2, 60000)) + kEnd);
  ASSERT_EQ(readmsg(fh), 0);
  msgdone();
  // The failing write is put in only after message 1 was read, and taken out before the directory
  // is checked. readmsg() still returns 0 for message 2; badfailed tells this skip from one whose
  // copy was kept.
  sys.write = [](int, const void*, size_t) -> long {
    errno = ENOSPC;
    return -1;
  };
  ASSERT_EQ(readmsg(fh), 0);
  resetsyscalls();
  EXPECT_TRUE(msg.skip);
  EXPECT_TRUE(msg.badfailed);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.dir + "/bad"));
}

// Damage between and inside good messages: every good message is read, the
// damage is counted once and skipped.
TEST_F(ReaderTest, DamagedPackets) {
  pm m1 = numbered(1), m2 = numbered(2), m3 = numbered(3);
  std::string good1 = packed(m1), good2 = packed(m2), good3 = packed(m3);
  pm wrongtype = numbered(9);
  wrongtype.type = 3;
  wrongtype.orig = netaddr{2, 250, 2, 0};  // node 2 puts "02 00" inside its fixed part
  pm nonul = m2;
  std::string nonultext = packed(nonul);
  nonultext.pop_back();  // the text's NUL is missing
  std::string nonulto = packed(m2);
  // The offset steps over the fixed part, the date with its NUL and the to-name. Without that NUL
  // the to-name runs into the from-name and the later fields move up one place, so the message is
  // dropped and counted as damage.
  nonulto.erase(kPktMsgSize + m2.date.size() + 1 + m2.to.size(), 1);  // to-name's NUL missing
  pm longfields = m2;
  longfields.to = std::string(50, 'T');
  longfields.subj = "#2" + std::string(100, 'S');
  pm shortdate = m2;
  shortdate.date = "05 Mar 93 14:07";
  std::string padded = packed(shortdate);
  padded.insert(kPktMsgSize + shortdate.date.size(), std::string(4, '\0'));  // 20-byte field
  pm emptyto = m2;
  emptyto.date = "05 Mar 93 14:07";
  emptyto.to = "";
  std::string paddedempty = packed(emptyto);
  // One more NUL follows the padding here, the empty to-name's own. A reader that skipped zeros up
  // to the next character would swallow it and take the from-name for the to-name.
  paddedempty.insert(kPktMsgSize + emptyto.date.size(), std::string(4, '\0'));

  static const std::vector<std::string> all = {"#1", "#2", "#3"};
  static const std::vector<std::string> no2 = {"#1", "#3"};
  const std::vector<std::string> cut2 = {"#1", "#2" + std::string(69, 'S'), "#3"};
  // The last field counts pieces of damage, not bytes: 120000 bytes of 0xFF count once, though the
  // search for the next message crosses window shifts. A text without its NUL is accepted if
  // another message follows, but dropped at the end of the file. Zeros in front of garbage do not
  // end the packet, and bytes behind the real end mark are no damage.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
    int grunged;
  } cases[] = {
      {"wrong message type", good1 + packed(wrongtype) + good3 + kEnd, no2, 1},
      {"garbage between messages", good1 + "XYZ\x02junk" + good2 + good3 + kEnd, all, 1},
      {"garbage starting with zeros", good1 + std::string("\0\0\0junk", 7) + good2 + good3 + kEnd, all, 1},
      {"text without NUL", good1 + nonultext + good3 + kEnd, all, 0},
      {"to-name without NUL", good1 + nonulto + good3 + kEnd, no2, 1},
      {"fields longer than their widths", good1 + packed(longfields) + good3 + kEnd, cut2, 0},
      {"short date padded to its field", good1 + padded + good3 + kEnd, all, 0},
      {"empty to-name after a padded date", good1 + paddedempty + good3 + kEnd, all, 0},
      {"no end mark", good1 + good2 + good3, all, 0},
      {"cut inside the last message", good1 + good2 + good3.substr(0, 30), {"#1", "#2"}, 1},
      {"cut inside the fixed part", good1 + good2 + good3.substr(0, 9), {"#1", "#2"}, 1},
      {"padding after the end mark", good1 + good2 + good3 + kEnd + std::string(300, '\x1a'), all, 0},
      {"last text without NUL or end mark", good1 + good2 + good3.substr(0, good3.size() - 1),
       {"#1", "#2"}, 1},
      {"garbage longer than the window",
       good1 + std::string(120000, '\xff') + good2 + good3 + kEnd, all, 1},
  };
  for (const auto& c : cases) {
    resetrunstate();
    addownaddr("2:250/1", false);
    cfg.quiet = true;
    ASSERT_TRUE(allocbuffers());
    open(header() + c.bytes);
    readout r = readall();
    EXPECT_EQ(r.subjects, c.want) << c.name;
    EXPECT_EQ(stats.grunged, c.grunged) << c.name;
  }
}

TEST_F(ReaderTest, LongFieldsAreCutAndTheTextStaysWhole) {
  pm m = numbered(1);
  // The four fields are over their widths, the from-name by just one character. The excess must be
  // dropped, not left to run into the next field; the whole text and the good message #2 show that
  // reading went on behind each NUL.
  m.to = std::string(40, 'T');
  m.from = std::string(36, 'F');
  m.subj = std::string(80, 'S');
  m.date = "05 Mar 93  14:07:59 and more";
  open(header() + packed(m) + packed(numbered(2)) + kEnd);
  ASSERT_EQ(readmsg(fh), 0);
  EXPECT_EQ(msg.to, std::string(35, 'T'));
  EXPECT_EQ(msg.from, std::string(35, 'F'));
  EXPECT_EQ(msg.subj, std::string(71, 'S'));
  EXPECT_EQ(msg.date, "05 Mar 93  14:07:59");
  EXPECT_EQ(std::string(msg.text), m.text);
  ASSERT_EQ(readmsg(fh), 0);
  EXPECT_EQ(msg.subj, "#2");
}

// With the NUL gone, the next type word, 02 00, follows the text directly. Stopping at the first
// zero would add the 02 to the text and start message 2 two bytes late, so the text has to end
// before the type word.
TEST_F(ReaderTest, TextWithoutNulLeavesTheNextMessageIntact) {
  std::string first = packed(numbered(1));
  first.pop_back();
  open(header() + first + packed(numbered(2)) + kEnd);
  ASSERT_EQ(readmsg(fh), 0);
  EXPECT_EQ(std::string(msg.text), numbered(1).text);
  ASSERT_EQ(readmsg(fh), 0);
  EXPECT_EQ(msg.subj, "#2");
  EXPECT_EQ(addrtextfull(msg.orig), "2:250/2");
  EXPECT_EQ(readmsg(fh), 1);
}

TEST_F(ReaderTest, TextWithoutNulNextToTheWindowEnd) {
  // The next message's type word lands a few bytes before the window's end.
  std::string filler = packed(numbered(1, 10000));
  pm m = numbered(2);
  std::string probe = packed(m);
  // With the NUL gone, filler and text end 11 bytes before the window does. Of the third message's
  // 14-byte fixed part 11 bytes lie inside the window and 3 beyond it, so its start must be found
  // while its header is still incomplete. Its origin node 5 differs from the others, which shows a
  // header read wrongly.
  m.text += std::string(kReadWindow - 10 - filler.size() - probe.size(), 'z');
  std::string nonul = packed(m);
  nonul.pop_back();
  ASSERT_EQ(filler.size() + nonul.size(), kReadWindow - 11);
  pm third = numbered(3);
  third.orig = netaddr{2, 250, 5, 0};
  open(header() + filler + nonul + packed(third) + packed(numbered(4)) + kEnd);
  readout r = readall();
  EXPECT_EQ(r.subjects, (std::vector<std::string>{"#1", "#2", "#3", "#4"}));
  EXPECT_EQ(r.origins, (std::vector<std::string>{"2:250/2", "2:250/2", "2:250/5", "2:250/2"}));
  EXPECT_EQ(stats.grunged, 0);
}

TEST_F(ReaderTest, RealisticPacket) {
  scratch gen;
  std::string cmd = "python3 '" VELMARIS_SOURCE_DIR "/../shared/peers/genpkt.py' gen '" + gen.dir +
                    "' --packets 1 --msgs 120 --areas 5 --body 1500 --netmail --seed 7 >/dev/null";
  // A generator that is missing and one that fails both give a nonzero status, so the test is
  // skipped, not failed.
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "genpkt.py not available";
  std::string bytes;
  for (const auto& e : std::filesystem::directory_iterator(gen.dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 100000u);
  open(bytes);
  int echo = 0, net = 0;
  while (readmsg(fh) == 0) {
    ASSERT_FALSE(msg.skip);
    if (msg.area.empty()) {
      net++;
    } else {
      echo++;
      EXPECT_EQ(msg.area.rfind("GEN.AREA", 0), 0u) << msg.area;
      EXPECT_GE(textfind(msg.text, "\n * Origin:"), 0);
      EXPECT_EQ(textfind(msg.text, "\nSEEN-BY:"), -1);  // cut off the body
      EXPECT_GT(pathlist.count, 0);
    }
    msgdone();
  }
  EXPECT_EQ(echo + net, 120);
  EXPECT_GT(net, 0);
  EXPECT_EQ(stats.grunged, 0);
}

// ---------------------------------------------------------------------------

TEST_F(ReaderTest, TextFind) {
  // A line break at the front of the pattern matches CR, LF or the start of the text. The result
  // is the offset of the line's first character, not of the break: "X\r * Origin:" gives 2. So 0
  // is a hit, and -1 means none.
  static const struct {
    const char* text;
    const char* pattern;
    long want;
  } cases[] = {
      {"AREA:FOO\rbody\r", "\nAREA:", 0},
      {"X\r * Origin: here (1:2/3)\r", "\n * Origin:", 2},
      {"X\r * ORIGIN: here\r", "\n * Origin:", 2},  // case ignored
      {"X\n * Origin: here\r", "\n * Origin:", 2},
      {"Xabc", "abc", 1},
      {"abc", "abc", -1},  // never at the first character without a line break
      {"text\rSEEN-BY: 1/1\r", "\nSEEN-BY:", 5},
      {"text\r\x01PATH: 1/1\r", "\n\x01PATH:", 5},
      {"no such line\r", "\n * Origin:", -1},
      {"", "\nAREA:", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(textfind(c.text, c.pattern), c.want) << c.text;
}

TEST_F(ReaderTest, TextLine) {
  // Breaks at the front are passed over and CR LF does not give an empty line. One call returns at
  // most 511 characters and the next goes on from there: 700 letters come back as 511 and 189.
  std::string text = "\r\r" + std::string(700, 'a') + "\r\nshort line\rcut me please\r\r";
  msg.text = text.data();
  msg.textlen = static_cast<uint16_t>(text.size());
  msg.readoff = 0;
  std::string line;
  ASSERT_TRUE(textline(line, 1000));
  EXPECT_EQ(line, std::string(511, 'a'));
  ASSERT_TRUE(textline(line, 1000));
  EXPECT_EQ(line, std::string(189, 'a'));
  ASSERT_TRUE(textline(line, 1000));
  EXPECT_EQ(line, "short line");
  // The caller's limit works differently from the 511: the rest, " please", is dropped and not
  // kept for the next call, which finds only line breaks and returns false.
  ASSERT_TRUE(textline(line, 6));
  EXPECT_EQ(line, "cut me");
  EXPECT_FALSE(textline(line, 1000));
  // The length limit stops the reader inside the text.
  msg.readoff = 0;
  // Two CRs and five letters make 7 bytes, so the line ends at textlen though no break stands
  // there.
  msg.textlen = 7;
  ASSERT_TRUE(textline(line, 1000));
  EXPECT_EQ(line, "aaaaa");
  EXPECT_FALSE(textline(line, 1000));
}

}  // namespace
