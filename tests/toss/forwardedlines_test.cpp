// The lines that travel with tossed mail: SEEN-BY and PATH read whole and
// written on lines of their own, the origin of a packet from a point, and the
// INTL line of forwarded netmail. Packets are built byte by byte here and the
// outbound packets read back the same way.
#include <gtest/gtest.h>

#include "common/e2e.h"
#include "peers/peers.h"

namespace {

using peers::addr;
using peers::pktmsg;

pktmsg echo(const std::string& text, const std::string& from = "2:250/2") {
  pktmsg m;
  peers::addr4 a = addr(from);
  m.orignet = a.net;
  m.orignode = a.node;
  m.destnet = 250;
  m.destnode = 1;
  m.date = "05 Mar 93  14:07:59";
  m.to = "All";
  m.from = "Joe Sysop";
  m.subj = "Subject";
  m.text = text;
  return m;
}

// The messages of the outbound packet for a link, none when there is no packet.
std::vector<pktmsg> sent(const fidosystem& sys, const std::string& file) {
  return peers::readpacket(sys.readfile(file)).msgs;
}

std::string seqline(const std::string& keyword, int from, int to) {
  std::string l = keyword + " 250/" + std::to_string(from);
  for (int n = from + 1; n <= to; n++) l += " " + std::to_string(n);
  return l;
}

// A body whose last line has no line end, and no SEEN-BY: the lines written
// behind it start lines of their own, in the packet and in the stored copy.
TEST(ForwardedLines, TailStartsALineAfterAnOpenLastLine) {
  fidosystem sys(fidosystem::defaultconfig(),
                 "Velmaris test system\n{dir}/echo/test TEST.ECHO 2:250/2 2:250/3\n");
  sys.writefile("in/00000001.PKT",
                peers::makepacket(addr("2:250/2"), addr("2:250/1"),
                                  {echo("AREA:TEST.ECHO\rhello\r * Origin: elsewhere (2:250/2)")}));
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<pktmsg> m = sent(sys, "out/00FA0003.OUT");
  ASSERT_EQ(m.size(), 1u) << r.out;
  EXPECT_TRUE(contains(m[0].text, "(2:250/2)\rSEEN-BY: 250/1 2 3\r\x01PATH: 250/1\r")) << m[0].text;
  std::string stored = sys.readfile("echo/test/2.MSG");
  EXPECT_TRUE(contains(stored, "(2:250/2)\rSEEN-BY: 250/1 2 3\r")) << stored;
}

// SEEN-BY and PATH lines far longer than 120 characters: every entry counts,
// and no entry is made from a piece of a word. The 120th character falls in
// the middle of "1020" and of "1121": a reader that cut the lines there would
// take 250/10 and 250/11 for seen, and 250/3 and 250/4 for unseen.
TEST(ForwardedLines, LongSeenByAndPathLinesAreReadWhole) {
  fidosystem sys(fidosystem::defaultconfig(),
                 "Velmaris test system\n"
                 "{dir}/echo/test TEST.ECHO 2:250/2 2:250/3 2:250/4 2:250/10 2:250/11 2:250/1040\n");
  std::string seen = seqline("SEEN-BY:", 1000, 1040) + " 3";
  std::string path = "\x01PATH: 250/9 " + seqline("", 1100, 1140).substr(5) + " 4";
  sys.writefile("in/00000001.PKT",
                peers::makepacket(addr("2:250/2"), addr("2:250/1"),
                                  {echo("AREA:TEST.ECHO\rhello\r * Origin: elsewhere (2:250/2)\r" + seen +
                                        "\r" + path + "\r")}));
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  // 250/3 ends the SEEN-BY line, 250/4 the PATH line, 250/1040 stands in the
  // middle: none of them gets the message. 250/10 and 250/11 were never seen.
  EXPECT_TRUE(sent(sys, "out/00FA0003.OUT").empty()) << r.out;
  EXPECT_TRUE(sent(sys, "out/00FA0004.OUT").empty()) << r.out;
  EXPECT_TRUE(sent(sys, "out/00FA0410.OUT").empty()) << r.out;
  std::vector<pktmsg> m = sent(sys, "out/00FA000A.OUT");
  ASSERT_EQ(m.size(), 1u) << r.out;
  ASSERT_EQ(sent(sys, "out/00FA000B.OUT").size(), 1u) << r.out;
  std::set<std::string> got = peers::seenset(m[0].text);
  for (int n = 1000; n <= 1040; n++) EXPECT_EQ(got.count("250/" + std::to_string(n)), 1u) << n;
  for (const char* n : {"250/1", "250/2", "250/3", "250/4", "250/10", "250/11"})
    EXPECT_EQ(got.count(n), 1u) << n;
  EXPECT_EQ(got.size(), 41u + 6u) << peers::seenby(m[0].text);
  std::string p;
  for (const std::string& l : peers::textlines(m[0].text))
    if (l.rfind("\x01PATH:", 0) == 0) p += l.substr(6);
  EXPECT_TRUE(contains(p, " 250/9 1100 1101 ")) << p;
  EXPECT_TRUE(contains(p, " 1139 1140 4 1")) << p;
}

// A point that sends as a point (FSC-0048) puts 0xFFFF in the origin net of
// its packets and its boss's net in the auxiliary net.
TEST(ForwardedLines, PacketFromAPointKeepsItsOriginNet) {
  fidosystem sys(fidosystem::defaultconfig() + "SECURE\n",
                 "Velmaris test system\n{dir}/echo/test TEST.ECHO 2:250/2.1 2:250/3\n");
  std::string pkt = peers::makepacket(
      addr("2:250/2.1"), addr("2:250/1"),
      {echo("AREA:TEST.ECHO\rfrom a point\r * Origin: a point (2:250/2.1)\rSEEN-BY: 250/2\r")});
  ASSERT_EQ(static_cast<uint8_t>(pkt[20]), 0xFF);
  ASSERT_EQ(static_cast<uint8_t>(pkt[21]), 0xFF);
  sys.writefile("in/00000001.PKT", pkt);
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "from 250/2.1 -- ")) << r.out;
  EXPECT_FALSE(contains(r.out, "65535")) << r.out;
  EXPECT_TRUE(contains(sys.readfile("echo/test/2.MSG"), "from a point")) << r.out;
  EXPECT_EQ(sent(sys, "out/00FA0003.OUT").size(), 1u) << r.out;
  EXPECT_FALSE(sys.exists("bad")) << r.out;
}

// Forwarded netmail: an INTL line between zones, or in every netmail with
// USEINTL Y, naming nodes only; the points go in TOPT and FMPT.
TEST(ForwardedLines, IntlLineOfForwardedNetmail) {
  static const struct {
    const char* useintl;
    const char* to;        // the netmail's destination
    const char* file;      // the outbound packet it goes in
    const char* intl;      // the INTL line it gets, "" for none
  } cases[] = {
      {"", "2:250/9.4", "out/00FA0009.OUT", ""},
      {"USEINTL N\n", "2:250/9.4", "out/00FA0009.OUT", ""},
      {"USEINTL Y\n", "2:250/9.4", "out/00FA0009.OUT", "INTL 2:250/9 2:250/2"},
      {"", "3:5/6.4", "out.003/00050006.OUT", "INTL 3:5/6 2:250/2"},
      {"USEINTL N\n", "3:5/6", "out.003/00050006.OUT", "INTL 3:5/6 2:250/2"},
  };
  for (const auto& c : cases) {
    std::string label = std::string(c.useintl) + c.to;
    fidosystem sys(fidosystem::defaultconfig() + c.useintl);
    peers::addr4 to = addr(c.to);
    pktmsg m = echo("a netmail\r");
    m.destnet = to.net;
    m.destnode = to.node;
    std::string kl;
    if (to.zone != 2) kl = "\x01INTL " + std::to_string(to.zone) + ":5/6 2:250/2\r";
    if (to.point) kl += "\x01TOPT " + std::to_string(to.point) + "\r";
    m.text = kl + "a netmail\r";
    sys.writefile("in/00000001.PKT", peers::makepacket(addr("2:250/2"), addr("2:250/1"), {m}));
    runresult r = sys.run({"-ET"});
    ASSERT_EQ(r.status, 0) << label << r.out;
    std::vector<pktmsg> out = sent(sys, c.file);
    ASSERT_EQ(out.size(), 1u) << label << r.out;
    EXPECT_EQ(peers::kludge(out[0].text, "INTL"), c.intl) << label << out[0].text;
    EXPECT_EQ(peers::kludge(out[0].text, "TOPT"), to.point ? "TOPT " + std::to_string(to.point) : "")
        << label;
  }
}

}  // namespace
