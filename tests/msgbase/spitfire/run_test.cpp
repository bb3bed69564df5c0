// Spitfire boards in whole runs of velmaris: tossing into them, and scanning
// them for local mail with the marks, limits, partner areas and failures.
#include <string>
#include <vector>

#include "common/e2e.h"
#include "msgbase/spitfire/sftest.h"
#include "outbound/outbtest.h"
#include "support/strutil.h"
#include "toss/tosstest.h"

using namespace sftest;

namespace {

// A system with SFMSGDIR sf/, netmail board 1, and SF.ECHO on board 5
// linked to 2:250/2 (unless other area lines are given).
struct sfsys {
  fidosystem sys;
  // The directory is made before any board is written or velmaris is run, since both expect
  // SFMSGDIR to be there.
  explicit sfsys(const std::string& arealines = "!5 SF.ECHO 2:250/2\n",
                 const std::string& extra = "")
      : sys(fidosystem::defaultconfig() + "SFMSGDIR {dir}/sf\nSFNETBOARD 1\n" + extra,
            "Velmaris test system\n" + arealines) {
    sys.makedir("sf");
  }
  board load(int n) const { return loadboard(sys.path("sf"), n); }
  void write(int n, const std::vector<sfmsg>& msgs) const { writeboard(sys.path("sf"), n, msgs); }
  // The messages of every packet in the outbound for 2:250/<node>.
  std::vector<packedmsg> packets(int node) const {
    std::vector<packedmsg> all;
    // Packet names are net and node in hex: 2:250/2 gives "00FA0002.", as 250 is FA. The extension
    // is left open, so packets of every flavour are counted together.
    std::string prefix = strprintf("00FA%04X.", node);
    for (const std::string& name : sys.listdir("out"))
      if (name.compare(0, prefix.size(), prefix) == 0)
        for (const packedmsg& m : splitpacket(sys.readfile("out/" + name))) all.push_back(m);
    return all;
  }
};

// Builds one packet from 2:250/2 with a message for each body. A body has to bring its own line
// end, because the tear line is put right behind it.
std::string echopacket(const std::vector<std::string>& bodies) {
  std::string pkt = tosstest::header();
  for (const std::string& b : bodies) {
    tosstest::pm m;
    m.text = "AREA:SF.ECHO\r" + b + "--- test\r * Origin: test (2:250/2)\r" +
             "SEEN-BY: 250/2\r\x01PATH: 250/2\r";
    pkt += tosstest::packed(m);
  }
  return pkt + tosstest::kEnd;
}

// A message as typed on the board: not yet sent, so a scan should pick it up.
sfmsg local(const std::string& text, uint8_t killsent = 0) {
  sfmsg m;
  m.text = text;
  m.killsent = killsent;
  return m;
}

TEST(SpitfireRun, TossIntoBoards) {
  sfsys s;
  // The first body ends in CR LF, which must be stored as a single line end; the second is too
  // long for one text record.
  std::string pkt = echopacket({"First\r\n", std::string(300, 'x') + "\r"});
  tosstest::pm net;
  net.to = "Test Sysop";
  net.subj = "For you";
  net.text = "\x01MSGID: 2:250/2 1\rHello sysop\r";
  // The packet ends with a two-byte end mark, so the netmail goes in before it; behind it the
  // message would lie outside the packet.
  pkt.insert(pkt.size() - 2, tosstest::packed(net));
  s.sys.writefile("in/00000001.PKT", pkt);
  runresult r = s.sys.run({"-ET", "-NT"});
  ASSERT_EQ(r.status, 0) << r.out;

  board b = s.load(5);
  ASSERT_EQ(b.ptrs.size(), 2u) << r.out;
  EXPECT_EQ(b.ptrs[0].msgnum, 1u);
  EXPECT_EQ(b.ptrs[1].msgnum, 2u);
  // Tossed mail is stored as sent already, so that the next scan does not export it again.
  EXPECT_EQ(b.ptrs[0].sent, 1);
  EXPECT_EQ(b.ptrs[0].from, "Joe Sysop");
  // Text records count from 0. The first message takes 41 bytes and fits in record 0, so the
  // second starts at 1. Its 300 x's, line end, tear and origin lines make 336 bytes, which at 127
  // to a record need three.
  EXPECT_EQ(b.ptrs[1].first, 1);
  EXPECT_EQ(b.ptrs[1].count, 3);
  EXPECT_EQ(b.text(b.ptrs[0]), "First\x01--- test\x01 * Origin: test (2:250/2)\x01");
  EXPECT_EQ(b.idxbytes, 2 * kSfIdxSize);

  board n = s.load(1);
  ASSERT_EQ(n.ptrs.size(), 1u) << r.out;
  EXPECT_EQ(n.ptrs[0].to, "Test Sysop");
  EXPECT_EQ(n.ptrs[0].subj, "For you");
  EXPECT_EQ(n.ptrs[0].board, 1);
  // The sender's address is put in front as a line with a blank one behind it, and the MSGID line
  // is left out, as are SEEN-BY and PATH in the echomail above.
  EXPECT_EQ(n.text(n.ptrs[0]), "@MSGFROM 2:250/2\x01\x01Hello sysop\x01");
  EXPECT_FALSE(s.sys.exists("in/00000001.PKT"));
}

// A board whose files cannot be opened takes nothing, and the packet stays.
TEST(SpitfireRun, UnwritableBoardKeepsThePacket) {
  sfsys s;
  // A directory under the name of the PTR file makes opening it fail, whatever rights the test
  // runs with.
  s.sys.makedir("sf/SFMSG05.PTR");
  s.sys.writefile("in/00000001.PKT", echopacket({"First\r"}));
  runresult r = s.sys.run({"-ET"});
  EXPECT_TRUE(s.sys.exists("in/00000001.PKT")) << r.out;
  EXPECT_TRUE(s.sys.readfile("sf/SFMSG05.DAT").empty());
}

// Four messages cover the cases of a scan: already sent, plain, kill-send and deleted. Only the
// two in the middle may go out.
TEST(SpitfireRun, ScanExportsAndMarks) {
  sfsys s;
  sfmsg old = local("Old\x01");
  old.sent = 1;
  sfmsg gone = local("Gone\x01");
  gone.deleted = 1;
  s.write(5, {old, local("Local one\x01"), local("Kill me\x01", 1), gone});
  runresult r = s.sys.run({"-ES"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " Scanning SPITFIRE message base for unsent echomail...\n")) << r.out;
  EXPECT_TRUE(contains(r.out, " Area SF.ECHO #2 -- ")) << r.out;
  EXPECT_TRUE(contains(r.out, "-- marked as sent\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "-- marked kill-send, deleted\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "#1 --")) << r.out;
  EXPECT_FALSE(contains(r.out, "#4 --")) << r.out;
  EXPECT_TRUE(contains(s.sys.log(), "Area SF.ECHO #3 exported"));

  board b = s.load(5);
  // Kill-send sets the deleted flag but leaves the record in place, so the board keeps four
  // records and the numbers of the others do not shift.
  ASSERT_EQ(b.ptrs.size(), 4u);
  EXPECT_EQ(b.ptrs[1].sent, 1);
  EXPECT_EQ(b.ptrs[1].deleted, 0);
  EXPECT_EQ(b.ptrs[2].sent, 1);
  EXPECT_EQ(b.ptrs[2].deleted, 1);
  // A deleted message is passed over, not marked as sent.
  EXPECT_EQ(b.ptrs[3].sent, 0);

  std::vector<packedmsg> out = s.packets(2);
  ASSERT_EQ(out.size(), 2u) << r.out;
  const std::string& t = out[0].text;
  EXPECT_EQ(t.compare(0, 13, "AREA:SF.ECHO\r"), 0) << t;
  EXPECT_TRUE(contains(t, "Local one\r--- Velmaris")) << t;
  EXPECT_TRUE(contains(t, "\r * Origin: ") && contains(t, " (2:250/1)\r")) << t;
  EXPECT_TRUE(contains(t, "SEEN-BY: 250/1 2\r")) << t;
  EXPECT_TRUE(contains(out[1].text, "Kill me\r")) << out[1].text;

  // A second scan finds nothing left.
  r = s.sys.run({"-ES"});
  EXPECT_FALSE(contains(r.out, " Area SF.ECHO #")) << r.out;
}

// -ES10 scans the last ten of 100 messages; -NS3 the last three netmails.
TEST(SpitfireRun, ScanLimits) {
  sfsys s;
  std::vector<sfmsg> echo, net;
  for (int i = 1; i <= 100; i++) echo.push_back(local(strprintf("Message %d\x01", i)));
  for (int i = 1; i <= 8; i++) {
    sfmsg m = local(strprintf("Netmail %d\x01", i));
    m.dest = "2:250/7";
    net.push_back(m);
  }
  s.write(5, echo);
  s.write(1, net);
  runresult r = s.sys.run({"-ES10", "-NS3"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "for unsent net and echo mail...\n")) << r.out;
  // The last ten of 100 start at 100 - 10 + 1 = 91, and the last three of eight netmails at 8 - 3
  // + 1 = 6.
  EXPECT_TRUE(contains(r.out, " Area SF.ECHO #91 -- ")) << r.out;
  EXPECT_FALSE(contains(r.out, " Area SF.ECHO #90 -- ")) << r.out;
  EXPECT_TRUE(contains(r.out, " Area NETMAIL #6 -- ")) << r.out;
  EXPECT_FALSE(contains(r.out, " Area NETMAIL #5 -- ")) << r.out;
  board b = s.load(5);
  // Index 90 is message #91. Those before the limit must stay unsent, or a later full scan would
  // miss them.
  for (size_t i = 0; i < b.ptrs.size(); i++) EXPECT_EQ(b.ptrs[i].sent, i >= 90) << i;
  EXPECT_EQ(s.packets(2).size(), 10u);
  EXPECT_EQ(s.packets(7).size(), 3u);

  // A limit above the board's size scans it all, each message once.
  r = s.sys.run({"-ES200"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The ten packed by the first run are still in the outbound, and this run adds the 90 left over.
  // A message scanned twice would push the count above 100.
  EXPECT_EQ(s.packets(2).size(), 100u);
}

// One netmail has its address and flavour in the subject, one in the destination field, and the
// third has no address at all.
TEST(SpitfireRun, NetmailScan) {
  sfsys s;
  sfmsg nm = local("Hi\x01");
  nm.subj = "<NM> 2:250/7H Hello";
  sfmsg crash = local("Fast\x01", 1);
  crash.dest = "2:250/8C";
  sfmsg mine = local("For me\x01");
  mine.subj = "Just a subject";
  s.write(1, {nm, crash, mine});
  runresult r = s.sys.run({"-NS"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " Area NETMAIL #1 -- packeted -- -- marked as sent\n")) << r.out;
  EXPECT_TRUE(contains(r.out, " Area NETMAIL #2 -- packeted -- -- marked kill-send, deleted\n"))
      << r.out;
  // Mail without an address goes into no packet but is marked all the same, so it is not reported
  // at each scan.
  EXPECT_TRUE(contains(r.out, " Area NETMAIL #3 has no dest address -- -- marked as sent\n"))
      << r.out;
  // The flavour picks the extension: H at the end of the address gives .HUT, C gives .CUT.
  ASSERT_TRUE(s.sys.exists("out/00FA0007.HUT")) << r.out;
  ASSERT_TRUE(s.sys.exists("out/00FA0008.CUT")) << r.out;
  std::vector<packedmsg> hold = splitpacket(s.sys.readfile("out/00FA0007.HUT"));
  ASSERT_EQ(hold.size(), 1u);
  EXPECT_EQ(hold[0].subj, "Hello");
  EXPECT_TRUE(contains(hold[0].text, "Hi\r")) << hold[0].text;
  board b = s.load(1);
  // The flags are 0 or 1, so a sum of 3 means that all three are set; likewise the sum of 0 below
  // means neither is deleted.
  EXPECT_EQ(b.ptrs[0].sent + b.ptrs[1].sent + b.ptrs[2].sent, 3);
  EXPECT_EQ(b.ptrs[1].deleted, 1);
  EXPECT_EQ(b.ptrs[0].deleted + b.ptrs[2].deleted, 0);
}

// The /AND partner on another board takes copies while the scan goes on, and
// the marks still land in the scanned board.
TEST(SpitfireRun, AndCopiesIntoAnotherBoard) {
  sfsys s("!5 SF.ECHO 2:250/2\n/AND !6\n");
  s.write(5, {local("One\x01"), local("Two\x01")});
  runresult r = s.sys.run({"-ES"});
  ASSERT_EQ(r.status, 0) << r.out;
  board b = s.load(5);
  ASSERT_EQ(b.ptrs.size(), 2u);
  EXPECT_EQ(b.ptrs[0].sent + b.ptrs[1].sent, 2);
  board c = s.load(6);
  ASSERT_EQ(c.ptrs.size(), 2u) << r.out;
  // The copy carries the number of the board it lies in, not that of the board it was scanned
  // from.
  EXPECT_EQ(c.ptrs[1].board, 6);
  EXPECT_TRUE(contains(c.text(c.ptrs[1]), "Two\x01")) << c.text(c.ptrs[1]);
  // Copying to the partner board must not export the messages a second time.
  EXPECT_EQ(s.packets(2).size(), 2u);
}

// Messages that could not be sent stay unsent, and /BRIDGE OUT areas are
// exported without being marked.
TEST(SpitfireRun, UnsentAndBridgedMessagesStay) {
  // Both messages end up unsent, for different reasons: board 5 because its packet fails, board 7
  // because its area is exported without marks.
  sfsys s("!5 SF.ECHO 2:250/2\n/BRIDGE OUT\n!7 SF.OUT 2:250/3\n");
  s.write(5, {local("Stuck\x01")});
  s.write(7, {local("Bridged\x01")});
  s.sys.makedir("out/00FA0002.OUT");  // the packet cannot be written
  runresult r = s.sys.run({"-ES"});
  // A packet that cannot be written does not make the run fail; the console line tells of it and
  // the message waits for another scan.
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "-- not sent, message kept\n")) << r.out;
  // The line ends behind the node, with none of the "marked" words the other areas get.
  EXPECT_TRUE(contains(r.out, " Area SF.OUT #1 -- 2:250/3 \n")) << r.out;
  EXPECT_EQ(s.load(5).ptrs[0].sent, 0);
  EXPECT_EQ(s.load(7).ptrs[0].sent, 0);
  // Shows that the bridged message did go out, so its missing mark is not that of a failed export.
  EXPECT_EQ(s.packets(3).size(), 1u);
}

TEST(SpitfireRun, FixdatesMendsRecordDates) {
  sfsys s("!5 SF.ECHO 2:250/2\n", "FIXDATES\n");
  sfmsg bad = local("Old\x01");
  // Already sent, so it is not exported; its date must be mended even so.
  bad.sent = 1;
  bad.date = "xx-yy";
  sfmsg ahead = local("Later\x01");
  // Well formed, but in the future, which counts as invalid too.
  ahead.date = "12-31-37 23:59:59";
  s.write(5, {bad, local("Fine\x01"), ahead});
  runresult r = s.sys.run({"-ES"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " Area SF.ECHO #1 -- invalid date, fixed\n")) << r.out;
  EXPECT_FALSE(contains(r.out, " Area SF.ECHO #2 -- invalid")) << r.out;
  EXPECT_TRUE(contains(r.out, " Area SF.ECHO #3 -- invalid date, fixed\n")) << r.out;
  EXPECT_TRUE(contains(s.sys.log(), "Area SF.ECHO #1 -- invalid date, fixed"));
  board b = s.load(5);
  EXPECT_EQ(b.ptrs[0].sent, 1);
  EXPECT_NE(b.ptrs[0].date, "xx-yy");
  EXPECT_NE(b.ptrs[2].date, "12-31-37 23:59:59");
  // A good date must come through unchanged to the second.
  EXPECT_EQ(b.ptrs[1].date, "03-05-93 14:07:59");
  int mon = 0, day = 0, year = 0, h = 0, m = 0, sec = 0;
  // The new date depends on the clock, so only its form is tested: six numbers, with dashes and
  // colons where the record format has them.
  EXPECT_EQ(
      std::sscanf(b.ptrs[0].date.c_str(), "%d-%d-%d %d:%d:%d", &mon, &day, &year, &h, &m, &sec), 6)
      << b.ptrs[0].date;
  EXPECT_EQ(b.ptrs[2].sent, 1);  // mended, then exported
}

}  // namespace
