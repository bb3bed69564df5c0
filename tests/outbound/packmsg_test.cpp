// The packet writer: outbound names and directories, packet headers, appending,
// failed writes, busy flags, netmail address lines and file attaches.
#include <gtest/gtest.h>

#include "outbound/outbtest.h"
#include "run/log.h"

namespace {

// Two capital digits a byte, so that a failed comparison of binary packet data prints legibly and
// both sides of a comparison have the same form.
std::string hex(const std::string& s) {
  std::string out;
  char buf[4];
  // The unsigned type matters: where char is signed, a byte such as A4 would be widened to
  // FFFFFFA4 and cut to "FFF" by the four-byte buffer.
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

// Hex digits to bytes; blanks between them are only for reading.
std::string unhex(const std::string& h) {
  std::string digits;
  for (char c : h)
    if (c != ' ') digits += c;
  std::string out;
  // Takes the digits in pairs, so "0200" gives the bytes 02 and 00. An odd last digit is dropped,
  // and std::stoi throws on a pair that does not start with a hex digit.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

using OutbPack = outbfixture;

// Net and node stand in the name as four hex digits each, so 1:2/3 gives 00020003. A zone other
// than that of the first own address goes into the directory extension in hex, 10 as .00a,
// replacing an extension already there (OUT.BOX becomes OUT.002). A point of an own node gets a
// .pnt directory, with 250 as 000000FA; a point of another system's node goes into that node's
// packet.
TEST_F(OutbPack, NamesByDestinationFlavourAndSettings) {
  static const struct {
    // Separated by blanks, the main address first. The form 1:2/3.900/0 carries a further net for
    // the points: 1:2/3.4 is then named as node 4 of net 900, 03840004, with no .pnt directory.
    const char* own;      // own addresses
    const char* dest;
    int flavour;
    // Each of these changes normal or crash names in its own way: arcdef turns .OUT into .OUX,
    // workdir moves the .OUX packet alone, and noflo makes a crash packet take the normal name.
    bool arcdef, workdir, noflo;
    const char* outbound; // OUTBOUND below the test directory
    const char* want;     // packet path below the test directory
  } cases[] = {
      {"1:100/1", "1:2/3", kNormal, false, false, false, "OUTBOUND", "OUTBOUND/00020003.OUT"},
      {"1:100/1", "1:2/3", kNormal, true, false, false, "OUTBOUND", "OUTBOUND/00020003.OUX"},
      {"1:100/1", "1:2/3", kNormal, true, true, false, "OUTBOUND", "WORK/E1259C6B.OUX"},
      {"1:100/1", "1:2/3", kNormal, false, true, false, "OUTBOUND", "OUTBOUND/00020003.OUT"},
      {"1:100/1", "1:2/3", kCrash, true, true, false, "OUTBOUND", "OUTBOUND/00020003.CUT"},
      {"1:100/1", "1:2/3", kHold, false, false, false, "OUTBOUND", "OUTBOUND/00020003.HUT"},
      {"1:100/1", "1:2/3", kDirect, false, false, false, "OUTBOUND", "OUTBOUND/00020003.DUT"},
      {"1:100/1", "1:2/3", kImmediate, false, false, false, "OUTBOUND", "OUTBOUND/00020003.OUT"},
      {"1:100/1", "1:2/3", kCrash, false, false, true, "OUTBOUND", "OUTBOUND/00020003.OUT"},
      {"1:100/1", "1:2/3", kCrash, true, false, true, "OUTBOUND", "OUTBOUND/00020003.OUX"},
      {"1:100/1", "2:5/6", kCrash, false, false, false, "OUTBOUND", "OUTBOUND.002/00050006.CUT"},
      {"1:100/1", "10:5/6", kNormal, false, false, false, "OUTBOUND", "OUTBOUND.00a/00050006.OUT"},
      {"1:100/1", "2:5/6", kNormal, false, false, false, "OUT.BOX", "OUT.002/00050006.OUT"},
      {"1:100/1 1:2/3", "1:2/3.4", kNormal, false, false, false, "OUTBOUND",
       "OUTBOUND/00020003.pnt/00000004.OUT"},
      {"1:100/1 1:2/3", "1:2/3.4", kHold, false, false, false, "OUTBOUND",
       "OUTBOUND/00020003.pnt/00000004.HUT"},
      {"1:100/1 1:2/3.900/0", "1:2/3.4", kNormal, false, false, false, "OUTBOUND",
       "OUTBOUND/03840004.OUT"},
      {"1:100/1", "1:7/8.9", kNormal, false, false, false, "OUTBOUND", "OUTBOUND/00070008.OUT"},
      {"1:100/1 2:20/1", "2:20/1.250", kNormal, false, false, false, "OUTBOUND",
       "OUTBOUND.002/00140001.pnt/000000FA.OUT"},
  };
  for (const auto& c : cases) {
    std::string label = std::string(c.own) + " -> " + c.dest + " flavour " + std::to_string(c.flavour);
    std::filesystem::remove_all(path("OUTBOUND"));
    std::filesystem::remove_all(path("WORK"));
    // Both directories are emptied for each row, so a packet left by an earlier row cannot satisfy
    // the exists check. WORK has to be there beforehand, while the outbound directory is left to
    // packmsg to create.
    std::filesystem::create_directory(path("WORK"));
    own(c.own);
    cfg.arcdef = c.arcdef;
    cfg.workdir = c.workdir ? root + "/WORK/" : "";
    cfg.noflo = c.noflo;
    cfg.outbound = root + "/" + c.outbound;
    echomail("TEST", c.dest);
    setflavour(c.flavour);
    ASSERT_TRUE(packmsg()) << label;
    EXPECT_TRUE(exists(c.want)) << label << ": " << c.want;
    EXPECT_EQ(dirdepth(), 0) << label;
    std::error_code ec;
    // Removes the first part of the wanted path, for instance OUTBOUND.002 for a zone 2 row, which
    // the removal at the top of the loop does not cover.
    std::filesystem::remove_all(path(std::string(c.want).substr(0, std::string(c.want).find('/'))), ec);
  }
}

// Point 0 is the node itself, so both spellings must give one name, while point 1 needs another or
// its mail would land in the node's packet. The naming table above expects the same literal for
// its WORK row, so a change of the scheme has to touch both.
TEST_F(OutbPack, WorkPacketNameIsCrcOfAddressText) {
  EXPECT_EQ(workpktname(parseaddr("1:2/3")), "E1259C6B.OUX");
  EXPECT_EQ(workpktname(parseaddr("1:2/3.0")), "E1259C6B.OUX");
  EXPECT_NE(workpktname(parseaddr("1:2/3.1")), "E1259C6B.OUX");
}

// On disk the hex letters and the extension are lower case, 00a and 0014001e.pnt (20 is 14 hex, 30
// is 1e), while the log line shows them in capitals. The root part is expected unchanged.
TEST_F(OutbPack, CreatedDirectoriesAreAnnouncedInCapitals) {
  // Owning 10:20/30 makes the destination 10:20/30.5 a point of this system, which is what brings
  // in the .pnt directory below the zone directory.
  own("1:100/1 10:20/30");
  echomail("TEST", "10:20/30.5");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(packmsg());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(exists("OUTBOUND.00a/0014001e.pnt/00000005.OUT")) << out;
  // The newline in the searched text is needed: without it the search would also hit the line for
  // OUTBOUND.00A.
  EXPECT_EQ(out.find(" Created zone outbound directory " + root + "/OUTBOUND\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Created zone outbound directory " + root + "/OUTBOUND.00A\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find(" Created point outbound directory " + root + "/OUTBOUND.00A/0014001E.PNT\n"),
            std::string::npos)
      << out;
}

// EXPECT_EXIT runs the block in a child process, so the exit and the changed globals do not reach
// the other tests. The block does its own set-up because this is a plain TEST without the fixture.
// Should packmsg return instead of ending the program, the test fails.
TEST(OutbPackExit, UncreatableOutboundEndsWithStatus2) {
  EXPECT_EXIT(
      {
        resetrunstate();
        addownaddr("1:100/1", false);
        allocbuffers();
        cfg.outbound = "/nonexistent-outb-dir/OUTBOUND";
        msg = msgrec{};
        msg.dest = parseaddr("1:2/3");
        msg.area = "TEST";
        packmsg();
      },
      testing::ExitedWithCode(2), "");
}

// Headers written from the layout table: origin 1:100/1 (net 100 = 0x64),
// dates masked, password cut to its 8-byte field.
TEST_F(OutbPack, NewPacketHeaderBytes) {
  // Words are low byte first: 0100 0600 is origin node 1 and destination node 6, and 6400 0500
  // after the dates is nets 100 and 5. Zones 1 and 1 follow the password and come again near the
  // end, before the two points; the second row has 0400 there for point 4.
  static const struct {
    const char* own;
    const char* dest;
    // The row with this set expects 3F at offset 24, the other rows A4.
    bool tosscan;
    const char* file;
    const char* want;  // 58 bytes; "..." marks the 12 date bytes at offsets 4 to 15
  } cases[] = {
      {"1:100/1", "1:5/6", false, "OUTBOUND/00050006.OUT",
       "0100 0600 ... 0000 0200 6400 0500 A4 01 5345435245545057 0100 0100 0000 0001 00 0A 0100 "
       "0100 0100 0000 0000 00000000"},
      {"1:100/1 1:2/3", "1:2/3.4", true, "OUTBOUND/00020003.pnt/00000004.OUT",
       "0300 0300 ... 0000 0200 0200 0200 3F 01 0000000000000000 0100 0100 0000 0001 00 0A 0100 "
       "0100 0100 0000 0400 00000000"},
      {"1:100/1 2:20/1", "2:5/6.7", false, "OUTBOUND.002/00050006.OUT",
       "0100 0600 ... 0000 0200 1400 0500 A4 01 0000000000000000 0200 0200 0000 0001 00 0A 0100 "
       "0200 0200 0000 0700 00000000"},
  };
  // The password stands nowhere but in this file, under the name SetUp gave cfg.configname. Its
  // ninth character must be dropped, leaving 5345435245545057. The entry is for 1:5/6, so 2:5/6.7,
  // with the same net and node in another zone, must get a field of zeros.
  writefile("Velmaris.Cfg", "ADDRESS 1:100/1\nPKTPWD 1:5/6 SECRETPW9\n");
  for (const auto& c : cases) {
    own(c.own);
    cfg.tosscan = c.tosscan;
    echomail("TEST", c.dest);
    ASSERT_TRUE(packmsg()) << c.dest;
    std::string bytes = readfile(c.file);
    // Fatal on purpose, since the substr calls below throw when the start lies beyond the end of a
    // short file.
    ASSERT_GE(bytes.size(), kPktHdrSize) << c.dest;
    std::string want = c.want;
    size_t dots = want.find("...");
    // The dots are cut out before the conversion because unhex would throw on them.
    std::string head = unhex(want.substr(0, dots));
    std::string rest = unhex(want.substr(dots + 3));
    // Checks the table itself: 4 bytes before the dates, 12 masked and 42 after them make 58.
    ASSERT_EQ(head.size() + 12 + rest.size(), kPktHdrSize);
    EXPECT_EQ(hex(bytes.substr(0, 4)), hex(head)) << c.dest;
    EXPECT_EQ(hex(bytes.substr(16, kPktHdrSize - 16)), hex(rest)) << c.dest;
    // Year and month are low byte first, so E8 07 is 2024. The month counts from 0 for January,
    // hence the limit of 11.
    uint16_t year = static_cast<uint8_t>(bytes[4]) | static_cast<uint8_t>(bytes[5]) << 8;
    uint16_t month = static_cast<uint8_t>(bytes[6]) | static_cast<uint8_t>(bytes[7]) << 8;
    EXPECT_GE(year, 2024) << c.dest;
    EXPECT_LE(month, 11) << c.dest;
  }
}

// The packed message of an echomail after the header, from the layout table.
TEST_F(OutbPack, PackedEchomailBytes) {
  echomail("TEST", "1:5/6", "Body\r");
  msg.from = "Joe";
  msg.subj = "Hi";
  msg.to = std::string(40, 'T');  // cut to the 36-byte field
  // Has to follow echomail, which sets the text with empty control and tail parts. The packed
  // order is area line, control lines, body, tail.
  settext("Body\r", "\x01MSGID: 1:100/1 1\r", "SEEN-BY: 5/6 100/1\r");
  ASSERT_TRUE(packmsg());
  std::string bytes = readfile("OUTBOUND/00050006.OUT");
  // Type 2, origin node 1, destination node 6, nets 100 and 5, then two zero words, attributes and
  // cost.
  std::string want = unhex("0200 0100 0600 6400 0500 0000 0000");
  // Starting with a std::string makes each '\0' an added character. The last two zeros are the
  // packet's end mark, separate from the one closing the text.
  want += std::string("05 Mar 93  14:07:59") + '\0' + std::string(35, 'T') + '\0' + "Joe" + '\0' +
          "Hi" + '\0' + "AREA:TEST\r\x01MSGID: 1:100/1 1\rBody\rSEEN-BY: 5/6 100/1\r" + '\0' +
          std::string(2, '\0');
  EXPECT_EQ(hex(bytes.substr(kPktHdrSize)), hex(want));
}

// With no packhold, each call opens the finished packet again and must replace its end mark. If an
// old mark stayed between messages, splitpacket would stop there and return fewer than three.
TEST_F(OutbPack, AppendingKeepsHeaderAndOneEndMark) {
  echomail("TEST", "1:5/6", "First\r");
  ASSERT_TRUE(packmsg());
  std::string one = readfile("OUTBOUND/00050006.OUT");
  echomail("TEST", "1:5/6", "Second\r");
  ASSERT_TRUE(packmsg());
  echomail("TEST", "1:5/6", "Third\r");
  ASSERT_TRUE(packmsg());
  std::string three = readfile("OUTBOUND/00050006.OUT");
  EXPECT_EQ(three.substr(0, kPktHdrSize), one.substr(0, kPktHdrSize));
  bool endmark = false;
  std::vector<packedmsg> msgs = splitpacket(three, &endmark);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(endmark);
  EXPECT_EQ(msgs[0].text, "AREA:TEST\rFirst\r");
  EXPECT_EQ(msgs[2].text, "AREA:TEST\rThird\r");
}

// The area name is compared without regard to case, and a matching line stays as written. A line
// naming another area counts as body text and gets the right one above it.
TEST_F(OutbPack, EchomailAreaLineOnlyWhenBodyLacksIt) {
  static const struct {
    const char* body;
    const char* want;
  } cases[] = {
      {"Hello\r", "AREA:TEST\rHello\r"},
      {"AREA:test\rHello\r", "AREA:test\rHello\r"},
      {"AREA:OTHER\rHello\r", "AREA:TEST\rAREA:OTHER\rHello\r"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path("OUTBOUND"));
    echomail("TEST", "1:5/6", c.body);
    ASSERT_TRUE(packmsg());
    std::vector<packedmsg> m = splitpacket(readfile("OUTBOUND/00050006.OUT"));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, c.want) << c.body;
  }
}

// Fault injection: the Nth raw write fails, or is cut short and then fails.
int writecalls = 0;
int failat = 0;
bool shortfirst = false;
// With failat 1 and shortfirst set, call 1 writes half and call 2 onwards fail. As no later call
// succeeds, the writer has to restore the packet without writing again. A one-byte write is not
// halved, since half of it would be zero bytes.
long faultywrite(int fd, const void* buf, size_t n) {
  writecalls++;
  if (writecalls == failat && shortfirst && n > 1) return ::write(fd, buf, n / 2);
  if (writecalls >= failat) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, buf, n);
}

TEST_F(OutbPack, FailedWriteLeavesPacketAsItWas) {
  static const struct {
    const char* label;
    // Counted from 1 for the failing message. The rows rely on the message going out before the
    // old end mark is overwritten, so changing the number or order of the raw writes means
    // changing this table.
    int failat;
    bool shortfirst;
  } cases[] = {
      {"first write fails", 1, false},
      {"short write, then failure", 1, true},
      {"message written, end mark overwrite fails", 2, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path("OUTBOUND"));
    echomail("TEST", "1:5/6", "Kept\r");
    ASSERT_TRUE(packmsg());
    std::string before = readfile("OUTBOUND/00050006.OUT");

    writecalls = 0;
    failat = c.failat;
    shortfirst = c.shortfirst;
    // Installed after the "Kept" message, so that one is written normally and does not count.
    sys.write = faultywrite;
    echomail("TEST", "1:5/6", std::string(3000, 'x') + "\r");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(packmsg()) << c.label;
    std::string out = testing::internal::GetCapturedStdout();
    // The real write must be back before the next round, or its "Kept" message would fail too.
    resetsyscalls();
    EXPECT_EQ(hex(readfile("OUTBOUND/00050006.OUT")), hex(before)) << c.label;
    EXPECT_NE(out.find("\n Error accessing "), std::string::npos) << c.label << ": " << out;
    EXPECT_EQ(dirdepth(), 0);

    // A new packet whose first write fails leaves no packet at all.
    if (c.failat != 1) continue;
    // The count starts again, otherwise it would already be past failat and the short write would
    // not happen for the new packet.
    writecalls = 0;
    sys.write = faultywrite;
    echomail("TEST", "1:7/8", "New\r");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(packmsg()) << c.label;
    // The text is not needed, but the capture must be ended before another can begin.
    testing::internal::GetCapturedStdout();
    resetsyscalls();
    EXPECT_FALSE(exists("OUTBOUND/00070008.OUT")) << c.label;
  }
}

TEST_F(OutbPack, BusyFlagOfAnotherProgramStopsTheWrite) {
  static const struct {
    // The flag is looked for without regard to case, and one for another node, 00070008, does not
    // hold up a packet for 1:5/6.
    const char* flag;  // made by "another program" before the write
    int flavour;
    bool arcdef;
    bool written;
  } cases[] = {
      {"00050006.bsy", kCrash, false, false},
      {"00050006.BSY", kNormal, false, false},
      {"00050006.bsy", kNormal, true, true},  // .OUX waits for bundling, the mailer leaves it
      {"00070008.bsy", kHold, false, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path("OUTBOUND"));
    std::filesystem::create_directory(path("OUTBOUND"));
    writefile(std::string("OUTBOUND/") + c.flag, "");
    // The flag was made directly on disk, so cached directory listings have to be dropped before
    // packmsg looks for it.
    flushdircache();
    cfg.arcdef = c.arcdef;
    echomail("TEST", "1:5/6");
    setflavour(c.flavour);
    testing::internal::CaptureStdout();
    EXPECT_EQ(packmsg(), c.written) << c.flag;
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> left = listdir("OUTBOUND");
    EXPECT_TRUE(exists(std::string("OUTBOUND/") + c.flag)) << c.flag;  // never ours to delete
    size_t packets = 0;
    for (const std::string& n : left)
      if (n.find(".bsy") == std::string::npos && n.find(".BSY") == std::string::npos) packets++;
    // A refused write must not leave even an empty packet behind.
    EXPECT_EQ(packets, c.written ? 1u : 0u) << c.flag;
    if (!c.written) {
      EXPECT_NE(out.find("Error accessing"), std::string::npos) << out;
    }
  }
}

TEST_F(OutbPack, OwnBusyFlagIsGoneAfterTheWrite) {
  echomail("TEST", "1:5/6");
  setflavour(kCrash);
  ASSERT_TRUE(packmsg());
  // Comparing the whole listing catches a leftover flag or any other stray file.
  EXPECT_EQ(listdir("OUTBOUND"), std::vector<std::string>{"00050006.CUT"});
}

// INTL is expected when the zones differ, whatever useintl says, and within one zone just for
// kIntlYes. Zone 0 is filled in from the own address, so 0:5/6 becomes 1:5/6 in the line. Points
// other than 0 bring TOPT and FMPT, and an INTL line already present is not doubled.
TEST_F(OutbPack, NetmailAddressLines) {
  static const struct {
    const char* own;
    const char* from;
    const char* to;
    int useintl;
    const char* kludges;   // control lines the message already has
    // The literals are split before FMPT because F is a hex digit and would otherwise be read as
    // part of the \x01 escape.
    const char* wantlines; // lines before the body
  } cases[] = {
      {"1:2/3", "1:2/3", "2:5/6", kIntlUnset, "", "\x01INTL 2:5/6 1:2/3\r"},
      {"1:2/3", "1:2/3", "1:5/6", kIntlUnset, "", ""},
      {"1:2/3", "1:2/3", "1:5/6", kIntlNo, "", ""},
      {"1:2/3", "1:2/3", "1:5/6", kIntlYes, "", "\x01INTL 1:5/6 1:2/3\r"},
      {"1:2/3", "1:2/3", "2:5/6", kIntlNo, "", "\x01INTL 2:5/6 1:2/3\r"},
      {"1:2/3", "0:2/3", "0:5/6", kIntlUnset, "", ""},
      {"1:2/3", "0:2/3", "0:5/6", kIntlYes, "", "\x01INTL 1:5/6 1:2/3\r"},
      {"1:2/3", "1:2/3.7", "1:5/6.8", kIntlUnset, "", "\x01TOPT 8\r\x01" "FMPT 7\r"},
      // INTL names nodes: the points stand in TOPT and FMPT only.
      {"1:2/3", "1:2/3.7", "1:5/6.8", kIntlYes, "",
       "\x01TOPT 8\r\x01" "FMPT 7\r\x01INTL 1:5/6 1:2/3\r"},
      {"1:2/3", "1:2/3.7", "2:5/6.8", kIntlUnset, "",
       "\x01TOPT 8\r\x01" "FMPT 7\r\x01INTL 2:5/6 1:2/3\r"},
      {"1:2/3", "3:9/9", "2:5/6", kIntlUnset, "\x01INTL 2:5/6 3:9/9\r", "\x01INTL 2:5/6 3:9/9\r"},
  };
  for (const auto& c : cases) {
    std::string label = std::string(c.from) + " -> " + c.to;
    std::filesystem::remove_all(path("OUTBOUND"));
    std::filesystem::remove_all(path("OUTBOUND.002"));
    own(c.own);
    cfg.useintl = c.useintl;
    netmail(c.from, c.to, "Body\r", true);
    settext("Body\r", c.kludges);
    ASSERT_TRUE(packmsg()) << label;
    std::vector<std::string> files;
    // The table gives no file names, so both zone directories are searched; listdir returns an
    // empty list for one that does not exist.
    for (const char* d : {"OUTBOUND", "OUTBOUND.002"})
      for (const std::string& n : listdir(d)) files.push_back(std::string(d) + "/" + n);
    ASSERT_EQ(files.size(), 1u) << label;
    std::vector<packedmsg> m = splitpacket(readfile(files[0]));
    ASSERT_EQ(m.size(), 1u) << label;
    // The Via line follows the body and names the own address without its zone. What comes after
    // "on " varies, so the comparison stops there and only the closing return is checked.
    std::string want = std::string(c.wantlines) + "Body\r\x01Via Velmaris at 2/3 on ";
    EXPECT_EQ(m[0].text.substr(0, want.size()), want) << label;
    EXPECT_EQ(m[0].text.back(), '\r') << label;
  }
}

// The match with cfg.sysop ignores case, and the names are changed in msg itself, not just in the
// packet. The second netmail call puts "Test Sysop" back, and as outside mail it must keep it.
TEST_F(OutbPack, SysopNameConvertedForOwnMail) {
  cfg.sysopcvt = "Real Name";
  netmail("1:100/1", "1:5/6");
  msg.to = "test sysop";
  ASSERT_TRUE(packmsg());
  EXPECT_EQ(msg.from, "Real Name");
  EXPECT_EQ(msg.to, "Real Name");
  netmail("1:7/7", "1:5/6", "Hi\r", true);
  ASSERT_TRUE(packmsg());
  EXPECT_EQ(msg.from, "Test Sysop");
}

// Files are attached or requested only for netmail this system wrote.
TEST_F(OutbPack, AttachesAndRequestsOnlyForOwnNetmail) {
  static const struct {
    bool outside;
    bool request;
    const char* wantsubj;
    // No flavour is set in this test, yet own netmail with files or requests goes into the .DUT
    // packet, while outside mail stays in .OUT.
    const char* wantfile;  // packet written
    const char* flowpat;   // flow or request files expected ("" none)
  } cases[] = {
      {false, false, "A.ZIP B.ZIP", "OUTBOUND/00050006.DUT", "*.?LO"},
      {true, false, "/files/A.ZIP C:\\DL\\B.ZIP", "OUTBOUND/00050006.OUT", ""},
      {false, true, "/files/A.ZIP C:\\DL\\B.ZIP", "OUTBOUND/00050006.DUT", "*.REQ"},
      {true, true, "/files/A.ZIP C:\\DL\\B.ZIP", "OUTBOUND/00050006.OUT", ""},
  };
  for (const auto& c : cases) {
    std::string label = std::string(c.outside ? "outside " : "own ") + (c.request ? "request" : "attach");
    std::filesystem::remove_all(path("OUTBOUND"));
    netmail("1:100/1", "1:5/6", "Files\r", c.outside);
    // One path of each style, as both kinds of separator must be stripped. An own attach is sent
    // with bare names in the subject, and the full path goes into the flow file.
    msg.subj = "/files/A.ZIP C:\\DL\\B.ZIP";
    if (c.request) msg.flagsb |= kFlagFileReq;
    else msg.flagsa |= kFlagFile;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(packmsg()) << label;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(msg.subj, c.wantsubj) << label;
    EXPECT_TRUE(exists(c.wantfile)) << label;
    std::vector<direntry> flows;
    findfiles(path("OUTBOUND"), "*.?LO", kFindFiles, flows);
    std::vector<direntry> reqs;
    findfiles(path("OUTBOUND"), "*.REQ", kFindFiles, reqs);
    size_t want = *c.flowpat ? 1 : 0;
    EXPECT_EQ((std::string(c.flowpat) == "*.REQ" ? reqs : flows).size(), want) << label;
    if (c.outside) {
      EXPECT_TRUE(flows.empty() && reqs.empty()) << label;
    }
    if (!c.outside && !c.request) {
      EXPECT_NE(out.find("file(s) attached -- "), std::string::npos) << out;
      std::string flow = readfile("OUTBOUND/" + flows[0].name);
      EXPECT_NE(flow.find("/files/A.ZIP"), std::string::npos) << flow;
    }
    std::vector<packedmsg> m = splitpacket(readfile(c.wantfile));
    ASSERT_EQ(m.size(), 1u) << label;
    EXPECT_EQ(m[0].subj, c.wantsubj) << label;
    // The attribute word is at offset 10, after the type, two nodes and two nets of two bytes
    // each. The file bit stays on for outside attaches too, although nothing is attached here for
    // them.
    uint16_t attr = static_cast<uint8_t>(m[0].fixed[10]) | static_cast<uint8_t>(m[0].fixed[11]) << 8;
    EXPECT_EQ((attr & kAttrFile) != 0, !c.request) << label;
  }
}

// A point whose net and node are an own address picks that address, even from another zone
// (3:2/3.4 gives 1:2/3). Otherwise the first own address in the zone is taken, and failing that
// the first of all, as for 4:1/1.
TEST_F(OutbPack, PickAka) {
  static const struct {
    const char* dest;
    const char* want;
  } cases[] = {
      {"1:5/6", "1:100/1"},      {"2:5/6", "2:20/1"},      {"1:2/3.4", "1:2/3"},
      {"3:2/3.4", "1:2/3"},      {"2:7/8.1", "2:20/1"},    {"4:1/1", "1:100/1"},
      {"0:5/6", "1:100/1"},
  };
  // The order counts: 1:100/1 stands before 1:2/3, so it is the answer for 1:5/6.
  own("1:100/1 2:20/1 1:2/3");
  for (const auto& c : cases) EXPECT_EQ(addrtextfull(pickaka(parseaddr(c.dest))), c.want) << c.dest;
}

}  // namespace
