// Names and subjects reach the Synchronet index and the message file's header
// lines with every control byte turned into a blank: tabs, escape sequences
// and bells from packets, and line breaks from local *.MSG headers, which
// would otherwise shift the lines after them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "support/bytes.h"
#include "toss/tosstest.h"

namespace {

const char* const kMainCfg =
    "l1\r\nl2\r\nl3\r\nl4\r\nl5\r\nl6\r\n0\r\n..\\\r\n..\\\r\n..\\\r\n-\r\n"
    "Subj: %s\r\nFrom: %s\r\nDate: %s\r\n";

fidosystem* makesystem(const std::string& areas) {
  auto* sys = new fidosystem(fidosystem::defaultconfig() + "SYNCDIR {dir}/sbbs\n", areas);
  sys->makedir("sbbs/ctrl");
  sys->makedir("sbbs/data/subs/general");
  sys->makedir("sbbs/indx/subs");
  sys->writefile("sbbs/ctrl/MAIN.CFG", kMainCfg);
  return sys;
}

// Splits at CR LF; a control byte anywhere else fails the test.
std::vector<std::string> doslines(const std::string& bytes, const char* what) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find("\r\n", pos);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(pos, end - pos);
    for (unsigned char c : line)
      EXPECT_FALSE(c < 0x20 || c == 0x7f)
          << what << ": byte " << int(c) << " in \"" << line << "\"";
    out.push_back(line);
    pos = end + 2;
  }
  return out;
}

// The one message file of the sub-board and its index, each line checked.
struct stored {
  std::vector<std::string> file, index;
};
stored readstored(const fidosystem& sys) {
  stored s;
  std::vector<std::string> files;
  for (const std::string& n : sys.listdir("sbbs/data/subs/general"))
    if (n.compare(0, 2, "FN") == 0) files.push_back(n);
  EXPECT_EQ(files.size(), 1u);
  if (files.size() != 1) return s;
  s.file = doslines(sys.readfile("sbbs/data/subs/general/" + files[0]), "message file");
  s.index = doslines(sys.readfile("sbbs/indx/subs/GENERAL.IXT"), "index");
  EXPECT_EQ(s.index.size(), 5u);
  EXPECT_GE(s.file.size(), 4u);
  return s;
}

TEST(SyncPlainHeaders, ControlBytesFromAPacket) {
  std::unique_ptr<fidosystem> sys(makesystem("Velmaris test system\n%general SYNC.ECHO 2:250/2\n"));
  tosstest::pm m;
  m.from = "Joe\tSysop";
  m.to = "All\x1b[2J";
  m.subj = "bell\x07 ring\x7f";
  m.text = "AREA:SYNC.ECHO\rHello\r--- test\r * Origin: Far (2:250/2)\rSEEN-BY: 250/2\r";
  sys->writefile("in/00000001.PKT", tosstest::header() + tosstest::packed(m) + tosstest::kEnd);
  runresult r = sys->run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  stored s = readstored(*sys);
  ASSERT_EQ(s.index.size(), 5u) << r.out;
  EXPECT_EQ(s.file[0], "Subj: bell  ring ");
  EXPECT_EQ(s.file[1], "From: Joe Sysop");
  EXPECT_EQ(s.file[3], "");
  EXPECT_EQ(s.file[4], "Hello");
  EXPECT_EQ(s.index[0], "00001");
  EXPECT_EQ(s.index[2].substr(0, 2), "FN");
  EXPECT_EQ(s.index[2].substr(17), " Joe Sysop@2:250/2");
  EXPECT_EQ(s.index[3].substr(8), " All [2J");
  EXPECT_EQ(s.index[4], "bell  ring ");
}

TEST(SyncPlainHeaders, LineBreaksFromALocalMsgFile) {
  std::unique_ptr<fidosystem> sys(
      makesystem("Velmaris test system\n{dir}/echo/test TEST.ECHO 2:250/2\n/AND %general\n"));
  sys->makedir("echo/test");
  std::string h(190, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(h.data());
  std::memcpy(p + 0, "Local\rUser", 10);
  std::memcpy(p + 36, "All\nx", 5);
  std::memcpy(p + 72, "Two\r\nlines", 10);
  std::memcpy(p + 144, "05 Mar 93  14:07:59", 19);
  put16(p + 166, 1);      // destination node
  put16(p + 168, 1);      // origin node
  put16(p + 172, 250);    // origin net
  put16(p + 174, 250);    // destination net
  put16(p + 186, 0x100);  // local
  sys->writefile("echo/test/2.MSG", h + "Entered here\r");
  runresult r = sys->run({"-ES"});
  ASSERT_EQ(r.status, 0) << r.out;
  stored s = readstored(*sys);
  ASSERT_EQ(s.index.size(), 5u) << r.out;
  EXPECT_EQ(s.file[0], "Subj: Two  lines");
  EXPECT_EQ(s.file[1], "From: Local User");
  EXPECT_EQ(s.file[2].substr(0, 6), "Date: ");
  EXPECT_EQ(s.file[4], "Entered here");
  EXPECT_EQ(s.index[2].substr(17), " Local User@2:250/1");
  EXPECT_EQ(s.index[3].substr(8), " All x");
  EXPECT_EQ(s.index[4], "Two  lines");
}

}  // namespace
