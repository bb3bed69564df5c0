// The one-pass tail scanner finds the origin, SEEN-BY and PATH lines where the
// keyword search finds them, and splitmsg takes the control lines at the top
// apart in one pass the way the line reader hands them out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/addr.h"
#include "config/config.h"
#include "run/runstate.h"
#include "toss/msgrec.h"
#include "toss/reader.h"
#include "toss/seenby.h"

namespace {

// What the tail was found by before the scanner: one keyword search after
// another, the later ones from the origin line on.
tailmarks searched(const char* text, bool allseen) {
  tailmarks m;
  m.origin = textfind(text, "\n * Origin:");
  long from = m.origin < 0 ? 0 : m.origin;
  const char* t = text + from;
  long seen = textfind(t, "\nSEEN-BY:");
  if (seen < 0) seen = textfind(t, "\n\x01SEEN-BY:");
  if (seen < 0 && allseen) {
    seen = textfind(t, "\n\x01" "ALLSEEN:");
    m.allseenform = seen >= 0;
  }
  long path = textfind(t, "\n\x01PATH:");
  m.seenby = seen >= 0 ? seen + from : -1;
  m.path = path >= 0 ? path + from : -1;
  return m;
}

std::string shown(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\x01')
      out += "^A";
    else
      out += c;
  }
  return out;
}

TEST(TailScan, FindsTheLinesTheKeywordSearchFinds) {
  static const struct {
    std::string text;
    bool allseen;
    long origin, seenby, path;
    bool allseenform;
  } cases[] = {
      {"", false, -1, -1, -1, false},
      {"just a body\r", false, -1, -1, -1, false},
      {"body\r * Origin: here (1:2/3)\rSEEN-BY: 1/1\r\x01PATH: 2/3\r", false, 5, 29, 42, false},
      // Line ends: CR, LF, CR LF, and a last line without its CR.
      {"body\n * Origin: x\nSEEN-BY: 1/1\n\x01PATH: 2/3", false, 5, 18, 31, false},
      {"body\r\n * Origin: x\r\nSEEN-BY: 1/1\r\n\x01PATH: 2/3\r\n", false, 6, 20, 34, false},
      {"body\r * Origin: x\rSEEN-BY: 1/1", false, 5, 18, -1, false},
      // Case is ignored.
      {"b\r * ORIGIN: x\rseen-by: 1/1\r\x01path: 2/3\r", false, 2, 15, 28, false},
      {"b\r * oRiGiN: x\rSeEn-By: 1/1\r", false, 2, 15, -1, false},
      // No origin line: SEEN-BY and PATH are looked for from the start.
      {"body\rSEEN-BY: 1/1\r\x01PATH: 2/3\r", false, -1, 5, 18, false},
      {"SEEN-BY: 1/1\r", false, -1, 0, -1, false},
      {" * Origin: first line\rSEEN-BY: 1/1\r", false, 0, 22, -1, false},
      // Several origin-like lines: the first counts, SEEN-BY before it does not.
      {"q\rSEEN-BY: 9/9\r * Origin: a\rx\r * Origin: b\rSEEN-BY: 1/1\r", false, 15, 43, -1, false},
      {"q\r * Origin: a\rSEEN-BY: 5/5\r * Origin: b\rSEEN-BY: 1/1\r", false, 2, 15, -1, false},
      // A SEEN-BY line in the middle of the text is the one taken.
      {"a\rSEEN-BY: 1/1\rmore text\rSEEN-BY: 2/2\r", false, -1, 2, -1, false},
      // Not at the start of a line, or not quite the keyword.
      {"a * Origin: x\rxSEEN-BY: 1/1\rSEEN-BY 1/1\r\x01PATH 1/1\r", false, -1, -1, -1, false},
      {"a\r  * Origin: x\r", false, -1, -1, -1, false},
      // A line break as the text's first byte starts no line.
      {"\r * Origin: x\rSEEN-BY: 1/1\r", false, -1, 14, -1, false},
      {"\r\r * Origin: x\r", false, 2, -1, -1, false},
      {"\rSEEN-BY: 1/1\r", false, -1, -1, -1, false},
      // Kludge forms: a plain SEEN-BY wins over ^ASEEN-BY wherever it is,
      // ALLSEEN counts only when asked for.
      {"a\r\x01SEEN-BY: 1/1\rSEEN-BY: 2/2\r", false, -1, 16, -1, false},
      {"a\r\x01SEEN-BY: 1/1\r", false, -1, 2, -1, false},
      {"a\r\x01" "ALLSEEN: 1:1/1\r", false, -1, -1, -1, false},
      {"a\r\x01" "ALLSEEN: 1:1/1\r", true, -1, 2, -1, true},
      {"a\r\x01" "ALLSEEN: 1:1/1\r\x01SEEN-BY: 1/1\r", true, -1, 18, -1, false},
      // The first PATH line after the origin line.
      {"\x01PATH: 0/0\ra\r * Origin: x\r\x01PATH: 1/1\r\x01PATH: 2/2\r", false, 13, -1, 26, false},
      // Text that stops inside a keyword.
      {"a\r * Orig", false, -1, -1, -1, false},
      {"a\rSEEN-B", false, -1, -1, -1, false},
      {"a\r\x01", false, -1, -1, -1, false},
  };
  for (const auto& c : cases) {
    tailmarks got = findtail(c.text.c_str(), c.allseen);
    tailmarks old = searched(c.text.c_str(), c.allseen);
    std::string what = shown(c.text) + (c.allseen ? " (ALLSEEN)" : "");
    EXPECT_EQ(got.origin, c.origin) << what;
    EXPECT_EQ(got.seenby, c.seenby) << what;
    EXPECT_EQ(got.path, c.path) << what;
    EXPECT_EQ(got.allseenform, c.allseenform) << what;
    EXPECT_EQ(got.origin, old.origin) << what;
    EXPECT_EQ(got.seenby, old.seenby) << what;
    EXPECT_EQ(got.path, old.path) << what;
    EXPECT_EQ(got.allseenform, old.allseenform) << what;
  }
  tailmarks none = findtail(nullptr, true);
  EXPECT_EQ(none.origin, -1);
  EXPECT_EQ(none.seenby, -1);
}

TEST(TailScan, LooksAsFarAsTheKeywordSearch) {
  // The search reaches line starts up to 65,536 bytes behind where it starts:
  // the origin's from the text's start, SEEN-BY's from the origin line.
  for (size_t pad : {65530u, 65534u, 65535u, 65536u, 65540u}) {
    std::string near = std::string(pad, 'x') + "\r * Origin: x\rSEEN-BY: 1/1\r";
    std::string far = "a\r * Origin: x\r" + std::string(pad, 'y') + "\rSEEN-BY: 1/1\r\x01PATH: 1/1\r";
    for (const std::string* t : {&near, &far}) {
      tailmarks got = findtail(t->c_str(), false);
      tailmarks old = searched(t->c_str(), false);
      EXPECT_EQ(got.origin, old.origin) << pad;
      EXPECT_EQ(got.seenby, old.seenby) << pad;
      EXPECT_EQ(got.path, old.path) << pad;
    }
  }
}

class SplitTest : public ::testing::Test {
 protected:
  std::string buf;
  void SetUp() override {
    resetrunstate();
    ASSERT_TRUE(allocbuffers());
    ownaddrs = ownaddrtable{};
    addownaddr("2:250/1", false);
  }
  void TearDown() override {
    freebuffers();
    resetrunstate();
  }
  void split(const std::string& text, const char* tag) {
    msg = msgrec{};
    msg.orig = netaddr{2, 250, 2, 0};
    msg.dest = netaddr{2, 250, 1, 0};
    std::memcpy(pktbuf, text.data(), text.size());
    pktbuf[text.size()] = '\0';
    msg.text = pktbuf;
    splitmsg(tag);
  }
};

TEST_F(SplitTest, ControlLinesAtTheTop) {
  std::string longkludge = "\x01" "X" + std::string(600, 'k');
  static const char* kNull = nullptr;
  const struct {
    std::string text;
    const char* tag;
    std::string area, kludges, body;
    uint16_t origpoint, destpoint;
    bool hasorigin;
  } cases[] = {
      {"AREA:FOO\r\x01MSGID: 1\rHello\r * Origin: x\r", kNull, "FOO", "\x01MSGID: 1\r",
       "Hello\r * Origin: x\r", 0, 0, true},
      // The last AREA: line gives the tag, with or without ^A, in any case.
      {"area:one\r\x01" "AREA:two\rHello\r", kNull, "TWO", "\x01" "AREA:two\r", "Hello\r", 0, 0, false},
      {"\x01" "AREA:  spaced  \rHello\r", kNull, "SPACED", "\x01" "AREA:  spaced  \r", "Hello\r", 0,
       0, false},
      // A given tag wins; AREA: lines are still no body.
      {"AREA:FOO\rHello\r", "BAR", "BAR", "", "Hello\r", 0, 0, false},
      // Empty lines before the body stay in it.
      {"AREA:FOO\r\r\rHello\r", kNull, "FOO", "", "\r\rHello\r", 0, 0, false},
      {"AREA:FOO\r\x01" "A\r", kNull, "FOO", "\x01" "A\r", "", 0, 0, false},
      {"", kNull, "", "", "", 0, 0, false},
      // Netmail: FMPT and TOPT are taken and left out of the control lines,
      // whatever line the AREA: (none here) would have come in; INTL stays.
      {"\x01" "FMPT 3\r\x01TOPT 4\r\x01INTL 1:2/3 5:6/7\rHi\r", "", "", "\x01INTL 1:2/3 5:6/7\r",
       "Hi\r", 3, 4, false},
      // Echomail keeps them as control lines, even before its AREA: line.
      {"\x01" "FMPT 3\rAREA:FOO\r\x01TOPT 4\rHi\r", kNull, "FOO", "\x01" "FMPT 3\r\x01TOPT 4\r", "Hi\r",
       0, 0, false},
      // A control line longer than the line reader's pieces comes in pieces;
      // the second piece is body text.
      {"AREA:FOO\r" + longkludge + "\rHi\r", kNull, "FOO", longkludge.substr(0, 511) + "\r",
       longkludge.substr(511) + "\rHi\r", 0, 0, false},
  };
  for (const auto& c : cases) {
    split(c.text, c.tag);
    std::string what = shown(c.text);
    EXPECT_EQ(msg.area, c.area) << what;
    EXPECT_EQ(std::string(kludgebuf), c.kludges) << what;
    EXPECT_EQ(std::string(msg.text), c.body) << what;
    EXPECT_EQ(msg.orig.point, c.origpoint) << what;
    EXPECT_EQ(msg.dest.point, c.destpoint) << what;
    EXPECT_EQ(msg.hasorigin, c.hasorigin) << what;
  }
  // INTL gives the netmail's zones, net and node.
  split("\x01INTL 1:2/3 5:6/7\rHi\r", "");
  EXPECT_EQ(msg.dest.zone, 1);
  EXPECT_EQ(msg.dest.net, 2);
  EXPECT_EQ(msg.orig.zone, 5);
  EXPECT_EQ(msg.orig.node, 7);
}

TEST_F(SplitTest, ControlLinesThatDoNotFitAreDropped) {
  // Each line takes its length and a CR of the 2,048 bytes, one byte stays free.
  std::string text = "AREA:FOO\r";
  std::string line = "\x01" + std::string(500, 'a');
  for (int i = 0; i < 5; i++) text += line + "\r";
  text += "\x01" "SHORT\rHi\r";
  split(text, nullptr);
  std::string want;
  for (int i = 0; i < 4; i++) want += line + "\r";
  want += "\x01" "SHORT\r";
  EXPECT_EQ(std::string(kludgebuf), want);
  EXPECT_EQ(std::string(msg.text), "Hi\r");
}

TEST_F(SplitTest, TheBodyEndsBeforeItsSeenByAndPath) {
  split("AREA:FOO\rHi\r\r * Origin: x\r\r\rSEEN-BY: 250/2\r\x01PATH: 250/2\r", nullptr);
  EXPECT_TRUE(msg.hasorigin);
  EXPECT_EQ(std::string(msg.text), "Hi\r\r * Origin: x\r");
  EXPECT_EQ(pathlist.count, 1);
  split("AREA:FOO\rHi\rSEEN-BY: 250/2\r", nullptr);
  EXPECT_FALSE(msg.hasorigin);
  EXPECT_EQ(std::string(msg.text), "Hi\r");
}

}  // namespace
