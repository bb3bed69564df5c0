// Taking message texts apart, and the SEEN-BY and PATH lines of the copies
// forwarded to each link and stored locally.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/addr.h"
#include "config/areas.h"
#include "config/config.h"
#include "outbound/packmsg.h"
#include "platform/platform.h"
#include "run/runstate.h"
#include "support/bytes.h"
#include "support/strutil.h"
#include "toss/msgrec.h"
#include "toss/pkt.h"
#include "toss/reader.h"
#include "toss/seenby.h"
#include "toss/tosstest.h"

using namespace tosstest;

namespace {

// Feeds message texts to splitmsg and checks what comes out: area name, control lines, body and
// the lists seenbylist and pathlist. Further tests check how writeseenby turns those lists back
// into lines in seenbuf, and what forwardecho puts into the packets for an area's links. Nearly
// everything passes through globals (msg, cfg, ownaddrs, the lists and buffers), so the fixture
// resets them around each test. Own addresses must be set before a message or an area is built,
// because both helpers read ownaddrs.address[0].
std::string listtext(const addrlist& l) {
  std::string out;
  for (int i = 0; i < l.count; i++) {
    if (!out.empty()) out += ' ';
    out += strprintf("%u:%u/%u", l.a[i].zone, l.a[i].net, l.a[i].node);
    if (l.a[i].point) out += strprintf(".%u", l.a[i].point);
  }
  return out;
}

// Unlike listtext this leaves the zone out, since PATH lines carry none. Net and node are written
// in full for each entry, so "1/1 2" on a line shows up here as "1/1 1/2".
std::string pathtext(const addrlist& l) {
  std::string out;
  for (int i = 0; i < l.count; i++) {
    if (!out.empty()) out += ' ';
    out += strprintf("%u/%u", l.a[i].net, l.a[i].node);
    if (l.a[i].point) out += strprintf(".%u", l.a[i].point);
  }
  return out;
}

// The SEEN-BY, ALLSEEN and PATH lines at the end of a message text.
std::string seenlines(const std::string& text) {
  size_t p = text.find("SEEN-BY:");
  // The literal is split because A is a hex digit: "\x01A" would be read as one longer escape. The
  // P of PATH is no hex digit, so that one needs no split.
  size_t q = text.find("\x01" "ALLSEEN:");
  size_t r = text.find("\x01PATH:");
  // npos is the largest size_t, so a marker that is missing never wins the minimum. The result is
  // npos just when all three are missing.
  size_t at = std::min({p, q, r});
  return at == std::string::npos ? std::string() : text.substr(at);
}

// Gives each test a temporary directory of its own, with an empty OUT below it, and leaves the
// process outside that directory again at the end.
class SeenbyTest : public ::testing::Test {
 protected:
  std::string root;

  void SetUp() override {
    // The resets come before the settings below, which they would otherwise wipe out.
    resetrunstate();
    resetoutbound();
    // mkdtemp replaces the X's in place, so the template has to be a writable string; afterwards
    // it holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "seenby-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    ASSERT_TRUE(changedir(root));
    run.startdir = root;
    cfg.outbound = root + "/OUT";
    std::filesystem::create_directory(cfg.outbound);
    cfg.quiet = true;
    cfg.sysop = "Test Sysop";
    // settext copies straight into pktbuf, so the buffers must exist before a test body runs.
    ASSERT_TRUE(allocbuffers());
  }
  void TearDown() override {
    while (dirdepth() > 0) leavedir();
    // The process must not stand in the directory that is about to be removed.
    changedir("/");
    // With an error_code, remove_all reports failure without throwing, so a leftover file cannot
    // break the teardown.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    resetrunstate();
    resetoutbound();
  }

  // Replaces the whole table of own addresses. Words in `hidden` are entered with the flag set and
  // come after the others, so address[0] is the first word of `words` if there is one.
  void own(const std::string& words, const std::string& hidden = "") {
    ownaddrs = ownaddrtable{};
    std::istringstream in(words);
    std::string w;
    while (in >> w) addownaddr(w.c_str(), false);
    std::istringstream h(hidden);
    while (h >> w) addownaddr(w.c_str(), true);
  }

  void settext(const std::string& text) {
    // The extra byte is the terminating NUL, which textlen below does not count. The text must fit
    // pktbuf, and its length must fit 16 bits.
    std::memcpy(pktbuf, text.data(), text.size() + 1);
    msg.text = pktbuf;
    msg.kludges = kludgebuf;
    msg.seenby = seenbuf;
    msg.textlen = static_cast<uint16_t>(text.size());
  }

  // An echomail from `orig` as read from a packet, split.
  void echomail(const char* orig, const std::string& tail, const std::string& tag = "TEST.ECHO") {
    // Starts from an empty record, so that no area, flag or address of an earlier message leaks
    // into this one.
    msg = msgrec{};
    msg.orig = parseaddr(orig);
    msg.dest = ownaddrs.address[0];
    msg.from = "Joe";
    msg.to = "All";
    msg.subj = "Subject";
    msg.date = "05 Mar 93  14:07:59";
    msg.fromoutside = true;
    // `tail` follows the origin line directly, which is where SEEN-BY and PATH lines are looked
    // for in echomail. The body always holds "Hello", a tear line and an origin line.
    settext("AREA:" + tag + "\rHello\r--- \r * Origin: there (" + orig + ")\r" + tail);
    splitmsg(nullptr);
  }

  arearec* area(const std::string& links, const std::string& tag = "TEST.ECHO") {
    arearec* a = newarea();
    a->tag = tag;
    a->taghash = taghash(tag);
    // The address is carried from word to word, so a short form takes zone and net from the one
    // before: "1:1/2 4" gives 1:1/2 and 1:1/4. It begins with the zone of the first own address,
    // and it hides the global `run` inside this method.
    netaddr run{ownaddrs.address[0].zone, 0, 0, 0};
    std::istringstream in(links);
    std::string w;
    while (in >> w) {
      parseaddrrel(run, w.c_str());
      a->links.push_back(run);
    }
    finishareas();
    // The record is looked up again after finishareas, so nothing here depends on the pointer from
    // newarea staying valid.
    return findarea(tag);
  }

  // The text of the message in each packet written (OUT and its zone
  // directories), by packet destination.
  std::map<std::string, std::string> packets() {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      // The test is on the path's beginning, so OUT itself and any directory whose name merely
      // starts with OUT both count.
      if (!e.is_regular_file() || e.path().string().rfind(root + "/OUT", 0) != 0) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string b((std::istreambuf_iterator<char>(in)), {});
      // A file too short for a packet header and one message header has no text to take.
      if (b.size() < kPktHdrSize + kPktMsgSize) continue;
      const uint8_t* h = reinterpret_cast<const uint8_t*>(b.data());
      // Zone, net and node of the destination come from three separate places in the packet
      // header, at 48, 22 and 2.
      std::string dest = strprintf("%u:%u/%u", get16(h + 48), get16(h + 22), get16(h + 2));
      size_t p = kPktHdrSize + kPktMsgSize;
      // Four NUL-ended strings stand between the message header and the text; each step moves just
      // past the next NUL.
      for (int i = 0; i < 4; i++) p = b.find('\0', p) + 1;
      // Just the first message of a packet is taken, and a second packet for the same destination
      // would replace the first.
      out[dest] = b.substr(p, b.find('\0', p) - p);
    }
    return out;
  }
};

TEST_F(SeenbyTest, SplitEchomail) {
  own("1:1/10");
  msg = msgrec{};
  msg.orig = parseaddr("1:1/1");
  // Short forms lean on the entry before them, even across lines: ".5" after 3 is 1:1/3.5, and the
  // "8" that opens the second SEEN-BY line is 2:5/8 because the line before ended in net 2:5.
  // Control lines on either side of the AREA line are gathered as well.
  settext(
      "\x01MSGID: 1:1/1 12345678\r"
      "AREA:foo.bar\r"
      "\x01PID: Other 1.0\r"
      "\r"
      "Body line\r"
      "--- tear\r"
      " * Origin: here (1:1/1)\r"
      "SEEN-BY: 1/1 2 3 .5 4 2:5/6 7\r"
      "SEEN-BY: 8\r"
      "\x01PATH: 1/1 2 3/4 5\r");
  splitmsg(nullptr);
  EXPECT_EQ(msg.area, "FOO.BAR");
  EXPECT_EQ(std::string(kludgebuf), "\x01MSGID: 1:1/1 12345678\r\x01PID: Other 1.0\r");
  // The AREA line, the control lines and the trailing address lines are gone, but the blank line
  // that opened the body stays.
  EXPECT_EQ(std::string(msg.text), "\rBody line\r--- tear\r * Origin: here (1:1/1)\r");
  EXPECT_EQ(msg.textlen, std::strlen(msg.text));
  // message entries, then the origin and the own address
  EXPECT_EQ(listtext(seenbylist),
            "1:1/1 1:1/2 1:1/3 1:1/3.5 1:1/4 2:5/6 2:5/7 2:5/8 1:1/1 1:1/10");
  // The origin 1:1/1 is appended although the message lists it already, so splitting does not
  // remove duplicates. Both lists hold the same entries at this point.
  EXPECT_EQ(listtext(seenbyref), listtext(seenbylist));
  EXPECT_EQ(pathtext(pathlist), "1/1 1/2 3/4 3/5");
}

TEST_F(SeenbyTest, SplitEdgeTexts) {
  own("1:1/10");
  // With an origin line present, a SEEN-BY above it belongs to the body; without one, a closing
  // SEEN-BY is still recognised. Blank lines between the origin and the address lines are dropped,
  // a stray line feed included. Each `seen` ends with the origin and the own address, even when
  // the text lists nobody.
  static const struct {
    const char* name;
    const char* text;
    const char* area;
    const char* body;
    const char* seen;
    const char* path;
  } cases[] = {
      {"no origin line", "AREA:X\rHi\rSEEN-BY: 1/5\r", "X", "Hi\r", "1:1/5 1:1/1 1:1/10", ""},
      {"SEEN-BY with ^A", "AREA:X\rHi\r * Origin: o\r\x01SEEN-BY: 1/5\r", "X", "Hi\r * Origin: o\r",
       "1:1/5 1:1/1 1:1/10", ""},
      {"PATH without SEEN-BY", "AREA:X\rHi\r * Origin: o\r\r\x01PATH: 1/7\r", "X",
       "Hi\r * Origin: o\r", "1:1/1 1:1/10", "1/7"},
      {"SEEN-BY before the origin is body", "AREA:X\rSEEN-BY: 9/9\r * Origin: o\r", "X",
       "SEEN-BY: 9/9\r * Origin: o\r", "1:1/1 1:1/10", ""},
      {"blank lines before SEEN-BY", "AREA:X\rHi\r * Origin: o\r\r\r\nSEEN-BY: 1/5\r", "X",
       "Hi\r * Origin: o\r", "1:1/5 1:1/1 1:1/10", ""},
      {"area in a control line", "\x01" "AREA:Y\rHi\r", "Y", "Hi\r", "1:1/1 1:1/10", ""},
      {"only control lines", "AREA:X\r\x01" "A\r", "X", "", "1:1/1 1:1/10", ""},
  };
  for (const auto& c : cases) {
    msg = msgrec{};
    msg.orig = parseaddr("1:1/1");
    settext(c.text);
    splitmsg(nullptr);
    EXPECT_EQ(msg.area, c.area) << c.name;
    EXPECT_EQ(std::string(msg.text), c.body) << c.name;
    EXPECT_EQ(listtext(seenbylist), c.seen) << c.name;
    EXPECT_EQ(pathtext(pathlist), c.path) << c.name;
  }
}

TEST_F(SeenbyTest, SplitNetmailAddressLines) {
  own("1:2/3");
  static const struct {
    const char* name;
    const char* dest;
    uint8_t flagsb;
    const char* wantdest;
    const char* wantorig;
  } cases[] = {
      {"for us", "1:2/3", 0, "2:5/6.7", "1:2/3.4"},
      {"local", "1:9/9", kFlagLocal, "2:5/6.7", "1:2/3.4"},
      {"in transit: INTL gives its zones too", "1:9/9", 0, "2:5/6.7", "1:2/3.4"},
  };
  for (const auto& c : cases) {
    msg = msgrec{};
    msg.orig = parseaddr("1:1/1");
    msg.dest = parseaddr(c.dest);
    msg.flagsb = c.flagsb;
    settext("\x01INTL 2:5/6 1:2/3\r\x01" "FMPT 4\r\x01TOPT 7\r\x01MSGID: x\rHi\rSEEN-BY: 1/1\r");
    splitmsg(nullptr);
    EXPECT_TRUE(msg.area.empty()) << c.name;
    EXPECT_EQ(addrtextfull(msg.dest), c.wantdest) << c.name;
    EXPECT_EQ(addrtextfull(msg.orig), c.wantorig) << c.name;
    // FMPT and TOPT are taken out once their points are in the addresses, while INTL stays among
    // the control lines.
    EXPECT_EQ(std::string(kludgebuf), "\x01INTL 2:5/6 1:2/3\r\x01MSGID: x\r") << c.name;
    EXPECT_EQ(std::string(msg.text), "Hi\rSEEN-BY: 1/1\r") << c.name;  // netmail keeps it
  }
}

TEST_F(SeenbyTest, HiddenAddressAndFullList) {
  own("1:1/10", "1:1/20");
  // 320 entries on short lines: the 300th and later are dropped.
  std::string lines;
  // Line i lists nodes i*10+1 to i*10+10 of net 2, so the 32 lines name 320 different nodes and
  // none could be dropped as a duplicate.
  for (int i = 0; i < 32; i++) {
    lines += "SEEN-BY: 2/" + std::to_string(i * 10 + 1);
    for (int j = 2; j <= 10; j++) lines += " " + std::to_string(i * 10 + j);
    lines += "\r";
  }
  echomail("1:1/1", lines);
  EXPECT_EQ(seenbylist.count, kMaxSeen);
  EXPECT_EQ(seenbyref.count, kMaxSeen);
  // The second message starts both lists afresh; nothing of the full list before it remains.
  echomail("1:1/1", "SEEN-BY: 1/5\r");
  EXPECT_EQ(listtext(seenbyref), "1:1/5 1:1/1 1:1/10");
  // The hidden address was not added to the list, so a link with that address does not count as
  // having seen the message.
  EXPECT_FALSE(alreadyseen(parseaddr("1:1/20")));
  EXPECT_TRUE(alreadyseen(parseaddr("1:1/5")));
  // The zone is compared too: 1:1/5 is listed, 2:1/5 is another system.
  EXPECT_FALSE(alreadyseen(parseaddr("2:1/5")));
}

TEST_F(SeenbyTest, LongSeenbyLinesWrap) {
  own("1:1/10");
  echomail("1:1/1", "");
  seenbylist.clear();
  // Nodes run from 13 to 910. Seven have two digits and 63 have three, which with a space each
  // makes 273 characters, too much for two lines.
  for (int i = 1; i <= 70; i++) seenbylist.add(netaddr{1, 100, static_cast<uint16_t>(i * 13), 0});
  seenbuf[0] = 0;
  writeseenby(1, ownaddrs.address[0]);
  std::istringstream in(seenbuf);
  std::string line;
  int lines = 0, entries = 0;
  while (std::getline(in, line, '\r')) {
    // The PATH line follows the SEEN-BY lines and ends the count.
    if (line.rfind("SEEN-BY:", 0) != 0) break;
    lines++;
    // The net is written out again at the start of each line; it is not carried over from the line
    // before.
    EXPECT_EQ(line.rfind("SEEN-BY: 100/", 0), 0u) << line;
    std::string shorter = line.substr(0, line.rfind(' '));
    // The limit applies to the line without its last entry: a line is closed once it has grown
    // past the limit, so it may overrun by one entry.
    EXPECT_LE(shorter.size(), 65u) << line;
    entries += static_cast<int>(splitwords(line).size()) - 1;
  }
  EXPECT_GT(lines, 2);
  EXPECT_EQ(entries, 70);
}

TEST_F(SeenbyTest, WriteSeenbyForms) {
  static const struct {
    const char* name;
    // A positive value keeps that zone and entries of zone 0, 0 keeps all zones, and -1 writes the
    // ALLSEEN form, which shows zones and points. In the first case filter 1 drops 2:2/2 and the
    // point 1:1/3.4 but keeps 0:7/7, which sorts first as net 7 of zone 0.
    int filter;
    // When set, points stay in the PATH, as in 200/5.3; otherwise entries with a point are left
    // out, apart from an own point at the head when a fakenet is given.
    bool dboss;
    // Entries of this net are kept out of SEEN-BY: with 900, both 1:900/1 and 1:900/2 vanish.
    uint16_t bossof;
    const char* owns;
    const char* seen;  // entries as z:n/f.p words
    const char* path;  // pathlist entries n/f.p
    // The address given to writeseenby, which closes the PATH line in each case.
    const char* own;
    const char* want;
  } cases[] = {
      {"one zone", 1, false, 0, "1:1/10", "1:1/3 1:1/1 2:2/2 1:2/5 0:7/7 1:1/3.4", "1/1", "1:1/10",
       "SEEN-BY: 7/7 1/1 3 2/5\r\x01PATH: 1/1 10\r"},
      {"all zones in net order", 0, false, 0, "1:1/10", "2:2/2 1:1/3 1:1/1 3:1/2", "", "1:1/10",
       "SEEN-BY: 1/1 2 3 2/2\r\x01PATH: 1/10\r"},
      {"ALLSEEN form", -1, false, 0, "1:1/10", "1:1/1 1:1/1.4 1:1/3 1:2/5 2:2/2", "", "1:1/10",
       "\x01" "ALLSEEN: 1:1/1 .4 3 2/5 2:2/2 \r\x01PATH: 1/10\r"},
      {"BOSSOF net left out", 1, false, 900, "1:1/10", "1:1/1 1:900/1 1:900/2", "", "1:1/10",
       "SEEN-BY: 1/1\r\x01PATH: 1/10\r"},
      {"own point at the PATH head, fakenet", 1, false, 0, "1:1/10.900/7", "1:1/1", "1/10.7 1/1",
       "1:1/10", "SEEN-BY: 1/1\r\x01PATH: 900/7 1/1 10\r"},
      {"own point at the PATH head, no fakenet", 1, false, 0, "1:1/10", "1:1/1", "1/10.7 1/1",
       "1:1/10", "SEEN-BY: 1/1\r\x01PATH: 1/1 10\r"},
      {"points left out of the PATH", 1, false, 0, "1:1/10", "1:1/1", "100/1 200/5.3 200/7 5/5.1",
       "1:1/10", "SEEN-BY: 1/1\r\x01PATH: 100/1 200/7 1/10\r"},
      {"D'BOSS keeps points", 1, true, 0, "1:1/10", "1:1/1", "1/10.7 200/5.3 200/7", "1:1/10.2",
       "SEEN-BY: 1/1\r\x01PATH: 1/10.7 200/5.3 7 1/10.2\r"},
  };
  for (const auto& c : cases) {
    // Switches and lists from the case before must not carry over; the buffers are allocated anew
    // before seenbuf is touched.
    resetrunstate();
    ASSERT_TRUE(allocbuffers());
    own(c.owns);
    cfg.dboss = c.dboss;
    cfg.bossof = c.bossof;
    seenbylist.clear();
    std::istringstream s(c.seen);
    std::string w;
    while (s >> w) seenbylist.add(parseaddr(w.c_str()));
    pathlist.clear();
    std::istringstream p(c.path);
    while (p >> w) pathlist.add(parseaddr(w.c_str()));
    int before = pathlist.count;
    seenbuf[0] = 0;
    writeseenby(c.filter, parseaddr(c.own));
    EXPECT_EQ(std::string(seenbuf), c.want) << c.name;
    EXPECT_LE(pathlist.count, before) << c.name;  // the own entry is taken out again
  }
}

TEST_F(SeenbyTest, LongPathWraps) {
  own("1:1/10");
  pathlist.clear();
  // Each entry has a net of its own, so no entry can be shortened to a bare node number.
  for (int i = 0; i < 40; i++) pathlist.add(netaddr{0, static_cast<uint16_t>(100 + i), 1, 0});
  // With no SEEN-BY entries no such line is written, which is why each line below must be a PATH
  // line.
  seenbylist.clear();
  seenbuf[0] = 0;
  writeseenby(1, ownaddrs.address[0]);
  std::istringstream in(seenbuf);
  std::string line;
  int entries = 0;
  while (std::getline(in, line, '\r')) {
    ASSERT_EQ(line.rfind("\x01PATH: ", 0), 0u) << line;
    EXPECT_LE(line.substr(0, line.rfind(' ')).size(), 65u) << line;
    entries += static_cast<int>(splitwords(line).size()) - 1;
  }
  // The 40 entries plus the own address 1/10 at the end.
  EXPECT_EQ(entries, 41);
}

// What each link is sent and what the stored copy keeps, per zone.
TEST_F(SeenbyTest, ForwardedCopies) {
  static const struct {
    const char* name;
    const char* owns;
    const char* hidden;
    bool allseen, zonepure;
    const char* addtoseen;
    const char* orig;
    const char* tail;   // SEEN-BY and PATH of the incoming message
    const char* links;  // the area's links
    // A link that is already in SEEN-BY, in the PATH or in ADDTOSEEN gets nothing and is missing
    // here. With links in two zones, each copy lists its own zone's entries and ends its PATH with
    // the own address of that zone.
    std::map<std::string, std::string> sent;  // by link: the lines it gets
    // What seenbuf holds after forwardecho, for the stored copy. It covers all zones, includes the
    // links just served, and is written even when nobody was sent anything.
    const char* local;
  } cases[] = {
      {"sent only to the link not seen", "1:1/10", "", false, false, "", "1:1/1",
       "SEEN-BY: 1/1 2 3\r\x01PATH: 1/1\r", "1:1/2 4",
       {{"1:1/4", "SEEN-BY: 1/1 2 3 4 10\r\x01PATH: 1/1 10\r"}},
       "SEEN-BY: 1/1 2 3 4 10\r\x01PATH: 1/1 10\r"},
      {"links in two zones", "1:1/10 2:2/10", "", false, false, "", "1:1/1",
       "SEEN-BY: 1/1 2:2/5\r\x01PATH: 1/1\r", "1:1/2 2:2/3",
       {{"1:1/2", "SEEN-BY: 1/1 2 10\r\x01PATH: 1/1 10\r"},
        {"2:2/3", "SEEN-BY: 2/3 5 10\r\x01PATH: 1/1 2/10\r"}},
       "SEEN-BY: 1/1 2 10 2/3 5 10\r\x01PATH: 1/1 2/10\r"},
      {"a link in the PATH only", "1:1/10", "", false, false, "", "1:1/1",
       "SEEN-BY: 1/1\r\x01PATH: 1/3 1\r", "1:1/3 5",
       {{"1:1/5", "SEEN-BY: 1/1 3 5 10\r\x01PATH: 1/3 1 10\r"}},
       "SEEN-BY: 1/1 3 5 10\r\x01PATH: 1/3 1 10\r"},
      {"hidden own address", "1:1/10", "1:1/20", false, false, "", "1:1/1", "SEEN-BY: 1/1\r",
       "1:1/4", {{"1:1/4", "SEEN-BY: 1/1 4 10\r\x01PATH: 1/10\r"}},
       "SEEN-BY: 1/1 4 10\r\x01PATH: 1/10\r"},
      {"ADDTOSEEN", "1:1/10", "", false, false, "1:1/99", "1:1/1", "SEEN-BY: 1/1\r", "1:1/4 99",
       {{"1:1/4", "SEEN-BY: 1/1 4 10 99\r\x01PATH: 1/10\r"}},
       "SEEN-BY: 1/1 4 10 99\r\x01PATH: 1/10\r"},
      {"ALLSEEN", "1:1/10", "", true, false, "", "1:1/1", "SEEN-BY: 1/1 2:2/2\r", "1:1/4",
       {{"1:1/4", "SEEN-BY: 1/1 4 10 2/2\r\x01PATH: 1/10\r"}},
       "\x01" "ALLSEEN: 1:1/1 4 10 2:2/2 \r\x01PATH: 1/10\r"},
      {"ZONEPURE", "1:1/10 3:3/10", "", false, true, "", "3:1/1", "SEEN-BY: 1/1 2\r", "1:1/4",
       {{"1:1/4", "SEEN-BY: 1/1 2 4 10\r\x01PATH: 1/10\r"}},
       "SEEN-BY: 1/1 2 4 10\r\x01PATH: 1/10\r"},
      {"nobody left", "1:1/10", "", false, false, "", "1:1/1", "SEEN-BY: 1/1 4\r", "1:1/4", {},
       "SEEN-BY: 1/1 4 10\r\x01PATH: 1/10\r"},
  };
  for (const auto& c : cases) {
    resetrunstate();
    resetoutbound();
    for (const auto& e : std::filesystem::directory_iterator(root))
      std::filesystem::remove_all(e.path());
    // The directories were just removed behind the cache's back, so whatever it remembers of them
    // is out of date.
    flushdircache();
    cfg.outbound = root + "/OUT";
    std::filesystem::create_directory(cfg.outbound);
    cfg.quiet = true;
    ASSERT_TRUE(allocbuffers());
    own(c.owns, c.hidden);
    cfg.allseen = c.allseen;
    cfg.zonepure = c.zonepure;
    if (*c.addtoseen) cfg.addtoseen.push_back(parseaddr(c.addtoseen));
    // Must come after own(), whose first address gives the zone for links written without one.
    arearec* a = area(c.links);
    ASSERT_NE(a, nullptr);
    echomail(c.orig, c.tail);
    seenbuf[0] = 0;
    int r = forwardecho(a);
    // The result says whether anything was sent, not to how many: two links still give 1.
    EXPECT_EQ(r, c.sent.empty() ? 0 : 1) << c.name;
    EXPECT_EQ(std::string(seenbuf), c.local) << c.name;
    std::map<std::string, std::string> got;
    for (const auto& [dest, text] : packets()) got[dest] = seenlines(text);
    // Comparing whole maps also catches a packet for a link that should have got none.
    EXPECT_EQ(got, c.sent) << c.name;
    if (!c.sent.empty()) {
      std::string text = packets().begin()->second;
      EXPECT_EQ(text.rfind("AREA:TEST.ECHO\r", 0), 0u) << c.name;
      EXPECT_NE(text.find("Hello\r--- \r * Origin:"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
