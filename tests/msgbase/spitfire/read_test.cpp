// Reading a Spitfire PTR record and its text into the current message: names,
// dates and flags, the text form, and the destination and flavour of netmail.
#include "msgbase/spitfire/sftest.h"
#include "support/strutil.h"
#include "toss/pkt.h"

using namespace sftest;

namespace {

// Each test sets up one record, has read() pass it through a real board on disk, then looks at the
// current message, msg, for the result. The tests change only the fields they are about and leave
// the others of sfmsg at their defaults.
class SpitfireRead : public sffixture {
 protected:
  void SetUp() override {
    sffixture::SetUp();
    ASSERT_TRUE(allocbuffers());
    // Gives the system a second own address, so the tests can tell the area's chosen origin from
    // the main address, 2:250/1.
    addownaddr("2:250/10", false);
    netarea.type = kSpitfireArea;
    netarea.board = 1;
    netarea.tag = "Netmail";
  }

  // Writes `m` as the only message of the area's board and reads it.
  bool read(const sfmsg& m, const arearec& a) {
    // A test may call read() several times, so the board left open by the last call is closed
    // before its files are written anew.
    closespitfire();
    writeboard(dir, a.board, {m});
    // A failed open and a failed read both come back as false.
    if (!openspitfire(a.board)) return false;
    board b = load(a.board);
    return readspitfiremsg(b.ptrs.at(0), a);
  }

  arearec netarea;
};

TEST_F(SpitfireRead, EchomailFields) {
  area.origmask = 2;  // the second own address
  sfmsg m;
  // Mixes byte 1 and LF as line ends and leaves the last line open. All become CR, and "Last" gets
  // one too, so that the tear line starts a line of its own.
  m.text = "First line\x01 Quoted\x01@MSGID: x\nLast";
  m.from = "Test Sysop";
  m.to = "Joe";
  m.subj = "Subject";
  m.priv = m.killsent = 1;
  ASSERT_TRUE(read(m, area));
  EXPECT_EQ(msg.area, "SF.ECHO");
  EXPECT_EQ(msg.from, "Test Sysop");
  EXPECT_EQ(msg.to, "Joe");
  EXPECT_EQ(msg.subj, "Subject");
  EXPECT_EQ(addrtextfull(msg.orig), "2:250/10");
  EXPECT_EQ(addrtextfull(msg.dest), "2:250/1");
  // The record's default date, 03-05-93, is month first: 5 March.
  EXPECT_EQ(msg.datevalue, localsecs(1993, 3, 5, 14, 7, 59));
  EXPECT_EQ(msg.date, makedate(msg.datevalue));
  EXPECT_EQ(msg.flagsa, kFlagPrivate | kFlagKillSent);
  EXPECT_EQ(msg.flagsb, kFlagLocal);
  EXPECT_EQ(msgflavour(), kNormal);
  EXPECT_STREQ(msg.kludges, "");
  EXPECT_STREQ(msg.seenby, "");
  std::string body = msg.text;
  // The 40 characters are the four lines with their CRs, 11 + 8 + 10 + 5 = 34, and the first six
  // of the tear line. The version behind them is not compared.
  EXPECT_EQ(body.compare(0, 40, "First line\r Quoted\r@MSGID: x\rLast\r--- Ve"), 0) << body;
  EXPECT_TRUE(body.find("\r * Origin: Default origin line appended by Velmaris (2:250/10)\r") !=
              std::string::npos)
      << body;
  EXPECT_EQ(msg.textlen, body.size());
}

TEST_F(SpitfireRead, NamesAndDates) {
  cfg.sysopcvt = "Sysop Alias";
  sfmsg m;
  m.to = "Test Sysop";
  m.date = "not a date";
  // Taken before the read, so it is a lower bound for the time that replaces the unreadable date.
  uint32_t before = static_cast<uint32_t>(nowseconds());
  ASSERT_TRUE(read(m, area));
  EXPECT_EQ(msg.to, "Sysop Alias");
  EXPECT_EQ(msg.from, "Sysop Alias");
  EXPECT_GE(msg.datevalue, before);  // no date: the time of reading

  // Year 37 is read as 2037, where 93 in the default date is 1993.
  m.date = "12-31-37 23:59:59";  // in 2037
  ASSERT_TRUE(read(m, area));
  EXPECT_EQ(msg.datevalue, localsecs(2037, 12, 31, 23, 59, 59));
  // The same record again: with fixdates on, a date in the future is not kept. Only an upper bound
  // is tested, as the new value depends on the clock.
  cfg.fixdates = true;
  ASSERT_TRUE(read(m, area));
  EXPECT_LT(msg.datevalue, localsecs(2037, 12, 31, 23, 59, 59));
}

// A letter right behind the address gives the flavour, and an unknown one such as X is dropped and
// leaves it normal. An address taken from the subject is cut out of it together with its <NM>, but
// a usable destination field leaves the subject alone, even one that starts with <NM>. Without any
// address the message is for our main address.
TEST_F(SpitfireRead, NetmailDestinationAndFlavour) {
  static const struct {
    const char* dest;  // the record's destination field
    const char* subj;
    const char* to;  // destination read
    int flavour;
    const char* subjafter;
  } cases[] = {
      {"", "<NM> 1:2/3H Hello", "1:2/3", kHold, "Hello"},
      {"", "<nm>1:2/3C Hi there", "1:2/3", kCrash, "Hi there"},
      {"", "2:250/7 Re: this", "2:250/7", kNormal, "Re: this"},
      {"", "2:250/7I", "2:250/7", kImmediate, ""},
      {"", "1:2/3X Hi", "1:2/3", kNormal, "Hi"},
      {"", "Hello there", "2:250/1", kNormal, "Hello there"},
      {"", "", "2:250/1", kNormal, ""},
      {"", "<NM>", "2:250/1", kNormal, ""},
      {"1:2/3D", "Subject", "1:2/3", kDirect, "Subject"},
      {"1:2/3", "<NM> 1:9/9 Subject", "1:2/3", kNormal, "<NM> 1:9/9 Subject"},
      {"0/0H", "Subject", "2:250/1", kNormal, "Subject"},
      {"2:250/10", "<NM> 1:4/5 x", "1:4/5", kNormal, "x"},  // our own address: the subject decides
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "dest \"" << c.dest << "\" subject \"" << c.subj << "\"");
    sfmsg m;
    m.dest = c.dest;
    m.subj = c.subj;
    m.text = "Hi\x01";
    ASSERT_TRUE(read(m, netarea));
    EXPECT_EQ(msg.area, "");
    EXPECT_EQ(addrtextfull(msg.dest), c.to);
    EXPECT_EQ(addrtextfull(msg.pktdest), c.to);
    EXPECT_EQ(msgflavour(), c.flavour);
    EXPECT_EQ(msg.subj, c.subjafter);
    EXPECT_STREQ(msg.text, "Hi\r");  // netmail gets no tear or origin line
  }
}

// The first line counts as a command only if the word ends after @FATT or @FREQ, in either case of
// letters. That line then leaves the text and its argument becomes the subject, empty if there is
// none; @FATTER stays as plain text.
TEST_F(SpitfireRead, FileAttachAndRequestLines) {
  static const struct {
    const char* text;
    uint8_t flagsa, flagsb;
    const char* subj;
    const char* body;
  } cases[] = {
      {"@FATT C:\\FILES\\A.ZIP\x01Please take it\x01", kFlagFile, 0, "C:\\FILES\\A.ZIP",
       "Please take it\r"},
      {"@freq   NODELIST\x01", 0, kFlagFileReq, "NODELIST", ""},
      {"@FATT", kFlagFile, 0, "", ""},
      {"@FATTER x\x01y", 0, 0, "1:2/3 Files", "@FATTER x\ry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sfmsg m;
    m.dest = "1:2/3";
    m.subj = "1:2/3 Files";
    m.text = c.text;
    ASSERT_TRUE(read(m, netarea));
    EXPECT_EQ(msg.flagsa & (kFlagFile | kFlagPrivate), c.flagsa);
    EXPECT_EQ(msg.flagsb & kFlagFileReq, c.flagsb);
    EXPECT_EQ(msg.subj, c.subj);
    EXPECT_STREQ(msg.text, c.body);
  }
  sfmsg m;
  m.dest = "1:2/3";
  // An argument of 90 characters is cut to the 70 the subject takes.
  m.text = "@FATT " + std::string(90, 'n') + "\x01";
  ASSERT_TRUE(read(m, netarea));
  EXPECT_EQ(msg.subj, std::string(70, 'n'));
}

// A record whose text records reach past the DAT file reads what is there; one
// with more than 50,000 bytes of text keeps its first 50,000 and gets its tear
// and origin lines behind them.
TEST_F(SpitfireRead, TextBounds) {
  sfmsg m;
  m.text = "Short\x01";
  closespitfire();
  writeboard(dir, 5, {m});
  ASSERT_TRUE(openspitfire(5));
  sfptr r = load().ptrs[0];
  // Only the copy in memory claims 40 text records; the file holds the short text alone, so the
  // read has to stop at its end.
  r.count = 40;
  ASSERT_TRUE(readspitfiremsg(r, area));
  EXPECT_EQ(std::string(msg.text).compare(0, 6, "Short\r"), 0);

  // 50,000 is the largest text taken whole, and 50,001 the smallest that is cut.
  for (size_t size : {size_t{50000}, size_t{50001}, kSfDatChars * 400}) {
    SCOPED_TRACE(size);
    m.text = std::string(size, 'x');
    closespitfire();
    writeboard(dir, 5, {m});
    ASSERT_TRUE(openspitfire(5));
    // False here means that the text was cut, not that there is no message: msg is complete and is
    // checked below in all three cases.
    EXPECT_EQ(readspitfiremsg(load().ptrs[0], area), size <= 50000);
    std::string body = msg.text;
    EXPECT_EQ(body.find_first_not_of('x'), 50000u);
    // The x's have no line end, so a CR comes between them and the tear line.
    EXPECT_EQ(body.substr(50000, 14), "\r--- Velmaris ") << body.substr(50000);
    EXPECT_EQ(body.substr(body.size() - 11), " (2:250/1)\r");
    EXPECT_EQ(msg.textlen, body.size());
  }
}

}  // namespace
