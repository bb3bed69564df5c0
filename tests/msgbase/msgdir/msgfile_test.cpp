// *.MSG files: the 190-byte header against the layout, reading attributes
// and FLAGS lines, writing kludges, damaged headers, the 1.MSG mark, new
// message numbers in mixed-case directories, and failed writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/addr.h"
#include "config/areas.h"
#include "config/config.h"
#include "msgbase/msgdir/msgdir.h"
#include "platform/platform.h"
#include "run/runstate.h"
#include "support/bytes.h"
#include "support/strutil.h"
#include "toss/msgrec.h"
#include "toss/pkt.h"

namespace fs = std::filesystem;

namespace {

// The explicit count matters: a string built from a literal with embedded NULs would end at the
// first one, so header padding has to be made by length.
std::string zeros(size_t n) { return std::string(n, '\0'); }

// "01 02 ab" -> bytes.
std::string hex(const char* text) {
  std::string out;
  std::istringstream in(text);
  // The stream splits at any run of white space, so trailing blanks in the layout tables below add
  // no byte. Each token becomes one char, so a token above ff would lose its high bits.
  std::string byte;
  while (in >> byte) out += static_cast<char>(std::strtoul(byte.c_str(), nullptr, 16));
  return out;
}

// Makes binary data comparable in readable failure messages: printable ASCII stays as it is, any
// other byte becomes its hex value in angle brackets, so "Hi\r" shows as Hi<0D>. Text that already
// contains such a bracketed group looks the same as the byte it names.
std::string showbytes(const std::string& s) {
  std::string out;
  // The longest output is four characters and a NUL. The loop variable is unsigned, so bytes from
  // 0x80 up cannot be sign-extended into more than two hex digits.
  char buf[8];
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "<%02X>", c);
      out += buf;
    }
  }
  return out;
}

// Takes the place of sys.write to imitate a full disk: nothing is written and errno says why. The
// fixture puts the real call back in TearDown, even when a test stops early.
long failwrite(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}

// Gives each test its own temporary directory and makes it the current one, so bare names such as
// "1.MSG" passed to the message functions and relative names passed to put() and get() mean the
// same file. The current message, the configuration and the buffers are globals, which is why they
// are reset here rather than held as members.
class MsgdirFile : public ::testing::Test {
 protected:
  // The run state and system calls are reset before anything else is set up, so settings from an
  // earlier test do not carry over. A failed ASSERT here makes gtest skip the test body, so tests
  // may rely on the buffers and the directory being there.
  void SetUp() override {
    resetrunstate();
    resetsyscalls();
    ASSERT_TRUE(allocbuffers());
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/velmsgdirXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    ASSERT_TRUE(enterdir(root));
    // This address supplies zone 1 wherever a test expects the primary zone, and makes 2/3 the
    // node whose mail counts as our own.
    addownaddr("1:2/3", false);
    cfg.sysop = "Joe Sysop";
  }
  // The directory is left before it is removed, and the error_code overload keeps a failed removal
  // from throwing out of the teardown.
  void TearDown() override {
    resetsyscalls();
    leavedir();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string path(const std::string& rel) const { return root + "/" + rel; }
  // Creates missing parent directories first. The stream is a temporary that closes at the end of
  // the statement, so the bytes are in the file before the next call reads it. It does not go
  // through sys.write, so it still works while that is replaced.
  void put(const std::string& rel, const std::string& bytes) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << bytes;
  }
  // A file that does not exist reads as an empty string, so a test that must tell missing from
  // empty has to check for existence separately.
  std::string get(const std::string& rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Directory order is unspecified, so the names are sorted to allow comparison with a fixed list.
  // The sort is by byte value and keeps letter case, which lets tests see whether a file is
  // "1.msg" or "1.MSG".
  std::vector<std::string> list(const std::string& rel) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path(rel))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A header of zeros with names, date and attribute, and the text.
  static std::string msgfilebytes(uint16_t attr, const std::string& text) {
    // The name, subject and date fields are padded to 36, 36, 72 and 20 bytes, 164 in all. The
    // next 22 zeros reach offset 186, where the attribute goes low byte first, and two more zeros
    // complete the 190 bytes. The text follows with no NUL of its own.
    std::string h = std::string("Joe Sysop") + zeros(27) + "Bob" + zeros(33) + "Subj" +
                    zeros(68) + "05 Mar 93  14:07:59" + zeros(1) + zeros(22);
    h += static_cast<char>(attr & 0xFF);
    h += static_cast<char>(attr >> 8);
    h += zeros(2);
    return h + text;
  }
  // Sets up the current message as netmail 1:2/3 -> 1:5/6 with one body line.
  static void netmailmsg() {
    // Everything is cleared first, so flags, flavour and addresses must be set after this call,
    // not before. Emptying the kludge buffer also drops lines that an earlier fillmsghdr() added,
    // which would otherwise end up in the next message.
    msg = msgrec{};
    msg.kludges = kludgebuf;
    msg.seenby = seenbuf;
    msg.text = pktbuf;
    kludgebuf[0] = 0;
    seenbuf[0] = 0;
    std::strcpy(pktbuf, "Hello\r");
    msg.orig = netaddr{1, 2, 3, 0};
    msg.dest = netaddr{1, 5, 6, 0};
    msg.from = "Joe Sysop";
    msg.to = "Bob";
    msg.subj = "Subj";
    msg.date = "05 Mar 93  14:07:59";
    // The two halves differ so that a test can tell which 16-bit word landed in which header
    // field.
    msg.datevalue = 0x12345678;
  }
  std::string root;
};

// ---------------------------------------------------------------------------
// Header codec

TEST_F(MsgdirFile, HeaderCodecFollowsTheLayout) {
  const std::string expected = std::string("Joe Sysop") + zeros(27) +  //   0 from name
                               "All" + zeros(33) +                    //  36 to name
                               "Hello" + zeros(67) +                  //  72 subject
                               "05 Mar 93  14:07:59" + zeros(1) +     // 144 date
                               hex("01 10 "    // 164 times read
                                   "02 20 "    // 166 destination node
                                   "03 30 "    // 168 origin node
                                   "04 40 "    // 170 cost
                                   "05 50 "    // 172 origin net
                                   "06 60 "    // 174 destination net
                                   "07 70 "    // 176 destination zone
                                   "08 80 "    // 178 origin zone
                                   "09 90 "    // 180 destination point
                                   "0a a0 "    // 182 origin point
                                   "0b b0 "    // 184 reply-to
                                   "0c c0 "    // 186 attribute
                                   "0d d0 ");  // 188 next reply
  // Checks the hand-made layout itself: 36 + 36 + 72 + 20 bytes of strings and 13 words of 2 bytes
  // give 190. A miscounted padding would otherwise look like a codec error.
  ASSERT_EQ(expected.size(), kMsgHdrSize);
  msgfilehdr h;
  h.from = "Joe Sysop";
  h.to = "All";
  h.subj = "Hello";
  h.date = "05 Mar 93  14:07:59";
  // Each number is unlike the others and has two different bytes, so swapped fields and swapped
  // byte order both show up. 0x1001, for instance, must be stored as 01 10.
  h.timesread = 0x1001;
  h.destnode = 0x2002;
  h.orignode = 0x3003;
  h.cost = 0x4004;
  h.orignet = 0x5005;
  h.destnet = 0x6006;
  h.destzone = 0x7007;
  h.origzone = 0x8008;
  h.destpoint = 0x9009;
  h.origpoint = 0xA00A;
  h.replyto = 0xB00B;
  h.attr = 0xC00C;
  h.nextreply = 0xD00D;
  // Left uninitialized on purpose of the comparison: the encoder has to write every one of the 190
  // bytes, padding included, for the result to match.
  uint8_t out[kMsgHdrSize];
  encodemsgfilehdr(h, out);
  EXPECT_EQ(showbytes(std::string(reinterpret_cast<char*>(out), kMsgHdrSize)),
            showbytes(expected));

  msgfilehdr back;
  // Decodes the hand-made bytes and not the encoder's output, so a mistake made the same way in
  // both directions cannot cancel itself out.
  decodemsgfilehdr(reinterpret_cast<const uint8_t*>(expected.data()), back);
  EXPECT_EQ(back.from, "Joe Sysop");
  EXPECT_EQ(back.to, "All");
  EXPECT_EQ(back.subj, "Hello");
  EXPECT_EQ(back.date, "05 Mar 93  14:07:59");
  EXPECT_EQ(back.timesread, 0x1001);
  EXPECT_EQ(back.destnode, 0x2002);
  EXPECT_EQ(back.orignode, 0x3003);
  EXPECT_EQ(back.cost, 0x4004);
  EXPECT_EQ(back.orignet, 0x5005);
  EXPECT_EQ(back.destnet, 0x6006);
  EXPECT_EQ(back.destzone, 0x7007);
  EXPECT_EQ(back.origzone, 0x8008);
  EXPECT_EQ(back.destpoint, 0x9009);
  EXPECT_EQ(back.origpoint, 0xA00A);
  EXPECT_EQ(back.replyto, 0xB00B);
  EXPECT_EQ(back.attr, 0xC00C);
  EXPECT_EQ(back.nextreply, 0xD00D);
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(MsgdirFile, ReadsAttributeBits) {
  // Crash and hold are separate bits, and 0x0202 has both set: crash wins. The remaining rows map
  // attribute bits onto the two flag bytes, with the flavour listed apart from them.
  static const struct {
    uint16_t attr;
    uint8_t flagsa;
    uint8_t flagsb;
    int flavour;
  } cases[] = {
      {0x0001, kFlagPrivate, 0, kNormal},
      {0x0002, 0, 0, kCrash},
      {0x0200, 0, 0, kHold},
      {0x0202, 0, 0, kCrash},
      {0x0004 | 0x0008 | 0x0010 | 0x0080, kFlagReceived | kFlagSent | kFlagFile | kFlagKillSent,
       0, kNormal},
      {0x0100 | 0x0800, 0, kFlagLocal | kFlagFileReq, kNormal},
      {0x0020 | 0x0040 | 0x0400 | 0x1000 | 0x8000, 0, 0, kNormal},  // never read
  };
  for (const auto& c : cases) {
    put("1.MSG", msgfilebytes(c.attr, "Hi\r"));
    ASSERT_TRUE(readmsgfile("1.MSG"));
    // The flavour is kept in some bits of flagsa. They are masked out here and checked through
    // msgflavour() instead, so a row lists plain flags only.
    EXPECT_EQ(msg.flagsa & ~kFlavourMask, c.flagsa) << std::hex << c.attr;
    EXPECT_EQ(msg.flagsb, c.flagsb) << std::hex << c.attr;
    EXPECT_EQ(msgflavour(), c.flavour) << std::hex << c.attr;
  }
}

TEST_F(MsgdirFile, ReadsFlagsLine) {
  // The rows fix how a FLAGS line is read. The last flavour word on a line wins, a flavour there
  // overrides the crash bit of the attribute, and letter case does not matter. DIRECT counts as
  // DIR, the first of two FLAGS lines decides, and a line after the body text is still found.
  // Unknown words are passed over. The literals are split after \x01 because F is a hex digit and
  // would be taken into the escape.
  static const struct {
    uint16_t attr;
    const char* text;
    uint8_t flagsa;
    uint8_t flagsb;
    int flavour;
  } cases[] = {
      {0, "\x01" "FLAGS DIR IMM\rHi\r", 0, 0, kImmediate},
      {0, "\x01" "FLAGS IMM DIR \rHi\r", 0, 0, kDirect},
      {0x0002, "\x01" "FLAGS HLD\rHi\r", 0, 0, kHold},
      {0, "\x01" "FLAGS cra\rHi\r", 0, 0, kCrash},
      {0, "\x01" "FLAGS ATT FRQ K/S PVT KFS TFS\rHi\r", kFlagFile | kFlagKillSent | kFlagPrivate,
       kFlagFileReq | kFlagKillFile | kFlagTruncFile, kNormal},
      {0, "\x01MSGID: 1:2/3 1\r\x01" "FLAGS DIRECT\r\x01" "FLAGS HLD\rHi\r", 0, 0, kDirect},
      {0, "Hi\r\x01" "FLAGS IMM\r", 0, 0, kImmediate},
      {0, "\x01" "FLAG DIR\rHi\r", 0, 0, kNormal},
      {0, "\x01" "FLAGS XX DI\rHi\r", 0, 0, kNormal},
  };
  for (const auto& c : cases) {
    put("3.MSG", msgfilebytes(c.attr, c.text));
    ASSERT_TRUE(readmsgfile("3.MSG"));
    EXPECT_EQ(msg.flagsa & ~kFlavourMask, c.flagsa) << showbytes(c.text);
    EXPECT_EQ(msg.flagsb, c.flagsb) << showbytes(c.text);
    EXPECT_EQ(msgflavour(), c.flavour) << showbytes(c.text);
  }
}

TEST_F(MsgdirFile, ReadsAddressesNamesAndAreaLine) {
  std::string f = msgfilebytes(0, "\x01PID: x\rAREA:fido.test\rBody\r");
  put16(reinterpret_cast<uint8_t*>(&f[166]), 6);   // destination node
  put16(reinterpret_cast<uint8_t*>(&f[168]), 3);   // origin node
  put16(reinterpret_cast<uint8_t*>(&f[172]), 2);   // origin net
  put16(reinterpret_cast<uint8_t*>(&f[174]), 5);   // destination net
  put16(reinterpret_cast<uint8_t*>(&f[176]), 4);   // destination zone
  put16(reinterpret_cast<uint8_t*>(&f[178]), 3);   // origin zone
  put16(reinterpret_cast<uint8_t*>(&f[180]), 7);   // destination point
  put16(reinterpret_cast<uint8_t*>(&f[182]), 8);   // origin point
  put("4.MSG", f);
  // The same file is read twice. With usemsgzone off, the zone and point fields are ignored and
  // zone 1 comes from our own address, giving 1:2/3. With it on, they count, and the origin
  // becomes 3:2/3.8.
  for (bool msgzone : {false, true}) {
    cfg.usemsgzone = msgzone;
    ASSERT_TRUE(readmsgfile("4.MSG"));
    EXPECT_EQ(addrtextfull(msg.orig), msgzone ? "3:2/3.8" : "1:2/3");
    EXPECT_EQ(addrtextfull(msg.dest), msgzone ? "4:5/6.7" : "1:5/6");
    // The packet addresses are the header's, before zone 0 took the primary zone.
    EXPECT_EQ(addrtextfull(msg.pktorig), msgzone ? "3:2/3.8" : "2/3");
    EXPECT_EQ(addrtextfull(msg.pktdest), msgzone ? "4:5/6.7" : "5/6");
  }
  // The tag was written in lower case in the file and comes back in upper case.
  EXPECT_EQ(msg.area, "FIDO.TEST");
  EXPECT_EQ(msg.from, "Joe Sysop");
  EXPECT_EQ(msg.to, "Bob");
  EXPECT_EQ(msg.subj, "Subj");
  EXPECT_EQ(msg.date, "05 Mar 93  14:07:59");
  EXPECT_EQ(msg.datevalue, parsedate("05 Mar 93  14:07:59"));
  // Reading leaves the PID and AREA lines in the text as they stand and does not sort them into
  // the kludge buffer, which stays empty.
  EXPECT_STREQ(msg.text, "\x01PID: x\rAREA:fido.test\rBody\r");
  EXPECT_STREQ(msg.kludges, "");
  EXPECT_STREQ(msg.seenby, "");
}

TEST_F(MsgdirFile, SysopNameForOwnNetmailOnly) {
  // The configured name replaces the addressee when the field begins with "sysop" in any letter
  // case, the destination is one of our addresses and the text has no AREA line. Each of the last
  // three rows breaks one of these conditions.
  static const struct {
    const char* to;
    const char* text;
    uint16_t destnet, destnode;
    const char* want;
  } cases[] = {
      {"sysop", "Hi\r", 2, 3, "Joe Sysop"},
      {"SYSOP of the board", "Hi\r", 2, 3, "Joe Sysop"},
      {"Sysop", "Hi\r", 2, 4, "Sysop"},            // not one of ours
      {"Sysop", "AREA:X\rHi\r", 2, 3, "Sysop"},   // echomail
      {"Sys", "Hi\r", 2, 3, "Sys"},
  };
  for (const auto& c : cases) {
    std::string f = msgfilebytes(0, c.text);
    // Writes into the 36-byte addressee field at offset 36, and the destination net and node at
    // 174 and 166 decide whether the message is for us.
    putzstr(reinterpret_cast<uint8_t*>(&f[36]), 36, c.to);
    put16(reinterpret_cast<uint8_t*>(&f[174]), c.destnet);
    put16(reinterpret_cast<uint8_t*>(&f[166]), c.destnode);
    put("2.MSG", f);
    ASSERT_TRUE(readmsgfile("2.MSG"));
    EXPECT_EQ(msg.to, c.want) << c.to << " " << c.text;
  }
}

TEST_F(MsgdirFile, DamagedFilesAreBoundedOrRefused) {
  // Name, subject and date fields without their NUL are cut to fit msgrec.
  std::string f = std::string(36, 'F') + std::string(36, 'T') + std::string(72, 'S') +
                  std::string(20, 'D') + zeros(26) + "Text\r";
  put("5.MSG", f);
  ASSERT_TRUE(readmsgfile("5.MSG"));
  // Each field gives up its last character to the terminating NUL: 36 bytes yield 35 characters,
  // 72 yield 71 and 20 yield 19. Without that limit a name would run on into the next field.
  EXPECT_EQ(msg.from, std::string(35, 'F'));
  EXPECT_EQ(msg.to, std::string(35, 'T'));
  EXPECT_EQ(msg.subj, std::string(71, 'S'));
  EXPECT_EQ(msg.date, std::string(19, 'D'));
  EXPECT_STREQ(msg.text, "Text\r");

  // Shorter than a header: refused, and said so.
  put("6.MSG", f.substr(0, 189));
  // One byte short of a header is enough to be refused. The truncated mark is what tells a damaged
  // file from one that cannot be opened.
  EXPECT_FALSE(readmsgfile("6.MSG"));
  EXPECT_TRUE(msgfile.truncated);
  // There is no such file. The read fails as before, but the mark left by the previous call must
  // have been cleared.
  EXPECT_FALSE(readmsgfile("7.MSG"));
  EXPECT_FALSE(msgfile.truncated);

  // Text beyond 50,000 bytes is dropped.
  put("8.MSG", msgfilebytes(0, std::string(60000, 'x')));
  ASSERT_TRUE(readmsgfile("8.MSG"));
  EXPECT_EQ(std::strlen(msg.text), kMsgTextMax);
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(MsgdirFile, WritesHeaderAndKludgesByteExact) {
  // With this setting the zone and point fields carry real zones and points. Without it the same
  // eight bytes hold times, as the next test shows.
  cfg.usemsgzone = true;
  netmailmsg();
  // Different zones call for an INTL line, and a point on each side calls for TOPT and FMPT.
  msg.orig = netaddr{1, 2, 3, 4};
  msg.dest = netaddr{2, 5, 6, 7};
  // Must follow netmailmsg(), which empties this buffer. The lines made by fillmsghdr() are added
  // behind the MSGID already there.
  std::strcpy(kludgebuf, "\x01MSGID: 1:2/3.4 12345678\r");
  msg.flagsa = kFlagPrivate | kFlagKillSent;
  msg.flagsb = kFlagLocal | kFlagTruncFile;
  // Has to come after the assignment to flagsa, since the flavour shares that byte and a plain
  // assignment would wipe it out.
  setflavour(kDirect);
  // Builds the header and adds the kludge lines that writemsgfile() then puts into the file, so
  // the two are called in this order. Private 0x0001, kill/sent 0x0080 and local 0x0100 make
  // attribute 0x0181, stored as 81 01. Direct and truncate have no attribute bit here and go into
  // the FLAGS line.
  fillmsghdr();
  ASSERT_TRUE(writemsgfile("9.MSG", ""));
  const std::string expected = std::string("Joe Sysop") + zeros(27) +  //   0 from
                               "Bob" + zeros(33) +                    //  36 to
                               "Subj" + zeros(68) +                   //  72 subject
                               "05 Mar 93  14:07:59" + zeros(1) +     // 144 date
                               hex("00 00 "    // 164 times read
                                   "06 00 "    // 166 destination node
                                   "03 00 "    // 168 origin node
                                   "00 00 "    // 170 cost
                                   "02 00 "    // 172 origin net
                                   "05 00 "    // 174 destination net
                                   "02 00 "    // 176 destination zone
                                   "01 00 "    // 178 origin zone
                                   "07 00 "    // 180 destination point
                                   "04 00 "    // 182 origin point
                                   "00 00 "    // 184 reply-to
                                   "81 01 "    // 186 attribute: private, kill/sent, local
                                   "00 00 ") + // 188 next reply
                               "\x01MSGID: 1:2/3.4 12345678\r"
                               "\x01INTL 2:5/6 1:2/3\r"
                               "\x01TOPT 7\r"
                               "\x01" "FMPT 4\r"
                               "\x01" "FLAGS DIR TFS \r"
                               "Hello\r";
  EXPECT_EQ(showbytes(get("9.MSG")), showbytes(expected));

  // Filling again for the same message adds no second copy of the lines.
  fillmsghdr();
  EXPECT_STREQ(kludgebuf,
               "\x01MSGID: 1:2/3.4 12345678\r\x01INTL 2:5/6 1:2/3\r\x01TOPT 7\r"
               "\x01" "FMPT 4\r\x01" "FLAGS DIR TFS \r");
}

TEST_F(MsgdirFile, ZoneFieldsHoldTimesWithoutMsgZone) {
  netmailmsg();
  msg.orig = netaddr{0, 2, 3, 0};
  msg.dest = netaddr{1, 5, 6, 0};
  // The header takes the current time, so the clock is read on both sides of the call and the
  // stored value must lie between the two readings.
  uint32_t before = static_cast<uint32_t>(nowseconds());
  fillmsghdr();
  uint32_t after = static_cast<uint32_t>(nowseconds());
  ASSERT_TRUE(writemsgfile("2.MSG", "TEST.AREA"));
  std::string f = get("2.MSG");
  ASSERT_GE(f.size(), kMsgHdrSize);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(f.data());
  // The date value 0x12345678 is split with its low word at 176 and its high word at 178, in the
  // places of the destination and origin zone.
  EXPECT_EQ(get16(p + 176), 0x5678);
  EXPECT_EQ(get16(p + 178), 0x1234);
  uint32_t written = get16(p + 180) | (static_cast<uint32_t>(get16(p + 182)) << 16);
  EXPECT_GE(written, before);
  EXPECT_LE(written, after);
  // The origin took the primary zone: same zone, no INTL line.
  EXPECT_EQ(msg.orig.zone, 1);
  // The AREA line comes from the second argument of writemsgfile() and stands before the body. An
  // empty argument, as in the other tests, writes none.
  EXPECT_EQ(showbytes(f.substr(kMsgHdrSize)), showbytes("AREA:TEST.AREA\rHello\r"));
}

TEST_F(MsgdirFile, FlagsSurviveWriteAndRead) {
  // Crash and hold travel as attribute bits, immediate and direct as a FLAGS line, so both routes
  // are covered. In the last row 0x0004, 0x0008, 0x0010, 0x0080, 0x0100 and 0x0800 add up to
  // 0x099C.
  static const struct {
    uint8_t flagsa;
    uint8_t flagsb;
    int flavour;
    uint16_t attr;
    const char* flagsline;  // "" for none
  } cases[] = {
      {0, 0, kNormal, 0, ""},
      {kFlagPrivate, 0, kCrash, 0x0003, ""},
      {0, 0, kHold, 0x0200, ""},
      {0, 0, kImmediate, 0, "\x01" "FLAGS IMM \r"},
      {0, kFlagKillFile | kFlagTruncFile, kDirect, 0, "\x01" "FLAGS DIR TFS KFS \r"},
      {kFlagReceived | kFlagSent | kFlagFile | kFlagKillSent, kFlagLocal | kFlagFileReq,
       kNormal, 0x099C, ""},
  };
  for (const auto& c : cases) {
    // Needed anew in each round: the read has replaced the current message, and a FLAGS line from
    // the round before would still be in the kludge buffer.
    netmailmsg();
    msg.flagsa = c.flagsa;
    msg.flagsb = c.flagsb;
    setflavour(c.flavour);
    fillmsghdr();
    EXPECT_EQ(msgfile.hdr.attr, c.attr) << int(c.flavour);
    EXPECT_STREQ(kludgebuf, c.flagsline) << int(c.flavour);
    ASSERT_TRUE(writemsgfile("2.MSG", ""));
    ASSERT_TRUE(readmsgfile("2.MSG"));
    // Here the whole byte is compared, flavour bits included, so the expected value is put
    // together from the plain flags and the shifted flavour.
    EXPECT_EQ(msg.flagsa, (c.flagsa & ~kFlavourMask) | (c.flavour << kFlavourShift));
    EXPECT_EQ(msg.flagsb, c.flagsb);
  }
  // In transit is written but not read back.
  netmailmsg();
  msg.flagsb = kFlagTransit;
  fillmsghdr();
  EXPECT_EQ(msgfile.hdr.attr, 0x0020);
}

TEST_F(MsgdirFile, MarksentSetsOnlyTheSentBit) {
  // 'A' is 0x41, in which the sent bit 0x08 is clear, so setting it turns the byte at 186 into
  // 0x49. As no byte is zero, any other byte that was cleared or rewritten would show.
  std::string f = std::string(190, 'A') + "text";
  put("2.MSG", f);
  marksent("2.MSG");
  std::string want = f;
  want[186] = static_cast<char>('A' | 0x08);
  EXPECT_EQ(get("2.MSG"), want);

  // A file too short to hold a header is left as it is, and a missing one is not created.
  put("3.MSG", f.substr(0, 100));
  marksent("3.MSG");
  EXPECT_EQ(get("3.MSG"), f.substr(0, 100));
  marksent("4.MSG");
  EXPECT_FALSE(fs::exists(path("4.MSG")));
}

TEST_F(MsgdirFile, HighWaterMarkFile) {
  // 517 is 0x0205, so the reply-to field must hold 05 02. A mark below 256 would not reveal
  // swapped bytes.
  ASSERT_TRUE(writehwm(517));
  std::string f = get("1.MSG");
  ASSERT_EQ(f.size(), kMsgHdrSize + 67);
  // The date is the moment of writing and cannot be known beforehand. It is taken from the file,
  // checked for its format and its closing NUL, and then used as part of the expected bytes.
  std::string date = f.substr(144, 20);
  EXPECT_EQ(date[19], '\0');
  struct tm t {};
  EXPECT_NE(strptime(date.c_str(), "%d %b %y  %H:%M:%S", &t), nullptr) << date;
  const std::string expected = std::string("Velmaris") + zeros(28) +  //   0 from
                               "Velmaris" + zeros(28) +                //  36 to
                               "High water mark" + zeros(57) +         //  72 subject
                               date +                                  // 144 date
                               zeros(20) +                             // 164..183
                               hex("05 02 "    // 184 reply-to: the mark
                                   "09 01 "    // 186 attribute: private, sent, local
                                   "00 00 ") + // 188
                               "\rIgnore this message -- used by Velmaris to store high "
                               "water mark\r" + zeros(1);
  EXPECT_EQ(showbytes(f), showbytes(expected));
  uint16_t mark = 0;
  ASSERT_TRUE(readhwm(mark));
  EXPECT_EQ(mark, 517);

  // An existing 1.msg in lower case is replaced under its own name.
  fs::remove(path("1.MSG"));
  put("1.msg", msgfilebytes(0, ""));
  // The test changed the directory behind the program's back, so its remembered names must be
  // dropped before it can find the file as "1.msg".
  flushdircache();
  ASSERT_TRUE(writehwm(9));
  EXPECT_EQ(list("."), std::vector<std::string>{"1.msg"});
  ASSERT_TRUE(readhwm(mark));
  EXPECT_EQ(mark, 9);
}

TEST_F(MsgdirFile, HighestMessageNumber) {
  // The extension matches in any letter case and a name counts by its leading digits, so "12x.MSG"
  // is 12 and "007.MSG" is 7. 70000 does not fit in 16 bits and is skipped, not wrapped round to
  // 4464. Names without the extension or without digits give nothing.
  static const struct {
    std::vector<const char*> names;
    uint16_t want;
  } cases[] = {
      {{}, 0},
      {{"1.MSG"}, 1},
      {{"5.MSG", "12.msg", "3.Msg"}, 12},
      {{"abc.MSG", "7.TXT", "99"}, 0},
      {{"007.MSG", "4.MSG"}, 7},
      {{"70000.MSG", "65535.MSG"}, 65535},
      {{"12x.MSG", "3.MSG"}, 12},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string d = "h" + std::to_string(i++);
    fs::create_directories(path(d));
    for (const char* n : c.names) put(d + "/" + n, "x");
    ASSERT_TRUE(enterdir(d));
    EXPECT_EQ(highestmsg(), c.want) << d;
    leavedir();
  }
}

// ---------------------------------------------------------------------------
// New files in an area

TEST_F(MsgdirFile, NewMessageNumbers) {
  // An empty echo area gives 1.MSG to the high water mark, so its first message is 2.MSG and the
  // mark is 1. Netmail starts at 1.MSG unless SEEDHWM asks for the mark. Where files exist, the
  // next number is the highest plus one and 1.MSG is left in place.
  static const struct {
    const char* name;
    bool netmail;
    bool seedhwm;
    std::vector<const char*> before;
    std::vector<std::string> after;  // directory afterwards
    int mark;                         // mark in 1.MSG, -1 for none written
  } cases[] = {
      {"empty echo", false, false, {}, {"1.MSG", "2.MSG"}, 1},
      {"empty netmail", true, false, {}, {"1.MSG"}, -1},
      {"netmail, SEEDHWM", true, true, {}, {"1.MSG", "2.MSG"}, 1},
      {"lower case files", false, false, {"1.msg", "5.msg"}, {"1.msg", "5.msg", "6.MSG"}, -1},
      {"echo, SEEDHWM kept", false, true, {"1.MSG", "3.MSG"}, {"1.MSG", "3.MSG", "4.MSG"}, -1},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Drops the area of the previous row. After this the area is stored and finishareas() is
    // called before the area is used.
    resetareas();
    cfg.seedhwm = c.seedhwm;
    std::string d = "a" + std::to_string(i++);
    fs::create_directories(path(d));
    for (const char* n : c.before) put(d + "/" + n, msgfilebytes(0, ""));
    arearec* a = storeareafile(kMsgArea, 0, 0, c.netmail ? "Netmail" : "SOME.ECHO",
                               d.c_str(), 0, 0, 0, 0);
    finishareas();
    netmailmsg();
    ASSERT_TRUE(newmsgfile(a)) << c.name;
    EXPECT_EQ(list(d), c.after) << c.name;
    if (c.mark >= 0) {
      ASSERT_TRUE(enterdir(d));
      uint16_t mark = 0;
      EXPECT_TRUE(readhwm(mark)) << c.name;
      EXPECT_EQ(mark, c.mark) << c.name;
      leavedir();
    }
    std::string newest = path(d + "/" + c.after.back());
    // The new message has the highest number and therefore stands last in the expected list. Its
    // text shows that the message went there and not into the mark file.
    std::string f = get(d + "/" + c.after.back());
    EXPECT_EQ(f.substr(kMsgHdrSize), "Hello\r") << c.name << " " << newest;
  }
}

TEST_F(MsgdirFile, NewFilesFollowEachOtherInMixedCaseDirectory) {
  fs::create_directories(path("Mail/Echo"));
  put("Mail/Echo/1.msg", msgfilebytes(0, ""));
  put("Mail/Echo/2.msg", msgfilebytes(0, ""));
  // The area is configured in upper case while the directory on disk is Mail/Echo, so the path has
  // to be matched without regard to case. New files get an upper-case extension beside the old
  // lower-case ones.
  arearec* a = storeareafile(kMsgArea, 0, 0, "SOME.ECHO", (root + "/MAIL/ECHO").c_str(), 0, 0,
                             0, 0);
  finishareas();
  for (int k = 0; k < 3; k++) {
    netmailmsg();
    ASSERT_TRUE(newmsgfile(a));
  }
  EXPECT_EQ(list("Mail/Echo"),
            (std::vector<std::string>{"1.msg", "2.msg", "3.MSG", "4.MSG", "5.MSG"}));
  // The area remembers the last number it used: after 1 and 2, three messages take 3, 4 and 5.
  EXPECT_EQ(a->basework, 5);
  // Storing a message must end in the directory it started from. The path is made canonical
  // because the temporary directory may be reached through a symbolic link.
  EXPECT_EQ(currentdir(), fs::canonical(root).string());
}

// After its first message a run makes the files of an area without looking
// at the directory: a number another program has taken meanwhile is still
// passed over, never written over, and names are found in any letter case
// at once.
TEST_F(MsgdirFile, FilesMadeWhileTheRunStoresAreNeverReplaced) {
  fs::create_directories(path("Echo"));
  put("Echo/1.msg", msgfilebytes(0, ""));
  EXPECT_EQ(fsname(root + "/ECHO/1.MSG"), path("Echo/1.msg"));  // the directory is indexed now
  arearec* a = storeareafile(kMsgArea, 0, 0, "SOME.ECHO", (root + "/ECHO").c_str(), 0, 0, 0, 0);
  finishareas();
  netmailmsg();
  ASSERT_TRUE(newmsgfile(a));
  // The area has just used number 2, so these files take the next two numbers without its
  // knowledge. The following messages must pass over 3 and 4 and become 5 and 6.
  put("Echo/3.MSG", "theirs");
  put("Echo/4.MSG", "theirs too");
  for (int k = 0; k < 2; k++) {
    netmailmsg();
    ASSERT_TRUE(newmsgfile(a));
  }
  EXPECT_EQ(list("Echo"),
            (std::vector<std::string>{"1.msg", "2.MSG", "3.MSG", "4.MSG", "5.MSG", "6.MSG"}));
  EXPECT_EQ(get("Echo/3.MSG"), "theirs");
  EXPECT_EQ(get("Echo/4.MSG"), "theirs too");
  EXPECT_EQ(get("Echo/6.MSG").substr(kMsgHdrSize), "Hello\r");
  EXPECT_EQ(a->basework, 6);
  // Both the files found at the start and those made during the run can be looked up in another
  // letter case, without flushing the remembered names first.
  for (const char* n : {"2.msg", "5.msg", "6.Msg"})
    EXPECT_TRUE(fileexists(root + "/ECHO/" + n)) << n;
}

TEST_F(MsgdirFile, ForceKillSentOnlyInNetmailArea) {
  cfg.forcekillsent = true;
  fs::create_directories(path("net"));
  fs::create_directories(path("echo"));
  arearec* net = storeareafile(kMsgArea, 0, 0, "Netmail", "net", 0, 0, 0, 0);
  arearec* echo = storeareafile(kMsgArea, 0, 0, "ECHO", "echo", 0, 0, 0, 0);
  finishareas();
  netmailmsg();
  ASSERT_TRUE(newmsgfile(echo));
  // The message is 2.MSG because an empty echo area keeps 1.MSG for the mark. Its attribute stays
  // 0 although forcekillsent is on, while the netmail copy below gets 0x0080.
  EXPECT_EQ(get16(reinterpret_cast<const uint8_t*>(get("echo/2.MSG").data()) + 186), 0);
  netmailmsg();
  ASSERT_TRUE(newmsgfile(net));
  EXPECT_EQ(get16(reinterpret_cast<const uint8_t*>(get("net/1.MSG").data()) + 186), 0x0080);
}

TEST_F(MsgdirFile, FailedWriteLeavesNoPartialFile) {
  fs::create_directories(path("net"));
  put("net/3.MSG", msgfilebytes(0, "old text\r"));
  arearec* net = storeareafile(kMsgArea, 0, 0, "Netmail", "net", 0, 0, 0, 0);
  arearec* hud = storeareafile(kHudsonArea, 0, 1, "HUD", nullptr, 0, 0, 0, 0);
  finishareas();
  netmailmsg();
  // Set after the files are prepared. From here until resetsyscalls() each write through sys.write
  // fails.
  sys.write = failwrite;
  EXPECT_FALSE(newmsgfile(net));
  // Neither 4.MSG nor a file under a temporary name may remain after the failure.
  EXPECT_EQ(list("net"), std::vector<std::string>{"3.MSG"});
  // Rewriting an existing file that fails keeps the old one whole.
  ASSERT_TRUE(enterdir("net"));
  EXPECT_FALSE(writemsgfile("3.MSG", ""));
  leavedir();
  EXPECT_EQ(get("net/3.MSG"), msgfilebytes(0, "old text\r"));
  EXPECT_EQ(list("net"), std::vector<std::string>{"3.MSG"});
  resetsyscalls();
  // Writing works again at this point, so the refusal comes from the argument: an area that is not
  // of the *.MSG type, or no area at all.
  EXPECT_FALSE(newmsgfile(hud));
  EXPECT_FALSE(newmsgfile(nullptr));
  // The one level left is the directory entered in SetUp. A call that fails must leave the
  // directories it entered, or the depth would be greater.
  EXPECT_EQ(dirdepth(), 1);
}

// What a killed run left under the temporary name of a new or rewritten file
// (a piece of a message, a link someone placed) is replaced, never written
// through, and nothing of it is left beside the message.
TEST_F(MsgdirFile, LeftoversUnderTheTemporaryNameNeverStandInTheWay) {
  static const struct {
    const char* name;
    bool link;
    bool rewrite;
  } cases[] = {
      {"piece of a message, new file", false, false},
      {"link, new file", true, false},
      {"piece of a message, rewrite", false, true},
      {"link, rewrite", true, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    resetareas();
    std::string d = "Area" + std::to_string(i++);
    fs::create_directories(path(d));
    put(d + "/1.msg", msgfilebytes(0, ""));
    put(d + "/5.msg", msgfilebytes(0, "old\r"));
    put("outside", "keep");
    // The temporary name is the message number with the extension $$$: 5 for the rewrite of 5.msg,
    // 6 for the new message after it.
    std::string left = path(d + (c.rewrite ? "/5.$$$" : "/6.$$$"));
    // If the program opened the leftover link and wrote to it, the message would land in
    // "outside". The check at the end of the loop that this file still says "keep" catches that.
    if (c.link) ASSERT_EQ(symlink(path("outside").c_str(), left.c_str()), 0);
    else put(d + (c.rewrite ? "/5.$$$" : "/6.$$$"), "half a mess");
    netmailmsg();
    if (c.rewrite) {
      ASSERT_TRUE(enterdir(d));
      // Asked for as "5.MSG", the message must replace the existing "5.msg" under the name it
      // already has, leaving no second file that differs in case only.
      EXPECT_TRUE(writemsgfile("5.MSG", "")) << c.name;
      leavedir();
      EXPECT_EQ(list(d), (std::vector<std::string>{"1.msg", "5.msg"})) << c.name;
      EXPECT_EQ(get(d + "/5.msg").substr(kMsgHdrSize), "Hello\r") << c.name;
    } else {
      arearec* a = storeareafile(kMsgArea, 0, 0, "SOME.ECHO", (root + "/" + strupper(d)).c_str(),
                                 0, 0, 0, 0);
      finishareas();
      ASSERT_TRUE(newmsgfile(a)) << c.name;
      // Written without a name where the file system can, the new file does
      // not even look at the leftover, which may stay.
      std::vector<std::string> files = list(d);
      files.erase(std::remove(files.begin(), files.end(), "6.$$$"), files.end());
      EXPECT_EQ(files, (std::vector<std::string>{"1.msg", "5.msg", "6.MSG"})) << c.name;
      EXPECT_EQ(get(d + "/6.MSG").substr(kMsgHdrSize), "Hello\r") << c.name;
    }
    EXPECT_EQ(get("outside"), "keep") << c.name;
  }
}

TEST_F(MsgdirFile, FindsMsgAreasByTag) {
  // This Hudson area has the same tag as the *.MSG netmail area and is stored first, so a search
  // by tag alone would return the wrong one.
  storeareafile(kHudsonArea, 0, 1, "Netmail", nullptr, 0, 0, 0, 0);
  arearec* net = storeareafile(kMsgArea, 0, 0, "Netmail", "net", 0, 0, 0, 0);
  arearec* one = storeareafile(kMsgArea, 0, 0, "Echo.One", "one", 0, 0, 0, 0);
  storeareafile(kHudsonArea, 0, 2, "HUD", nullptr, 0, 0, 0, 0);
  finishareas();
  // An empty tag stands for netmail. The tag "HUD" further down does exist, but its area is of
  // another type, so the answer is the same null as for an unknown tag.
  EXPECT_EQ(findmsgarea(""), net);
  EXPECT_EQ(findmsgarea("NETMAIL"), net);
  EXPECT_EQ(findmsgarea("echo.one"), one);
  EXPECT_EQ(findmsgarea("HUD"), nullptr);
  EXPECT_EQ(findmsgarea("NONE"), nullptr);
}

}  // namespace
