// The scan of JAM areas (-ES, -NS) through the velmaris binary: messages a
// reader wrote are exported once, with their control lines, and marked sent;
// tossed mail stays where it is; the high-water mark, /BRIDGE OUT, kill-sent
// netmail of the JAMNETMAIL base; and CrashMail II tosses what we export.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "common/e2e.h"
#include "msgbase/jam/jamnntpd.h"
#include "msgbase/jam/jamtest.h"
#include "peers/peers.h"
#include "toss/tosstest.h"

namespace {

// The /BRIDGE OUT line stands before the area it applies to: jam/out is exported without being
// marked, while jam/test above it is marked as usual.
const char* kAreas =
    "Velmaris test system\n"
    "={dir}/jam/test TEST.JAM 2:250/2\n"
    "/BRIDGE OUT\n"
    "={dir}/jam/out OUT.JAM 2:250/2\n";

// Writes a message into a base as a reader does: local, not sent.
uint32_t post(const std::string& path, const std::string& from, const std::string& subj,
              const std::string& text, uint32_t attr, const std::vector<jamsubfield>& extra = {}) {
  jambase b;
  // The create mode has to open an existing base as well, since the first test posts into one that
  // a toss has already filled.
  EXPECT_EQ(jamopen(b, path, jamopenmode::kCreate), jamresult::kOk);
  jammsghdr h;
  jamaddfield(h, kJamSubOAddress, "2:250/1");
  jamaddfield(h, kJamSubSender, from);
  jamaddfield(h, kJamSubReceiver, "All");
  jamaddfield(h, kJamSubSubject, subj);
  for (const jamsubfield& s : extra) {
    jamaddfield(h, s.loid, s.data);
    // The header holds CRCs of the MSGID and REPLY texts beside the subfields. They are set here
    // from the same strings, so that the two forms agree as they do in tossed mail.
    if (s.loid == kJamSubMsgId) h.msgidcrc = jamcrc(s.data);
    if (s.loid == kJamSubReplyId) h.replycrc = jamcrc(s.data);
  }
  h.attr = attr;
  h.datewritten = jamtime(static_cast<uint32_t>(time(nullptr)));
  // The base header is read again once the lock is held, because the copy from opening may be out
  // of date by then. jamappend then numbers the message from counts that other programs respecting
  // the lock cannot change.
  EXPECT_TRUE(jamlock(b));
  EXPECT_EQ(jamreadbase(b), jamresult::kOk);
  EXPECT_TRUE(jamappend(b, h, text));
  jamclose(b);
  // Nothing above sets the number: jamappend writes the one it gave into h, and callers use it to
  // find the message after a scan.
  return h.msgnum;
}

jammsghdr header(const std::string& path, uint32_t num) {
  // The base is opened afresh for each look, so the attributes come from what the binary left in
  // the files and not from a handle that was open before it ran.
  jambase b;
  jammsghdr h;
  EXPECT_EQ(jamopen(b, path, jamopenmode::kRead), jamresult::kOk);
  EXPECT_EQ(jamreadmsg(b, num, h), jamresult::kOk);
  jamclose(b);
  return h;
}

tosstest::pm echo(const std::string& area, int n) {
  // The SEEN-BY line lists 250/1, 250/2 (shortened to 2) and 251/10, so the link 2:250/2 counts as
  // having the message already. Keep n to one digit, or the MSGID serial is no longer eight
  // characters long.
  tosstest::pm m;
  m.from = "Far Writer";
  m.subj = "Tossed " + std::to_string(n);
  m.text = "AREA:" + area + "\r\x01MSGID: 2:251/10 0000000" + std::to_string(n) + "\rTossed text " +
           std::to_string(n) + "\r--- test\r * Origin: far away (2:251/10)\rSEEN-BY: 250/1 2 251/10\r"
           "\x01PATH: 251/10 250/2\r";
  return m;
}

std::vector<peers::pktmsg> outbound(const fidosystem& sys) {
  // The packet's name is the link's net and node in hexadecimal: 250 is 00FA and 2 is 0002.
  return peers::readpacket(sys.readfile("out/00FA0002.OUT")).msgs;
}

TEST(JamScan, WhatAReaderWroteIsExportedOnceAndMarkedSent) {
  fidosystem sys(fidosystem::defaultconfig(), kAreas);
  sys.makedir("jam");
  // Two tossed messages are in the base before a local one is written, so the scan has to tell
  // them apart and does not simply send everything it finds.
  sys.writefile("in/00000001.PKT", tosstest::header() + tosstest::packed(echo("TEST.JAM", 1)) +
                                       tosstest::packed(echo("TEST.JAM", 2)) + tosstest::kEnd);
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_FALSE(sys.exists("out/00FA0002.OUT")) << "the link is in every SEEN-BY";
  std::string base = sys.path("jam/test");

  uint32_t n = post(base, "Local Writer", "Re: Tossed 1", "My answer\rsecond line\r", kJamLocal | kJamTypeEcho,
                    {{kJamSubMsgId, 0, "2:250/1 5b000001"}, {kJamSubReplyId, 0, "2:251/10 00000001"},
                     {kJamSubFtsKludge, 0, "CHRS: CP437 2"}});
  // The attributes are those of the message above plus kJamDeleted, so this flag alone can be what
  // keeps it from being sent.
  post(base, "Gone Writer", "Deleted", "Never sent\r", kJamLocal | kJamTypeEcho | kJamDeleted);
  r = sys.run({"-ES"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<peers::pktmsg> out = outbound(sys);
  ASSERT_EQ(out.size(), 1u) << r.out;
  EXPECT_EQ(out[0].from, "Local Writer");
  EXPECT_EQ(out[0].to, "All");
  EXPECT_EQ(out[0].subj, "Re: Tossed 1");
  const std::string& t = out[0].text;
  // Searching backwards from position 0 can match only at the start, so this demands that the AREA
  // line comes before everything else in the text.
  EXPECT_EQ(t.rfind("AREA:TEST.JAM\r", 0), 0u) << peers::visible(t);
  EXPECT_EQ(peers::kludge(t, "MSGID"), "MSGID: 2:250/1 5b000001");
  EXPECT_EQ(peers::kludge(t, "REPLY"), "REPLY: 2:251/10 00000001");
  EXPECT_EQ(peers::kludge(t, "CHRS"), "CHRS: CP437 2");
  // The leading \r shows that the body begins on a line of its own after the control lines.
  EXPECT_TRUE(contains(t, "\rMy answer\rsecond line\r")) << peers::visible(t);
  EXPECT_TRUE(contains(t, " * Origin: ")) << peers::visible(t);
  EXPECT_TRUE(header(base, n).attr & kJamSent) << "marked sent";

  // Nothing new: nothing sent. A second message: only it.
  r = sys.run({"-ES"});
  // Nothing collects the packet between runs, so the outbound file adds up: one message after the
  // first scan, still one after an idle scan, two after the next new message.
  EXPECT_EQ(outbound(sys).size(), 1u) << r.out;
  post(base, "Local Writer", "Later", "Later text\r", kJamLocal | kJamTypeEcho);
  r = sys.run({"-ES"});
  out = outbound(sys);
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_EQ(out[1].subj, "Later");
  // The searched text is the area's heading with message 1 directly below it, which would mean
  // that the scan began again at the bottom of the base.
  EXPECT_FALSE(contains(r.out, "Scanning JAM area TEST.JAM...\n Area TEST.JAM #1")) << r.out;

  // The mark is the scanner's last-read record: the next scan starts above it.
  jambase b;
  ASSERT_EQ(jamopen(b, base, jamopenmode::kRead), jamresult::kOk);
  jamlastread mark;
  // The scanner keeps its place as if it were a reader, under the CRC of its own name. The base
  // holds two tossed messages, the reply, the deleted one and "Later", so both numbers are 5 here.
  ASSERT_EQ(jamreadlast(b, jamcrc("Velmaris scanner"), mark), jamresult::kOk);
  EXPECT_EQ(mark.highread, jamhighest(b));
  jamclose(b);
}

TEST(JamScan, BridgeOutExportsWithoutMarking) {
  fidosystem sys(fidosystem::defaultconfig(), kAreas);
  sys.makedir("jam");
  // The message lacks kJamLocal, which every exported message in jam/test has: a bridged area
  // sends what another program put there as well.
  uint32_t n = post(sys.path("jam/out"), "Bridge Writer", "Bridged", "Through\r", kJamTypeEcho);
  ASSERT_EQ(sys.run({"-ES"}).status, 0);
  ASSERT_EQ(sys.run({"-ES"}).status, 0);
  // As no mark is left, the second scan adds the same message to the packet once more, which makes
  // two.
  EXPECT_EQ(outbound(sys).size(), 2u) << "exported by every scan";
  EXPECT_FALSE(header(sys.path("jam/out"), n).attr & kJamSent);
}

TEST(JamScan, NetmailOfTheJamNetmailBaseLeavesAsNetmail) {
  std::string config = fidosystem::defaultconfig() + "JAMNETMAIL {dir}/jam/netmail\n";
  fidosystem sys(config, "Velmaris test system\n");
  sys.makedir("jam");
  std::string base = sys.path("jam/netmail");
  // Rows one and four differ only in kJamSent, and rows one and two only in kJamKillSent, so each
  // result can be put down to a single flag.
  struct {
    const char* to;
    uint32_t attr;
    bool leaves;
    uint32_t after;  // attributes added by the scan
  } cases[] = {
      {"2:250/2", kJamLocal | kJamTypeNet, true, kJamSent},
      {"2:250/2", kJamLocal | kJamTypeNet | kJamKillSent, true, kJamSent | kJamDeleted},
      {"2:250/1", kJamTypeNet, false, 0},  // for us: it stays for the sysop
      {"2:250/2", kJamLocal | kJamTypeNet | kJamSent, false, 0},
  };
  std::vector<uint32_t> nums;
  // post gives every message the origin 2:250/1, and the destination is added as an extra
  // subfield. All four are in the base before the one scan runs.
  for (const auto& c : cases)
    nums.push_back(post(base, "Net Writer", std::string("To ") + c.to, "Netmail text\r", c.attr,
                        {{kJamSubDAddress, 0, c.to}}));
  runresult r = sys.run({"-NS"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<peers::pktmsg> out = outbound(sys);
  EXPECT_EQ(out.size(), 2u) << r.out;
  for (const peers::pktmsg& m : out) {
    EXPECT_EQ(m.destnode, 2);
    EXPECT_TRUE(contains(m.text, "Netmail text\r")) << peers::visible(m.text);
  }
  // The whole attribute word is compared, so a flag added or lost by mistake fails too. The
  // kill-sent row gains both kJamSent and kJamDeleted, and the last two rows must be unchanged.
  for (size_t i = 0; i < nums.size(); i++)
    EXPECT_EQ(header(base, nums[i]).attr, cases[i].attr | cases[i].after) << i;
  jambase b;
  ASSERT_EQ(jamopen(b, base, jamopenmode::kRead), jamresult::kOk);
  // Four messages were posted and one is now deleted, which leaves three.
  EXPECT_EQ(b.hdr.activemsgs, 3u) << "the kill-sent message is deleted";
  jamclose(b);
}

// CrashMail II tosses the packet of our scan cleanly, the reply's REPLY
// kludge intact.
TEST(JamScan, CrashmailTossesWhatTheScanExports) {
  if (peers::findtool("crashmail").empty()) GTEST_SKIP() << "crashmail is not installed";
  fidosystem sys(fidosystem::defaultconfig(), kAreas);
  sys.makedir("jam");
  post(sys.path("jam/test"), "Local Writer", "Re: far", "Answer text\r", kJamLocal | kJamTypeEcho,
       {{kJamSubMsgId, 0, "2:250/1 5b000009"}, {kJamSubReplyId, 0, "2:251/10 00000007"}});
  ASSERT_EQ(sys.run({"-ES"}).status, 0);
  // The peer is set up as 2:250/2, the node that kAreas links TEST.JAM to, so it receives the
  // packet as its real addressee would.
  peers::crashsys cm(sys.path("cm"), "2:250/2", {{"2:250/1", ""}}, {"TEST.JAM"});
  peers::spill(cm.inbound() + "/0000abcd.pkt", sys.readfile("out/00FA0002.OUT"));
  ASSERT_EQ(cm.toss(), 0) << cm.report();
  // An empty directory of bad messages, together with exactly one message in the area, shows that
  // the packet was accepted and not set aside.
  EXPECT_TRUE(peers::readmsgdir(cm.baddir(), true).empty()) << cm.report();
  std::vector<peers::msgfile> got = peers::readmsgdir(cm.areadir("TEST.JAM"), true);
  ASSERT_EQ(got.size(), 1u) << cm.report();
  EXPECT_EQ(got[0].from, "Local Writer");
  EXPECT_EQ(peers::kludge(got[0].text, "REPLY"), "REPLY: 2:251/10 00000007");
  EXPECT_EQ(peers::kludge(got[0].text, "MSGID"), "MSGID: 2:250/1 5b000009");
  EXPECT_TRUE(contains(got[0].text, "Answer text")) << peers::visible(got[0].text);
}

// A newsreader answers a tossed message through jamnntpd; the next scan sends
// the answer with the REPLY kludge of the message it answers, and CrashMail
// II tosses it cleanly.
TEST(JamScan, AReplyPostedThroughJamnntpdLeavesWithItsReplyKludge) {
  if (jamtest::nntpserver::program().empty()) GTEST_SKIP() << "jamnntpd is not installed";
  if (peers::findtool("crashmail").empty()) GTEST_SKIP() << "crashmail is not installed";
  fidosystem sys(fidosystem::defaultconfig(), kAreas);
  sys.makedir("jam");
  // Two messages: the 64-bit build of jamnntpd shows half of a base.
  sys.writefile("in/00000001.PKT", tosstest::header() + tosstest::packed(echo("TEST.JAM", 1)) +
                                       tosstest::packed(echo("TEST.JAM", 2)) + tosstest::kEnd);
  ASSERT_EQ(sys.run({"-ET"}).status, 0);

  jamtest::nntpserver srv;
  ASSERT_TRUE(srv.start(sys.dir(), {"TEST.JAM A 2:250/1 " + sys.path("jam/test")}));
  jamtest::nntpclient c;
  ASSERT_TRUE(c.connect(srv.port)) << c.welcome;
  std::string st = c.command("GROUP TEST.JAM");
  unsigned count = 0, lo = 0, hi = 0;
  // The answer to GROUP carries the count and the lowest and highest article numbers after the
  // status 211. The article is then fetched by the lowest number the server reports, not by an
  // assumed 1.
  ASSERT_EQ(std::sscanf(st.c_str(), "211 %u %u %u", &count, &lo, &hi), 3) << st;
  st = c.command("ARTICLE " + std::to_string(lo));
  ASSERT_EQ(st.substr(0, 3), "220") << st;
  jamtest::article orig = jamtest::splitarticle(c.text());
  // The server's own name for the article goes into References below. This is the only tie between
  // the answer and the tossed message, so an empty one would make the REPLY check pointless.
  std::string msgid = orig.header("Message-ID");
  ASSERT_FALSE(msgid.empty());
  // The empty string after the headers is the blank line that separates them from the body. The
  // one further down belongs to the body and has to survive as an empty line.
  st = c.post({"From: Ann Reader <ann@example.org>", "Newsgroups: TEST.JAM", "Subject: Re: Tossed 1",
               "References: " + msgid, "Content-Type: text/plain; charset=us-ascii", "",
               "An answer from a newsreader.", "", "Ann"});
  ASSERT_EQ(st.substr(0, 3), "240") << st;
  c.quit();

  runresult r = sys.run({"-ES"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<peers::pktmsg> out = outbound(sys);
  ASSERT_EQ(out.size(), 1u) << r.out;
  EXPECT_EQ(out[0].from, "Ann Reader");
  // The lowest article is the first tossed message, whose MSGID ends in 00000001, and that MSGID
  // has to come back here.
  EXPECT_EQ(peers::kludge(out[0].text, "REPLY"), "REPLY: 2:251/10 00000001") << peers::visible(out[0].text);
  EXPECT_TRUE(contains(out[0].text, "An answer from a newsreader.\r\rAnn\r")) << peers::visible(out[0].text);

  peers::crashsys cm(sys.path("cm"), "2:250/2", {{"2:250/1", ""}}, {"TEST.JAM"});
  peers::spill(cm.inbound() + "/0000abcd.pkt", sys.readfile("out/00FA0002.OUT"));
  ASSERT_EQ(cm.toss(), 0) << cm.report();
  EXPECT_TRUE(peers::readmsgdir(cm.baddir(), true).empty()) << cm.report();
  std::vector<peers::msgfile> got = peers::readmsgdir(cm.areadir("TEST.JAM"), true);
  ASSERT_EQ(got.size(), 1u) << cm.report();
  EXPECT_EQ(got[0].from, "Ann Reader");
  EXPECT_EQ(peers::kludge(got[0].text, "REPLY"), "REPLY: 2:251/10 00000001");
  // The next scan has nothing more to send.
  ASSERT_EQ(sys.run({"-ES"}).status, 0);
  EXPECT_EQ(outbound(sys).size(), 1u);
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  // The search resumes one character after each match, so overlapping matches would be counted
  // separately. The tokens searched for below cannot overlap.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// A scan killed at any write, truncation, open, flush, rename or removal,
// then run again: each message a reader wrote is sent once and marked sent.
TEST(JamScan, AScanKilledAtAnyCallSendsEveryMessageOnce) {
  if (!canstrace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  int points = 0;
  for (const char* call : {"pwrite64", "write", "ftruncate", "openat", "fsync,syncfs", "rename,renameat2",
                           "unlink,linkat"}) {
    // n moves the kill one call further each time until a scan gets through without reaching it.
    // The limit of 200 merely bounds the loop.
    for (int n = 1; n < 200; n++) {
      // Each kill point gets a new system with the same three messages, so a failure depends on
      // this one kill and not on what earlier ones left behind.
      fidosystem sys(fidosystem::defaultconfig(), kAreas);
      sys.makedir("jam");
      std::vector<uint32_t> nums;
      for (int i = 1; i <= 3; i++)
        nums.push_back(post(sys.path("jam/test"), "Local Writer", "Local " + std::to_string(i),
                            "token-" + std::to_string(i) + "-end\r", kJamLocal | kJamTypeEcho));
      bool killed = killedat(sys, call, n, "-ES");
      // This run follows even when the scan was not killed. It then finds everything sent already
      // and must not send it again.
      runresult clean = sys.run({"-ES"});
      std::string what = std::string(call) + " #" + std::to_string(n);
      EXPECT_EQ(clean.status, 0) << what << "\n" << clean.out;
      // The packet is searched as plain bytes, not taken apart into messages, so a partly written
      // second copy is counted as well.
      std::string sent = sys.readfile("out/00FA0002.OUT");
      for (int i = 1; i <= 3; i++) {
        EXPECT_EQ(count(sent, "token-" + std::to_string(i) + "-end"), 1) << what << ": message " << i;
        EXPECT_TRUE(header(sys.path("jam/test"), nums[i - 1]).attr & kJamSent) << what << ": message " << i;
      }
      // The first failing point ends the test, with the output of its second run printed. Failures
      // inside post and header count here too.
      if (::testing::Test::HasFailure()) {
        std::printf("%s\n", clean.out.c_str());
        return;
      }
      // No kill means that the scan made fewer than n of these calls, so a higher n would test
      // nothing new. The checks above have still been made for this last round.
      if (!killed) break;
      points++;
    }
  }
  std::printf("killed scans checked: %d\n", points);
  // If no scan were ever killed, all the checks above would pass without testing recovery, so a
  // minimum number of kill points is required.
  EXPECT_GT(points, 10);
}

}  // namespace
