// A message from a remote system that is too big for the work buffer: it is
// kept whole in BADMSG, everything else of its packet and of the packets
// behind it is tossed, and the run ends with status 100 after all its work.
#include <gtest/gtest.h>

#include "common/e2e.h"
#include "peers/peers.h"

namespace {

using peers::addr;
using peers::pktmsg;

pktmsg packed(const std::string& text, const std::string& to = "All") {
  pktmsg m;
  m.orignet = 250;
  m.orignode = 2;
  m.destnet = 250;
  m.destnode = 1;
  m.date = "05 Mar 93  14:07:59";
  m.to = to;
  m.from = "Joe Sysop";
  m.subj = "Subject";
  m.text = text;
  return m;
}

pktmsg echo(const std::string& body) {
  return packed("AREA:TEST.ECHO\r" + body + "\r * Origin: elsewhere (2:250/2)\rSEEN-BY: 250/2\r"
                "\x01PATH: 250/2\r");
}

TEST(BigMessage, KeptWholeInBadmsgAndTheInboundIsTossed) {
  fidosystem sys(fidosystem::defaultconfig() + "BADMSG {dir}/bad\n");
  sys.makedir("bad");
  std::string big = "AREA:TEST.ECHO\rA long one\r";
  while (big.size() < 60000) big += std::string(70, 'x') + "\r";
  big += " * Origin: elsewhere (2:250/2)\rSEEN-BY: 250/2\r\x01PATH: 250/2\r";
  sys.writefile("in/00000001.PKT",
                peers::makepacket(addr("2:250/2"), addr("2:250/1"),
                                  {echo("before"), packed(big), echo("after"),
                                   packed("a netmail for the sysop\r", "Sysop")}));
  sys.writefile("in/00000002.PKT", peers::makepacket(addr("2:250/2"), addr("2:250/1"),
                                                     {echo("next packet one"), echo("next packet two")}));
  runresult r = sys.run({"-ET"});
  EXPECT_EQ(r.status, 100) << r.out;
  EXPECT_TRUE(sys.listdir("in").empty()) << r.out;

  std::vector<peers::msgfile> bad = peers::readmsgdir(sys.path("bad"), false);
  ASSERT_EQ(bad.size(), 1u) << r.out;
  EXPECT_EQ(bad[0].text, big);
  EXPECT_EQ(bad[0].from, "Joe Sysop");

  std::vector<peers::msgfile> area = peers::readmsgdir(sys.path("echo/test"), true);
  std::vector<std::string> got;
  for (const peers::msgfile& m : area) got.push_back(peers::visible(m.text).substr(0, 15));
  EXPECT_EQ(got, (std::vector<std::string>{"before\r * Origi", "after\r * Origin", "next packet one",
                                           "next packet two"}))
      << r.out;
  // The netmail of the packet, and the reasons file, which the run hands to
  // the sysop as a netmail.
  std::vector<peers::msgfile> net = peers::readmsgdir(sys.path("netmail"), false);
  ASSERT_EQ(net.size(), 2u) << r.out;
  EXPECT_TRUE(contains(net[0].text, "a netmail for the sysop")) << net[0].text;
  EXPECT_TRUE(contains(net[1].text, " #1 from 250/2: Message too big\r")) << net[1].text;
  EXPECT_TRUE(contains(sys.log(), "Message overflowed buffer!")) << sys.log();

  // Nothing is left to do: the next run tosses nothing and ends well.
  runresult again = sys.run({"-ET"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(peers::readmsgdir(sys.path("echo/test"), true).size(), 4u);
  EXPECT_EQ(peers::readmsgdir(sys.path("bad"), false).size(), 1u);
}

}  // namespace
