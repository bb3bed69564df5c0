// Tossing into JAM areas through the velmaris binary: the header fields,
// subfields, text, attributes and reply links of the stored messages, the
// JAMNETMAIL base, the area file's JAM form and the statistics, and a toss
// that cannot write the base.
#include <ctime>

#include "common/e2e.h"
#include "msgbase/jam/jamtest.h"
#include "toss/tosstest.h"

using tosstest::pm;
using jamtest::jamhold;

namespace {

// TEST.JAM has the links 2:250/2 and 2:250/3, which is why node 3 turns up in the stored SEEN-BY.
// /BRIDGE IN applies to the area on the line after it.
const char* kAreas =
    "Velmaris test system\n"
    "={dir}/jam/test TEST.JAM 2:250/2 2:250/3\n"
    "/BRIDGE IN\n"
    "={dir}/jam/bridged BRIDGED.JAM 2:250/2\n";

struct stored {
  jammsghdr h;
  std::string text;
};

// Every message of a base, read with the codec.
std::vector<stored> readall(const std::string& path, jambasehdr* base = nullptr) {
  std::vector<stored> out;
  jamhold b;
  // A base that does not open gives an empty list and no test failure. AreaFileForms relies on
  // this for the rows that store nothing in jam/x.
  if (jamopen(b, path, jamopenmode::kRead) != jamresult::kOk) return out;
  // The base header is copied only after a successful open. On failure the caller's struct keeps
  // what it held.
  if (base) *base = b.hdr;
  // The highest number is included in the loop. Numbers that cannot be read are skipped, so a
  // position in the result need not match a message number.
  for (uint32_t n = b.hdr.basemsgnum; n <= jamhighest(b); n++) {
    stored s;
    if (jamreadmsg(b, n, s.h) != jamresult::kOk) continue;
    jamreadtext(b, s.h, s.text);
    out.push_back(std::move(s));
  }
  return out;
}

std::string field(const jammsghdr& h, uint16_t id) {
  const std::string* f = jamfield(h, id);
  return f ? *f : "<none>";
}

std::vector<std::string> fields(const jammsghdr& h, uint16_t id) {
  // An ID may occur several times in one header. All its values are returned in stored order, so
  // tests can check the order of the kludges as well.
  std::vector<std::string> out;
  for (const jamsubfield& f : h.subs)
    if (f.loid == id) out.push_back(f.data);
  return out;
}

pm echo(const std::string& area, const std::string& kludges, const std::string& body) {
  // The caller's kludges need their own \x01 and \r, and the body has to end with a line end, or
  // the tear line would run on from its last line.
  pm m;
  m.from = "Joe Sender";
  m.to = "All";
  m.subj = "Subject of " + area;
  m.text = "AREA:" + area + "\r" + kludges + body + "--- test\r * Origin: far away (2:251/10)\r" +
           "SEEN-BY: 250/2 251/10\r\x01PATH: 251/10 250/2\r";
  return m;
}

TEST(JamToss, EchomailIsStoredWithItsKludgesAsSubfields) {
  fidosystem sys(fidosystem::defaultconfig(), kAreas);
  std::string p = tosstest::header();
  // The literal is split before CHRS because C is a hexadecimal digit, and "\x01C" would be read
  // as one single character.
  p += tosstest::packed(echo("TEST.JAM",
                             "\x01MSGID: 2:251/10 0000abcd\r\x01PID: Ed 1.0\r\x01TZUTC: 0100\r"
                             "\x01" "CHRS: CP437 2\r",
                             "First line\r\rThird line\n"));
  // This REPLY spells the serial in capitals while the MSGID it answers has small letters, so the
  // link is found only if case is ignored.
  p += tosstest::packed(echo("TEST.JAM", "\x01MSGID: 2:251/10 0000abce\r\x01REPLY: 2:251/10 0000ABCD\r",
                             "A reply\r"));
  p += tosstest::packed(echo("TEST.JAM", "\x01MSGID: 2:251/10 0000abcf\r\x01REPLY: 2:251/10 0000abcd\r",
                             "A second reply\r"));
  p += tosstest::packed(echo("BRIDGED.JAM", "", "Bridged\r"));
  sys.writefile("in/00000001.PKT", p + tosstest::kEnd);
  // The times before and after the run enclose the moment of storing, so dateprocessed can be
  // checked without knowing it exactly.
  time_t before = time(nullptr);
  runresult r = sys.run({"-ET"});
  time_t after = time(nullptr);
  ASSERT_EQ(r.status, 0) << r.out;

  jambasehdr base;
  std::vector<stored> msgs = readall(sys.path("jam/test"), &base);
  ASSERT_EQ(msgs.size(), 3u) << r.out;
  EXPECT_EQ(base.activemsgs, 3u);
  // Each stored message moves the counter on by one. The reply links written into the first
  // message's header add nothing to it.
  EXPECT_EQ(base.modcounter, 3u);
  const jammsghdr& h = msgs[0].h;
  EXPECT_EQ(h.msgnum, 1u);
  EXPECT_EQ(field(h, kJamSubSender), "Joe Sender");
  EXPECT_EQ(field(h, kJamSubReceiver), "All");
  EXPECT_EQ(field(h, kJamSubSubject), "Subject of TEST.JAM");
  EXPECT_EQ(field(h, kJamSubOAddress), "2:251/10");  // from the origin line
  EXPECT_EQ(field(h, kJamSubDAddress), "<none>");
  EXPECT_EQ(field(h, kJamSubMsgId), "2:251/10 0000abcd");
  EXPECT_EQ(h.msgidcrc, jamcrc("2:251/10 0000abcd"));
  EXPECT_EQ(h.replycrc, kJamNone);
  EXPECT_EQ(field(h, kJamSubPid), "Ed 1.0");
  // PID has a subfield type of its own. Kludges without one are kept whole, name included but
  // without the \x01, in the order they arrived.
  EXPECT_EQ(fields(h, kJamSubFtsKludge), (std::vector<std::string>{"TZUTC: 0100", "CHRS: CP437 2"}));
  // The packet listed 250/2 and 251/10. The toss adds this system, 250/1, and the other link,
  // 250/3, and a repeated net is left out: 2 and 3 stand for 250/2 and 250/3.
  EXPECT_EQ(fields(h, kJamSubSeenBy), (std::vector<std::string>{"250/1 2 3 251/10"}));
  // This system's 250/1 is added at the end, written as 1 because the entry before it has the same
  // net.
  EXPECT_EQ(fields(h, kJamSubPath), (std::vector<std::string>{"251/10 250/2 1"}));
  // The third line arrived ending in \n and is stored ending in \r. The tear and origin lines stay
  // in the text, while AREA, the kludges, SEEN-BY and PATH are gone from it.
  EXPECT_EQ(msgs[0].text, "First line\r\rThird line\r--- test\r * Origin: far away (2:251/10)\r");
  // Tossed mail is marked sent at once, so that a later scan does not export it again.
  EXPECT_EQ(h.attr, kJamTypeEcho | kJamSent);
  // tm_year counts from 1900 and tm_mon from 0, so 93 and 2 mean March 1993. timegm takes the
  // fields as UTC, which turns the written clock time into seconds without any zone being applied.
  struct tm t {};
  t.tm_year = 93;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 7;
  t.tm_sec = 59;
  EXPECT_EQ(h.datewritten, static_cast<uint32_t>(timegm(&t)));  // 05 Mar 93 14:07:59 as written
  EXPECT_GE(h.dateprocessed, jamtime(static_cast<uint32_t>(before)));
  EXPECT_LE(h.dateprocessed, jamtime(static_cast<uint32_t>(after)));
  EXPECT_EQ(h.datereceived, 0u);

  // The replies hang under the first message, found by its MSGID in any case.
  EXPECT_EQ(msgs[1].h.replyto, 1u);
  // The reply spelled its serial 0000ABCD, but jamcrc works on lower-case text, so the two
  // spellings have the same CRC.
  EXPECT_EQ(msgs[1].h.replycrc, jamcrc("2:251/10 0000abcd"));
  EXPECT_EQ(msgs[2].h.replyto, 1u);
  // The replies form a chain: the first message points to 2, message 2 points on to 3, and the 0
  // in message 3 ends it.
  EXPECT_EQ(h.reply1st, 2u);
  EXPECT_EQ(msgs[1].h.replynext, 3u);
  EXPECT_EQ(msgs[2].h.replynext, 0u);

  // The index: the receiver's CRC and the header's place.
  jamhold b;
  ASSERT_EQ(jamopen(b, sys.path("jam/test"), jamopenmode::kRead), jamresult::kOk);
  jamidx ix;
  ASSERT_EQ(jamreadidx(b, 2, ix), jamresult::kOk);
  EXPECT_EQ(ix.usercrc, jamcrc("all"));

  std::vector<stored> bridged = readall(sys.path("jam/bridged"));
  ASSERT_EQ(bridged.size(), 1u);
  EXPECT_EQ(bridged[0].h.attr, kJamTypeEcho) << "a /BRIDGE IN area's copy waits for the scan";

  // The statistics know the base type.
  std::string log = sys.log();
  EXPECT_TRUE(contains(log, "JAM TEST.JAM: 3 in")) << log;
  EXPECT_TRUE(contains(r.out, "JAM TEST.JAM")) << r.out;
}

TEST(JamToss, NetmailForThisSystemGoesIntoTheJamNetmailBase) {
  std::string config = fidosystem::defaultconfig() + "JAMNETMAIL {dir}/jam/netmail\n";
  fidosystem sys(config, "Velmaris test system\n");
  sys.makedir("jam");
  pm m;
  m.from = "Ann Sender";
  m.to = "Test Sysop";
  m.subj = "For you";
  m.attr = 0x0001 | 0x0002;  // private, crash (the flavour is not kept without KEEPATTRS)
  // The point is 0 here and comes only from the FMPT line in the text. The stored address
  // 2:251/10.7 shows that the two were put together.
  m.orig = {2, 251, 10, 0};
  m.text = "\x01INTL 2:250/1 2:251/10\r\x01" "FMPT 7\r\x01MSGID: 2:251/10.7 12345678\rHello sysop\r"
           "\x01Via 2:251/10 @20270103.120000 crashmail\r";
  std::string p = tosstest::header() + tosstest::packed(m) + tosstest::kEnd;
  sys.writefile("in/00000001.PKT", p);
  runresult r = sys.run({"-ET", "-NT"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<stored> msgs = readall(sys.path("jam/netmail"));
  ASSERT_EQ(msgs.size(), 1u) << r.out;
  const jammsghdr& h = msgs[0].h;
  EXPECT_EQ(field(h, kJamSubOAddress), "2:251/10.7");
  EXPECT_EQ(field(h, kJamSubDAddress), "2:250/1");
  EXPECT_EQ(field(h, kJamSubReceiver), "Test Sysop");
  EXPECT_EQ(field(h, kJamSubMsgId), "2:251/10.7 12345678");
  // INTL and FMPT are not among the stored kludges, because what they say is already in the
  // address subfields. The Via line has no such place and is kept in full.
  EXPECT_EQ(fields(h, kJamSubFtsKludge),
            std::vector<std::string>{"Via 2:251/10 @20270103.120000 crashmail"});
  EXPECT_EQ(msgs[0].text, "Hello sysop\r");
  EXPECT_EQ(h.attr, kJamTypeNet | kJamPrivate) << std::hex << h.attr;
  EXPECT_TRUE(sys.listdir("netmail").empty()) << "stored in the base, not as *.MSG";

  // A *.MSG netmail for this system in the netmail directory goes the same way (-NT).
  std::string hdr = std::string("Joe Local") + std::string(27, '\0') + "Test Sysop" +
                    std::string(26, '\0') + "Local one" + std::string(63, '\0') +
                    "05 Mar 93  14:07:59" + std::string(1, '\0');
  // The texts fill 36, 36, 72 and 20 bytes, and these thirteen 16-bit numbers bring the header to
  // 190. The 1, 1 and 250, 250 make both sender and receiver 250/1, and 0x0100 is the local flag,
  // checked at the end.
  for (uint16_t v : {0, 1, 1, 0, 250, 250, 0, 0, 0, 0, 0, 0x0100, 0}) tosstest::le16(hdr, v);
  sys.writefile("netmail/2.MSG", hdr + "Written here\r");
  r = sys.run({"-NT"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "tossed and deleted")) << r.out;
  msgs = readall(sys.path("jam/netmail"));
  // The second run adds to the base, so the message from the packet is still the first and the
  // local one is the second.
  ASSERT_EQ(msgs.size(), 2u) << r.out;
  EXPECT_EQ(field(msgs[1].h, kJamSubSender), "Joe Local");
  EXPECT_EQ(msgs[1].text, "Written here\r");
  EXPECT_TRUE(msgs[1].h.attr & kJamLocal) << std::hex << msgs[1].h.attr;
}

TEST(JamToss, AreaFileForms) {
  // stored looks at jam/x alone. The row with newdir expects nothing there because its base
  // belongs in another directory, which the toss has to create.
  static const struct {
    const char* line;
    const char* config;  // more configuration lines
    bool stored;         // a TEST.JAM message lands in jam/x
    const char* out;     // the console says
  } cases[] = {
      {"={dir}/jam/x TEST.JAM 2:250/2", "", true, ""},
      {"=jam/x TEST.JAM", "", true, ""},  // relative to the start directory
      {"=C:\\JAM\\X TEST.JAM", "DRIVE C: {dir}\n", true, ""},  // DOS-shaped, any letter case
      {"={dir}/newdir/x TEST.JAM", "", false, "Created message directory"},
      {"= TEST.JAM", "", false, "Nonsense in areafile?"},
  };
  for (const auto& c : cases) {
    fidosystem sys(fidosystem::defaultconfig() + c.config,
                   std::string("Velmaris test system\n") + c.line + "\n");
    sys.makedir("jam");
    sys.writefile("in/00000001.PKT", tosstest::header() +
                                         tosstest::packed(echo("TEST.JAM", "", "Body\r")) +
                                         tosstest::kEnd);
    runresult r = sys.run({"-ET"});
    // The run ends with 0 for every row, even the one whose area line is rejected: a bad line is
    // reported on the console but does not fail the toss.
    EXPECT_EQ(r.status, 0) << c.line << "\n" << r.out;
    EXPECT_EQ(readall(sys.path("jam/x")).size(), c.stored ? 1u : 0u) << c.line << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, c.out)) << c.line << "\n" << r.out;
  }
}

TEST(JamToss, ABaseThatCannotBeOpenedKeepsThePacket) {
  fidosystem sys(fidosystem::defaultconfig(), kAreas);
  // A directory with the header file's name cannot be opened as a file, which makes opening the
  // base fail whatever rights the test runs with.
  sys.makedir("jam/test.jhr");  // where the header file belongs: a directory
  std::string p = tosstest::header() + tosstest::packed(echo("TEST.JAM", "", "Body\r")) + tosstest::kEnd;
  sys.writefile("in/00000001.PKT", p);
  runresult r = sys.run({"-ET"});
  EXPECT_TRUE(contains(r.out, "Error: can't open JAM base")) << r.out;
  EXPECT_TRUE(sys.exists("in/00000001.PKT")) << r.out;
  // With the obstacle gone, the packet that was kept has to be enough: nothing is written to the
  // inbound directory again before the second run.
  std::filesystem::remove(sys.path("jam/test.jhr"));
  r = sys.run({"-ET"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readall(sys.path("jam/test")).size(), 1u) << r.out;
  EXPECT_FALSE(sys.exists("in/00000001.PKT")) << r.out;
}

TEST(JamToss, ABaseAtItsNumberLimitKeepsThePacket) {
  fidosystem sys(fidosystem::defaultconfig(), kAreas);
  sys.makedir("jam");
  {
    jamhold b;
    ASSERT_EQ(jamopen(b, sys.path("jam/test"), jamopenmode::kCreate), jamresult::kOk);
    // The changed base number is written while the lock is held, and the block then ends, so the
    // binary does not meet this handle's lock.
    ASSERT_TRUE(jamlock(b));
    // The message "One" gets 0xFFFFFFFE and 0xFFFFFFFF is never given out. This also lets the loop
    // in readall end, as its counter can still step past the highest number.
    b.hdr.basemsgnum = 0xFFFFFFFE;  // one number left
    ASSERT_TRUE(jamwritebase(b));
  }
  std::string p = tosstest::header() + tosstest::packed(echo("TEST.JAM", "", "One\r")) +
                  tosstest::packed(echo("TEST.JAM", "", "Two\r")) + tosstest::kEnd;
  sys.writefile("in/00000001.PKT", p);
  runresult r = sys.run({"-ET"});
  EXPECT_TRUE(contains(r.out, "is full, message not stored!")) << r.out;
  EXPECT_TRUE(contains(sys.log(), "full, message not stored")) << sys.log();
  // One message of the two could not be stored, so the whole packet stays, although the other is
  // already in the base.
  EXPECT_TRUE(sys.exists("in/00000001.PKT")) << r.out;
  std::vector<stored> msgs = readall(sys.path("jam/test"));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].text.substr(0, 4), "One\r");
}

TEST(JamToss, ALockThatStaysTakenEndsTheRunAndTheRetryStoresOnce) {
  fidosystem sys(fidosystem::defaultconfig(), kAreas);
  sys.makedir("jam");
  std::string p = tosstest::header() + tosstest::packed(echo("TEST.JAM", "", "One\r")) + tosstest::kEnd;
  sys.writefile("in/00000001.PKT", p);
  {
    // The handle stays open with its lock until the block ends, so the run below cannot get the
    // lock however long it tries.
    jamhold other;  // another program, holding the base's lock all the time
    ASSERT_EQ(jamopen(other, sys.path("jam/test"), jamopenmode::kCreate), jamresult::kOk);
    ASSERT_TRUE(jamlock(other));
    runresult r = sys.run({"-ET"});
    EXPECT_EQ(r.status, 2) << r.out;
    // The error names the header file, not the base path given in the area file.
    std::string name = sys.path("jam/test.jhr");
    EXPECT_TRUE(contains(r.out, " Fatal file-sharing error: could not lock JAM base " + name + "!\n")) << r.out;
    EXPECT_TRUE(contains(sys.log(), "Fatal file-sharing error: could not lock JAM base")) << sys.log();
    EXPECT_TRUE(sys.exists("in/00000001.PKT"));
  }
  // The lock went with the block above, so the same packet can now be stored. Exactly one message
  // afterwards shows that the failed run had left none behind.
  runresult again = sys.run({"-ET"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(readall(sys.path("jam/test")).size(), 1u) << again.out;
  EXPECT_FALSE(sys.exists("in/00000001.PKT"));
}

}  // namespace

namespace {

TEST(JamToss, APacketForMoreBasesThanStayOpenStoresEachMessageOnceWithItsLinks) {
  // 70 areas, their messages taking turns twice within one packet, each
  // second one answering the first: when all the bases kept open hold
  // records, those are written before one is closed for the next.
  constexpr int kBases = 70;
  std::string areas = "Velmaris test system\n";
  for (int i = 0; i < kBases; i++)
    areas += "={dir}/jam/a" + std::to_string(i) + " AREA" + std::to_string(i) + " 2:250/2\n";
  fidosystem sys(fidosystem::defaultconfig(), areas);
  sys.makedir("jam");
  std::string p = tosstest::header();
  // The round is the outer loop, so the second message for an area comes 70 messages after its
  // first. Every base is left for 69 others and then needed again.
  for (int round = 0; round < 2; round++)
    for (int i = 0; i < kBases; i++) {
      // The serials of the first round run from 1000 to 1069 and those of the second from 5000 to
      // 5069, so no two messages share a MSGID and each REPLY matches one message only.
      std::string id = "\x01MSGID: 2:251/10 " + std::to_string(1000 + i) + "\r";
      std::string kludges = round == 0 ? id : "\x01MSGID: 2:251/10 " + std::to_string(5000 + i) + "\r" +
                                                  "\x01REPLY: 2:251/10 " + std::to_string(1000 + i) + "\r";
      p += tosstest::packed(echo("AREA" + std::to_string(i), kludges, "round " + std::to_string(round) + "\r"));
    }
  sys.writefile("in/00000001.PKT", p + tosstest::kEnd);
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  for (int i = 0; i < kBases; i++) {
    std::vector<stored> msgs = readall(sys.path("jam/a" + std::to_string(i)));
    ASSERT_EQ(msgs.size(), 2u) << i;
    EXPECT_EQ(msgs[0].text.substr(0, 8), "round 0\r") << i;
    EXPECT_EQ(msgs[1].text.substr(0, 8), "round 1\r") << i;
    // The links have to be right in both directions even where the base was closed between the two
    // messages and opened again for the second.
    EXPECT_EQ(msgs[0].h.reply1st, 2u) << i;
    EXPECT_EQ(msgs[1].h.replyto, 1u) << i;
  }
}

}  // namespace
