// The packet tosser end to end: packet order, set-aside and bad packets,
// resume records, passwords and the decisions on echomail and netmail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "common/e2e.h"
#include "config/areas.h"
#include "config/config.h"
#include "platform/platform.h"
#include "run/runstate.h"
#include "run/setup.h"
#include "toss/msgrec.h"
#include "toss/tosser.h"
#include "toss/tosstest.h"

namespace {

using tosstest::le16;
using tosstest::pm;

// A 2+ header written from the packet layout, from `o` to `d`.
std::string hdr(netaddr o = {2, 250, 2, 0}, netaddr d = {2, 250, 1, 0}, const std::string& pwd = "",
                uint16_t type = 2) {
  // The words go out low byte first and fill 58 bytes in all. Node numbers open the header, nets
  // follow the type word, and points come near the end.
  std::string h;
  le16(h, o.node);
  le16(h, d.node);
  // Seven zero words fill bytes 4 to 17, which puts the type word at 18.
  for (int i = 0; i < 7; i++) le16(h, 0);
  le16(h, type);
  le16(h, o.net);
  le16(h, d.net);
  h += '\xfe';
  h += '\0';
  std::string p = pwd;
  // The password field is exactly eight bytes: "Secret" gets two NULs, and a longer one would be
  // cut.
  p.resize(8, '\0');
  h += p;
  // The zones appear twice, here at 34 and 36 and again at 46 and 48.
  le16(h, o.zone);
  le16(h, d.zone);
  le16(h, 0);
  // The same word follows at 44 with its bytes swapped, as 1. A 2+ header is told from an older
  // one by these two agreeing.
  le16(h, 0x0100);
  h += std::string(2, '\0');
  le16(h, 1);
  le16(h, o.zone);
  le16(h, d.zone);
  le16(h, o.point);
  le16(h, d.point);
  h += std::string(4, '\0');
  return h;
}

// A complete echomail that has so far been seen by 250/2 alone, so the tests can tell what the
// tosser adds to SEEN-BY and PATH.
pm echo(const std::string& body, const std::string& area = "TEST.ECHO") {
  pm m;
  m.text = "AREA:" + area + "\r\x01MSGID: 2:250/2 1234abcd\r" + body +
           "\r--- test\r * Origin: elsewhere (2:250/2)\rSEEN-BY: 250/2\r\x01PATH: 250/2\r";
  return m;
}

pm netmail(netaddr to, const std::string& toname, const std::string& body) {
  pm m;
  m.dest = to;
  m.to = toname;
  // INTL has the destination first, then the origin. The point of `to` is not written, so these
  // messages go to nodes.
  m.text = "\x01INTL " + std::to_string(to.zone) + ":" + std::to_string(to.net) + "/" +
           std::to_string(to.node) + " 2:250/2\r" + body + "\r";
  return m;
}

// With no messages the result is a header followed directly by the end mark, which is a valid
// empty packet.
std::string packet(const std::vector<pm>& msgs, const std::string& h = hdr()) {
  std::string p = h;
  for (const pm& m : msgs) p += tosstest::packed(m);
  return p + tosstest::kEnd;
}

// Leaves out 1.MSG, which is the echo area's mark and not a message. Stored echomail therefore
// starts at 2.MSG.
std::vector<std::string> msgfiles(const fidosystem& fsys, const std::string& dir) {
  std::vector<std::string> v;
  for (const std::string& n : fsys.listdir(dir))
    if (n != "1.MSG") v.push_back(n);
  return v;
}

// Body text of a *.MSG file (after the 190-byte header).
std::string msgbody(const fidosystem& fsys, const std::string& file) {
  std::string s = fsys.readfile(file);
  // A file with nothing after the header gives an empty string, where substr could otherwise throw
  // on a shorter one.
  return s.size() > 190 ? s.substr(190) : "";
}

TEST(Tosser, PacketsInNameOrderWhateverTheirCase) {
  fidosystem fsys;
  // The files are created out of order on purpose. In byte order 3 comes before B and B before b,
  // so the two names that differ just in letter case still have a fixed order.
  fsys.writefile("in/0000000B.PKT", packet({echo("second")}));
  fsys.writefile("in/00000003.PKT", packet({echo("first")}));
  fsys.writefile("in/0000000b.pkt", packet({echo("third")}));
  runresult r = fsys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  size_t a = r.out.find("Searching packet 00000003.PKT");
  size_t b = r.out.find("Searching packet 0000000B.PKT");
  size_t c = r.out.find("Searching packet 0000000b.pkt");
  ASSERT_NE(a, std::string::npos) << r.out;
  ASSERT_NE(b, std::string::npos) << r.out;
  ASSERT_NE(c, std::string::npos) << r.out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_TRUE(fsys.listdir("in").empty());
  ASSERT_EQ(msgfiles(fsys, "echo/test").size(), 3u);
  // Message numbers show the order of storing: the first packet's message is 2.MSG and the third's
  // is 4.MSG.
  EXPECT_TRUE(contains(msgbody(fsys, "echo/test/2.MSG"), "first"));
  EXPECT_TRUE(contains(msgbody(fsys, "echo/test/4.MSG"), "third"));
  EXPECT_TRUE(contains(r.out, " Processed 3 messages in 3 packets"));
}

TEST(Tosser, EmptyPacketIsDeletedAndNoPacketsIsReported) {
  fidosystem fsys;
  runresult none = fsys.run({"-ET"});
  EXPECT_TRUE(contains(none.out, " No packet mail found in inbound directory.\n"));
  bool logged = false;
  for (const std::string& l : fsys.loglines())
    logged |= untimed(l) == ": VLMRS No mail packets in inbound area";
  EXPECT_TRUE(logged);

  fsys.writefile("in/00000001.PKT", packet({}));
  runresult r = fsys.run({"-ET"});
  EXPECT_TRUE(contains(r.out, " Packet tossed and deleted.\n")) << r.out;
  EXPECT_FALSE(fsys.exists("in/00000001.PKT"));
}

TEST(Tosser, UnreadableAndWrongTypePacketsBecomeBad) {
  fidosystem fsys;
  // 20 bytes cannot hold the 58-byte header, so this one fails before its type is looked at.
  fsys.writefile("in/00000001.PKT", std::string(20, 'x'));
  // The .BAD name is taken already, which forces the next candidate, .BA1; the older file must
  // keep its contents.
  fsys.writefile("in/00000001.BAD", "an older bad packet");
  fsys.writefile("in/00000002.PKT", packet({echo("never")}, hdr({2, 250, 2, 0}, {2, 250, 1, 0}, "", 3)));
  runresult r = fsys.run({"-ET"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, " bad packet, renaming to 00000001.BA1...\n")) << r.out;
  EXPECT_EQ(fsys.readfile("in/00000001.BAD"), "an older bad packet");
  EXPECT_TRUE(fsys.exists("in/00000001.BA1"));
  EXPECT_TRUE(contains(r.out, " Error: Packet type 3!? I can't read this type!\n"));
  EXPECT_TRUE(contains(r.out, " Packet renamed to 00000002.BAD\n"));
  EXPECT_TRUE(msgfiles(fsys, "echo/test").empty());
}

TEST(Tosser, BadNameCandidates) {
  // When .BAD is taken the first free of .BA1-.BA9, then .B10-.B99.
  EXPECT_EQ(badpktname("00000001.PKT").substr(8), ".BAD");
}

TEST(Tosser, SelectiveNotouchSetsAsideAndNextRunChecksAgain) {
  fidosystem fsys(fidosystem::defaultconfig() + "NOTOUCH 2:250/9\n");
  // The header's destination, 250/9, is what NOTOUCH is matched against.
  fsys.writefile("in/0000000B.PKT", packet({echo("held")}, hdr({2, 250, 2, 0}, {2, 250, 9, 0})));
  runresult r = fsys.run({"-ET"});
  EXPECT_TRUE(contains(r.out, "for 250/9, selective NOTOUCH active, ignoring\n")) << r.out;
  // Setting aside replaces the first character of the name with X, which keeps the packet out of
  // the normal search but in the inbound.
  EXPECT_TRUE(fsys.exists("in/X000000B.PKT"));
  EXPECT_FALSE(fsys.exists("in/0000000B.PKT"));

  // With NOTOUCH gone, the next run gives the packet its old name back before searching it, so the
  // X name must not remain.
  fsys.writeconfig(fidosystem::defaultconfig());
  runresult again = fsys.run({"-ET"});
  EXPECT_TRUE(contains(again.out, "Searching packet 0000000B.PKT")) << again.out;
  EXPECT_FALSE(fsys.exists("in/X000000B.PKT"));
}

TEST(Tosser, NotouchAloneIgnoresPacketsForOthers) {
  // Without an address NOTOUCH covers each packet that is not for one of our addresses: the one
  // for 250/1 is tossed, the one for 250/7 set aside.
  fidosystem fsys(fidosystem::defaultconfig() + "NOTOUCH\n");
  fsys.writefile("in/00000001.PKT", packet({echo("mine")}));
  fsys.writefile("in/00000002.PKT", packet({echo("theirs")}, hdr({2, 250, 2, 0}, {2, 250, 7, 0})));
  runresult r = fsys.run({"-ET"});
  EXPECT_TRUE(contains(r.out, "for 250/7, NOTOUCH active, ignoring\n")) << r.out;
  EXPECT_TRUE(fsys.exists("in/X0000002.PKT"));
  EXPECT_EQ(msgfiles(fsys, "echo/test").size(), 1u);
}

TEST(Tosser, AResumeRecordTheTossJournalDoesNotBackIsIgnored) {
  // Other systems can place files in the inbound: a record naming a packet
  // with an offset deep inside it must not skip a single message of it.
  fidosystem fsys;
  std::vector<pm> msgs;
  for (int i = 1; i <= 6; i++) msgs.push_back(echo("message number " + std::to_string(i)));
  std::string pkt = packet(msgs);
  fsys.writefile("in/0000ABCD.PKT", pkt);
  // The offset of the fifth message's type word.
  size_t off = tosstest::header().size();
  // Header plus the first four packed messages gives the start of the fifth. If this record were
  // believed, four messages would be lost.
  for (int i = 0; i < 4; i++) off += tosstest::packed(msgs[i]).size();
  std::string rec = "0000ABCD.PKT";
  // The record is 17 bytes: the name in a field of 13, padded with NULs, then a 32-bit offset
  // written as low word and high word.
  rec.resize(13, '\0');
  le16(rec, static_cast<uint16_t>(off));
  le16(rec, static_cast<uint16_t>(off >> 16));
  fsys.writefile("in/VELMARIS.MAX", rec);
  runresult r = fsys.run({"-ET"});
  EXPECT_TRUE(contains(r.out, " Resume record VELMARIS.MAX does not agree with the toss journal, ignored\n"))
      << r.out;
  EXPECT_FALSE(contains(r.out, "Resuming interrupted packet")) << r.out;
  // All six are stored, so tossing began at the first message; the record itself is deleted along
  // with the packet.
  EXPECT_EQ(msgfiles(fsys, "echo/test").size(), 6u) << r.out;
  EXPECT_FALSE(fsys.exists("in/VELMARIS.MAX"));
  EXPECT_FALSE(fsys.exists("in/0000ABCD.PKT"));
}

TEST(Tosser, ResumeRecordsThatCannotBeTrustedAreIgnored) {
  // The first two names fail as names, one for its path and one for its length. The last two are
  // well formed but have no journal entry behind them, whether the packet exists (00000001) or not
  // (00000009).
  static const struct {
    const char* name;
    const char* expect;
  } cases[] = {
      {"../../etc/x", " Resume record names no valid packet, ignored\n"},
      {"LONGPACKETNAME.PKT", " Resume record names no valid packet, ignored\n"},
      {"00000009.PKT", " Resume record VELMARIS.MAX does not agree with the toss journal, ignored\n"},
      {"00000001.PKT", " Resume record VELMARIS.MAX does not agree with the toss journal, ignored\n"},
  };
  for (const auto& c : cases) {
    fidosystem fsys;
    fsys.writefile("in/00000001.PKT", packet({echo("whole packet")}));
    std::string rec = c.name;
    // The resize also cuts: the 18 characters of LONGPACKETNAME.PKT become 13 with no closing NUL,
    // so the reader must not count on finding one.
    rec.resize(13, '\0');
    // The length is given because the literal contains NULs; without it the string would end after
    // the first byte. The offset is 64.
    rec += std::string("\x40\0\0\0", 4);
    fsys.writefile("in/VELMARIS.MAX", rec);
    runresult r = fsys.run({"-ET"});
    EXPECT_TRUE(contains(r.out, c.expect)) << c.name << "\n" << r.out;
    EXPECT_EQ(msgfiles(fsys, "echo/test").size(), 1u) << c.name;
    EXPECT_FALSE(fsys.exists("in/VELMARIS.MAX")) << c.name;
  }
}

TEST(Tosser, AResumeRecordThatIsALinkIsNeitherReadNorWrittenThrough) {
  fidosystem fsys;
  fsys.writefile("in/00000001.PKT", packet({echo("whole packet")}));
  std::string rec = "00000001.PKT";
  rec.resize(13, '\0');
  rec += std::string("\x40\0\0\0", 4);
  fsys.writefile("elsewhere.max", rec);
  // The link's target holds a well-formed record, so the record is refused for being a link and
  // not for its contents.
  ASSERT_EQ(symlink((fsys.dir() + "/elsewhere.max").c_str(), (fsys.dir() + "/in/VELMARIS.MAX").c_str()), 0);
  runresult r = fsys.run({"-ET"});
  EXPECT_TRUE(contains(r.out, " Resume record VELMARIS.MAX is not a plain file, ignored\n")) << r.out;
  EXPECT_EQ(msgfiles(fsys, "echo/test").size(), 1u) << r.out;
  // The target must keep its bytes: removing or rewriting the record must not reach through the
  // link.
  EXPECT_EQ(fsys.readfile("elsewhere.max"), rec);
}

TEST(Tosser, LongPacketNamesGetDosNames) {
  fidosystem fsys;
  fsys.writefile("in/averyverylongname.pkt", packet({echo("long name")}));
  runresult r = fsys.run({"-ET"});
  EXPECT_EQ(msgfiles(fsys, "echo/test").size(), 1u) << r.out;
  // Nothing is left under the long name or under the short one it was given.
  EXPECT_TRUE(fsys.listdir("in").empty());
}

TEST(Tosser, PasswordsGuardEchomailButNotNetmail) {
  // NOWARN: the reasons file does not become netmail of its own.
  std::string cfg = fidosystem::defaultconfig() + "NOWARN\nPKTPWD 2:250/2 Secret\n";
  fidosystem fsys(cfg);
  // One packet carries both kinds of mail, so the wrong password can be seen to stop the echomail
  // while the netmail beside it goes through.
  fsys.writefile("in/00000001.PKT",
                packet({echo("with wrong password"), netmail({2, 250, 1, 0}, "Test Sysop", "hi")},
                       hdr({2, 250, 2, 0}, {2, 250, 1, 0}, "WRONG")));
  runresult r = fsys.run({"-ET"});
  EXPECT_TRUE(contains(r.out, " Password error! No echomail will be imported from this packet.\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, " Echomail message (area TEST.ECHO) in unprotected packet, bad message created!\n"));
  EXPECT_TRUE(msgfiles(fsys, "echo/test").empty());
  // Exactly one file: the netmail from the packet, with no notice about the bad message next to
  // it.
  EXPECT_EQ(fsys.listdir("netmail").size(), 1u);

  // The same password in other letter case is good.
  fsys.writefile("in/00000002.PKT", packet({echo("right password")}, hdr({2, 250, 2, 0}, {2, 250, 1, 0}, "sECRET")));
  runresult ok = fsys.run({"-ET"});
  EXPECT_FALSE(contains(ok.out, "Password error")) << ok.out;
  // One message, from the second packet; the one refused earlier is not brought in later.
  EXPECT_EQ(msgfiles(fsys, "echo/test").size(), 1u);
}

TEST(Tosser, RoutedEchomail) {
  pm m = echo("for someone else");
  // The packet is still addressed to us; it is the message's own destination, 250/5, that makes
  // the echomail routed.
  m.dest = {2, 250, 5, 0};
  {
    fidosystem fsys;
    fsys.writefile("in/00000001.PKT", packet({m}));
    runresult r = fsys.run({"-ET"});
    EXPECT_TRUE(contains(r.out, " Routed echomail -- bad message created\n")) << r.out;
    EXPECT_TRUE(fsys.listdir("out").empty());
  }
  {
    fidosystem fsys(fidosystem::defaultconfig() + "ROUTECHO\n");
    fsys.writefile("in/00000001.PKT", packet({m}));
    runresult r = fsys.run({"-ET"});
    EXPECT_TRUE(contains(r.out, " Routed echomail -- ROUTECHO active, message forwarded\n")) << r.out;
    // Outbound names are net and node in hex: 250 is 00FA and 5 is 0005.
    ASSERT_TRUE(fsys.exists("out/00FA0005.OUT"));
    std::string p = fsys.readfile("out/00FA0005.OUT");
    // Our node 1 joins both lines. SEEN-BY is sorted, giving "250/1 2", while PATH keeps the order
    // of travel, giving "250/2 1".
    EXPECT_TRUE(contains(p, "SEEN-BY: 250/1 2\r\x01PATH: 250/2 1\r")) << p;
    EXPECT_TRUE(msgfiles(fsys, "echo/test").empty());
  }
}

TEST(Tosser, UnknownAreaAndSecureMode) {
  fidosystem fsys(fidosystem::defaultconfig() + "SECURE\n");
  pm stranger = echo("from a system that is no link");
  fsys.writefile("in/00000001.PKT", packet({echo("nowhere", "NO.SUCH.AREA")}));
  fsys.writefile("in/00000002.PKT", packet({stranger}, hdr({2, 250, 8, 0}, {2, 250, 1, 0})));
  runresult r = fsys.run({"-ET"});
  EXPECT_TRUE(contains(r.out, " Unknown area NO.SUCH.AREA!\n")) << r.out;
  EXPECT_TRUE(msgfiles(fsys, "echo/test").empty());
  // Both count as bad: one for its unknown area, one because its sender 250/8 is not a link of a
  // known area under SECURE.
  EXPECT_TRUE(contains(r.out, "    \"Bad\": 2\n")) << r.out;
}

TEST(Tosser, NetmailForOthersByTheSwitches) {
  pm m = netmail({2, 250, 7, 0}, "Someone", "passing through");
  // `packed` means a packet for 250/7 in the outbound, `stored` a file in the netmail directory.
  // NOFORWARD gives neither and KEEPNETMAIL gives both, while -NT on the command line overrides
  // STOPSIGN.
  static const struct {
    const char* extra;
    std::vector<std::string> args;
    const char* console;
    bool packed;
    bool stored;
  } cases[] = {
      {"", {"-ET"}, " Message for 250/7, forwarded\n", true, false},
      {"NOFORWARD\n", {"-ET"}, " Message for 250/7, NOFORWARD in effect\n", false, false},
      {"STOPSIGN\n", {"-ET"}, " Message for 250/7, STOPSIGN active, *.MSG created\n", false, true},
      {"STOPSIGN\n", {"-ET", "-NT"}, " Message for 250/7, forwarded\n", true, false},
      {"NONETPACK\n", {"-ET"}, " Message for 250/7, *.MSG created\n", false, true},
      {"KEEPNETMAIL\n", {"-ET"}, " Message for 250/7, forwarded, copy kept\n", true, true},
  };
  for (const auto& c : cases) {
    // NOWARN keeps notices out of the netmail directory, so whether it is empty depends on the
    // message alone.
    fidosystem fsys(fidosystem::defaultconfig() + "NOWARN\n" + c.extra);
    fsys.writefile("in/00000001.PKT", packet({m}));
    runresult r = fsys.run(c.args);
    EXPECT_TRUE(contains(r.out, c.console)) << c.extra << "\n" << r.out;
    EXPECT_EQ(fsys.exists("out/00FA0007.OUT"), c.packed) << c.extra;
    EXPECT_EQ(fsys.listdir("netmail").empty(), !c.stored) << c.extra;
  }
}

TEST(Tosser, NetmailToSysopTakesTheSysopName) {
  fidosystem fsys;
  // The name is matched without regard to letter case and replaced by the configured sysop name.
  fsys.writefile("in/00000001.PKT", packet({netmail({2, 250, 1, 0}, "sYsOp", "hello sysop")}));
  runresult r = fsys.run({"-ET"});
  // The netmail directory has no mark file, so the first message there is 1.MSG.
  ASSERT_EQ(fsys.listdir("netmail"), std::vector<std::string>{"1.MSG"}) << r.out;
  std::string m = fsys.readfile("netmail/1.MSG");
  // The addressee starts at byte 36 of the header; c_str() makes the comparison stop at the
  // field's NUL.
  EXPECT_EQ(std::string(m.c_str() + 36), "Test Sysop");
}

TEST(Tosser, DamagedPacketKeepsItsGoodMessages) {
  fidosystem fsys;
  // After the first message the tosser meets 37 bytes that are no message and has to search on for
  // the next one. The packet also simply stops after it.
  std::string p = hdr() + tosstest::packed(echo("good one")) + std::string(37, '\x7f') +
                  tosstest::packed(echo("good two"));
  fsys.writefile("in/00000001.PKT", p);  // garbage in between, and no end mark
  runresult r = fsys.run({"-ET"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> files = msgfiles(fsys, "echo/test");
  ASSERT_EQ(files.size(), 2u) << r.out;
  EXPECT_TRUE(contains(msgbody(fsys, "echo/test/3.MSG"), "good two"));
}

TEST(Tosser, LowOutboundSpaceLeavesThePackets) {
  // The threshold is set so high that the space check fails before any packet is opened.
  fidosystem fsys(fidosystem::defaultconfig() + "THRESHOLD 4000000000\n");
  fsys.writefile("in/00000001.PKT", packet({echo("stays")}));
  runresult r = fsys.run({"-ET"});
  EXPECT_TRUE(contains(r.out, " Disk space low on outbound drive!\n Aborting with untossed packets!\n"))
      << r.out;
  EXPECT_TRUE(fsys.exists("in/00000001.PKT"));
}

}  // namespace

// In-process: the Nth write fails while a message is stored, so the packet
// must stay with the resume point at that message, and the next toss must
// store exactly the messages not yet stored.
namespace failing {
// Number of calls up to and including the one that fails; 0 lets everything through.
int left = 0;
long write(int fd, const void* buf, size_t n) {
  // With 3, two writes succeed and the third returns -1. The counter is then 0, so later writes
  // work again and just one failure is produced.
  if (left > 0 && --left == 0) return -1;
  return ::write(fd, buf, n);
}
}  // namespace failing

TEST(TosserInProcess, FailedStoreKeepsPacketAndResumesAtThatMessage) {
  fidosystem fsys;
  std::vector<pm> msgs;
  for (int i = 1; i <= 4; i++) msgs.push_back(echo("stored once " + std::to_string(i)));
  fsys.writefile("in/00000001.PKT", packet(msgs));

  // There is no child process here, so the start-up steps are done by hand: state, directory,
  // configuration, areas, then buffers. The configuration is read from the directory just entered.
  resetrunstate();
  ASSERT_TRUE(changedir(fsys.dir()));
  run.startdir = fsys.dir();
  readconfig();
  readareafile();
  ASSERT_TRUE(allocbuffers());
  testing::internal::CaptureStdout();
  tosspkts();  // creates the area's 1.MSG mark and the first message
  std::string first = testing::internal::GetCapturedStdout();
  ASSERT_EQ(msgfiles(fsys, "echo/test").size(), 4u) << first;

  // Second packet: the third message's file write fails.
  for (const std::string& f : msgfiles(fsys, "echo/test")) fsys.removefile("echo/test/" + f);
  // The directory cache and the area table still reflect the deleted files, so both are renewed
  // before the second toss.
  flushdircache();
  resetareas();
  readareafile();
  fsys.writefile("in/00000002.PKT", packet(msgs));
  failing::left = 3;
  ::sys.write = failing::write;
  testing::internal::CaptureStdout();
  tosspkts();
  std::string out = testing::internal::GetCapturedStdout();
  // The real write is restored at once; the resume record and the next toss depend on it.
  resetsyscalls();
  EXPECT_TRUE(fsys.exists("in/00000002.PKT")) << out;
  // A packet that was not finished keeps its name in run.curpkt, and this is what writeresume
  // records.
  EXPECT_EQ(run.curpkt, "00000002.PKT");
  ASSERT_TRUE(writeresume());
  // Cleared so that the next toss learns of the packet from the record on disk and not from
  // memory.
  run.curpkt.clear();
  size_t stored = msgfiles(fsys, "echo/test").size();
  // The failure has to have cost at least one message, or resuming would prove nothing.
  EXPECT_LT(stored, 4u) << out;

  testing::internal::CaptureStdout();
  tosspkts();
  out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(contains(out, "Resuming interrupted packet 00000002.PKT")) << out;
  EXPECT_FALSE(fsys.exists("in/00000002.PKT"));
  std::vector<std::string> files = msgfiles(fsys, "echo/test");
  ASSERT_EQ(files.size(), 4u) << out;
  for (int i = 1; i <= 4; i++) {
    int found = 0;
    for (const std::string& f : files)
      found += contains(msgbody(fsys, "echo/test/" + f), "stored once " + std::to_string(i));
    // Exactly one file per number: 0 would mean a message was skipped on resuming, 2 that one was
    // stored twice.
    EXPECT_EQ(found, 1) << i;
  }
  changedir("/");
  resetrunstate();
}

TEST(Tosser, ForgedLocalAttachFromOutsideNeverSendsLocalFiles) {
  // A packet claims our own address as origin and asks for a file attach of
  // a local file; stored in transit, then scanned, it must travel as it is.
  fidosystem fsys(fidosystem::defaultconfig() + "STOPSIGN\n");
  fsys.writefile("secret.txt", "not for export");
  pm m = netmail({2, 250, 7, 0}, "Someone", "give me your files");
  m.orig = {2, 250, 1, 0};
  m.text = "\x01INTL 2:250/7 2:250/1\rgive me your files\r";
  m.attr = 0x0010 | 0x0100;  // file attached, local
  // In a file attach the subject holds the path of the file, here one that really exists on this
  // system.
  m.subj = fsys.path("secret.txt");
  fsys.writefile("in/00000001.PKT", packet({m}));
  // STOPSIGN makes the toss store the message as a *.MSG, which puts it in front of the scanner in
  // the second run.
  runresult r = fsys.run({"-ET"});
  ASSERT_TRUE(contains(r.out, "STOPSIGN active, *.MSG created")) << r.out;
  runresult scan = fsys.run({"-NS"});
  EXPECT_EQ(scan.status, 0) << scan.out;
  // Names are gathered from the outbound and from the main, netmail and inbound directories, so a
  // list written in any of these places is found.
  std::vector<std::string> all = fsys.listdir("out");
  for (const std::string& d : {std::string("."), std::string("netmail"), std::string("in")})
    for (const std::string& n : fsys.listdir(d)) all.push_back(n);
  for (const std::string& n : all) {
    // Lists of files to send have names ending in LO, such as .FLO. None may exist, since one
    // would queue the local file.
    EXPECT_FALSE(n.size() > 3 && (n.substr(n.size() - 2) == "LO" || n.substr(n.size() - 2) == "lo"))
        << n << "\n" << scan.out;
  }
}

TEST(Tosser, TransitNetmailTakesItsZoneFromIntl) {
  fidosystem fsys(fidosystem::defaultconfig() + "AKA 10:633/1\nNOWARN\n");
  pm m = netmail({10, 633, 2, 0}, "Far Away", "to another zone");
  // The packet header says zone 2 on both sides, so zone 10 has to come from the message.
  fsys.writefile("in/00000001.PKT", packet({m}));
  runresult r = fsys.run({"-ET"});
  EXPECT_TRUE(contains(r.out, " Message for 10:633/2, ")) << r.out;
  EXPECT_TRUE(contains(r.out, "    Forwarded: 1\n")) << r.out;
  // Another zone gets its own directory with the zone in hex as suffix: zone 10 is out.00a, net
  // 633 is 0279 and node 2 is 0002.
  EXPECT_TRUE(fsys.exists("out.00a/02790002.OUT")) << r.out;
  // The same name in the plain outbound would mean the mail had been packed for 2:633/2.
  EXPECT_FALSE(fsys.exists("out/02790002.OUT"));
}
