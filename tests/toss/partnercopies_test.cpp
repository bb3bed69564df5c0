// Copies of a message for other areas (a /GATE area, an /AND partner) and the
// copy the tosser stores: none of them changes what the message's own area
// keeps or sends, and no link gets a message twice, in one zone or in several,
// from the toss and the scans after it.
#include <gtest/gtest.h>

#include "common/e2e.h"
#include "peers/peers.h"
#include "toss/tosstest.h"

namespace {

using peers::addr;
using peers::pktmsg;
using tosstest::le16;

pktmsg packed(const std::string& text, const std::string& to = "All", uint16_t destnode = 1) {
  pktmsg m;
  m.orignet = 250;
  m.orignode = 2;
  m.destnet = 250;
  m.destnode = destnode;
  m.date = "05 Mar 93  14:07:59";
  m.to = to;
  m.from = "Joe Sysop";
  m.subj = "Subject";
  m.text = text;
  return m;
}

std::string inpacket(const std::vector<pktmsg>& msgs) {
  return peers::makepacket(addr("2:250/2"), addr("2:250/1"), msgs);
}

std::string field(const std::string& s, size_t width) {
  std::string f = s.substr(0, width - 1);
  return f + std::string(width - f.size(), '\0');
}

// A *.MSG file as a message editor writes it: from, to, subject, date, then
// times read, destination node, origin node, cost, origin net, destination
// net, four zone/point words, reply-to, attribute, next reply; then the text.
std::string msgfile(const std::string& text, uint16_t attr) {
  std::string h = field("Ann Local", 36) + field("All", 36) + field("Local subject", 72) +
                  field("05 Mar 93  14:07:59", 20);
  for (uint16_t v : {0, 0, 1, 0, 250, 250, 0, 0, 0, 0, 0}) le16(h, v);
  le16(h, attr);
  le16(h, 0);
  return h + text;
}

constexpr uint16_t kLocal = 0x0100;
constexpr uint16_t kSent = 0x0008;

// How often each link's outbound packet holds a message whose text has `mark`.
int copies(const fidosystem& sys, const std::string& file, const std::string& mark) {
  int n = 0;
  for (const pktmsg& m : peers::readpacket(sys.readfile(file)).msgs)
    if (contains(m.text, mark)) n++;
  return n;
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Gating tossed echomail whose text ends without a line end and without
// SEEN-BY: the messages behind it in the packet are read as they were written.
TEST(PartnerCopies, GatingLeavesTheNextMessagesOfThePacketAlone) {
  fidosystem sys(fidosystem::defaultconfig(),
                 "Velmaris test system\n"
                 "{dir}/echo/test TEST.ECHO 2:250/2\n"
                 "/GATE GATE.ECHO 2:250/7\n");
  sys.writefile("in/00000001.PKT",
                inpacket({packed("AREA:TEST.ECHO\rfirst\r * Origin: elsewhere (2:250/2)"),
                          packed("a netmail for the sysop\r", "Sysop"),
                          packed("AREA:TEST.ECHO\rthird\r * Origin: elsewhere (2:250/2)\r"
                                 "SEEN-BY: 250/2\r\x01PATH: 250/2\r")}));
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(sys.listdir("out"), std::vector<std::string>{"00FA0007.OUT"}) << r.out;
  EXPECT_EQ(copies(sys, "out/00FA0007.OUT", "AREA:GATE.ECHO\r"), 2) << r.out;
  std::vector<peers::msgfile> net = peers::readmsgdir(sys.path("netmail"), false);
  ASSERT_EQ(net.size(), 1u) << r.out;
  EXPECT_EQ(net[0].to, "Test Sysop");
  EXPECT_TRUE(contains(net[0].text, "a netmail for the sysop\r")) << net[0].text;
  std::vector<peers::msgfile> echo = peers::readmsgdir(sys.path("echo/test"), true);
  ASSERT_EQ(echo.size(), 2u) << r.out;
  EXPECT_TRUE(contains(echo[0].text, "first\r * Origin: elsewhere (2:250/2)\rSEEN-BY: 250/1 2\r"))
      << echo[0].text;
  EXPECT_TRUE(contains(echo[1].text, "third\r")) << echo[1].text;
  EXPECT_FALSE(contains(r.out, "Routed echomail")) << r.out;
}

// A local message in a gated *.MSG area: the file keeps the area's own
// message, and in a /BRIDGE OUT area the next scan sends nobody a second copy.
TEST(PartnerCopies, ScanWritesTheAreasOwnMessageBackNotTheGatedOne) {
  for (bool bridge : {false, true}) {
    fidosystem sys(fidosystem::defaultconfig(),
                   std::string("Velmaris test system\n") + (bridge ? "/BRIDGE OUT\n" : "") +
                       "{dir}/echo/test TEST.ECHO 2:250/2\n"
                       "/GATE GATE.ECHO 2:250/7\n");
    sys.makedir("echo/test");
    sys.writefile("echo/test/2.MSG", msgfile("a local message\r", kLocal));
    runresult r = sys.run({"-ES"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string stored = sys.readfile("echo/test/2.MSG");
    EXPECT_TRUE(contains(stored, " * Origin: ")) << stored;
    EXPECT_FALSE(contains(stored, " # Origin")) << stored;
    EXPECT_EQ(count(stored, " * Origin: "), 1) << stored;
    EXPECT_TRUE(contains(stored, "SEEN-BY: 250/1 2\r")) << stored;
    EXPECT_FALSE(contains(stored, "250/7")) << stored;
    EXPECT_EQ(count(stored, "\x01MSGID:"), 1) << stored;
    runresult again = sys.run({"-ES"});
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(copies(sys, "out/00FA0002.OUT", "a local message"), 1) << bridge << again.out;
    EXPECT_EQ(copies(sys, "out/00FA0007.OUT", "a local message"), 1) << bridge << again.out;
    EXPECT_EQ(sys.readfile("echo/test/2.MSG"), stored) << bridge;
  }
}

// Tossed into an area linked into two zones, with an /AND partner that has
// links of its own in both zones, then scanned twice: every link has the
// message once. The copy the partner keeps goes to the partner's links by the
// scan; the area's own copy is not sent again.
// The stored copies carry no netmail address lines, whether or not the
// system has an address in the second zone.
TEST(PartnerCopies, MultiZoneAreaAndPartnerSendEveryLinkOneCopy) {
  for (const char* aka : {"ADDRESS 3:5/1\n", ""}) {
  SCOPED_TRACE(aka);
  fidosystem sys(fidosystem::defaultconfig() + aka,
                 "Velmaris test system\n"
                 "{dir}/echo/test TEST.ECHO 2:250/2 2:250/3 3:5/6\n"
                 "/AND {dir}/echo/and 2:250/4 3:5/7\n");
  sys.writefile("in/00000001.PKT",
                inpacket({packed("AREA:TEST.ECHO\r\x01MSGID: 2:250/2 11112222\rtossed once\r"
                                 " * Origin: elsewhere (2:250/2)\rSEEN-BY: 250/2\r\x01PATH: 250/2\r")}));
  runresult toss = sys.run({"-ET"});
  ASSERT_EQ(toss.status, 0) << toss.out;
  for (int i = 0; i < 2; i++) {
    runresult scan = sys.run({"-ES"});
    ASSERT_EQ(scan.status, 0) << scan.out;
  }
  const char* mark = "tossed once";
  EXPECT_EQ(copies(sys, "out/00FA0002.OUT", mark), 0);
  EXPECT_EQ(copies(sys, "out/00FA0003.OUT", mark), 1);
  EXPECT_EQ(copies(sys, "out.003/00050006.OUT", mark), 1);
  EXPECT_EQ(copies(sys, "out/00FA0004.OUT", mark), 1);
  EXPECT_EQ(copies(sys, "out.003/00050007.OUT", mark), 1);
  EXPECT_EQ(peers::readmsgdir(sys.path("echo/test"), true).size(), 1u);
  EXPECT_EQ(peers::readmsgdir(sys.path("echo/and"), true).size(), 1u);

  // The area's copy is stored as sent, the partner's copy as waiting for the
  // partner's scan; each carries one processing mark.
  std::vector<peers::msgfile> own = peers::readmsgdir(sys.path("echo/test"), true);
  std::vector<peers::msgfile> partner = peers::readmsgdir(sys.path("echo/and"), true);
  ASSERT_EQ(own.size(), 1u);
  ASSERT_EQ(partner.size(), 1u);
  EXPECT_EQ(own[0].attr & kSent, kSent);
  EXPECT_EQ(count(own[0].text, "\x01Processed"), 1) << own[0].text;
  EXPECT_EQ(count(partner[0].text, "\x01Processed"), 1) << partner[0].text;
  EXPECT_FALSE(contains(own[0].text, "\x01INTL")) << own[0].text;
  EXPECT_FALSE(contains(partner[0].text, "\x01INTL")) << partner[0].text;
  for (const char* f : {"out/00FA0004.OUT", "out.003/00050007.OUT"})
    for (const pktmsg& m : peers::readpacket(sys.readfile(f)).msgs) {
      EXPECT_EQ(count(m.text, "\x01Processed"), 1) << f << m.text;
      EXPECT_EQ(count(m.text, "\x01MSGID:"), 1) << f << m.text;
      EXPECT_EQ(count(m.text, "--- "), 0) << f << m.text;
      EXPECT_FALSE(contains(m.text, "\x01INTL")) << f << m.text;
      EXPECT_EQ(m.text.substr(0, 15), "AREA:TEST.ECHO\r") << f << m.text;
    }
  }
}

// /BRIDGE IN: the tossed copy waits for the scan, which sends it to the links
// that have not seen it; the links the tosser sent it to are in its SEEN-BY.
TEST(PartnerCopies, BridgeInAreaKeepsTossedMailForTheScan) {
  fidosystem sys(fidosystem::defaultconfig(),
                 "Velmaris test system\n/BRIDGE IN\n{dir}/echo/test TEST.ECHO 2:250/2 2:250/3\n");
  sys.writefile("in/00000001.PKT",
                inpacket({packed("AREA:TEST.ECHO\rbridged\r * Origin: elsewhere (2:250/2)\r"
                                 "SEEN-BY: 250/2\r\x01PATH: 250/2\r")}));
  ASSERT_EQ(sys.run({"-ET"}).status, 0);
  std::vector<peers::msgfile> own = peers::readmsgdir(sys.path("echo/test"), true);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].attr & kSent, 0);
  runresult scan = sys.run({"-ES"});
  ASSERT_EQ(scan.status, 0) << scan.out;
  EXPECT_TRUE(contains(scan.out, "already seen by everyone")) << scan.out;
  EXPECT_EQ(copies(sys, "out/00FA0003.OUT", "bridged"), 1);
}

// A local message in an area with an /AND partner: the copy in the partner
// carries one processing mark and keeps the tear and origin lines it was
// sent with; the partner's scan sends it on as it is.
TEST(PartnerCopies, PartnerCopyOfALocalMessageIsDressedOnce) {
  fidosystem sys(fidosystem::defaultconfig(),
                 "Velmaris test system\n"
                 "{dir}/echo/test TEST.ECHO 2:250/2\n"
                 "/AND {dir}/echo/and 2:250/4\n");
  sys.makedir("echo/test");
  sys.writefile("echo/test/2.MSG", msgfile("written here\r", kLocal));
  runresult r = sys.run({"-ES"});
  ASSERT_EQ(r.status, 0) << r.out;
  runresult again = sys.run({"-ES"});
  ASSERT_EQ(again.status, 0) << again.out;
  std::vector<peers::msgfile> partner = peers::readmsgdir(sys.path("echo/and"), true);
  ASSERT_EQ(partner.size(), 1u) << r.out;
  EXPECT_EQ(count(partner[0].text, "\x01Processed"), 1) << partner[0].text;
  std::vector<pktmsg> out = peers::readpacket(sys.readfile("out/00FA0004.OUT")).msgs;
  ASSERT_EQ(out.size(), 1u) << r.out << again.out;
  std::vector<pktmsg> first = peers::readpacket(sys.readfile("out/00FA0002.OUT")).msgs;
  ASSERT_EQ(first.size(), 1u) << r.out;
  for (const pktmsg& m : {out[0], first[0]}) {
    EXPECT_EQ(count(m.text, "\r--- "), 1) << m.text;
    EXPECT_EQ(count(m.text, "\r * Origin: "), 1) << m.text;
    EXPECT_LE(count(m.text, "\x01Processed"), 1) << m.text;
  }
  EXPECT_EQ(peers::visible(out[0].text), peers::visible(first[0].text));
  EXPECT_EQ(out[0].text.substr(0, 15), "AREA:TEST.ECHO\r") << "the partner sends under the echo's tag";
}

}  // namespace
