// Bad messages: the directory each reason's copy goes to, the copy itself,
// the records and the summary in the reasons file, and copies that cannot be
// written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "config/addr.h"
#include "config/config.h"
#include "platform/platform.h"
#include "run/runstate.h"
#include "toss/badmsg.h"
#include "toss/msgrec.h"
#include "toss/seenby.h"
#include "toss/tosstest.h"

namespace {

using tosstest::pm;
using tosstest::scratch;

// Checks badmsg() from both ends: directly against a scratch directory, and through whole -ET runs
// on a packet. Each direct test builds the current message in the global buffers with setmsg(),
// calls badmsg() with a reason, then reads back the numbered copies, the reasons file and the
// console text. Records go to the reasons file at once, while unknown-area and duplicate counts
// stay in memory until writereasons(). Because configuration, counts and buffers are global,
// SetUp() resets them before each test and TearDown() clears the counts and frees the buffers.
class BadMsgTest : public ::testing::Test {
 protected:
  scratch tmp;

  void SetUp() override {
    resetrunstate();
    resetbadmsgs();
    ASSERT_TRUE(allocbuffers());
    // The own address explains the expected texts: addresses in zone 2 are printed without their
    // zone (250/7), while 1:234/5 keeps it.
    addownaddr("2:250/1", false);
    run.startdir = tmp.dir;
    for (const char* d : {"bad", "unknown", "dupes"}) makedir(tmp.dir + "/" + d);
    cfg.badmsg = tmp.dir + "/bad";
    cfg.unknown = tmp.dir + "/unknown";
    cfg.dupes = tmp.dir + "/dupes";
  }
  void TearDown() override {
    resetbadmsgs();
    freebuffers();
  }

  // The current message: echomail in `area`, or netmail when it is empty.
  void setmsg(const std::string& area, netaddr orig = {1, 234, 5, 0}, netaddr dest = {2, 250, 1, 0}) {
    // Needs the buffers from allocbuffers(), since it writes straight into them. The seen-by and
    // path lists are emptied too, so a test that wants them has to fill them after this call.
    msg.area = area;
    msg.orig = orig;
    msg.dest = dest;
    msg.from = "Joe Sysop";
    msg.to = "All";
    msg.subj = "Subject";
    msg.date = "05 Mar 93  14:07:59";
    msg.flagsa = 0;
    msg.flagsb = 0;
    std::strcpy(kludgebuf, "\x01MSGID: 1:234/5 1\r");
    std::strcpy(pktbuf, "body line\r * Origin: there (1:234/5)\r");
    msg.text = pktbuf;
    // The length leaves out the closing NUL.
    msg.textlen = static_cast<uint16_t>(std::strlen(pktbuf));
    seenbuf[0] = '\0';
    seenbylist.clear();
    pathlist.clear();
  }

  // Gives an empty string for a file that can't be opened as well as for an empty one, so a
  // missing copy shows up as a failed comparison.
  std::string read(const std::string& rel) const {
    int h = shareopen(tmp.dir + "/" + rel, kRead, kDenyNone);
    if (h < 0) return "";
    std::string s;
    char buf[4096];
    long n;
    while ((n = fileread(h, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    fileclose(h);
    return s;
  }
  std::vector<std::string> list(const std::string& rel) const {
    std::vector<direntry> v;
    findfiles(tmp.dir + "/" + rel, "*.*", kFindFiles, v);
    std::vector<std::string> names;
    for (const direntry& e : v) names.push_back(e.name);
    // Directory order is not defined, so the names are sorted. The order is that of strings:
    // 10.MSG would come before 2.MSG.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The order of the table matters, because numbers run on within a directory. Reason 4 is the third
// copy in bad, hence 3.MSG and record #3; reason 3 went to unknown and used up no number there.
// Reason 12 shows that a copy in dupes gets a record without a number.
TEST_F(BadMsgTest, EachReasonHasItsDirectoryAndRecord) {
  static const struct {
    int reason;
    const char* area;
    netaddr dest;
    const char* copy;    // file the copy must be, "" for none
    const char* record;  // "" for a summary count
  } cases[] = {
      {1, "", {2, 250, 1, 0}, "bad/1.MSG", " #1 from 1:234/5: Bad list-password\r"},
      {2, "", {2, 250, 1, 0}, "bad/2.MSG", " #2 from 1:234/5: List not found\r"},
      {3, "FOO", {2, 250, 1, 0}, "unknown/1.MSG", ""},
      {4, "", {2, 250, 7, 0}, "bad/3.MSG", " #3 from 1:234/5: Msg to 250/7, no-forward is in effect\r"},
      {5, "FOO", {2, 250, 1, 0}, "bad/4.MSG", " #4 from 1:234/5: Secure-mode violation, area \"FOO\"\r"},
      {6, "FOO", {2, 250, 1, 0}, "dupes/1.MSG", ""},
      {7, "FOO", {2, 250, 7, 0}, "bad/5.MSG", " #5 from 1:234/5: Routed echomail (area FOO) to 250/7\r"},
      {8, "", {2, 250, 7, 0}, "bad/6.MSG", " #6 from 1:234/5: Looks like rubber netmail to 250/7!\r"},
      {9, "FOO", {2, 250, 1, 0}, "bad/7.MSG",
       " #7 from 1:234/5: Missing/invalid tear or origin line in echomail message\r"},
      {11, "FOO", {2, 250, 1, 0}, "bad/8.MSG", " #8 from 1:234/5: Echomail message (area FOO) in unprotected packet!\r"},
      {12, "FOO", {2, 250, 1, 0}, "dupes/2.MSG", " Msg from 1:234/5: Circular path detected!\r"},
      {42, "", {2, 250, 1, 0}, "bad/9.MSG", " #9 from 1:234/5: Undefined error (42), please report to the author\r"},
  };
  // The heading is expected once, before the first record; each case then adds its own text, or
  // nothing for reasons 3 and 6, which are only counted.
  std::string why = "Reasons for bad messages:\r\r";
  for (const auto& c : cases) {
    setmsg(c.area, {1, 234, 5, 0}, c.dest);
    EXPECT_TRUE(badmsg(c.reason)) << c.reason;
    std::string copy = read(c.copy);
    // Netmail keeps its zones in an INTL line; echomail has none.
    EXPECT_EQ(contains(copy, "\x01INTL " + addrtextfull(c.dest) + " 1:234/5\r"), !*c.area)
        << c.reason << " " << c.copy;
    // Rules out an INTL line with other addresses in echomail, which the check above would not
    // notice.
    EXPECT_EQ(contains(copy, "\x01INTL"), !*c.area) << c.reason << " " << c.copy;
    EXPECT_STREQ(kludgebuf, "\x01MSGID: 1:234/5 1\r") << "the message goes on unchanged";
    why += c.record;
  }
  EXPECT_EQ(stats.bad, 12);
  // Nine copies here, two in dupes and one in unknown make up the 12 counted bad messages.
  EXPECT_EQ(list("bad").size(), 9u);
  EXPECT_EQ(list("dupes").size(), 2u);
  EXPECT_EQ(list("unknown").size(), 1u);
  EXPECT_EQ(read(kWhyFile), why);
}

TEST_F(BadMsgTest, TheCopyIsTheMessageMarkedSentWithItsAreaAndSeenby) {
  setmsg("FOO", {2, 250, 3, 0});
  // Given out of order and with 250/3 twice, to show that the copy's line is sorted and free of
  // duplicates: 250/2 3.
  for (netaddr a : {netaddr{2, 250, 3, 0}, netaddr{2, 250, 2, 0}, netaddr{2, 250, 3, 0}}) addseen(seenbylist, a);
  pathlist.add(netaddr{0, 250, 3, 0});
  ASSERT_TRUE(makedir(tmp.dir + "/bad/7.MSG"));  // numbers that are taken are passed over
  ASSERT_TRUE(badmsg(kBadInsecure));
  ASSERT_TRUE(badmsg(kBadInsecure));
  std::vector<std::string> files = list("bad");
  // The directory named 7.MSG does not push the numbering up: the copies are still 1 and 2.
  ASSERT_EQ(files, (std::vector<std::string>{"1.MSG", "2.MSG"}));
  std::string m = read("bad/1.MSG");
  // The header takes 190 bytes. Without this stop a short file would make the index and substr()
  // below fail badly.
  ASSERT_GT(m.size(), 190u);
  // c_str() ends at the first NUL, which cuts the sender's name out of its fixed field at offset
  // 0.
  EXPECT_EQ(std::string(m.c_str()), "Joe Sysop");
  EXPECT_EQ(static_cast<unsigned char>(m[186]) & 0x08, 0x08) << "Sent";
  // The whole rest of the file is compared, so nothing may follow the PATH line, not even a NUL.
  // The path list held only 250/3; the 1 behind it is the own node 250/1.
  EXPECT_EQ(m.substr(190), "AREA:FOO\r\x01MSGID: 1:234/5 1\rbody line\r * Origin: there (1:234/5)\r"
                           "SEEN-BY: 250/2 3\r\x01PATH: 250/3 1\r");
  EXPECT_EQ(msg.flagsa & kFlagSent, 0) << "the message itself is not marked";
}

TEST_F(BadMsgTest, SettingsLeftOut) {
  // No BADMSG: no copy, and the record has no number.
  cfg.badmsg.clear();
  setmsg("");
  EXPECT_TRUE(badmsg(kBadListPwd));
  EXPECT_EQ(read(kWhyFile), "Reasons for bad messages:\r\r Msg from 1:234/5: Bad list-password\r");
  EXPECT_TRUE(list("bad").empty());

  // No UNKNOWN: unknown areas go to BADMSG, counted without a record.
  cfg.badmsg = tmp.dir + "/bad";
  cfg.unknown.clear();
  // Clears away the record of the first part, so that the check below sees only what this part
  // writes.
  removefile(tmp.dir + "/" + kWhyFile);
  setmsg("FOO");
  EXPECT_TRUE(badmsg(kBadUnknownArea));
  EXPECT_EQ(list("bad"), std::vector<std::string>{"1.MSG"});
  EXPECT_FALSE(fileexists(tmp.dir + "/" + kWhyFile));

  // NOWARN: only counted.
  resetbadmsgs();
  // The reset just before is needed: the unknown-area count for FOO from the part above would
  // otherwise still be waiting for writereasons().
  cfg.nowarn = true;
  stats.bad = 0;
  for (int reason : {1, 3, 6, 7, 12}) EXPECT_TRUE(badmsg(reason));
  EXPECT_EQ(stats.bad, 5);
  // This is the copy from the part above; the five calls added none.
  EXPECT_EQ(list("bad").size(), 1u);
  EXPECT_TRUE(list("dupes").empty());
  EXPECT_FALSE(fileexists(tmp.dir + "/" + kWhyFile));
  writereasons();
  EXPECT_FALSE(fileexists(tmp.dir + "/" + kWhyFile));
}

// A pair is an area and an origin, and it holds both an unknown and a duplicate count. The last
// call adds a duplicate to the oldest pair, FOO from 1:234/5, so its line stays at the end, behind
// that pair's unknown line, and does not move to the top.
TEST_F(BadMsgTest, SummaryNewestPairFirst) {
  writereasons();
  EXPECT_FALSE(fileexists(tmp.dir + "/" + kWhyFile)) << "nothing to write";
  // Area names are matched without regard to case, so these three make one count of 3.
  for (const char* tag : {"FOO", "foo", "FOO"}) {
    setmsg(tag);
    badmsg(kBadUnknownArea);
  }
  setmsg("FOO", {1, 234, 6, 0});
  badmsg(kBadUnknownArea);
  setmsg("bar");
  badmsg(kBadDupe);
  // Only counts, without writing a copy, which is why dupes holds one file below.
  countunknown("FOO", {1, 234, 5, 0}, kBadDupe);
  writereasons();
  // With no record written before it, the summary starts with an empty line and has no heading.
  EXPECT_EQ(read(kWhyFile),
            "\r1 duplicate message(s) from 1:234/5 in area BAR\r"
            "1 message(s) from 1:234/6 in unknown area FOO\r"
            "3 message(s) from 1:234/5 in unknown area FOO\r"
            "1 duplicate message(s) from 1:234/5 in area FOO\r");
  EXPECT_EQ(list("unknown").size(), 4u);
  EXPECT_EQ(list("dupes").size(), 1u);

  // Counts past 16 bits are written as they are.
  for (int i = 0; i < 100000; i++) countunknown("BIG", {1, 234, 5, 0}, kBadDupe);
  writereasons();
  EXPECT_TRUE(contains(read(kWhyFile), "\r100000 duplicate message(s) from 1:234/5 in area BIG\r"));
}

TEST_F(BadMsgTest, ACopyThatCannotBeWrittenIsReported) {
  static const struct {
    const char* name;
    // Prepares the directory so that saving fails; lambdas without captures convert to this plain
    // function pointer.
    void (*spoil)(const std::string& dir);
    const char* console;
  } cases[] = {
      {"no number free",
       [](const std::string& d) {
         makedir(d);
         fileclose(shareopen(d + "/65535.MSG", kWrite, kDenyNone, kOpenCreate));
       },
       " Error: bad message not saved, *.MSG directory "},
      {"not a directory",
       [](const std::string& d) { fileclose(shareopen(d, kWrite, kDenyNone, kOpenCreate)); },
       " Error: bad message not saved, can't enter directory "},
  };
  for (const auto& c : cases) {
    resetbadmsgs();
    std::string dir = tmp.dir + "/" + c.name;
    c.spoil(dir);
    cfg.badmsg = dir;
    setmsg("FOO", {1, 234, 5, 0}, {2, 250, 7, 0});
    removefile(tmp.dir + "/" + kWhyFile);
    testing::internal::CaptureStdout();
    // The result is kept and checked later, so that the capture has ended before an expectation
    // can print its failure.
    bool ok = badmsg(kBadRoutedEcho);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok) << c.name;
    EXPECT_TRUE(contains(out, c.console)) << c.name << "\n" << out;
    // The reason is still recorded, without a copy number.
    EXPECT_EQ(read(kWhyFile),
              "Reasons for bad messages:\r\r Msg from 1:234/5: Routed echomail (area FOO) to 250/7\r")
        << c.name;
  }
}

// The same through whole runs: unknown areas, duplicates and routed echomail.
std::string echo(const std::string& body, const std::string& area) {
  // The tear and origin lines keep these messages from being refused for reason 9 before they
  // reach the reason under test.
  return "AREA:" + area + "\r" + body + "\r--- test\r * Origin: elsewhere (2:250/2)\rSEEN-BY: 250/2\r";
}

// The reasons text, whether still in the file or already sent to the sysop.
std::string reasons(const fidosystem& sys) {
  // Other netmail is joined in as well, so callers look for a piece of the text and don't compare
  // the whole.
  std::string s = sys.readfile("VELMARIS.WHY");
  for (const std::string& n : sys.listdir("netmail")) s += sys.readfile("netmail/" + n);
  return s;
}

TEST(BadMsgRun, CopiesGoToTheirDirectoriesAndTheReasonsAreWritten) {
  fidosystem sys(fidosystem::defaultconfig() +
                 "SIGDIR {dir}/sig\nDUPES {dir}/dupes\nUNKNOWN {dir}/unknown\nBADMSG {dir}/bad\n");
  for (const char* d : {"sig", "dupes", "unknown", "bad", "echo/test"}) sys.makedir(d);
  std::vector<pm> msgs(6);
  // Different bodies, so these count as three unknown-area messages and not as duplicates of each
  // other.
  for (int i = 0; i < 3; i++) msgs[i].text = echo("lost " + std::to_string(i), "FOO");
  // Two identical messages: the first is tossed and the second is the one duplicate expected in
  // dupes.
  msgs[3].text = msgs[4].text = echo("twice", "TEST.ECHO");
  msgs[5].text = echo("elsewhere", "TEST.ECHO");
  // Addressed to another node, which makes this echomail routed, reason 7.
  msgs[5].dest = {2, 250, 5, 0};
  std::string p = tosstest::header();
  for (const pm& m : msgs) p += tosstest::packed(m);
  sys.writefile("in/00000001.PKT", p + tosstest::kEnd);
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(sys.listdir("unknown").size(), 3u);
  EXPECT_EQ(sys.listdir("dupes").size(), 1u);
  EXPECT_EQ(sys.listdir("bad"), std::vector<std::string>{"1.MSG"});
  EXPECT_TRUE(contains(sys.readfile("bad/1.MSG"), "AREA:TEST.ECHO\r"));
  std::string why = reasons(sys);
  EXPECT_TRUE(contains(why, " #1 from 250/2: Routed echomail (area TEST.ECHO) to 250/5\r")) << why;
  // TEST.ECHO comes first because its pair was counted after FOO's, in the order of the packet.
  EXPECT_TRUE(contains(why, "\r1 duplicate message(s) from 250/2 in area TEST.ECHO\r"
                            "3 message(s) from 250/2 in unknown area FOO\r"))
      << why;
}

TEST(BadMsgRun, AFullDirectoryIsReportedInTheLog) {
  fidosystem sys(fidosystem::defaultconfig() + "BADMSG {dir}/bad\n");
  sys.makedir("bad");
  // Only the name counts: 65535 is the highest number, so no higher one is left for the copy.
  sys.writefile("bad/65535.MSG", "the last number there is");
  pm m;
  m.text = echo("elsewhere", "TEST.ECHO");
  m.dest = {2, 250, 5, 0};
  sys.writefile("in/00000001.PKT", tosstest::header() + tosstest::packed(m) + tosstest::kEnd);
  runresult r = sys.run({"-ET"});
  EXPECT_TRUE(contains(r.out, " Error: bad message not saved, *.MSG directory ")) << r.out;
  EXPECT_TRUE(contains(sys.log(), "Bad message (reason 7) not saved, ")) << sys.log();
  EXPECT_TRUE(contains(reasons(sys), " Msg from 250/2: Routed echomail (area TEST.ECHO) to 250/5\r"));
}

}  // namespace
