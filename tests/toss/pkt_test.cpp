// Packet header and packed message codecs, the zone rule and message dates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "config/addr.h"
#include "config/config.h"
#include "run/runstate.h"
#include "toss/msgrec.h"
#include "toss/pkt.h"

namespace {

// Each pair of hex digits gives one byte, so "c907" becomes C9 07. Spaces may stand between pairs
// but not inside one, and a single digit left at the end is dropped.
std::string hexbytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string bytesof(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

class PktTest : public ::testing::Test {
 protected:
  // Local time is set equal to UTC so that the clock fields of the golden header agree with
  // datevalue(), which DateValueYears checks against timegm(). tzset() makes the C library take up
  // the new TZ.
  void SetUp() override {
    resetrunstate();
    setenv("TZ", "UTC0", 1);
    tzset();
    ASSERT_TRUE(allocbuffers());
  }
  void TearDown() override { freebuffers(); }
};

// 2:250/1.3 -> 2:251/2, 5 Mar 1993 14:07:59, password "SECRET12", 2+ layout.
const char* const kHdrHex =
    "0100 0200 c907 0200 0500 0e00 0700 3b00"  //  0: nodes, year, month, day, time
    "0000 0200 fa00 fb00"                      // 16: baud, type, nets
    "a4 01 5345435245543132"                   // 24: product, revision, password
    "0200 0200 0000 0001 00 0a"                // 34: old zones, aux net, cap copy, prod hi, rev
    "0100 0200 0200 0300 0000"                 // 44: capability, zones, points
    "00000000";                                // 54: product data

TEST_F(PktTest, HeaderGoldenBytes) {
  std::string golden = hexbytes(kHdrHex);
  ASSERT_EQ(golden.size(), kPktHdrSize);

  pkthdr h;
  h.orignode = 1;
  h.destnode = 2;
  h.year = 1993;
  // The header counts months from 0, so March is 2 here, while datevalue() below takes 3 for the
  // same month.
  h.month = 2;
  h.day = 5;
  h.hour = 14;
  h.minute = 7;
  h.second = 59;
  h.pkttype = 2;
  h.orignet = 250;
  h.destnet = 251;
  h.prodcode = 0xA4;
  h.revmajor = 1;
  h.password = "SECRET12";
  h.origzoneq = 2;
  h.destzoneq = 2;
  // The copy of the capability word has its bytes swapped: 0x0100 is stored low byte first as 00
  // 01, while capword 1 is stored as 01 00.
  h.capvalid = 0x0100;
  h.revminor = 10;
  h.capword = 1;
  h.origzone = 2;
  h.destzone = 2;
  h.origpoint = 3;
  uint8_t buf[kPktHdrSize];
  encodepkthdr(h, buf);
  EXPECT_EQ(bytesof(buf, kPktHdrSize), golden);

  pkthdr d;
  decodepkthdr(reinterpret_cast<const uint8_t*>(golden.data()), d);
  EXPECT_EQ(d.password, "SECRET12");  // all 8 bytes, no NUL in the field
  EXPECT_EQ(d.year, 1993);
  EXPECT_EQ(d.orignet, 250);
  EXPECT_EQ(d.destnet, 251);
  EXPECT_EQ(d.origpoint, 3);
  EXPECT_EQ(d.capvalid, 0x0100);
  EXPECT_EQ(d.revminor, 10);

  // What this system writes for a new packet is exactly that header.
  time_t when = static_cast<time_t>(datevalue(1993, 3, 5, 14, 7, 59));
  // The password is longer than its field: only the first 8 of its 11 characters may reach the
  // header.
  pkthdr made = makepkthdr(netaddr{2, 250, 1, 3}, netaddr{2, 251, 2, 0}, "SECRET12xyz", when);
  encodepkthdr(made, buf);
  EXPECT_EQ(bytesof(buf, kPktHdrSize), golden);
  cfg.tosscan = true;
  EXPECT_EQ(makepkthdr(netaddr{2, 250, 1, 3}, netaddr{2, 251, 2, 0}, "", when).prodcode, 0x3F);
}

TEST_F(PktTest, ShortPasswordIsZeroPadded) {
  pkthdr h;
  h.password = "ab";
  uint8_t buf[kPktHdrSize];
  encodepkthdr(h, buf);
  // Product code and major revision stand at 24 and 25, so the password begins at 26. Without its
  // explicit length the expected string would end after "ab".
  EXPECT_EQ(bytesof(buf + 26, 8), std::string("ab\0\0\0\0\0\0", 8));
}

// The header fields hold the distinct values 3 to 8, so a result shows which field it came from.
// The newer zones and points count only if the capability copy is nonzero and, with its bytes
// swapped, equals the word: 0x0300 swaps to 0x0003 and passes, 0x0001 swaps to 0x0100 and fails.
// Product 0x29 goes before that check and takes the older zones 7 and 8, the origin point and no
// destination point.
TEST_F(PktTest, ZoneRule) {
  static const struct {
    const char* name;
    uint8_t prod;
    uint16_t capvalid, capword;
    pktdefaults want;
  } cases[] = {
      {"2+ header", 0xFE, 0x0100, 0x0001, {3, 4, 5, 6}},
      {"other capability bits, copy equal", 0xFE, 0x0300, 0x0003, {3, 4, 5, 6}},
      {"product 0x29 with matching words", 0x29, 0x0100, 0x0001, {7, 8, 5, 0}},
      {"product 0x29 plain", 0x29, 0x0000, 0x0000, {7, 8, 5, 0}},
      {"capability copy 0", 0xFE, 0x0000, 0x0000, {0, 0, 0, 0}},
      {"copy not swapped", 0xFE, 0x0001, 0x0001, {0, 0, 0, 0}},
      {"words differ", 0xFE, 0x0100, 0x0003, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    pkthdr h;
    h.prodcode = c.prod;
    h.capvalid = c.capvalid;
    h.capword = c.capword;
    h.origzone = 3;
    h.destzone = 4;
    h.origpoint = 5;
    h.destpoint = 6;
    h.origzoneq = 7;
    h.destzoneq = 8;
    pktdefaults d = zonerule(h);
    EXPECT_EQ(d.origzone, c.want.origzone) << c.name;
    EXPECT_EQ(d.destzone, c.want.destzone) << c.name;
    EXPECT_EQ(d.origpoint, c.want.origpoint) << c.name;
    EXPECT_EQ(d.destpoint, c.want.destpoint) << c.name;
  }
}

// 0xFFFF in a net field means that the real net is in auxnet. The two nets are handled apart:
// replacing the origin must leave a destination of 12 alone.
TEST_F(PktTest, AuxNetReplacesFFFF) {
  pkthdr h;
  h.destnet = 0xFFFF;
  h.auxnet = 633;
  fixauxnet(h);
  EXPECT_EQ(h.destnet, 633);
  h.destnet = 12;
  fixauxnet(h);
  EXPECT_EQ(h.destnet, 12);
  h.orignet = 0xFFFF;
  fixauxnet(h);
  EXPECT_EQ(h.orignet, 633);
  EXPECT_EQ(h.destnet, 12);
}

TEST_F(PktTest, MessageFixedPartGoldenBytes) {
  // The leading 0200 is the type, which the test does not set: a new pktmsg has to start out as
  // type 2.
  const std::string golden = hexbytes("0200 0100 0200 fa00 fb00 9110 0700");
  pktmsg m;
  m.orignode = 1;
  m.destnode = 2;
  m.orignet = 250;
  m.destnet = 251;
  m.attr = 0x1091;
  m.cost = 7;
  uint8_t buf[kPktMsgSize];
  encodepktmsg(m, buf);
  EXPECT_EQ(bytesof(buf, kPktMsgSize), golden);
  pktmsg d;
  decodepktmsg(reinterpret_cast<const uint8_t*>(golden.data()), d);
  EXPECT_EQ(d.type, 2);
  EXPECT_EQ(d.orignet, 250);
  EXPECT_EQ(d.attr, 0x1091);
  EXPECT_EQ(d.cost, 7);
}

// The attribute word has two sources, the message's own flags and some bits of the word last read.
// With lastattr 0xFFFF the result is 0x7401, written 01 74: private and the carried bits 0x7400.
// Sent, kill/sent and local do not go out.
TEST_F(PktTest, MessageHeadKeepsCostAndReceiptBitsAndCutsStrings) {
  msg.orig = netaddr{2, 250, 1, 0};
  msg.dest = netaddr{2, 251, 2, 0};
  msg.lastattr = 0xFFFF;  // every bit set in the message last read
  msg.lastcost = 0x0102;
  msg.flagsa = kFlagPrivate | kFlagSent | kFlagKillSent;
  msg.flagsb = kFlagLocal;
  msg.date = "05 Mar 93  14:07:59";
  msg.to = std::string(40, 'T');
  msg.from = "Joe";
  msg.subj = std::string(80, 'S');
  std::string head = encodemsghead();
  // private, bit 10 and the receipt and audit bits; nothing else.
  std::string want = hexbytes("0200 0100 0200 fa00 fb00 0174 0201");
  want += "05 Mar 93  14:07:59" + std::string(1, '\0');
  want += std::string(35, 'T') + std::string(1, '\0');
  want += "Joe" + std::string(1, '\0');
  want += std::string(71, 'S') + std::string(1, '\0');
  EXPECT_EQ(head, want);
  msg.flagsa = kFlagFile;
  msg.lastattr = 0;
  EXPECT_EQ(msgattrword(), kAttrFile);
}

// Two-digit years turn at 70: 69 is 2069, 70 is 1970. The value for 2069 is beyond the signed
// 32-bit range, so it has to stay unsigned.
TEST_F(PktTest, DateValueYears) {
  static const struct {
    int year;
    int full;
  } cases[] = {{5, 2005}, {0, 2000}, {69, 2069}, {70, 1970}, {93, 1993}, {99, 1999}, {1993, 1993}, {2005, 2005}};
  for (const auto& c : cases) {
    struct tm t {};
    t.tm_year = c.full - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 14;
    t.tm_min = 7;
    t.tm_sec = 59;
    EXPECT_EQ(datevalue(c.year, 3, 5, 14, 7, 59), static_cast<uint32_t>(timegm(&t))) << c.year;
  }
  EXPECT_EQ(datevalue(70, 1, 1, 0, 0, 0), 0u);
}

// Two spaces before the time bring the text to 19 characters, which with a NUL make the 20 bytes
// of a full date field.
TEST_F(PktTest, MakeDate) {
  std::string d = makedate(datevalue(1993, 3, 5, 14, 7, 59));
  EXPECT_EQ(d, "05 Mar 93  14:07:59");
  EXPECT_EQ(d.size(), 19u);
  EXPECT_EQ(makedate(datevalue(2005, 12, 31, 0, 0, 1)), "31 Dec 05  00:00:01");
}

// A result of 0 means no date, though it is also the value of midnight on 1 January 1970.
TEST_F(PktTest, ParseDate) {
  static const struct {
    const char* text;
    uint32_t want;
  } cases[] = {
      {"05 Mar 93  14:07:59", datevalue(1993, 3, 5, 14, 7, 59)},
      {"05 Mar 05  14:07:59", datevalue(2005, 3, 5, 14, 7, 59)},
      {"31 dec 99  23:59:59", datevalue(1999, 12, 31, 23, 59, 59)},
      {"Sat  5 Mar 93 14:07", datevalue(1993, 3, 5, 14, 7, 0)},   // weekday, no seconds
      {"  5 Mar 93  1:02:03", datevalue(1993, 3, 5, 1, 2, 3)},
      {"05 March 1993 14:07:59", datevalue(1993, 3, 5, 14, 7, 59)},
      {"14:07:59 05 Mar 93", datevalue(1993, 3, 5, 14, 7, 59)},  // any word order
      {"05 Mar 93", datevalue(1993, 3, 5, 0, 0, 0)},              // no time: midnight
      {"garbage", 0},                                             // no month: no date
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parsedate(c.text), c.want) << '"' << c.text << '"';
  // The text this system makes reads back to the same second.
  uint32_t v = datevalue(2026, 12, 18, 15, 52, 52);
  // The text keeps only two year digits, so the way back works for 1970 to 2069: 2026 is written
  // as 26 and read as 2026.
  EXPECT_EQ(parsedate(makedate(v).c_str()), v);
}

}  // namespace
