// Addresses: text forms, relative reading, own-address matching and fakenets.
#include <gtest/gtest.h>

#include <string>

#include "config/addr.h"
#include "config/config.h"
#include "run/runstate.h"

namespace {

// Checks how addresses are read, printed and matched against the table of own addresses. Tests
// that need own addresses enter them through own(), and the order of those calls matters:
// isouraddr() and bossindex() answer with a position counted from 1, and 0 for no match. Results
// are compared through full(), which prints the four parts even when they are zero, so a part that
// was wrongly kept or dropped shows up.
std::string full(const netaddr& a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%u:%u/%u.%u", a.zone, a.net, a.node, a.point);
  return buf;
}

class AddrTest : public ::testing::Test {
 protected:
  // The own-address table is global and outlives a test, so it is cleared before the next one
  // counts its entries.
  void SetUp() override { resetrunstate(); }
  void own(const char* line, bool hidden = false) { addownaddr(line, hidden); }
};

// Parts that are not given read as 0, text without an address gives all zeros, and what follows a
// blank is ignored. The last case takes the four parts to 65535, the 16-bit limit.
TEST_F(AddrTest, ParseAddr) {
  static const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"2:250/1", "2:250/1.0"},
      {"250/1", "0:250/1.0"},
      {"1.3", "0:0/1.3"},
      {"2:250/1.7", "2:250/1.7"},
      {"7", "0:0/7.0"},
      {"", "0:0/0.0"},
      {"x:y/z", "0:0/0.0"},
      {"3:100/5 junk", "3:100/5.0"},
      {"65535:65535/65535.65535", "65535:65535/65535.65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(full(parseaddr(c.text)), c.want) << c.text;
}

// Starting from 1:2/3.4, parts left out keep their value except the point, which falls to 0 unless
// given: "5" gives 1:2/5.0, "9/" gives 1:9/3.0, and even an empty text gives 1:2/3.0.
TEST_F(AddrTest, ParseAddrRelChangesOnlyGivenParts) {
  static const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"5", "1:2/5.0"},       {".7", "1:2/3.7"},    {"6/8", "1:6/8.0"},
      {"3:4/5", "3:4/5.0"},   {"9/", "1:9/3.0"},    {"5.1", "1:2/5.1"},
      {"", "1:2/3.0"},        {"4:", "4:2/3.0"},
  };
  for (const auto& c : cases) {
    netaddr run = parseaddr("1:2/3.4");
    parseaddrrel(run, c.text);
    EXPECT_EQ(full(run), c.want) << c.text;
  }
}

TEST_F(AddrTest, TextForms) {
  // The own zone 2 decides the short form: addrtext() drops zone 2 and zone 0, whereas
  // addrtextfull() drops only zone 0. Both leave out a point of 0.
  own("2:250/1");
  static const struct {
    const char* addr;
    const char* text;
    const char* textfull;
  } cases[] = {
      {"2:250/1.0", "250/1", "2:250/1"},
      {"1:250/1.3", "1:250/1.3", "1:250/1.3"},
      {"0:250/1.0", "250/1", "250/1"},
      {"2:0/0.5", "0/0.5", "2:0/0.5"},
  };
  for (const auto& c : cases) {
    netaddr a = parseaddr(c.addr);
    EXPECT_EQ(addrtext(a), c.text) << c.addr;
    EXPECT_EQ(addrtextfull(a), c.textfull) << c.addr;
  }
  // Two results in one message stay apart.
  EXPECT_EQ(addrtext(parseaddr("1:1/1")) + " " + addrtext(parseaddr("2:2/2")), "1:1/1 2/2");
}

TEST_F(AddrTest, AddrEqComparesAllFourParts) {
  netaddr a = parseaddr("1:2/3.4");
  EXPECT_TRUE(addreq(a, parseaddr("1:2/3.4")));
  // Differs from the first address in one part at a time; "1:2/3" stands for point 0.
  for (const char* other : {"0:2/3.4", "1:0/3.4", "1:2/0.4", "1:2/3"})
    EXPECT_FALSE(addreq(a, parseaddr(other))) << other;
}

TEST_F(AddrTest, FakenetForm) {
  own("2:250/1");
  // The form "2:250/1.900/7" enters point 7 of 2:250/1 with fakenet 900, so the point can also be
  // addressed as node 2:900/7.
  own("2:250/1.900/7");
  ASSERT_EQ(ownaddrs.count, 2);
  EXPECT_EQ(full(ownaddrs.address[1]), "2:250/1.7");
  EXPECT_EQ(ownaddrs.fakenet[1], 900);
  EXPECT_EQ(ownaddrs.fakenet[0], 0);

  // Both spellings of the point find entry 2. The last address has no zone and still finds entry
  // 1.
  EXPECT_EQ(isouraddr(parseaddr("2:900/7")), 2);
  EXPECT_EQ(isouraddr(parseaddr("2:250/1.7")), 2);
  EXPECT_EQ(isouraddr(parseaddr("250/1")), 1);

  netaddr a = parseaddr("2:900/7");
  fakenet2addr(a);
  EXPECT_EQ(full(a), "2:250/1.7");
  addr2fakenet(a);
  EXPECT_EQ(full(a), "2:900/7.0");

  // Addresses outside the fakenet, and nodes, are left alone.
  for (const char* s : {"2:901/7", "2:250/1", "2:250/2.7"}) {
    // None of these may change: 901 is not the fakenet, 2:250/1 has no point, and 2:250/2.7
    // belongs to another node.
    netaddr b = parseaddr(s);
    netaddr before = b;
    if (b.net == 901) fakenet2addr(b);
    else addr2fakenet(b);
    EXPECT_TRUE(addreq(b, before)) << s;
  }
  // A zone that differs from the own address's keeps the 4D form.
  netaddr z = parseaddr("3:250/1.7");
  addr2fakenet(z);
  EXPECT_EQ(full(z), "3:250/1.7");
}

// Zone 0 matches an own address of whatever zone, but 0:0/0 matches none. With fuzzyzone, 2:2/3
// finds 1:2/3 although the zones differ, while 3:2/3 is refused: no own address lies in zone 3.
TEST_F(AddrTest, IsOurAddr) {
  own("1:2/3");
  own("2:5/6");
  static const struct {
    const char* addr;
    bool fuzzy;
    int want;
  } cases[] = {
      {"1:2/3", false, 1},  {"0:2/3", false, 1}, {"2:5/6", false, 2}, {"2:2/3", false, 0},
      {"1:2/3.1", false, 0}, {"0:0/0", false, 0},
      // An own node without a fakenet does not match net 0, node = its point.
      {"1:0/0", false, 0},
      {"2:2/3", true, 1},   {"3:2/3", true, 0},  {"0:5/6", true, 2},  {"1:5/6", true, 2},
  };
  for (const auto& c : cases) {
    cfg.fuzzyzone = c.fuzzy;
    EXPECT_EQ(isouraddr(parseaddr(c.addr)), c.want) << c.addr << (c.fuzzy ? " fuzzy" : "");
  }
}

// With fuzzyzone on, the fakenet spelling no longer matches; the spelling with the point still
// does.
TEST_F(AddrTest, FuzzyZoneIgnoresFakenetForm) {
  own("2:250/1.900/7");
  cfg.fuzzyzone = true;
  EXPECT_EQ(isouraddr(parseaddr("2:900/7")), 0);
  EXPECT_EQ(isouraddr(parseaddr("2:250/1.7")), 1);
}

// Only a point has a boss: 1:2/4.9 lies under the second own address and gives 2, while 1:2/4
// itself gives 0.
TEST_F(AddrTest, BossIndex) {
  own("1:2/3");
  own("1:2/4");
  EXPECT_EQ(bossindex(parseaddr("1:2/4.9")), 2);
  EXPECT_EQ(bossindex(parseaddr("1:2/4")), 0);
  EXPECT_EQ(bossindex(parseaddr("1:2/5.9")), 0);
}

TEST_F(AddrTest, HiddenMarksItsEntry) {
  own("1:2/3");
  own("7/8", true);
  own("4:5/6");
  // hidden is a bit mask with bit 0 for the first entry, so hiding the second gives 2.
  EXPECT_EQ(ownaddrs.hidden, 2u);
}

TEST_F(AddrTest, ThirtyThirdAddressEndsTheRun) {
  for (int i = 1; i <= kMaxOwnAddrs; i++) own(("1:1/" + std::to_string(i)).c_str());
  EXPECT_EQ(ownaddrs.count, kMaxOwnAddrs);
  // The table takes exactly kMaxOwnAddrs entries. EXPECT_EXIT runs the extra call in a child
  // process, so the exit does not end the test program.
  EXPECT_EXIT(own("1:2/1"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
