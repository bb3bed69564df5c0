// CrashMail II tosses the outbound a toss of ours leaves: echomail forwarded
// to a node, to one of our points and to a link in another zone, and netmail
// routed to the node and to the point. Every packet must go through crashmail without a
// bad message, into the areas it belongs to, with the texts we were given.
// Skipped where crashmail is not installed.
#include <gtest/gtest.h>

#include "common/e2e.h"
#include "peers/peers.h"

namespace {

using namespace peers;

const char* const kConfig =
    "SYSOP Test Sysop\n"
    "ADDRESS 2:250/1\n"
    "AKA 10:633/1\n"
    "MAILDIR {dir}/netmail\n"
    "INBOUND {dir}/in\n"
    "OUTBOUND {dir}/out\n"
    "LOGFILE VELMARIS.LOG\n"
    "LOGLEVEL 3\n";

const char* const kAreas =
    "Velmaris peer test\n"
    "{dir}/echo/one PEER.ONE 2:250/2 2:250/3 2:250/1.5 10:633/2\n"
    "{dir}/echo/two PEER.TWO 2:250/2 10:633/2\n";

pktmsg echomail(const std::string& area, int n, const std::string& from) {
  pktmsg m;
  m.orignet = m.destnet = 250;
  m.orignode = 2;
  m.destnode = 1;
  m.date = "12 Jan 26  09:30:0" + std::to_string(n);
  m.to = "All";
  m.from = from;
  m.subj = "Echo number " + std::to_string(n);
  m.text = "AREA:" + area + "\r\x01MSGID: 2:250/2 5a00000" + std::to_string(n) +
           "\rHello, this is echo number " + std::to_string(n) + ".\r\r" +
           "Quoted> with CP437 text: Gr\x81\xe1" "e, \xc9\xcd\xbb, \xe3=3.14\r" +
           std::string(70, 'x') + " a long line\r--- hubtoss 1.0\r * Origin: The hub (2:250/2)\r" +
           "SEEN-BY: 250/1 2\r\x01PATH: 250/2\r";
  return m;
}

// Netmail from 2:250/2 with the control lines that address it fully.
pktmsg netmail(int n, uint16_t net, uint16_t node, const std::string& lines, const std::string& to) {
  pktmsg m;
  m.orignet = 250;
  m.orignode = 2;
  m.destnet = net;
  m.destnode = node;
  m.attr = 0x0001;
  m.date = "12 Jan 26  09:40:0" + std::to_string(n);
  m.to = to;
  m.from = "Hub Operator";
  m.subj = "Netmail number " + std::to_string(n);
  m.text = lines + "\x01MSGID: 2:250/2 6b00000" + std::to_string(n) + "\rNetmail number " + std::to_string(n) +
           " for " + to + ".\r\rSecond paragraph, \x84\x94\x81.\r";
  return m;
}

struct destcase {
  const char* dest;       // the system the packet is for
  const char* packet;     // where our outbound holds it
  const char* us;         // our address as that system's link
  std::vector<std::pair<std::string, std::vector<int>>> areas;  // tag, indexes into the inbound messages
  int netmail;            // index of the netmail for it, -1 for none
  std::vector<std::string> seen;  // SEEN-BY entries the stored copies must show
  const char* path;       // how their PATH line starts
};

TEST(PeerCrashmail, TossesTheOutboundOfOurToss) {
  if (findtool("crashmail").empty()) GTEST_SKIP() << "crashmail is not installed";

  fidosystem sys(kConfig, kAreas);
  std::vector<pktmsg> in = {
      echomail("PEER.ONE", 1, "Ann Writer"),
      echomail("PEER.ONE", 2, "Bob Writer"),
      echomail("PEER.TWO", 3, "Cid Writer"),
      netmail(4, 250, 3, "", "Third Sysop"),
      netmail(5, 250, 1, "\x01TOPT 5\r", "Point Five"),
      netmail(6, 250, 1, "", "Test Sysop"),
  };
  sys.writefile("in/5A1B0001.PKT", makepacket(addr("2:250/2"), addr("2:250/1"), in));
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  std::vector<destcase> cases = {
      {"2:250/3", "out/00FA0003.OUT", "2:250/1", {{"PEER.ONE", {0, 1}}}, 3, {"250/1", "250/2", "250/3"},
       "PATH: 250/2 1"},
      {"2:250/1.5", "out/00fa0001.pnt/00000005.OUT", "2:250/1", {{"PEER.ONE", {0, 1}}}, 4,
       {"250/1", "250/2", "250/3"}, "PATH: 250/2 1"},
      {"10:633/2", "out.00a/02790002.OUT", "10:633/1", {{"PEER.ONE", {0, 1}}, {"PEER.TWO", {2}}}, -1,
       {"633/1", "633/2"}, "PATH: 250/2 633/1"},
  };
  std::vector<std::string> expected = {"00FA0003.OUT", "00fa0001.pnt/00000005.OUT"};
  EXPECT_EQ(filesunder(sys.path("out")), expected) << r.out;
  EXPECT_EQ(filesunder(sys.path("out.00a")), std::vector<std::string>{"02790002.OUT"}) << r.out;

  int n = 0;
  for (const destcase& c : cases) {
    SCOPED_TRACE(c.dest);
    ASSERT_TRUE(sys.exists(c.packet)) << r.out;
    crashsys cm(sys.path("cm" + std::to_string(n++)), c.dest, {{c.us, ""}}, {"PEER.ONE", "PEER.TWO"});
    spill(cm.inbound() + "/0000abcd.pkt", sys.readfile(c.packet));
    ASSERT_EQ(cm.toss(), 0) << cm.report();
    EXPECT_TRUE(filesunder(cm.inbound()).empty()) << cm.report();
    EXPECT_TRUE(readmsgdir(cm.baddir(), true).empty()) << cm.report();

    for (const std::string& tag : {std::string("PEER.ONE"), std::string("PEER.TWO")}) {
      std::vector<int> want;
      for (const auto& a : c.areas)
        if (a.first == tag) want = a.second;
      std::vector<msgfile> got = readmsgdir(cm.areadir(tag), true);
      ASSERT_EQ(got.size(), want.size()) << tag << "\n" << cm.report();
      for (size_t i = 0; i < want.size(); i++) {
        const pktmsg& sent = in[want[i]];
        EXPECT_EQ(got[i].from, sent.from);
        EXPECT_EQ(got[i].to, sent.to);
        EXPECT_EQ(got[i].subj, sent.subj);
        EXPECT_EQ(got[i].date, sent.date);
        EXPECT_EQ(visible(got[i].text), visible(sent.text)) << tag;
        EXPECT_EQ(kludge(got[i].text, "MSGID"), kludge(sent.text, "MSGID"));
        std::set<std::string> seen = seenset(got[i].text);
        for (const std::string& s : c.seen) EXPECT_EQ(seen.count(s), 1u) << s << " not in " << seenby(got[i].text);
        for (const std::string& s : seen)
          EXPECT_EQ(s.rfind(c.seen[0].substr(0, c.seen[0].find('/') + 1), 0), 0u)
              << s << ": an entry of another zone in " << seenby(got[i].text);
        EXPECT_EQ(kludge(got[i].text, "PATH").rfind(c.path, 0), 0u) << kludge(got[i].text, "PATH");
      }
    }

    std::vector<msgfile> net = readmsgdir(cm.netmaildir(), false);
    ASSERT_EQ(net.size(), c.netmail < 0 ? 0u : 1u) << cm.report();
    if (c.netmail < 0) continue;
    const pktmsg& sent = in[c.netmail];
    EXPECT_EQ(net[0].to, sent.to);
    EXPECT_EQ(net[0].from, sent.from);
    EXPECT_EQ(net[0].subj, sent.subj);
    EXPECT_EQ(visible(net[0].text), visible(sent.text));
    EXPECT_EQ(net[0].attr & 0x0001, 0x0001);
  }

  // The netmail for us stays here, with its text.
  std::vector<msgfile> mine = readmsgdir(sys.path("netmail"), false);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].to, "Test Sysop");
  EXPECT_EQ(visible(mine[0].text), visible(in[5].text));
}

}  // namespace

namespace {

// What the toss and the scan after it forward when an area is gated, has an
// /AND partner, or receives mail with an open last line or SEEN-BY and PATH
// lines far longer than a line should be: crashmail tosses every packet
// without a bad message, under the right tags, with the texts and the
// SEEN-BY entries it was sent.
TEST(PeerCrashmail, TossesWhatGatesPartnersAndLongLinesForward) {
  if (findtool("crashmail").empty()) GTEST_SKIP() << "crashmail is not installed";

  fidosystem sys(kConfig,
                 "Velmaris peer test\n"
                 "{dir}/echo/one PEER.ONE 2:250/2 2:250/3 10:633/2\n"
                 "/GATE PEER.TWO 2:250/5\n"
                 "{dir}/echo/three PEER.THREE 2:250/2 2:250/3\n"
                 "/AND {dir}/echo/and 2:250/4\n");
  std::string seen = "SEEN-BY: 250/1000";
  for (int n = 1001; n <= 1040; n++) seen += " " + std::to_string(n);
  std::string path = "\x01PATH: 250/9";
  for (int n = 1100; n <= 1140; n++) path += " " + std::to_string(n);
  std::vector<pktmsg> in = {echomail("PEER.ONE", 1, "Ann Writer"), echomail("PEER.ONE", 2, "Bob Writer"),
                            echomail("PEER.THREE", 3, "Cid Writer")};
  // The first ends without a line end and without SEEN-BY; the second has long lines.
  in[0].text = in[0].text.substr(0, in[0].text.find("\rSEEN-BY:"));
  in[1].text = in[1].text.substr(0, in[1].text.find("SEEN-BY:")) + seen + " 2\r" + path + " 2\r";
  sys.writefile("in/5A1B0001.PKT", makepacket(addr("2:250/2"), addr("2:250/1"), in));
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  runresult scan = sys.run({"-ES"});
  ASSERT_EQ(scan.status, 0) << scan.out << scan.err;

  const struct {
    const char* dest;
    const char* packet;
    const char* us;
    std::vector<std::pair<std::string, std::vector<int>>> areas;
  } cases[] = {
      {"2:250/3", "out/00FA0003.OUT", "2:250/1", {{"PEER.ONE", {0, 1}}, {"PEER.THREE", {2}}}},
      {"10:633/2", "out.00a/02790002.OUT", "10:633/1", {{"PEER.ONE", {0, 1}}}},
      {"2:250/5", "out/00FA0005.OUT", "2:250/1", {{"PEER.TWO", {0, 1}}}},
      {"2:250/4", "out/00FA0004.OUT", "2:250/1", {{"PEER.THREE", {2}}}},
  };
  const std::vector<std::string> tags = {"PEER.ONE", "PEER.TWO", "PEER.THREE"};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    ASSERT_TRUE(sys.exists(c.packet)) << r.out << scan.out;
    crashsys cm(sys.path("cm" + std::to_string(n++)), c.dest, {{c.us, ""}}, tags);
    spill(cm.inbound() + "/0000abcd.pkt", sys.readfile(c.packet));
    ASSERT_EQ(cm.toss(), 0) << cm.report();
    EXPECT_TRUE(filesunder(cm.inbound()).empty()) << cm.report();
    EXPECT_TRUE(readmsgdir(cm.baddir(), true).empty()) << cm.report();
    for (const std::string& tag : tags) {
      std::vector<int> want;
      for (const auto& a : c.areas)
        if (a.first == tag) want = a.second;
      std::vector<msgfile> got = readmsgdir(cm.areadir(tag), true);
      ASSERT_EQ(got.size(), want.size()) << tag << "\n" << cm.report();
      for (size_t i = 0; i < want.size(); i++) {
        const pktmsg& sent = in[want[i]];
        EXPECT_EQ(got[i].subj, sent.subj);
        std::string text = visible(got[i].text);
        if (tag == "PEER.TWO") {
          // The gate's own origin line ends the copy; the old one is no origin line now.
          EXPECT_TRUE(contains(text, "\r # Origin: The hub (2:250/2)\r * Origin: ")) << text;
        } else {
          EXPECT_EQ(text, visible(sent.text)) << tag;
        }
        std::set<std::string> entries = seenset(got[i].text);
        if (want[i] == 1 && tag != "PEER.TWO" && c.dest[0] == '2') {
          for (int e = 1000; e <= 1040; e++) EXPECT_EQ(entries.count("250/" + std::to_string(e)), 1u) << e;
        }
      }
    }
  }
}

}  // namespace
