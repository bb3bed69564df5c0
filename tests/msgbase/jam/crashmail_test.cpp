// CrashMail II, a tosser with JAM bases of its own, against ours: the bases
// it tosses a packet set into read without a fault through our reader, with
// the same messages (names, subject, addresses, MSGID and REPLY, text,
// attributes) that Velmaris stores from the same packets.
//
// CrashMail II 1.7 as Debian builds it reads 32-bit fields of JAM files with
// signed bytes (0x591 comes back as 0x491) and writes other CRCs than the
// format's, so its own tools misread any JAM base here, its own included;
// it is a writer for these tests, not a reader.
#include <map>

#include "common/e2e.h"
#include "msgbase/jam/jamtest.h"
#include "peers/peers.h"
#include "toss/tosstest.h"

using namespace jamtest;
using tosstest::pm;

namespace {

// Builds one set of packed echo and netmail messages, has both tossers store it in separate
// directories below one test directory, then compares the resulting bases message by message.
// Bases of either origin go through readbase, which flattens each message into a msgview, so a
// difference lies in what was stored and not in how it was read. Both tosses must end before the
// first base is read. Messages are paired by position, so the two programs have to store an area's
// mail in the same order.
struct msgview {
  std::string from, to, subj, oaddr, daddr, msgid, reply, pid, text;
  std::vector<std::string> kludges;
  uint32_t attr = 0;
};

// Every message of a base through our reader; a fault of any record fails.
std::vector<msgview> readbase(const std::string& path, std::string& fault) {
  std::vector<msgview> out;
  jamhold b;
  jamresult r = jamopen(b, path, jamopenmode::kRead);
  if (r != jamresult::kOk) {
    fault = path + ": " + jamresulttext(r);
    return out;
  }
  // Numbers start at the base's own first number, not at 1, and the highest one is included.
  for (uint32_t n = b.hdr.basemsgnum; n <= jamhighest(b); n++) {
    jammsghdr h;
    std::string text;
    r = jamreadmsg(b, n, h);
    // The text is read only after its header was, since h tells where it lies; r then holds the
    // first failure of the two steps.
    if (r == jamresult::kOk) r = jamreadtext(b, h, text);
    if (r != jamresult::kOk) {
      // The messages read before the fault are still returned, so a caller has to look at fault
      // and not only at the size.
      fault = path + " #" + std::to_string(n) + ": " + jamresulttext(r);
      return out;
    }
    // A field that is absent becomes an empty string, so the comparison treats absent and empty
    // alike.
    auto f = [&](uint16_t id) {
      const std::string* s = jamfield(h, id);
      return s ? *s : std::string();
    };
    msgview v{f(kJamSubSender), f(kJamSubReceiver), f(kJamSubSubject), f(kJamSubOAddress),
              f(kJamSubDAddress), f(kJamSubMsgId), f(kJamSubReplyId), f(kJamSubPid), text, {}, h.attr};
    for (const jamsubfield& s : h.subs)
      if (s.loid == kJamSubFtsKludge) v.kludges.push_back(s.data);
    out.push_back(v);
  }
  return out;
}

// The number i makes each message distinct and picks its names: 3 gives Joe Sender to Bob Reader,
// 4 gives Ann Writer to All. It must stay a single digit, as it completes the eight digits of the
// MSGID and the seconds of the date.
pm echo(const std::string& area, int i, const std::string& extra) {
  pm m;
  m.from = i % 2 ? "Joe Sender" : "Ann Writer";
  m.to = i % 3 ? "All" : "Bob Reader";
  m.subj = "Echo number " + std::to_string(i);
  m.date = "12 Jan 26  09:30:0" + std::to_string(i % 10);
  // The lines in extra go between the MSGID and the body, so each needs its own closing \r. The
  // literal is split before "e" because a hex escape would take that letter as another digit.
  m.text = "AREA:" + area + "\r\x01MSGID: 2:251/10 5a00000" + std::to_string(i) + "\r" + extra +
           "Hello, this is echo number " + std::to_string(i) + ".\r\r" +
           "Quoted> with CP437 text: Gr\x81\xe1" "e, \xc9\xcd\xbb\r" + std::string(70, 'x') +
           " a long line\r--- hubtoss 1.0\r * Origin: The hub (2:251/10)\r" +
           "SEEN-BY: 250/1 2 251/10\r\x01PATH: 251/10 250/2\r";
  return m;
}

// Without an AREA line this is netmail. FMPT adds point 7 to the sender, which m.orig leaves at 0,
// so the stored origin address depends on reading that control line.
pm netmail(int i) {
  pm m;
  m.from = "Hub Operator";
  m.to = "Test Sysop";
  m.subj = "Netmail number " + std::to_string(i);
  m.orig = {2, 251, 10, 0};
  m.attr = 0x0001;
  m.text = "\x01INTL 2:250/1 2:251/10\r\x01" "FMPT 7\r\x01" "FLAGS DIR\r\x01MSGID: 2:251/10.7 6b00000" + std::to_string(i) +
           "\rNetmail number " + std::to_string(i) + ", \x84\x94\x81.\r\x01Via 2:251/10 @20260112.094000 hub\r";
  return m;
}

// The areas are interleaved: PEER.ONE gets 1, 2 and 4, PEER.TWO gets 3 and 6, and 5 is netmail.
// The REPLY lines name MSGIDs that echo() builds, 2 answering 1 and 6 answering 3.
std::string packets() {
  std::string p = tosstest::header();
  p += tosstest::packed(echo("PEER.ONE", 1, "\x01PID: Ed 1.0\r\x01" "CHRS: CP437 2\r"));
  p += tosstest::packed(echo("PEER.ONE", 2, "\x01REPLY: 2:251/10 5a000001\r"));
  p += tosstest::packed(echo("PEER.TWO", 3, "\x01TZUTC: 0100\r"));
  p += tosstest::packed(echo("PEER.ONE", 4, ""));
  p += tosstest::packed(netmail(5));
  p += tosstest::packed(echo("PEER.TWO", 6, "\x01REPLY: 2:251/10 5a000003\r"));
  return p + tosstest::kEnd;
}

TEST(JamCrashmail, ItsBasesReadLikeOursOfTheSamePackets) {
  if (peers::findtool("crashmail").empty()) GTEST_SKIP() << "crashmail is not installed";
  fidosystem sys(fidosystem::defaultconfig() + "JAMNETMAIL {dir}/jam/netmail\n",
                 "Velmaris test system\n"
                 "={dir}/jam/one PEER.ONE 2:250/2\n"
                 "={dir}/jam/two PEER.TWO 2:250/2\n");
  sys.makedir("jam");
  sys.writefile("in/00000001.PKT", packets());
  runresult r = sys.run({"-ET", "-NT"});
  ASSERT_EQ(r.status, 0) << r.out;

  // The same packet through crashmail into bases of its own.
  std::string w = sys.path("cm");
  for (const char* d : {"inb", "outb", "tmp", "pkt", "jam"}) sys.makedir(std::string("cm/") + d);
  sys.writefile("cm/inb/00000001.pkt", packets());
  // Same addresses and areas as the Velmaris setup above. The BAD base is not compared, so an echo
  // that ends up there shows as a differing message count.
  std::string prefs = "SYSOP \"Test Sysop\"\nLOGFILE \"" + w + "/cm.log\"\nLOGLEVEL 4\n" +
                      "INBOUND \"" + w + "/inb\"\nOUTBOUND \"" + w + "/outb\"\nTEMPDIR \"" + w +
                      "/tmp\"\nCREATEPKTDIR \"" + w + "/tmp\"\nPACKETDIR \"" + w + "/pkt\"\n" +
                      "AKA 2:250/1\nNODE 2:250/2 \"\" \"\" PACKNETMAIL\n" +
                      "NETMAIL \"NETMAIL\" 2:250/1 JAM \"" + w + "/jam/netmail\"\n" +
                      "AREA \"BAD\" 2:250/1 JAM \"" + w + "/jam/bad\"\n" +
                      "AREA \"PEER.ONE\" 2:250/1 JAM \"" + w + "/jam/one\"\nEXPORT 2:250/2\n" +
                      "AREA \"PEER.TWO\" 2:250/1 JAM \"" + w + "/jam/two\"\nEXPORT 2:250/2\n";
  sys.writefile("cm/crashmail.prefs", prefs);
  // Output and errors go to cm.out, which the failure messages quote.
  std::string cmd = "crashmail SETTINGS '" + w + "/crashmail.prefs' TOSS NOSECURITY >'" + w + "/cm.out' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << sys.readfile("cm/cm.out");
  std::string report = "crashmail:\n" + sys.readfile("cm/cm.out") + sys.readfile("cm/cm.log");

  for (const char* base : {"one", "two", "netmail"}) {
    std::string fault;
    std::vector<msgview> theirs = readbase(w + "/jam/" + base, fault);
    EXPECT_EQ(fault, "") << base << "\n" << report;
    std::vector<msgview> ours = readbase(sys.path(std::string("jam/") + base), fault);
    EXPECT_EQ(fault, "") << base;
    // Has to stop the test on a mismatch, because the loop below indexes theirs by the size of
    // ours.
    ASSERT_EQ(theirs.size(), ours.size()) << base << "\n" << report;
    // Two empty bases would have equal sizes and pass without a single comparison.
    ASSERT_FALSE(ours.empty()) << base;
    for (size_t i = 0; i < ours.size(); i++) {
      const msgview &t = theirs[i], &o = ours[i];
      // The number is the position in the base, not the one in the subject: the third message of
      // "one" is "#3 (Echo number 4)".
      std::string what = std::string(base) + " #" + std::to_string(i + 1) + " (" + o.subj + ")";
      EXPECT_EQ(t.from, o.from) << what;
      EXPECT_EQ(t.to, o.to) << what;
      EXPECT_EQ(t.subj, o.subj) << what;
      EXPECT_EQ(t.oaddr, o.oaddr) << what;
      EXPECT_EQ(t.daddr, o.daddr) << what;
      EXPECT_EQ(t.msgid, o.msgid) << what;
      EXPECT_EQ(t.reply, o.reply) << what;
      EXPECT_EQ(t.pid, o.pid) << what;
      EXPECT_EQ(t.text, o.text) << what;
      // Only these four bits have to agree; other attributes may differ between the programs, and
      // a failure prints both values whole.
      EXPECT_EQ(t.attr & (kJamTypeEcho | kJamTypeNet | kJamPrivate | kJamLocal),
                o.attr & (kJamTypeEcho | kJamTypeNet | kJamPrivate | kJamLocal))
          << what << std::hex << " theirs " << t.attr << " ours " << o.attr;
      // Checked in one direction and without regard to order: each control line crashmail kept
      // must be in ours, while extra ones in ours pass.
      for (const std::string& k : t.kludges)
        EXPECT_NE(std::find(o.kludges.begin(), o.kludges.end(), k), o.kludges.end()) << what << ": " << k;
    }
  }
}

}  // namespace
