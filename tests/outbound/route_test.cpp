// Route statements: address lists, route targets, flavours, archivers, the
// re-addressing of packets and the addresses of outbound file names.
#include <gtest/gtest.h>

#include "outbound/bundle.h"
#include "outbound/outbtest.h"
#include "outbound/route.h"
#include "support/strutil.h"
#include "support/bytes.h"

namespace {

// Each test puts route statements into a configuration file, has storerouteinfo read them into the
// shared routes, and then checks what matchaddr, routefor, flavorfor, archiverfor or reroutepkt
// makes of an address or packet. SetUp declares the own systems first, since the primary address
// fills in missing zones and nets and points of own nodes are treated apart. routecfg has to run
// before a query that depends on statements. packet and hdrdest form the two ends of the
// re-addressing test: one writes a packet header to disk, the other reads its destination back.
class OutbRoute : public outbfixture {
 protected:
  void SetUp() override {
    outbfixture::SetUp();
    own("1:234/1 1:234/9.0 2:20/1");
  }
  // Writes the configuration file and keeps its route statements.
  void routecfg(const std::string& text) {
    // The case's text goes last, so its statements keep their order. Later cases in a loop rely on
    // storerouteinfo dropping the earlier statements: as the first match wins, a leftover ROUTE
    // would decide them.
    writefile("Velmaris.Cfg", "SYSOP Test Sysop\nADDRESS 1:234/1\n" + text);
    storerouteinfo();
  }
  // A packet from 1:234/1 to `dest` named `name` in the test directory.
  void packet(const std::string& name, const char* dest, const char* pwd = "") {
    pkthdr h = makepkthdr(parseaddr("1:234/1"), parseaddr(dest), pwd, 0);
    uint8_t raw[kPktHdrSize];
    encodepkthdr(h, raw);
    // The two zero bytes end the message list, making this a complete packet without messages.
    writefile(name, std::string(reinterpret_cast<char*>(raw), kPktHdrSize) + std::string(2, '\0'));
  }
  // Picks the destination out of the raw bytes instead of using a header decoder, so an error
  // shared by encoder and decoder cannot hide. The file must hold at least 54 bytes, because the
  // point is the 16-bit word at offset 52.
  netaddr hdrdest(const std::string& name) {
    std::string b = readfile(name);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(b.data());
    netaddr a;
    a.zone = get16(p + 48);
    a.net = get16(p + 22);
    a.node = get16(p + 2);
    a.point = get16(p + 52);
    return a;
  }
};

// A word takes the parts it lacks from the word before it: in "2:20/ALL 30/1" the second word
// means 2:30/1, so 1:30/1 does not match.
TEST_F(OutbRoute, AddressLists) {
  static const struct {
    const char* list;
    const char* addr;
    bool match;
  } cases[] = {
      {"ALL", "3:5/6.7", true},
      {"all", "1:234/1.5", true},
      {"1:ALL", "1:99/9", true},
      {"1:ALL", "2:99/9", false},
      {"1:234/ALL", "1:234/77", true},
      {"1:234/ALL", "1:234/77.3", true},
      {"1:234/ALL", "1:235/77", false},
      {"1:234/5 6 7", "1:234/6", true},
      {"1:234/5 6 7", "1:234/8", false},
      {"1:234/5 6 7", "2:234/6", false},
      {"1:234/5 6 7", "1:235/6", false},
      {"5", "1:234/5", true},    // running default: the primary net
      {"5", "0:234/5", true},    // zone 0 counts as the primary zone
      {"5", "1:235/5", false},
      {"100/5 7", "1:100/7", true},
      {"2:20/ALL 30/1", "2:30/1", true},
      {"2:20/ALL 30/1", "1:30/1", false},
      {"1:234/7", "1:234/7.3", true},      // a point of another system
      {"1:234/1", "1:234/1.3", false},     // a point of an own node: only by name
      {"1:234/1.3", "1:234/1.3", true},
      {"1:234/1.ALL", "1:234/1.3", true},
      {"1:234/7.3", "1:234/7.4", false},
      {"1:234/7.3", "1:234/7", false},
      {"1:234/5 1:235/ALL", "1:235/1", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = splitwords(c.list);
    EXPECT_EQ(matchaddr(parseaddr(c.addr), words, 0, false), c.match)
        << c.list << " vs " << c.addr;
  }
  // With the last argument true the second word no longer counts, though the same kind of list
  // matches 1:234/6 in the table above.
  std::vector<std::string> words = splitwords("1:234/5 6");
  EXPECT_FALSE(matchaddr(parseaddr("1:234/6"), words, 0, true));
}

// The first statement that settles an address wins. NOROUTE, or a CRASH that lists the address,
// settles it as unchanged; IMMEDIATE, a CRASH without a list and a ROUTE without a target are
// passed over, and the search goes on.
TEST_F(OutbRoute, Targets) {
  static const struct {
    const char* statements;
    const char* addr;
    const char* want;
  } cases[] = {
      {"ROUTE 1:234/5 1:234/ALL\n", "1:234/77", "1:234/5"},
      {"ROUTE 1:234/5 1:234/ALL\n", "1:234/77.2", "1:234/5"},
      {"ROUTE 1:234/5 1:234/ALL\n", "1:234/5", "1:234/5"},
      {"ROUTE 1:234/5 1:234/ALL\n", "1:234/1.2", "1:234/1.2"},  // an own point stays home
      {"ROUTE 1:234/5 1:234/1.2\n", "1:234/1.2", "1:234/5"},    // unless it is named
      {"ROUTE 1:234/5 1:234/ALL\n", "1:235/7", "1:235/7"},
      {"ROUTE Hold 1:234/5 ALL\n", "3:7/8", "1:234/5"},
      {"ROUTE 1:234/5 ALL\nNOROUTE 1:234/7\n", "1:234/7", "1:234/5"},  // first one wins
      {"NOROUTE 1:234/7\nROUTE 1:234/5 ALL\n", "1:234/7", "1:234/7"},
      {"CRASH 1:234/7\nROUTE 1:234/5 ALL\n", "1:234/7", "1:234/7"},
      {"IMMEDIATE 1:234/7\nROUTE 1:234/5 ALL\n", "1:234/7", "1:234/5"},
      {"CRASH\nROUTE 1:234/5 ALL\n", "1:234/7", "1:234/5"},
      {"route 234/5 7 8 ; to the hub\n", "1:234/8", "1:234/5"},
      {"ROUTE 2:20/1 2:ALL\n", "2:30/4", "2:20/1"},
      {"ROUTE 5 ALL\n", "1:7/7", "0:0/5"},
      {"ROUTE\nROUTE Crash\nROUTE 1:234/5 ALL\n", "1:7/7", "1:234/5"},
  };
  for (const auto& c : cases) {
    routecfg(c.statements);
    netaddr a = parseaddr(c.addr);
    routefor(a);
    netaddr want = parseaddr(c.want);
    // A target without a zone is expected in zone 1. "ROUTE 5 ALL" therefore sends 1:7/7 to 1:0/5:
    // the net stays 0, whereas a bare 5 in an address list takes the primary net 234.
    if (!want.zone) want.zone = 1;
    EXPECT_TRUE(addreq(a, want)) << c.statements << c.addr << " -> " << addrtextfull(a);
  }
}

// With targetonly set, a ROUTE lends its flavour only to its target: "ROUTE Hold 1:234/5 ALL"
// gives kHold for 1:234/5 but kNormal for 3:7/8. A bare CRASH covers every address here, although
// it does not stop routing. An unknown flavour word, or no matching statement, gives kNormal.
TEST_F(OutbRoute, Flavours) {
  static const struct {
    const char* statements;
    const char* addr;
    bool targetonly;
    int want;
  } cases[] = {
      {"ROUTE Hold 1:234/5 ALL\n", "3:7/8", false, kHold},
      {"ROUTE Hold 1:234/5 ALL\n", "3:7/8", true, kNormal},
      {"ROUTE Hold 1:234/5 ALL\n", "1:234/5", true, kHold},
      {"ROUTE 1:234/5 ALL\n", "1:234/5", true, kNormal},
      {"CRASH\n", "3:7/8", false, kCrash},
      {"DIRECT 1:234/7\nCRASH\n", "1:234/7", false, kDirect},
      {"DIRECT 1:234/7\nCRASH\n", "1:234/8", false, kCrash},
      {"Immediate 1:234/ALL\n", "1:234/8", false, kImmediate},
      {"NORMAL 1:234/8\nHOLD ALL\n", "1:234/8", false, kNormal},
      {"ROUTE crash 1:234/5 7\n", "1:234/7", false, kCrash},
      {"ROUTE xyz 1:234/5 7\n", "1:234/7", false, kNormal},
      {"USE ZIP ALL\nARCDEF ZIP zip\n", "1:234/7", false, kNormal},
  };
  for (const auto& c : cases) {
    routecfg(c.statements);
    EXPECT_EQ(flavorfor(parseaddr(c.addr), c.targetonly), c.want)
        << c.statements << c.addr << (c.targetonly ? " (target only)" : "");
  }
}

// The first USE that matches picks an ARCDEF by name, and without a match the first ARCDEF serves.
// An empty result means no archiver: NoArc was chosen, or no ARCDEF has a command. Blanks around
// the command are cut, those inside it kept.
TEST_F(OutbRoute, Archivers) {
  static const struct {
    const char* statements;
    const char* addr;
    const char* want;
  } cases[] = {
      {"ARCDEF ZIP zip -j -q   \nARCDEF ARJ arj a -e\nUSE ARJ 1:234/7\n", "1:234/7", "arj a -e"},
      {"ARCDEF ZIP zip -j -q   \nARCDEF ARJ arj a -e\nUSE ARJ 1:234/7\n", "1:234/8", "zip -j -q"},
      {"ARCDEF ZIP  zip  -j\nUSE LHA ALL\n", "1:234/8", "zip  -j"},  // unknown name: the first
      {"ARCDEF ZIP zip\nUSE NoArc 1:234/7\nUSE ZIP ALL\n", "1:234/7", ""},
      {"ARCDEF ZIP zip\nUSE noarc 1:234/7\n", "1:234/8", "zip"},
      {"USE ZIP ALL\n", "1:234/8", ""},
      {"ARCDEF ZIP\n", "1:234/8", ""},
      {"ARCDEF arc arc a ; comment\n", "1:234/8", "arc a"},
  };
  for (const auto& c : cases) {
    routecfg(c.statements);
    EXPECT_EQ(archiverfor(parseaddr(c.addr)), c.want) << c.statements << c.addr;
  }
}

TEST_F(OutbRoute, KeepsOnlyRouteStatements) {
  // ARCDEFX checks that a keyword must match as a whole word, not just by its beginning.
  routecfg("  route 1:234/5 ALL   ; comment\nAREAFILE x\nPKTPWD 1:2/3 x\nUse ZIP ALL\n"
           "ARCDEFX y\n");
  // Stops the test on a wrong count, since the lines below index into the vector.
  ASSERT_EQ(routes.stmts.size(), 2u);
  EXPECT_EQ(routes.stmts[0].text, "route 1:234/5 ALL");
  EXPECT_EQ(routes.stmts[1].text, "Use ZIP ALL");
}

TEST_F(OutbRoute, VanishedConfigurationEndsTheRun) {
  cfg.configname = "Gone.Cfg";
  // The call runs in a child process, so its exit does not end the test program.
  EXPECT_EXIT(storerouteinfo(), testing::ExitedWithCode(1), "");
}

TEST_F(OutbRoute, ReaddressesPackets) {
  static const struct {
    const char* name;
    const char* dest;
    const char* want;
    const char* said;  // console text, "" for none
  } cases[] = {
      {"00EA0007.OUX", "1:234/7", "1:234/5", " Routing 234/7 to 234/5\n"},
      {"12150102.PKT", "1:234/7", "1:234/7", ""},      // left over: routed already
      {"00EA0005.OUX", "1:234/5", "1:234/5", ""},      // the target itself
      {"00EA0008.OUT", "1:234/8", "1:234/8", ""},      // not routed
      {"00000002.OUX", "1:234/9.2", "1:234/5", " Routing 900/2 to 234/5\n"},
  };
  // Replaces the own addresses from SetUp: with fakenet 900, the point 1:234/9.2 is also 1:900/2,
  // the form the ROUTE below names it by.
  own("1:234/1 1:234/9.900/0");
  routecfg("NOROUTE 1:234/8\nROUTE 1:234/5 1:234/7 1:900/2\nPKTPWD 1:234/5 SECRET\n");
  for (const auto& c : cases) {
    packet(c.name, c.dest, "OLD");
    // Has to be read before reroutepkt, which changes the file in place.
    std::string old = readfile(c.name);
    netaddr before, after;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(reroutepkt(c.name, before, after)) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.said) << c.name;
    EXPECT_TRUE(addreq(after, parseaddr(c.want))) << c.name << " " << addrtextfull(after);
    // The header on disk must agree with the address handed back in after.
    EXPECT_TRUE(addreq(hdrdest(c.name), parseaddr(c.want))) << c.name;
    std::string now = readfile(c.name);
    if (*c.said) {
      // The length 8 keeps the two padding zeros; without it the string would end after SECRET.
      EXPECT_EQ(now.substr(26, 8), std::string("SECRET\0\0", 8)) << c.name;
    } else {
      // A packet that is not routed stays the same byte for byte, its old password included.
      EXPECT_EQ(now, old) << c.name;
    }
  }
  netaddr b, a;
  // 20 bytes are too few for a header, so this fails just as the missing file does.
  writefile("SHORT.OUX", std::string(20, '\0'));
  EXPECT_FALSE(reroutepkt("SHORT.OUX", b, a));
  EXPECT_FALSE(reroutepkt("NONE.OUX", b, a));
}

// Names are hexadecimal, net then node: 0014000A is 20/10. The directory's extension gives the
// zone, so out.00a is zone 10 and plain out is zone 1. Inside a .pnt directory, the directory name
// holds the node and the file name the point: 0000000C is point 12.
TEST_F(OutbRoute, AddressesOfOutboundNames) {
  static const struct {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"out", "00EA0007.OUT", "1:234/7"},
      {"out", "00ea0007.hut", "1:234/7"},
      {"out.002", "0014000A.CLO", "2:20/10"},
      {"out.00a", "00010002.OUT", "10:1/2"},
      {"out/00ea0001.pnt", "0000000C.OUT", "1:234/1.12"},
      {"out.002/00140001.pnt", "00000003.FLO", "2:20/1.3"},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(path(c.dir));
    // pntaddr is given only the file name and takes zone and boss node from the current directory,
    // so the change must come first.
    ASSERT_TRUE(changedir(path(c.dir)));
    netaddr a = pntaddr(c.name);
    EXPECT_TRUE(addreq(a, parseaddr(c.want))) << c.dir << "/" << c.name << " " << addrtextfull(a);
    changedir(root);
  }
}

}  // namespace
