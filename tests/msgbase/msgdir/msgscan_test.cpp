// The scan of *.MSG areas run through the velmaris binary: where it starts
// from the 1.MSG mark, SEEDHWM, netmail kill-sent and KEEPNETMAIL, mixed-case
// directories, damaged files, and the UNKNOWN re-toss.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "platform/platform.h"
#include "support/bytes.h"

namespace {

// The defaults describe a local message from 250/1, the system's own address, to itself. A test
// changes the members its case depends on.
struct msgspec {
  const char* from = "Test Sysop";
  const char* to = "All";
  const char* subj = "Test";
  uint16_t orignet = 250, orignode = 1, destnet = 250, destnode = 1;
  uint16_t attr = 0x0100;  // local
  std::string text = "Hello\r";
};

// A *.MSG file written from the header layout.
std::string msgbytes(const msgspec& m) {
  // The whole header starts as zeros, so the copies below need no terminator of their own as long
  // as a name is shorter than its field. Zones, points and the other words not set here stay 0.
  std::string h(190, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(h.data());
  std::memcpy(p + 0, m.from, std::strlen(m.from));
  std::memcpy(p + 36, m.to, std::strlen(m.to));
  std::memcpy(p + 72, m.subj, std::strlen(m.subj));
  std::memcpy(p + 144, "05 Mar 93  14:07:59", 19);
  put16(p + 166, m.destnode);
  put16(p + 168, m.orignode);
  put16(p + 172, m.orignet);
  put16(p + 174, m.destnet);
  put16(p + 186, m.attr);
  return h + m.text;
}

std::string hwmfile(uint16_t mark) {
  msgspec m;
  m.from = m.to = "Velmaris";
  m.subj = "High water mark";
  // Private 0x0001, sent 0x0008 and local 0x0100 add up to 0x0109.
  m.attr = 0x0109;
  // The final NUL is part of the file and is added as a character, because a string made from the
  // literal would leave it out.
  m.text = std::string("\rIgnore this message -- used by Velmaris to store high water mark\r") +
           '\0';
  std::string f = msgbytes(m);
  put16(reinterpret_cast<uint8_t*>(f.data()) + 184, mark);
  return f;
}

// The mark sits in the reply-to word at 184. A real one lies between 0 and 65535, so -1 can stand
// for a file that is missing or shorter than a header.
int markof(const std::string& f) {
  if (f.size() < 190) return -1;
  return get16(reinterpret_cast<const uint8_t*>(f.data()) + 184);
}

int attrof(const std::string& f) {
  if (f.size() < 190) return -1;
  return get16(reinterpret_cast<const uint8_t*>(f.data()) + 186);
}

// There are no SEEN-BY or PATH lines, so the message looks freshly written here, and a PATH line
// found later must come from the scan.
std::string echotext(int n) {
  return "Message " + std::to_string(n) + "\r--- \r * Origin: Test (2:250/1)\r";
}

// The default destination 250/5 is not our own address, so the message is due for export. Its
// packet is 00FA0005.OUT, net and node in hex: 250 is 0xFA.
std::string netmsg(uint16_t attr, uint16_t destnet = 250, uint16_t destnode = 5) {
  msgspec m;
  m.to = "Someone";
  m.destnet = destnet;
  m.destnode = destnode;
  m.attr = attr;
  return msgbytes(m);
}

// The echo area's directory, and the configuration with extra lines; the
// outbound is named absolutely, as the scan works inside the area directory.
void prepare(fidosystem& sys, const std::string& extra = "") {
  sys.makedir("echo/test");
  sys.writeconfig("SYSOP Test Sysop\nADDRESS 2:250/1\nMAILDIR netmail\nINBOUND in\nOUTBOUND " +
                  sys.path("out") + "\nLOGFILE VELMARIS.LOG\nLOGLEVEL 3\n" + extra);
}

TEST(MsgdirScan, EchoAreaStartsAboveTheMark) {
  // Messages above the mark are exported and the mark moves to the last one. With mark 3 and files
  // 2, 3, 4 and 6, the scan sends 4 and 6 and leaves 6. The gap at 5 does not stop it, and with
  // nothing above the mark it stays as it was.
  static const struct {
    const char* name;
    int mark;                  // -1: no 1.MSG
    std::vector<int> present;  // message files
    std::vector<int> exported;
    int markafter;
  } cases[] = {
      {"no mark, only 5", -1, {5}, {5}, 5},
      {"mark 0", 0, {2, 3}, {2, 3}, 3},
      {"mark 3", 3, {2, 3, 4, 6}, {4, 6}, 6},
      {"mark 32767 starts at 2", 32767, {2, 4}, {2, 4}, 4},
      {"mark at the top", 4, {2, 4}, {}, 4},
  };
  for (const auto& c : cases) {
    // A new system for each case, so marks, packets and messages of the case before cannot count.
    fidosystem sys;
    prepare(sys);
    if (c.mark >= 0) sys.writefile("echo/test/1.MSG", hwmfile(static_cast<uint16_t>(c.mark)));
    for (int n : c.present) {
      msgspec m;
      m.text = echotext(n);
      sys.writefile("echo/test/" + std::to_string(n) + ".MSG", msgbytes(m));
    }
    runresult r = sys.run({"-ES"});
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, " Scanning *.MSG area TEST.ECHO...\n")) << c.name << r.out;
    for (int n : c.present) {
      bool want = std::find(c.exported.begin(), c.exported.end(), n) != c.exported.end();
      EXPECT_EQ(contains(r.out, " " + std::to_string(n) + ".MSG - "), want)
          << c.name << " message " << n << "\n" << r.out;
      std::string f = sys.readfile("echo/test/" + std::to_string(n) + ".MSG");
      // An exported message is written back with its PATH and Processed lines. One at or below the
      // mark must have neither, which shows that it was not touched.
      EXPECT_EQ(contains(f, "\x01PATH: 250/1\r"), want) << c.name << " message " << n;
      EXPECT_EQ(contains(f, "\x01Processed\r"), want) << c.name << " message " << n;
    }
    EXPECT_EQ(markof(sys.readfile("echo/test/1.MSG")), c.markafter) << c.name;
    // The packet for 250/2 is named by net and node in hex, 00FA0002, and must not appear when
    // nothing was exported.
    EXPECT_EQ(sys.exists("out/00FA0002.OUT"), !c.exported.empty()) << c.name;

    // The next run starts above the new mark: nothing is exported again.
    runresult again = sys.run({"-ES"});
    for (int n : c.present)
      EXPECT_FALSE(contains(again.out, " " + std::to_string(n) + ".MSG - "))
          << c.name << " second run\n" << again.out;
  }
}

TEST(MsgdirScan, SeedHwmInBridgedArea) {
  // A /BRIDGE OUT area keeps no mark of its own; SEEDHWM still seeds one.
  for (bool seed : {false, true}) {
    fidosystem sys(fidosystem::defaultconfig(),
                   "Velmaris test system\n/BRIDGE OUT\n./echo/test TEST.ECHO 2:250/2\n");
    prepare(sys, seed ? "SEEDHWM\n" : "");
    msgspec m;
    m.text = echotext(3);
    sys.writefile("echo/test/3.MSG", msgbytes(m));
    runresult r = sys.run({"-ES"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, " 3.MSG - ")) << r.out;
    // The seeded mark is 1 although message 3 was exported: it is written once and not moved on by
    // the scan.
    EXPECT_EQ(markof(sys.readfile("echo/test/1.MSG")), seed ? 1 : -1) << "SEEDHWM " << seed;
  }
}

TEST(MsgdirScan, AlreadySeenMessageIsLeftAlone) {
  fidosystem sys;
  prepare(sys);
  msgspec m;
  m.attr = 0;
  // In SEEN-BY a bare number takes the net before it, so "250/1 2" lists 250/1 and 250/2, and
  // there is nobody left to send to.
  m.text = "Old\r--- x\r * Origin: Test (2:250/1)\rSEEN-BY: 250/1 2\r\x01PATH: 250/1\r";
  std::string f = msgbytes(m);
  sys.writefile("echo/test/2.MSG", f);
  runresult r = sys.run({"-ES"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " 2.MSG - already seen by everyone\n")) << r.out;
  EXPECT_EQ(sys.readfile("echo/test/2.MSG"), f);
  // The file stays as it was, but the mark still passes it, so the next scan does not look at it
  // again.
  EXPECT_EQ(markof(sys.readfile("echo/test/1.MSG")), 2);
}

TEST(MsgdirScan, NetmailKillSentAndKeep) {
  // Either the attribute bit 0x0080 or the KILLSENT setting leads to deletion after export, and
  // KEEPNETMAIL overrides the bit.
  static const struct {
    const char* name;
    const char* config;
    uint16_t attr;
    bool deleted;
  } cases[] = {
      {"plain", "", 0x0100, false},
      {"kill/sent attribute", "", 0x0180, true},
      {"KILLSENT", "KILLSENT\n", 0x0100, true},
      {"KEEPNETMAIL wins", "KEEPNETMAIL\n", 0x0180, false},
  };
  for (const auto& c : cases) {
    fidosystem sys;
    prepare(sys, c.config);
    sys.writefile("netmail/2.MSG", netmsg(c.attr));
    runresult r = sys.run({"-NS"});
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, " 2.MSG - to 250/5 - ")) << c.name << "\n" << r.out;
    EXPECT_TRUE(contains(sys.log(), "Netmail 2.MSG to 250/5 exported")) << c.name;
    EXPECT_EQ(contains(r.out, " kill-sent, message deleted\n"), c.deleted) << c.name << r.out;
    EXPECT_EQ(sys.exists("netmail/2.MSG"), !c.deleted) << c.name;
    if (!c.deleted) {
      // A message that stays gets the sent bit, so 0x0100 becomes 0x0108. Without it the next run
      // would export the same netmail again.
      EXPECT_EQ(attrof(sys.readfile("netmail/2.MSG")), c.attr | 0x0008) << c.name;
    }
    EXPECT_TRUE(sys.exists("out/00FA0005.OUT")) << c.name;
  }
}

TEST(MsgdirScan, NetmailSkipsSentAndOwnMail) {
  fidosystem sys;
  prepare(sys);
  // In the netmail directory 1.MSG is an ordinary message and not a mark. It is passed over here
  // because of its sent bit, 0x0008.
  sys.writefile("netmail/1.MSG", netmsg(0x0108));          // sent already
  sys.writefile("netmail/2.MSG", netmsg(0x0100, 250, 1));  // to us
  runresult r = sys.run({"-NS"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(contains(r.out, ".MSG - ")) << r.out;
  EXPECT_EQ(sys.readfile("netmail/1.MSG"), netmsg(0x0108));
  EXPECT_EQ(sys.readfile("netmail/2.MSG"), netmsg(0x0100, 250, 1));
  EXPECT_FALSE(sys.exists("out/00FA0005.OUT"));
}

TEST(MsgdirScan, MixedCaseDirectoryAndNames) {
  // The area path differs in case from the directory echo/test, and the files have lower-case
  // extensions. The screen shows 2.MSG, but both files must be rewritten under the names they have
  // on disk.
  fidosystem sys(fidosystem::defaultconfig(),
                 "Velmaris test system\n./ECHO/Test TEST.ECHO 2:250/2\n");
  prepare(sys);
  sys.writefile("echo/test/1.msg", hwmfile(1));
  msgspec m;
  m.text = echotext(2);
  sys.writefile("echo/test/2.msg", msgbytes(m));
  runresult r = sys.run({"-ES"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " 2.MSG - ")) << r.out;
  EXPECT_EQ(sys.listdir("echo/test"), (std::vector<std::string>{"1.msg", "2.msg"}));
  EXPECT_EQ(markof(sys.readfile("echo/test/1.msg")), 2);
  EXPECT_TRUE(contains(sys.readfile("echo/test/2.msg"), "\x01PATH: 250/1\r"));
}

TEST(MsgdirScan, DamagedFileIsSkipped) {
  fidosystem sys;
  prepare(sys);
  // 50 bytes cannot hold the 190-byte header. The scan reports the file, leaves it as it is and
  // goes on, and the mark moves past it to 3.
  sys.writefile("echo/test/2.MSG", std::string(50, 'x'));
  msgspec m;
  m.text = echotext(3);
  sys.writefile("echo/test/3.MSG", msgbytes(m));
  runresult r = sys.run({"-ES"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " 2.MSG - damaged message header, skipped\n")) << r.out;
  EXPECT_TRUE(contains(r.out, " 3.MSG - ")) << r.out;
  EXPECT_EQ(sys.readfile("echo/test/2.MSG"), std::string(50, 'x'));
  EXPECT_EQ(markof(sys.readfile("echo/test/1.MSG")), 3);
}

TEST(MsgdirScan, LockedFileHoldsTheMarkBelowIt) {
  fidosystem sys;
  prepare(sys);
  for (int n : {2, 3, 4}) {
    msgspec m;
    m.text = echotext(n);
    sys.writefile("echo/test/" + std::to_string(n) + ".MSG", msgbytes(m));
  }
  // The test holds 3.MSG open with sharing denied while the scan runs as a separate program, so
  // the file exists but cannot be opened there.
  int h = shareopen(sys.path("echo/test/3.MSG"), kReadWrite, kDenyAll);
  ASSERT_GE(h, 0);
  runresult r = sys.run({"-ES"});
  // Closed before the assertion, which would otherwise leave the function with the file still
  // locked.
  fileclose(h);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " 3.MSG - can't open, left for the next scan\n")) << r.out;
  EXPECT_TRUE(contains(r.out, " 4.MSG - ")) << r.out;
  // 4.MSG was exported, yet the mark stops at 2. A mark of 4 would put 3.MSG below the starting
  // point, and the next scan would miss it.
  EXPECT_EQ(markof(sys.readfile("echo/test/1.MSG")), 2);
}

TEST(MsgdirScan, CircularPathInUnknownIsBad) {
  fidosystem sys;
  prepare(sys, "UNKNOWN unknown\nCHECKPATH\n");
  sys.makedir("unknown");
  msgspec m;
  m.orignode = 2;
  // The path visits 250/3, then 250/2, then 250/3 again, which is the loop that CHECKPATH looks
  // for.
  m.text = "AREA:TEST.ECHO\rLoop\r--- \r * Origin: Far (2:250/2)\rSEEN-BY: 250/2\r"
           "\x01PATH: 250/3 250/2 250/3\r";
  sys.writefile("unknown/1.MSG", msgbytes(m));
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " 1.MSG - TEST.ECHO -  circular path detected! Bad msg created!\n"))
      << r.out;
  EXPECT_TRUE(contains(sys.log(), "Msg from 250/2, circular path detected"));
  // The message leaves the UNKNOWN directory even though it was bad, so it is not tried again on
  // the next run, and it must not reach the area either.
  EXPECT_TRUE(sys.listdir("unknown").empty());
  EXPECT_FALSE(sys.exists("echo/test/2.MSG"));
}

TEST(MsgdirScan, UnknownMessagesTossedOnceTheirAreaExists) {
  fidosystem sys;
  prepare(sys, "UNKNOWN unknown\n");
  sys.makedir("unknown");
  msgspec known;
  // The sent bit is set on purpose: it keeps a netmail message from being exported, but must not
  // keep this one from being tossed.
  known.attr = 0x0008;
  known.orignode = 2;
  known.text = "AREA:TEST.ECHO\rKnown\r--- \r * Origin: Far (2:250/2)\rSEEN-BY: 250/2\r";
  // A copy that differs in its text alone, so the area tag decides which of the two is tossed.
  msgspec other = known;
  other.text = "AREA:NO.SUCH\rOther\r--- \r * Origin: Far (2:250/2)\rSEEN-BY: 250/2\r";
  sys.writefile("unknown/1.MSG", msgbytes(known));
  sys.writefile("unknown/2.MSG", msgbytes(other));
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " Scanning UNKNOWN directory for previously unknown areas...\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, " 1.MSG - TEST.ECHO - tossed\n")) << r.out;
  EXPECT_TRUE(contains(r.out, " 2.MSG - NO.SUCH - still unknown\n")) << r.out;
  // The tossed message is removed, and the other keeps its number and waits for a later run.
  EXPECT_EQ(sys.listdir("unknown"), std::vector<std::string>{"2.MSG"});
  // The area directory was empty, so number 1 goes to the mark and the message is stored as 2.MSG.
  EXPECT_TRUE(contains(sys.readfile("echo/test/2.MSG"), "Known\r")) << "stored in the area";
}

}  // namespace
