// Files leave with a Spitfire netmail ("@FATT", "@FREQ" as the first line)
// only when the sysop wrote it; from any other BBS user the line stays text,
// the mail goes out without the files and the refusal is shown and logged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"
#include "msgbase/spitfire/sfboard.h"
#include "outbound/outbtest.h"
#include "support/strutil.h"

namespace {

// Runs the whole program once for each pairing of writer and first line: a fresh system gets one
// netmail on Spitfire board 1, and is then judged by its outbound directory, its output, its log
// and the board. isflowname splits the outbound in two, since flow and request files can share
// their base name with the packet for the same node. flowfiles joins one half into a single
// string, and the test unpacks the other half into messages.
bool isflowname(const std::string& name) {
  static const char* const kExt[] = {".FLO", ".CLO", ".DLO", ".HLO", ".ILO", ".REQ"};
  // A bare extension is no match: at least one character must come before it.
  for (const char* e : kExt)
    if (name.size() > 4 && strieq(name.substr(name.size() - 4), e)) return true;
  return false;
}

// The flow and request files of the outbound, name and contents.
std::string flowfiles(const fidosystem& sys) {
  // Stays empty when no flow or request file exists, which is what the refused cases expect.
  std::string all;
  for (const std::string& n : sys.listdir("out"))
    if (isflowname(n)) all += n + ":\n" + sys.readfile("out/" + n) + "\n";
  return all;
}

TEST(SpitfireSysopAttach, OnlyTheSysopSendsOrRequestsFiles) {
  if (!sfboard::available()) GTEST_SKIP() << "python3 is not installed";
  // "Test Sysopx" shows that the whole name must match, "Sysop Alias" that a SYSOPCVT name counts
  // as the sysop, and "TEST SYSOP" and "@fatt" that letter case does not matter.
  static const struct {
    const char* from;
    const char* line;  // the first line of the text
    bool allowed;
  } cases[] = {
      {"Evil User", "@FATT /etc/passwd", false},        {"Evil User", "@FREQ SECRET.TXT", false},
      {"Test Sysopx", "@fatt /etc/passwd", false},      {"", "@FATT /etc/passwd", false},
      {"Test Sysop", "@FATT {dir}/files/A.ZIP", true},  {"TEST SYSOP", "@FREQ NODELIST", true},
      {"Sysop Alias", "@FATT {dir}/files/A.ZIP", true}, {"Sysop Alias", "@FREQ NODELIST", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << ": " << c.line);
    fidosystem sys(
        fidosystem::defaultconfig() + "SFMSGDIR {dir}/sf\nSFNETBOARD 1\nSYSOPCVT Sysop Alias\n",
        "Velmaris test system\n");
    sys.makedir("sf");
    sys.makedir("files");
    sys.writefile("files/A.ZIP", "zip");
    std::string line = sys.expand(c.line);
    bool attach = strieq(line.substr(0, 5), "@FATT");
    sfboard::message m;
    m.from = c.from;
    m.dest = "2:250/8";
    m.subj = "Files";
    m.text = line + "\x01Please take it\x01";
    sfboard::write(sys.path("sf"), 1, {m});

    runresult r = sys.run({"-NS"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string flows = flowfiles(sys);
    std::vector<packedmsg> out;
    // For 2:250/8 the name is net and node in hex, 250 = 00FA and 8 = 0008, so its packet is
    // 00FA0008 with some extension.
    for (const std::string& n : sys.listdir("out"))
      if (n.compare(0, 9, "00FA0008.") == 0 && !isflowname(n))
        for (const packedmsg& p : splitpacket(sys.readfile("out/" + n))) out.push_back(p);
    ASSERT_EQ(out.size(), 1u) << r.out;
    // The refusal names the command in capitals even where the text has "@fatt".
    std::string word = attach ? "@FATT" : "@FREQ";
    std::string refusal =
        strprintf(" Area NETMAIL #1 -- %s from \"%s\" refused, only the sysop may %s files\n",
                  word.c_str(), c.from, attach ? "send" : "request");
    if (c.allowed) {
      EXPECT_FALSE(contains(r.out, "refused")) << r.out;
      EXPECT_TRUE(contains(flows, attach ? sys.path("files/A.ZIP") : "NODELIST")) << flows;
      EXPECT_EQ(out[0].text.find(word), std::string::npos) << out[0].text;
      EXPECT_TRUE(contains(out[0].text, "Please take it\r")) << out[0].text;
    } else {
      EXPECT_EQ(flows, "") << r.out;
      EXPECT_TRUE(contains(r.out, refusal)) << r.out;
      EXPECT_TRUE(contains(
          sys.log(), strprintf("Area NETMAIL #1: %s from \"%s\" refused", word.c_str(), c.from)))
          << sys.log();
      EXPECT_EQ(out[0].subj, "Files");
      // The refused line stays as it was typed, with each stored byte 1 turned into a carriage
      // return.
      EXPECT_TRUE(contains(out[0].text, line + "\rPlease take it\r")) << out[0].text;
      EXPECT_TRUE(contains(r.out, " Area NETMAIL #1 -- packeted")) << r.out;
    }
    std::vector<sfboard::record> b = sfboard::dump(sys.path("sf"), 1);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0]["sent"], "1");  // sent either way: the refusal is final
  }
}

}  // namespace
