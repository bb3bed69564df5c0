// Echomail tossed into a base and scanned back out leaves with the text it
// came with: its own origin line (no second one), lines that begin with a
// blank as they were, and a tear line without a trailing blank. Through a
// Spitfire /BRIDGE IN board, and through a Synchronet sub-board whose BBS
// lists the tossed message as its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"
#include "msgbase/spitfire/sfboard.h"
#include "outbound/outbtest.h"
#include "support/strutil.h"
#include "toss/tosstest.h"

namespace {

const std::string kBody =
    "Hello\r JS> a quoted line\r  indented\r\r--- test\r * Origin: Far away (2:250/2)\r";

std::string packet(const std::string& tag) {
  tosstest::pm m;
  m.text = "AREA:" + tag + "\r\x01MSGID: 2:250/2 1\r" + kBody + "SEEN-BY: 250/2\r\x01PATH: 250/2\r";
  return tosstest::header() + tosstest::packed(m) + tosstest::kEnd;
}

// The bodies of the messages in the outbound for 2:250/2: what lies between
// the AREA line with the control lines after it and the SEEN-BY lines.
std::vector<std::string> exported(const fidosystem& sys) {
  std::vector<std::string> out;
  for (const std::string& name : sys.listdir("out"))
    if (name.compare(0, 9, "00FA0002.") == 0)
      for (const packedmsg& m : splitpacket(sys.readfile("out/" + name))) {
        const std::string& t = m.text;
        size_t b = t.find('\r') + 1;
        while (b < t.size() && t[b] == '\x01') b = t.find('\r', b) + 1;
        size_t e = t.find("SEEN-BY: ");
        out.push_back(b == 0 || e == std::string::npos || e < b ? t : t.substr(b, e - b));
      }
  return out;
}

size_t origins(const std::string& s) {
  size_t n = 0;
  for (size_t at = s.find(" * Origin:"); at != std::string::npos; at = s.find(" * Origin:", at + 1))
    n++;
  return n;
}

// The text as it should leave: the tear line as RETEAR makes it, the rest as it came.
const struct {
  const char* retear;  // configuration line
  const char* tear;
} kTears[] = {
    {"RETEAR NO\n", "--- test"},
    {"", "--- Velmaris/test"},
};

std::string expected(const char* tear) {
  std::string s = kBody;
  size_t at = s.find("--- test");
  return s.replace(at, 8, tear);
}

TEST(BridgeRoundTrip, SpitfireBridgeInBoard) {
  if (!sfboard::available()) GTEST_SKIP() << "python3 is not installed";
  for (const auto& c : kTears) {
    SCOPED_TRACE(c.tear);
    fidosystem sys(fidosystem::defaultconfig() + "SFMSGDIR {dir}/sf\n" + c.retear,
                   "Velmaris test system\n/BRIDGE IN\n!5 SF.ECHO 2:250/2\n");
    sys.makedir("sf");
    sys.writefile("in/00000001.PKT", packet("SF.ECHO"));
    runresult r = sys.run({"-ET"});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(exported(sys).empty()) << r.out;  // the sender has seen it

    // The board holds it as the BBS shows it: byte 1 ends each line, also
    // before a line that begins with a blank; not yet sent.
    std::vector<sfboard::record> b = sfboard::dump(sys.path("sf"), 5);
    ASSERT_EQ(b.size(), 1u) << r.out;
    EXPECT_EQ(b[0]["sent"], "0");
    std::string stored = kBody;
    for (char& ch : stored)
      if (ch == '\r') ch = '\x01';
    EXPECT_EQ(b[0]["text"], stored);

    r = sys.run({"-ES"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> out = exported(sys);
    ASSERT_EQ(out.size(), 1u) << r.out;
    EXPECT_EQ(out[0], expected(c.tear));
    EXPECT_EQ(origins(out[0]), 1u);
    EXPECT_EQ(sfboard::dump(sys.path("sf"), 5).at(0)["sent"], "1");
  }
}

const char* const kMainCfg =
    "l1\r\nl2\r\nl3\r\nl4\r\nl5\r\nl6\r\n0\r\n..\\\r\n..\\\r\n..\\\r\n-\r\n"
    "Subj: %s\r\nFrom: %s\r\nDate: %s\r\n";

TEST(BridgeRoundTrip, SynchronetSubBoard) {
  for (const auto& c : kTears) {
    SCOPED_TRACE(c.tear);
    fidosystem sys(fidosystem::defaultconfig() + "SYNCDIR {dir}/sbbs\n" + c.retear,
                   "Velmaris test system\n%general SYNC.ECHO 2:250/2\n");
    sys.makedir("sbbs/ctrl");
    sys.makedir("sbbs/data/subs/general");
    sys.makedir("sbbs/indx/subs");
    sys.writefile("sbbs/ctrl/MAIN.CFG", kMainCfg);
    sys.writefile("in/00000001.PKT", packet("SYNC.ECHO"));
    runresult r = sys.run({"-ET"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> files = sys.listdir("sbbs/data/subs/general");
    ASSERT_EQ(files.size(), 1u) << r.out;

    // The BBS takes the message file over under a name of its own.
    std::string dir = "sbbs/data/subs/general/";
    sys.writefile(dir + "00000001.MSG", sys.readfile(dir + files[0]));
    sys.removefile(dir + files[0]);
    std::string ixt = sys.readfile("sbbs/indx/subs/GENERAL.IXT");
    size_t at = ixt.find(files[0].substr(0, 8));
    ASSERT_NE(at, std::string::npos) << ixt;
    sys.writefile("sbbs/indx/subs/GENERAL.IXT", ixt.replace(at, 8, "00000001"));

    r = sys.run({"-ES"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> out = exported(sys);
    ASSERT_EQ(out.size(), 1u) << r.out;
    EXPECT_EQ(out[0], expected(c.tear));
    EXPECT_EQ(origins(out[0]), 1u);
  }
}

}  // namespace
