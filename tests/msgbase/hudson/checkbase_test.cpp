// The start-of-run check of the Hudson bases.
#include "msgbase/hudson/hudsontest.h"

using namespace hudsontest;

namespace {

class HudsonCheck : public basefixture {
 protected:
  // Runs the check and gives its code; the console text lands in `out`.
  int check() {
    testing::internal::CaptureStdout();
    int r = checkbase();
    out = testing::internal::GetCapturedStdout();
    return r;
  }
  // A base with one message on each of the boards, in this order.
  void writeboards(const std::vector<int>& boards) {
    for (int b : boards) {
      setmessage("text\r");
      area.board = static_cast<uint16_t>(b);
      ASSERT_TRUE(writehudson(area));
    }
    closehudson();
  }
  void setindex(size_t entry, int num, int board) {
    std::string idx = readbytes(file("MSGIDX.BBS"));
    idx[entry * 3] = static_cast<char>(num & 0xff);
    idx[entry * 3 + 1] = static_cast<char>((num >> 8) & 0xff);
    idx[entry * 3 + 2] = static_cast<char>(board);
    writebytes(file("MSGIDX.BBS"), idx);
  }
  std::string out;
};

TEST_F(HudsonCheck, FreshDirectoryGetsItsFiles) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(out, " Checking Hudson base " + dir + "...\n" +
                     " Hudson base files not found, new base files created\n"
                     " Empty message base found.\n"
                     " Hudson base(s) look good.\n");
  for (const char* f : {"MSGHDR.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS", "MSGTXT.BBS"})
    EXPECT_EQ(readbytes(file(f)), "") << f;
  EXPECT_EQ(readbytes(file("MSGINFO.BBS")), std::string(kInfoSize, '\0'));
  // The new base takes messages at once.
  ASSERT_TRUE(writehudson(area));
  EXPECT_TRUE(verifybase(load()).empty());
}

TEST_F(HudsonCheck, GoodBase) {
  writeboards({1, 7, 1, 200});
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(out, " Checking Hudson base " + dir + "...\n Hudson base(s) look good.\n");
}

TEST_F(HudsonCheck, IndexFaults) {
  static const struct {
    const char* name;
    size_t entry;
    int num, board;
    int code;
    const char* text;
  } cases[] = {
      {"number not increasing", 2, 2, 1, 1,
       " Msgbase error: Non-increasing message numbers!! (2)\n"},
      {"number 0", 0, 0, 1, 1, " Msgbase error: Non-increasing message numbers!! (0)\n"},
      {"board 0", 1, 2, 0, 2, " Msgbase error: Invalid board number (0) in MSGIDX.BBS!!!\n"},
      {"board 201", 3, 4, 201, 2, " Msgbase error: Invalid board number (201) in MSGIDX.BBS!!!\n"},
      {"deleted entries are passed over", 1, -1, 0, 0, " Hudson base(s) look good.\n"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    writeboards({1, 7, 1, 200});
    setindex(c.entry, c.num, c.board);
    EXPECT_EQ(check(), c.code) << c.name;
    EXPECT_NE(out.find(c.text), std::string::npos) << c.name << ": " << out;
  }
}

// Numbers within one board must rise even where the file's order is broken up
// into runs of 1,000 entries that are checked one at a time.
TEST_F(HudsonCheck, BoardOrderAcrossRuns) {
  std::string idx;
  for (int i = 0; i < 1001; i++) {
    int num = i < 1000 ? 1000 + i : 1500;  // entry 1000 starts a new run
    idx += static_cast<char>(num & 0xff);
    idx += static_cast<char>(num >> 8);
    idx += static_cast<char>(i < 1000 ? 1 + i % 2 : 2);
  }
  writebytes(file("MSGIDX.BBS"), idx);
  writebytes(file("MSGHDR.BBS"), std::string(1001 * kHdrSize, '\0'));
  writebytes(file("MSGTOIDX.BBS"), std::string(1001 * kToIdxSize, '\0'));
  writebytes(file("MSGTXT.BBS"), std::string(kBlockSize, '\0'));
  EXPECT_EQ(check(), 3);
  EXPECT_NE(out.find(" Msgbase error: Non-increasing numbers in board #2!!\n"), std::string::npos)
      << out;
}

TEST_F(HudsonCheck, SizesMustAgree) {
  static const struct {
    const char* file;
    const char* text;
  } cases[] = {
      {"MSGIDX.BBS", " Msgbase error: size of MSGIDX.BBS does not match MSGHDR.BBS\n"},
      {"MSGTOIDX.BBS", " Msgbase error: size of MSGTOIDX.BBS does not match MSGHDR.BBS\n"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    writeboards({3, 3});
    std::string f = readbytes(file(c.file));
    writebytes(file(c.file), f.substr(0, f.size() / 2));
    EXPECT_EQ(check(), 5) << c.file;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }
  // Only headers and text: the other three are made, then the sizes disagree.
  TearDown();
  SetUp();
  writeboards({3});
  for (const char* f : {"MSGIDX.BBS", "MSGTOIDX.BBS", "MSGINFO.BBS"})
    std::filesystem::remove(file(f));
  EXPECT_EQ(check(), 5);
  EXPECT_NE(out.find(" Hudson base files not found, new base files created\n"), std::string::npos);
  EXPECT_EQ(out.find("look good"), std::string::npos);
}

// The first failing base stops the check; later bases are not looked at.
TEST_F(HudsonCheck, StopsAtFirstFailingBase) {
  writeboards({5});
  setindex(0, 1, 0);
  hudsonbasedir second;
  second.dir = dir + "/second";
  hudsonbases.push_back(second);
  EXPECT_EQ(check(), 2);
  EXPECT_EQ(out.find("second"), std::string::npos) << out;
}

}  // namespace
