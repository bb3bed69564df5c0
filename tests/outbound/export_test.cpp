// Export text: tear and origin lines under every RETEAR mode, MSGID serials
// within and across runs, character replacement, the origin address, and the
// export of netmail and echomail (SEEN-BY of exported mail, gating).
#include <gtest/gtest.h>

#include "config/areas.h"
#include "outbound/outbtest.h"
#include "toss/seenby.h"

namespace {

class ExportText : public outbfixture {
 protected:
  void SetUp() override {
    outbfixture::SetUp();
    originlines = {"Test origin"};
  }
};

TEST_F(ExportText, TearAndOriginLines) {
  // When adding, a tear line already there is joined to ours with a slash, or with " & " if the
  // editor's name has a slash itself. The joined name is cut at 31 characters: 9 for "Velmaris/"
  // and 22 of the editor, ending in "nam". A tear line further up moves down to the origin line.
  // An origin line with no tear line above it counts as plain text, so a new pair follows it.
  // kRetearNo keeps a tear line that has text and fills in an empty or absent one.
  static const struct {
    int mode;
    const char* use;
    const char* in;
    const char* want;  // "" = unchanged
  } cases[] = {
      {kRetearAdd, "", "Hello\r", "Hello\r--- Velmaris 1.10 alpha-3\r * Origin: Test origin (1:100/1)\r"},
      {kRetearAdd, "", "Hello", "Hello\r--- Velmaris 1.10 alpha-3\r * Origin: Test origin (1:100/1)\r"},
      {kRetearAdd, "", "Hi\r--- Editor 1.0\r * Origin: Old (1:2/3)\rSEEN-BY: 1/1\r",
       "Hi\r--- Velmaris/Editor 1.0\r * Origin: Old (1:2/3)\r"},
      {kRetearAdd, "", "Hi\r--- Ed/2 1.0\r * Origin: Old (1:2/3)\r",
       "Hi\r--- Velmaris & Ed/2 1.0\r * Origin: Old (1:2/3)\r"},
      {kRetearAdd, "", "Hi\r--- A very long editor name 12345678\r",
       "Hi\r--- Velmaris/A very long editor nam\r * Origin: Test origin (1:100/1)\r"},
      {kRetearAdd, "", "Hi\r--- Ed\rBetween\r * Origin: O (1:2/3)\r",
       "Hi\rBetween\r--- Velmaris/Ed\r * Origin: O (1:2/3)\r"},
      {kRetearAdd, "", "Hi\r---\rAfter\r",
       "Hi\rAfter\r--- Velmaris 1.10 alpha-3\r * Origin: Test origin (1:100/1)\r"},
      {kRetearAdd, "", "Hi\r * Origin: Lonely (1:2/3)\r",
       "Hi\r * Origin: Lonely (1:2/3)\r--- Velmaris 1.10 alpha-3\r * Origin: Test origin (1:100/1)\r"},
      {kRetearNo, "", "Hi\r--- Editor\r * Origin: X (1:2/3)\r", ""},
      {kRetearNo, "", "Hi\r---\r * Origin: X (1:2/3)\r", "Hi\r--- Velmaris 1.10 alpha-3\r * Origin: X (1:2/3)\r"},
      {kRetearNo, "", "Hi\r", "Hi\r--- Velmaris 1.10 alpha-3\r * Origin: Test origin (1:100/1)\r"},
      {kRetearReplace, "", "Hi\r--- Editor 1.0\r * Origin: Old (1:2/3)\r",
       "Hi\r--- Velmaris 1.10 alpha-3\r * Origin: Old (1:2/3)\r"},
      {kRetearUse, "Hello", "Hi\r--- Editor 1.0\r", "Hi\r--- Hello\r * Origin: Test origin (1:100/1)\r"},
      {kRetearUse, "Hello", "Hi\r", "Hi\r--- Hello\r * Origin: Test origin (1:100/1)\r"},
  };
  for (const auto& c : cases) {
    cfg.retear = c.mode;
    cfg.reteartext = c.use;
    echomail("TEST", "1:5/6", c.in);
    tearorigin();
    std::string want = *c.want ? c.want : c.in;
    EXPECT_EQ(std::string(msg.text), want) << "mode " << c.mode << ": " << c.in;
    EXPECT_EQ(msg.textlen, want.size()) << c.in;
  }
}

TEST_F(ExportText, TearOriginLeavesNetmailAlone) {
  netmail("1:100/1", "1:5/6", "Hi\r");
  tearorigin();
  EXPECT_STREQ(msg.text, "Hi\r");
}

TEST_F(ExportText, OriginLineOfTheAreaAndFullAddress) {
  originlines = {"Default one", "Second origin"};
  arearec area;
  area.tag = "TEST";
  // The index counts from 0, so 1 picks "Second origin". The address in the expected line shows
  // its point, .7, while 1:100/1 in the table above is written without .0.
  area.orgindex = 1;
  own("2:250/1.7 1:100/1");
  echomail("TEST", "1:5/6", "Hi\r");
  msg.orig = parseaddr("2:250/1.7");
  tearorigin(&area);
  EXPECT_STREQ(msg.text, "Hi\r--- Velmaris 1.10 alpha-3\r * Origin: Second origin (2:250/1.7)\r");
}

// Gives the MSGID line without its carriage return, or an empty string if the kludges hold none.
// The search is case-sensitive, so it finds the form addmsgid writes.
std::string msgidline() {
  std::string k = msg.kludges;
  size_t p = k.find("\x01MSGID: ");
  if (p == std::string::npos) return "";
  return k.substr(p, k.find('\r', p) - p);
}

// The serial is the part after the last blank, read as hex: "00000010" gives 16. An empty line
// makes stoul throw, which fails the test.
uint32_t serialof(const std::string& line) {
  return static_cast<uint32_t>(std::stoul(line.substr(line.rfind(' ') + 1), nullptr, 16));
}

TEST_F(ExportText, MsgidSerialsRiseWithinAndAcrossRuns) {
  echomail("TEST", "1:5/6");
  addmsgid();
  std::string first = msgidline();
  // The 16 characters are one control byte, "MSGID: " with 7, "1:100/1" with 7 and a blank; eight
  // hex digits must follow.
  ASSERT_EQ(first.substr(0, 16), "\x01MSGID: 1:100/1 ");
  ASSERT_EQ(first.size(), 16u + 8u);
  uint32_t a = serialof(first);
  EXPECT_GE(a, static_cast<uint32_t>(nowseconds()) - 5);

  echomail("TEST", "1:5/6");
  addmsgid();
  EXPECT_EQ(serialof(msgidline()), a + 1);

  // A message that has a MSGID keeps it and gets no second one.
  echomail("TEST", "1:5/6");
  settext("Hi\r", "\x01MSGID: 1:100/1 12345678\r");
  addmsgid();
  EXPECT_EQ(std::string(msg.kludges), "\x01MSGID: 1:100/1 12345678\r");
  // Here the line sits in the body and in lower case. It still counts as a MSGID, so the kludges
  // stay empty.
  echomail("TEST", "1:5/6", "\x01msgid: 1:100/1 1\rHi\r");
  addmsgid();
  EXPECT_EQ(std::string(msg.kludges), "");

  // The next run starts above the last serial of this one, even when the
  // clock went back; the serial is kept in VELMARIS.MID in the start directory.
  resetoutbound();
  writefile("VELMARIS.MID", "FFFFFF00\r\n");
  echomail("TEST", "1:5/6");
  addmsgid();
  EXPECT_EQ(serialof(msgidline()), 0xFFFFFF01u);
  resetoutbound();
  echomail("TEST", "1:5/6");
  addmsgid();
  EXPECT_EQ(serialof(msgidline()), 0xFFFFFF02u);
  EXPECT_EQ(readfile("VELMARIS.MID").substr(0, 8), "FFFFFF02");
}

TEST_F(ExportText, StripChars) {
  // A 0 turns that replacement off. With '?' for high characters, 81 and FF become '?' but 8D, the
  // soft carriage return, becomes a blank. With '.' for control characters, 02, 1F and 07 change,
  // while 01, carriage return and line feed stay, because they carry the structure of the message.
  // In the last case E4 gives a blank and the tab gives '#'.
  static const struct {
    char high, ctl;
    const char* in;
    const char* want;
  } cases[] = {
      {0, 0, "a\x81\x8D\x07\x01z", "a\x81\x8D\x07\x01z"},
      {'?', 0, "a\x81\x8D\xFF\x07\x01z\r\n", "a? ?\x07\x01z\r\n"},
      {0, '.', "a\x81\x8D\x02\x1F\x07\x01z\r\n", "a\x81\x8D...\x01z\r\n"},
      {' ', '#', "\x01MSGID\r\xE4\x09\r", "\x01MSGID\r #\r"},
  };
  for (const auto& c : cases) {
    cfg.striphigh = c.high;
    cfg.stripctl = c.ctl;
    echomail("TEST", "1:5/6", c.in);
    // Kludges and SEEN-BY get high and control characters too, to show that they are left as they
    // are.
    settext(c.in, "\x01\x81\x07\r", "SEEN-BY: \x81\r");
    stripchars();
    EXPECT_EQ(std::string(msg.text), c.want) << c.in;
    EXPECT_EQ(std::string(msg.kludges), "\x01\x81\x07\r");
    EXPECT_EQ(std::string(msg.seenby), "SEEN-BY: \x81\r");
  }
}

TEST_F(ExportText, OriginAddress) {
  // The last bracketed address of the origin line counts, so "(old)" is passed over; without
  // brackets the last word is taken. A body without an origin line keeps the 9:9/9.9 set before
  // the call. A missing point comes out as 0.
  static const struct {
    const char* body;
    const char* want;
  } cases[] = {
      {"Hi\r * Origin: A BBS (2:250/1.7)\r", "2:250/1.7"},
      {"Hi\r * Origin: (old) BBS (3:4/5)\rSEEN-BY: 1/1\r", "3:4/5.0"},
      {"Hi\r * Origin: No brackets 2:5/6\r", "2:5/6.0"},
      {"Hi\r--- x\r", "9:9/9.9"},
  };
  for (const auto& c : cases) {
    echomail("TEST", "1:5/6", c.body);
    msg.orig = parseaddr("9:9/9.9");
    originaddr();
    char buf[40];
    std::snprintf(buf, sizeof buf, "%u:%u/%u.%u", msg.orig.zone, msg.orig.net, msg.orig.node,
                  msg.orig.point);
    EXPECT_STREQ(buf, c.want) << c.body;
  }
}

TEST_F(ExportText, NetmailFlavourRestriction) {
  // The flavour falls back to normal when three things meet: the restriction is on, the message is
  // local, and its sender is neither the sysop nor the SYSOPCVT name. The rows that stay crash
  // each lift one of these.
  static const struct {
    bool restrict_;
    const char* from;
    bool local;
    int wantflavour;
  } cases[] = {
      {true, "A User", true, kNormal},
      {true, "Test Sysop", true, kCrash},
      {true, "Alias", true, kCrash},  // the SYSOPCVT name
      {true, "A User", false, kCrash},
      {false, "A User", true, kCrash},
  };
  cfg.sysopcvt = "Alias";
  for (const auto& c : cases) {
    // A packet left by the case before could satisfy the exists check below.
    std::filesystem::remove_all(path("OUTBOUND"));
    cfg.restrict_ = c.restrict_;
    netmail("1:100/1", "1:5/6");
    msg.from = c.from;
    if (c.local) msg.flagsb |= kFlagLocal;
    setflavour(kCrash);
    arearec area;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(exportnetmsg(&area)) << c.from;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(msgflavour(), c.wantflavour) << c.from;
    EXPECT_EQ(area.sent, 1) << c.from;
    EXPECT_EQ(out.find("flavor stripped -- ") != std::string::npos, c.wantflavour == kNormal) << out;
    EXPECT_NE(out.find("packeted -- "), std::string::npos) << out;
    EXPECT_TRUE(exists(c.wantflavour == kNormal ? "OUTBOUND/00050006.OUT" : "OUTBOUND/00050006.CUT"));
    EXPECT_NE(msgidline(), "") << c.from;
  }
}

TEST_F(ExportText, NetmailNotWrittenIsNotCounted) {
  std::filesystem::create_directory(path("OUTBOUND"));
  // An empty flag names no process, so it cannot be stale and is respected until the 50 ms are
  // over.
  writefile("OUTBOUND/00050006.bsy", "");
  pack.busywaitms = 50;
  netmail("1:100/1", "1:5/6");
  arearec area;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(exportnetmsg(&area));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(area.sent, 0);
  EXPECT_EQ(out.find("packeted"), std::string::npos) << out;
}

class ExportEcho : public ExportText {
 protected:
  // The pointer serves to fill in the area before finishareas; the tests that call that function
  // look up the area they export again by its tag.
  arearec* addarea(const char* tag, const char* links, uint8_t type = kPassThrough) {
    arearec* a = newarea();
    a->tag = tag;
    a->type = type;
    a->taghash = taghash(tag);
    std::istringstream in(links);
    std::string w;
    while (in >> w) a->links.push_back(parseaddr(w.c_str()));
    return a;
  }
  std::vector<packedmsg> packet(const std::string& rel) { return splitpacket(readfile(rel)); }
};

TEST_F(ExportEcho, SeenByOfExportedMailLeavesOutPointsWithoutFakenet) {
  // Own: a node, a point without fakenet, a point with fakenet 900, a hidden node.
  ownaddrs = ownaddrtable{};
  addownaddr("1:100/1", false);
  addownaddr("1:100/1.5", false);
  addownaddr("1:100/1.900/6", false);
  addownaddr("1:100/2", true);
  arearec* area = addarea("TEST", "1:5/6");
  finishareas();
  area = findarea("TEST");
  ASSERT_NE(area, nullptr);
  echomail("TEST", "1:5/6", "AREA:TEST\r\x01PID: Ed\rHello\r * Origin: Mine (1:100/1)\rSEEN-BY: 1/1\r");
  msg.flagsb |= kFlagLocal;
  testing::internal::CaptureStdout();
  EXPECT_EQ(exportechomsg(area), 1);
  testing::internal::GetCapturedStdout();
  std::vector<packedmsg> m = packet("OUTBOUND/00050006.OUT");
  ASSERT_EQ(m.size(), 1u);
  const std::string& t = m[0].text;
  const std::string head = "AREA:TEST\r\x01PID: Ed\r\x01MSGID: 1:100/1 ";
  EXPECT_EQ(t.substr(0, head.size()), head) << t;
  EXPECT_EQ(t.find("AREA:TEST", 1), std::string::npos) << t;  // one AREA line only
  // 5/6 is the link, 100/1 our node, and 900/6 is made from the fakenet and number of the third
  // address. The point 100/1.5 has no net/node form of its own to list, and 100/2 is hidden.
  EXPECT_NE(t.find("Hello\r * Origin: Mine (1:100/1)\rSEEN-BY: 5/6 100/1 900/6\r"), std::string::npos)
      << t;
  EXPECT_EQ(t.find("SEEN-BY: 1/1"), std::string::npos) << t;
  EXPECT_EQ(area->sent, 1);
}

TEST_F(ExportEcho, AlreadySeenByEveryoneGivesZero) {
  arearec* area = addarea("TEST", "1:100/1");
  echomail("TEST", "1:100/1", "Hello\r * Origin: Mine (1:100/1)\r");
  testing::internal::CaptureStdout();
  // The sole link is our own address, so nobody is left to send to, and not even the outbound
  // directory is made.
  EXPECT_EQ(exportechomsg(area), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(exists("OUTBOUND"));
}

TEST_F(ExportEcho, GateAreaGetsItsOwnOriginAndLinks) {
  own("1:100/1 2:250/1");
  arearec* gate = addarea("GATED", "2:250/9");
  gate->origmask = 1u << 1;  // own address 2:250/1
  gate->orgindex = 0;
  arearec* area = addarea("TEST", "1:5/6");
  // An area names its gate by the hash of the tag, so this has to match the tag given to the gate
  // area above.
  area->gatehash = taghash("GATED");
  finishareas();
  area = findarea("TEST");
  echomail("TEST", "1:5/6", "Hello\r--- Ed\r * Origin: Mine (1:100/1)\r");
  testing::internal::CaptureStdout();
  // Two copies are counted: one for 1:5/6 in TEST and one for 2:250/9 in GATED.
  EXPECT_EQ(exportechomsg(area), 2);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\n GATE to GATED: "), std::string::npos) << out;
  // Zone 2 is not the zone of the main address, so the packet goes into a directory with the zone
  // as its extension; 00FA is net 250 in hex.
  std::vector<packedmsg> g = packet("OUTBOUND.002/00FA0009.OUT");
  ASSERT_EQ(g.size(), 1u);
  const std::string& t = g[0].text;
  EXPECT_EQ(t.substr(0, 11), "AREA:GATED\r") << t;
  // The first origin line gets a # for its star, which leaves one valid origin line, that of the
  // gating address.
  EXPECT_NE(t.find("--- Ed\r # Origin: Mine (1:100/1)\r * Origin: Test origin (2:250/1)\r"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("SEEN-BY: 250/1 9\r\x01PATH: 250/1\r"), std::string::npos) << t;  // gating address once
}

TEST_F(ExportEcho, MsgAreaIsCopiedAndGatedOnlyOnce) {
  arearec* gate = addarea("GATED", "1:7/7");
  arearec* area = addarea("TEST", "1:5/6", kMsgArea);
  area->gatehash = taghash("GATED");
  (void)gate;
  finishareas();
  std::string processed;
  // The second round brings back the kludges the first one left, as a stored message would. The
  // Processed line among them stops a second gating but not the export to the area's own link,
  // hence one message for 1:7/7 and two for 1:5/6.
  for (int round = 0; round < 2; round++) {
    area = findarea("TEST");
    echomail("TEST", "1:5/6", "Hello\r * Origin: Mine (1:100/1)\r");
    if (round == 1) settext("Hello\r * Origin: Mine (1:100/1)\r", std::string(processed));
    testing::internal::CaptureStdout();
    exportechomsg(area);
    testing::internal::GetCapturedStdout();
    processed = msg.kludges;
  }
  EXPECT_EQ(packet("OUTBOUND/00070007.OUT").size(), 1u);
  EXPECT_EQ(packet("OUTBOUND/00050006.OUT").size(), 2u);
  EXPECT_NE(processed.find("\x01Processed\r"), std::string::npos);
}

}  // namespace
