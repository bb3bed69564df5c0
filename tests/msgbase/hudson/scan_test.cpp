// The Hudson scanner: the export lists and the full scan, what exported mail
// leaves in the base, the packets it makes, and reading a header into the
// current message.
#include <string>
#include <vector>

#include "common/e2e.h"
#include "msgbase/hudson/hudsontest.h"
#include "outbound/outbtest.h"
#include "support/strutil.h"

using namespace hudsontest;

namespace {

// One message of a base built for a test.
struct hmsg {
  int board = 3;
  uint8_t msgattr = 0;
  uint8_t netattr = 0;
  std::string text = "Hello\r";
  std::string to = "All";
  uint16_t destnet = 250, destnode = 1;
};

constexpr uint8_t kEchoWaiting = kMaEchoPending | kMaLocal;
constexpr uint8_t kNetWaiting = kMaNetPending | kMaNetmail | kMaLocal;

hmsg echomsg(const std::string& text = "Hello\r") {
  hmsg m;
  m.msgattr = kEchoWaiting;
  m.text = text;
  return m;
}

hmsg netmsg(uint8_t netattr = 0, const std::string& text = "Hi there\r") {
  hmsg m;
  m.board = 1;
  m.msgattr = kNetWaiting;
  m.netattr = netattr;
  m.to = "Some One";
  m.destnode = 5;
  m.text = text;
  return m;
}

// The five files of a base holding `msgs`, numbered from 1, in `dir`.
void writebase(const std::string& dir, const std::vector<hmsg>& msgs) {
  std::string hdr, idx, toidx, txt;
  msginfo info;
  uint8_t buf[kHdrSize];
  for (size_t i = 0; i < msgs.size(); i++) {
    const hmsg& m = msgs[i];
    msghdr h;
    h.msgnum = static_cast<int16_t>(i + 1);
    h.startblock = static_cast<uint16_t>(txt.size() / kBlockSize);
    for (size_t at = 0; at < m.text.size(); at += kBlockChars) {
      size_t n = std::min(kBlockChars, m.text.size() - at);
      uint8_t b[kBlockSize];
      encodeblock(m.text.data() + at, n, b);
      txt.append(reinterpret_cast<char*>(b), kBlockSize);
      h.numblocks++;
    }
    h.destzone = h.origzone = 2;
    h.destnet = static_cast<int16_t>(m.destnet);
    h.destnode = static_cast<int16_t>(m.destnode);
    h.orignet = 250;
    h.orignode = 1;
    h.msgattr = m.msgattr;
    h.netattr = m.netattr;
    h.board = static_cast<uint8_t>(m.board);
    h.posttime = "14:07";
    h.postdate = "03-05-93";
    h.to = m.to;
    h.from = "Test Sysop";
    h.subj = "Test " + std::to_string(i + 1);
    encodehdr(h, buf);
    hdr.append(reinterpret_cast<char*>(buf), kHdrSize);
    bool gone = m.msgattr & kMaDeleted;
    encodeidx(msgidx{gone ? int16_t{-1} : h.msgnum, h.board}, buf);
    idx.append(reinterpret_cast<char*>(buf), kIdxSize);
    encodetoidx(gone ? kDeletedTo : m.to, buf);
    toidx.append(reinterpret_cast<char*>(buf), kToIdxSize);
    info.high = h.msgnum;
    if (gone) continue;
    info.active++;
    info.board[m.board - 1]++;
  }
  info.low = msgs.empty() ? 0 : 1;
  uint8_t rec[kInfoSize];
  encodeinfo(info, rec);
  writebytes(dir + "/MSGHDR.BBS", hdr);
  writebytes(dir + "/MSGIDX.BBS", idx);
  writebytes(dir + "/MSGTOIDX.BBS", toidx);
  writebytes(dir + "/MSGTXT.BBS", txt);
  writebytes(dir + "/MSGINFO.BBS", std::string(reinterpret_cast<char*>(rec), kInfoSize));
}

std::string exportlist(const std::vector<int16_t>& recs) {
  std::string out;
  for (int16_t r : recs) {
    uint8_t b[kExportSize];
    encodeexport(r, b);
    out.append(reinterpret_cast<char*>(b), kExportSize);
  }
  return out;
}

// A system with a Hudson base (netmail board 1, TEST.HUD on board 3 linked to
// 2:250/2), holding `msgs`.
struct hudsys {
  fidosystem sys;
  explicit hudsys(const std::vector<hmsg>& msgs, const std::string& extra = "",
                  const std::string& arealines = "")
      : sys(fidosystem::defaultconfig() + "MSGDIR hudson\nNETBOARD 1\n" + extra,
            "Velmaris test system\n" + arealines + "3 TEST.HUD 2:250/2\n") {
    sys.makedir("hudson");
    writebase(sys.path("hudson"), msgs);
  }
  hudsonimage image() const {
    hudsonimage img;
    std::string why;
    EXPECT_TRUE(loadbase(sys.path("hudson"), img, why)) << why;
    EXPECT_TRUE(verifybase(img).empty());
    return img;
  }
  // The messages of every packet in the outbound for 2:250/<node>.
  std::vector<packedmsg> packets(int node) const {
    std::vector<packedmsg> all;
    std::string prefix = strprintf("00FA%04X.", node);
    for (const std::string& name : sys.listdir("out"))
      if (name.compare(0, prefix.size(), prefix) == 0)
        for (const packedmsg& m : splitpacket(sys.readfile("out/" + name))) all.push_back(m);
    return all;
  }
};

bool waiting(const msghdr& h) { return (h.msgattr & (kMaNetPending | kMaEchoPending)) != 0; }

// The lists name one netmail and one echomail; a second waiting echomail that
// no list names shows that no full scan took place.
TEST(HudsonScan, ListsAreTrusted) {
  hudsys h({netmsg(), echomsg("First\r"), echomsg("Second\r")});
  h.sys.writefile("hudson/Netmail.bbs", exportlist({0}));
  h.sys.writefile("hudson/Echomail.bbs", exportlist({1}));
  runresult r = h.sys.run({"-ES", "-NS"});
  ASSERT_EQ(r.status, 0) << r.out;

  EXPECT_TRUE(contains(r.out, " Msg #1 (NETMAIL) -- packeted -- marked as sent\n")) << r.out;
  EXPECT_TRUE(contains(r.out, " Msg #2 (TEST.HUD) -- 2:250/2 -- marked as sent\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Scanning entire")) << r.out;
  EXPECT_FALSE(h.sys.exists("hudson/Netmail.bbs"));
  EXPECT_FALSE(h.sys.exists("hudson/Echomail.bbs"));

  hudsonimage img = h.image();
  ASSERT_EQ(img.hdrs.size(), 3u);
  EXPECT_EQ(img.hdrs[0].msgattr, kMaNetmail | kMaLocal);
  EXPECT_EQ(img.hdrs[1].msgattr, kMaLocal);
  EXPECT_EQ(img.hdrs[2].msgattr, kEchoWaiting);
  EXPECT_EQ(img.info.active, 3);

  std::vector<packedmsg> net = h.packets(5);
  ASSERT_EQ(net.size(), 1u);
  EXPECT_EQ(net[0].to, "Some One");
  EXPECT_TRUE(contains(net[0].text, "Hi there\r")) << net[0].text;

  // The echomail leaves with its tear and origin lines naming this system.
  std::vector<packedmsg> echo = h.packets(2);
  ASSERT_EQ(echo.size(), 1u);
  const std::string& t = echo[0].text;
  EXPECT_EQ(t.compare(0, 14, "AREA:TEST.HUD\r"), 0) << t;
  EXPECT_TRUE(contains(t,
                       "First\r--- Velmaris 1.10 alpha-3\r"
                       " * Origin: Default origin line appended by Velmaris (2:250/1)\r"))
      << t;
  EXPECT_FALSE(contains(t, "Second")) << t;

  // The lists are gone: a second scan exports nothing.
  r = h.sys.run({"-ES", "-NS"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " No netmail messages to export\n")) << r.out;
  EXPECT_TRUE(contains(r.out, " No echomail messages to export\n")) << r.out;
  std::vector<std::string> log = h.sys.loglines();
  std::string all;
  for (const std::string& l : log) all += untimed(l) + "\n";
  EXPECT_TRUE(contains(all, "No new netmail")) << all;
  EXPECT_TRUE(contains(all, "No new echomail")) << all;
  EXPECT_EQ(h.image().hdrs[2].msgattr, kEchoWaiting);
}

// Lists that disagree with the headers, and SCANALL, make the scan read every
// header for the kinds asked for.
TEST(HudsonScan, FullScanWhenListsAreWrongOrScanAll) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string extra;       // configuration lines
    const char* echolist;    // Echomail.bbs, null: none
    const char* netlist;     // Netmail.bbs, null: none
    const char* invalid;     // the notice expected, or null
    const char* scanline;    // the full-scan line expected
    bool netsent, echosent;  // messages 1 and 3 exported
  } cases[] = {
      {"echo list names a deleted message",
       {"-ES"},
       "",
       "\x01\x00",
       nullptr,
       " Invalid info in ECHOMAIL.BBS, scanning entire Hudson base...\n",
       " Scanning entire Hudson base for unsent echomail...\n",
       false,
       true},
      {"echo list names a netmail",
       {"-ES", "-NS"},
       "",
       "\x00\x00",
       nullptr,
       " Invalid info in ECHOMAIL.BBS, scanning entire Hudson base...\n",
       " Scanning entire Hudson base for unsent echomail...\n",
       false,
       true},
      {"net list names a record past the end",
       {"-NS"},
       "",
       nullptr,
       "\x09\x00",
       " Invalid info in NETMAIL.BBS, scanning entire Hudson base...\n",
       " Scanning entire Hudson base for unsent netmail...\n",
       true,
       false},
      {"SCANALL with -ES only",
       {"-ES"},
       "SCANALL\n",
       "\x02\x00",
       "\x00\x00",
       nullptr,
       " Scanning entire Hudson base for unsent echomail...\n",
       false,
       true},
      {"-ALL with both kinds",
       {"-ES", "-NS", "-ALL"},
       "",
       nullptr,
       nullptr,
       nullptr,
       " Scanning entire Hudson base for unsent net and echo mail...\n",
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hmsg gone = echomsg("Deleted\r");
    gone.msgattr |= kMaDeleted;
    hudsys h({netmsg(), gone, echomsg("Waiting\r")}, c.extra);
    if (c.echolist) h.sys.writefile("hudson/Echomail.bbs", std::string(c.echolist, 2));
    if (c.netlist) h.sys.writefile("hudson/Netmail.bbs", std::string(c.netlist, 2));
    runresult r = h.sys.run(c.args);
    ASSERT_EQ(r.status, 0) << r.out;
    if (c.invalid)
      EXPECT_TRUE(contains(r.out, c.invalid)) << r.out;
    else
      EXPECT_FALSE(contains(r.out, "Invalid info")) << r.out;
    EXPECT_TRUE(contains(r.out, c.scanline)) << r.out;
    EXPECT_FALSE(h.sys.exists("hudson/Echomail.bbs"));
    EXPECT_FALSE(h.sys.exists("hudson/Netmail.bbs"));

    hudsonimage img = h.image();
    ASSERT_EQ(img.hdrs.size(), 3u);
    EXPECT_EQ(waiting(img.hdrs[0]), !c.netsent);
    EXPECT_EQ(img.hdrs[1].msgattr, gone.msgattr);  // a deleted message is never exported
    EXPECT_EQ(waiting(img.hdrs[2]), !c.echosent);
    EXPECT_EQ(h.packets(5).size(), c.netsent ? 1u : 0u);
    EXPECT_EQ(h.packets(2).size(), c.echosent ? 1u : 0u);
  }
}

// A kill-sent netmail is deleted, a plain one marked, and an echomail entered
// on the netmail board leaves as netmail.
TEST(HudsonScan, NetmailMarkedOrDeleted) {
  hmsg onnetboard = echomsg("Echo on the netmail board\r");
  onnetboard.board = 1;
  onnetboard.destnode = 7;
  onnetboard.to = "Sys Op";
  hudsys h({netmsg(kNaKillSent), netmsg(0, "Keep me\r"), onnetboard, echomsg()}, "SCANALL\n");
  runresult r = h.sys.run({"-ES", "-NS"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " Msg #1 (NETMAIL) -- packeted -- kill-sent, original deleted\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, " Msg #2 (NETMAIL) -- packeted -- marked as sent\n")) << r.out;
  EXPECT_TRUE(contains(r.out, " Msg #3 (NETMAIL) -- packeted -- marked as sent\n")) << r.out;

  hudsonimage img = h.image();
  ASSERT_EQ(img.hdrs.size(), 4u);
  EXPECT_EQ(img.hdrs[0].msgattr, kMaDeleted | kMaNetmail | kMaLocal);
  EXPECT_EQ(img.idx[0].msgnum, -1);
  EXPECT_EQ(img.idx[0].board, 1);
  EXPECT_EQ(img.toidx[0], "* Deleted *");
  EXPECT_EQ(img.info.active, 3);
  EXPECT_EQ(img.info.board[0], 2);
  EXPECT_EQ(img.info.board[2], 1);
  EXPECT_EQ(img.hdrs[1].msgattr, kMaNetmail | kMaLocal);
  EXPECT_EQ(img.idx[1].msgnum, 2);
  EXPECT_EQ(img.toidx[1], "Some One");
  EXPECT_EQ(img.hdrs[2].msgattr, kMaLocal);  // neither waiting mark is left

  EXPECT_EQ(h.packets(5).size(), 2u);
  std::vector<packedmsg> seven = h.packets(7);
  ASSERT_EQ(seven.size(), 1u);
  EXPECT_FALSE(contains(seven[0].text, "AREA:")) << seven[0].text;
  EXPECT_FALSE(contains(seven[0].text, "* Origin:")) << seven[0].text;
  EXPECT_EQ(seven[0].to, "Sys Op");

  // Nothing waits any more: a second full scan exports nothing.
  r = h.sys.run({"-ES", "-NS"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(contains(r.out, " Msg #")) << r.out;
}

// Each export stores a copy into the /AND partner in the same base, which
// appends to the base and reuses the header buffer; the marks still go onto
// the scanned messages.
TEST(HudsonScan, AndCopiesIntoTheScannedBase) {
  hudsys h({echomsg("One\r"), echomsg("Two\r")}, "", "");
  h.sys.writeareas("Velmaris test system\n3 TEST.HUD 2:250/2\n/AND 4\n");
  h.sys.writefile("hudson/Echomail.bbs", exportlist({0, 1}));
  runresult r = h.sys.run({"-ES"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(contains(r.out, "Invalid info")) << r.out;
  hudsonimage img = h.image();
  ASSERT_EQ(img.hdrs.size(), 4u) << r.out;
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(img.hdrs[i].msgnum, i + 1);
    EXPECT_EQ(img.hdrs[i].board, 3);
    EXPECT_EQ(img.hdrs[i].msgattr, kMaLocal);
    EXPECT_EQ(img.hdrs[i + 2].board, 4);
    EXPECT_FALSE(waiting(img.hdrs[i + 2]));
  }
  EXPECT_TRUE(contains(msgtext(img, img.hdrs[3]), "Two\r")) << msgtext(img, img.hdrs[3]);
  EXPECT_EQ(h.packets(2).size(), 2u);
}

// Messages that cannot be exported stay waiting: a board without an area, a
// netmail whose packet cannot be written, and an echomail of a /BRIDGE OUT area.
TEST(HudsonScan, UnexportedMessagesStayWaiting) {
  hmsg noarea = echomsg();
  noarea.board = 9;
  hudsys h({noarea, netmsg(), echomsg()}, "SCANALL\n", "/BRIDGE OUT\n");
  h.sys.makedir("out/00FA0005.OUT");  // the packet cannot be opened
  runresult r = h.sys.run({"-ES", "-NS"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " Msg #2 (NETMAIL) -- ")) << r.out;
  EXPECT_TRUE(contains(r.out, "!\nnot sent, message kept\n")) << r.out;
  EXPECT_TRUE(contains(r.out, " Msg #3 (TEST.HUD) -- 2:250/2 \n")) << r.out;
  hudsonimage img = h.image();
  ASSERT_EQ(img.hdrs.size(), 3u);
  for (const msghdr& m : img.hdrs) EXPECT_TRUE(waiting(m)) << m.msgnum;
  EXPECT_EQ(h.packets(2).size(), 1u);
}

// A text over 50,000 bytes leaves with its first 50,000 and the tear and
// origin lines behind them, is marked sent and is not reported again.
TEST(HudsonScan, LongTextExportedCut) {
  std::string text;
  for (int i = 0; text.size() < 60000; i++)
    text += strprintf("%05d ", i) + std::string(64, 'x') + "\r";
  hudsys h({echomsg(text), echomsg("Small one\r")}, "SCANALL\n");
  runresult r = h.sys.run({"-ES"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(
      contains(r.out, " Msg #1 is longer than 50,000 bytes, exported cut to its first 50,000\n"))
      << r.out;
  EXPECT_TRUE(contains(h.sys.log(), "Msg #1 in " + strupper(h.sys.path("hudson")) +
                                        " longer than 50,000 bytes, exported cut"))
      << h.sys.log();
  std::vector<packedmsg> out = h.packets(2);
  ASSERT_EQ(out.size(), 2u) << r.out;
  size_t body = out[0].text.find("00000 ");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(out[0].text.substr(body, 50000), text.substr(0, 50000));
  EXPECT_EQ(out[0].text.substr(body + 50000, 27), "\r--- Velmaris 1.10 alpha-3\r");
  EXPECT_TRUE(contains(out[1].text, "Small one\r"));
  for (const msghdr& m : h.image().hdrs) EXPECT_FALSE(waiting(m)) << m.msgnum;

  r = h.sys.run({"-ES"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(contains(r.out, " Msg #1")) << r.out;
  EXPECT_EQ(h.packets(2).size(), 2u);
}

// 700 headers are read in two chunks of 350; the waiting one at the end of
// the second is exported.
TEST(HudsonScan, FullScanReadsChunks) {
  std::vector<hmsg> msgs(700);
  msgs.back() = echomsg("The last\r");
  hudsys h(msgs, "SCANALL\n");
  runresult r = h.sys.run({"-ES"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "\r Scanning 350... \r Scanning 700... \n Msg #700 (TEST.HUD) -- "))
      << r.out;
  EXPECT_FALSE(contains(r.out, "Scanning 1050")) << r.out;
  EXPECT_EQ(h.image().hdrs[699].msgattr, kMaLocal);
  EXPECT_EQ(h.packets(2).size(), 1u);
}

// FLAGS words in a netmail pick its flavour and flags; words on later lines
// do not count.
TEST(HudsonScan, FlagsLineSetsFlavour) {
  hudsys h({netmsg(0,
                   "\x01"
                   "FLAGS DIR PVT\rHLD CRA\rText\r")},
           "SCANALL\n");
  runresult r = h.sys.run({"-NS"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> out = h.sys.listdir("out");
  ASSERT_EQ(out, std::vector<std::string>{"00FA0005.DUT"});
  std::vector<packedmsg> m = splitpacket(h.sys.readfile("out/00FA0005.DUT"));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(get16(reinterpret_cast<const uint8_t*>(m[0].fixed.data()) + 10) & 1, 1);  // private
}

// readhudsonmsg on its own: addresses, names, date and flags from a header.
class HudsonRead : public basefixture {
 protected:
  void SetUp() override {
    basefixture::SetUp();
    ASSERT_TRUE(allocbuffers());
    addownaddr("2:250/1", false);
    addownaddr("1:1/1", false);
    cfg.netboard = 1;
    cfg.hudson = true;
    storeareafile(kHudsonArea, 0, 1, "Netmail", nullptr, 0, 0, 0, 0);
    storeareafile(kHudsonArea, 0, 7, "TEST.ECHO", nullptr, 2, 0, 0, 0);  // mask: 1:1/1
    finishareas();
    originlines = {"Our origin"};
    hudscan = hudscanstate{};
  }
  void TearDown() override {
    freebuffers();
    basefixture::TearDown();
  }
  // The header of a message written to `board` with `body`, in the buffer.
  void header(int board, const std::string& body) {
    arearec a = area;
    a.board = static_cast<uint16_t>(board);
    setmessage(body);
    if (board == 1) msg.area.clear();
    ASSERT_TRUE(writehudson(a));
    openhudson(0);
  }
};

TEST_F(HudsonRead, FlagsWords) {
  const struct {
    const char* body;
    int flavour;
    uint8_t flagsa, flagsb;
  } cases[] = {
      {"No flags\r", kNormal, 0, 0},
      {"\x01"
       "FLAGS DIR PVT\rHLD\r",
       kDirect, kFlagPrivate, 0},
      {"Text\r\x01"
       "flags hold, crash\r",
       kCrash, 0, 0},
      {"\x01"
       "FLAGS ATT FRQ K/S KFS TFS XYZ\r",
       kNormal, kFlagFile | kFlagKillSent, kFlagFileReq | kFlagKillFile | kFlagTruncFile},
      {"\x01"
       "FLAGS IMMEDIATE\r",
       kImmediate, 0, 0},
      {"A line with \x01"
       "FLAGS DIR\r",
       kNormal, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    header(1, c.body);
    ASSERT_NE(readhudsonmsg(), nullptr);
    EXPECT_EQ(msgflavour(), c.flavour);
    EXPECT_EQ(msg.flagsa & ~kFlavourMask, c.flagsa);
    EXPECT_EQ(msg.flagsb, c.flagsb);
    EXPECT_EQ(std::string(msg.text), c.body);  // the line stays in the body
  }
}

TEST_F(HudsonRead, HeaderFields) {
  header(1, "Hi\r");
  hud.hdr.msgattr = kMaNetPending | kMaPrivate | kMaReceived | kMaLocal;
  hud.hdr.netattr = kNaKillSent | kNaSent | kNaFile | kNaCrash | kNaFileReq;
  hud.hdr.posttime = "23:59";
  hud.hdr.postdate = "12-31-05";
  hud.hdr.destzone = 1;
  ASSERT_NE(readhudsonmsg(), nullptr);
  EXPECT_EQ(msg.area, "");
  EXPECT_EQ(addrtextfull(msg.orig), "2:250/3");
  EXPECT_EQ(addrtextfull(msg.dest), "1:250/1");
  EXPECT_EQ(msg.from, "Joe Sender");
  EXPECT_EQ(msg.subj, "Hello");
  EXPECT_EQ(msg.datevalue, localsecs(2005, 12, 31, 23, 59, 0));
  EXPECT_EQ(msg.date, "31 Dec 05  23:59:00");
  EXPECT_EQ(msgflavour(), kCrash);
  EXPECT_EQ(msg.flagsa, kFlagPrivate | kFlagReceived | kFlagSent | kFlagFile | kFlagKillSent |
                            (kCrash << kFlavourShift));
  EXPECT_EQ(msg.flagsb, kFlagLocal | kFlagFileReq);

  // Echomail names the area's own address in its origin line; a board
  // without an area gives none.
  header(7, "Echo text\r");
  ASSERT_NE(readhudsonmsg(), nullptr);
  EXPECT_EQ(msg.area, "TEST.ECHO");
  EXPECT_EQ(addrtextfull(msg.orig), "1:1/1");
  EXPECT_TRUE(
      contains(msg.text, "Echo text\r--- Velmaris 1.10 alpha-3\r * Origin: Our origin (1:1/1)\r"))
      << msg.text;
  EXPECT_EQ(msg.textlen, std::strlen(msg.text));
  hud.hdr.board = 8;
  EXPECT_EQ(readhudsonmsg(), nullptr);
}

}  // namespace
