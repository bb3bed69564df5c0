// JAM bases whose first message number is 0, or so high that the numbers
// run to the top of 32 bits, as another program or a damaged header leaves
// them: -P, -PO and the scan of such a base neither crash nor drop messages,
// and what a reader wrote there still goes out.
#include "common/e2e.h"
#include "msgbase/jam/jamtest.h"
#include "peers/peers.h"
#include "toss/tosstest.h"

namespace {

const char* kAreas =
    "Velmaris test system\n"
    "={dir}/jam/odd ODD.JAM 2:250/2\n";

const char* kPurge =
    "PurgeInfo\n"
    "ODD.JAM 100 0\n"
    "End\n";

// A base with first number `basenum` and `msgs` messages a reader wrote
// (local, not sent), subjects "odd 0", "odd 1", ... (their headers'
// MessageNumber fields are left as they were: readers go by the index).
void makebase(const std::string& path, uint32_t basenum, int msgs) {
  jambase b;
  ASSERT_EQ(jamopen(b, path, jamopenmode::kCreate), jamresult::kOk);
  ASSERT_TRUE(jamlock(b));
  ASSERT_EQ(jamreadbase(b), jamresult::kOk);
  for (int i = 0; i < msgs; i++) {
    jammsghdr h = jamtest::echohdr("Local Writer", "All", "odd " + std::to_string(i));
    jamaddfield(h, kJamSubOAddress, "2:250/1");
    h.attr = kJamLocal | kJamTypeEcho;
    h.datewritten = h.dateprocessed = jamtime(static_cast<uint32_t>(time(nullptr)));
    ASSERT_TRUE(jamappend(b, h, "Text " + std::to_string(i) + "\r"));
  }
  // Set afterwards: our own writer refuses a number past the top.
  b.hdr.basemsgnum = basenum;
  ASSERT_TRUE(jamwritebase(b));
  jamclose(b);
}

// The subjects of the messages of the base not deleted, by index position.
std::vector<std::string> subjects(const std::string& path) {
  std::vector<std::string> out;
  jambase b;
  EXPECT_EQ(jamopen(b, path, jamopenmode::kRead), jamresult::kOk);
  uint32_t n = jamcount(b);
  for (uint32_t i = 0; i < n; i++) {
    jammsghdr h;
    if (jamreadmsg(b, b.hdr.basemsgnum + i, h) != jamresult::kOk || (h.attr & kJamDeleted)) continue;
    const std::string* s = jamfield(h, kJamSubSubject);
    out.push_back(s ? *s : "");
  }
  jamclose(b);
  return out;
}

struct oddcase {
  uint32_t basenum;
  int msgs;
};

const oddcase kCases[] = {
    {0, 0}, {0, 3}, {0xFFFFFFFEu, 1}, {0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 1},
};

std::vector<std::string> expected(int msgs) {
  std::vector<std::string> v;
  for (int i = 0; i < msgs; i++) v.push_back("odd " + std::to_string(i));
  return v;
}

TEST(JamOddNumbers, PurgeAndPackKeepEveryMessage) {
  for (const oddcase& c : kCases) {
    for (const char* opt : {"-PO", "-P"}) {
      fidosystem sys(fidosystem::defaultconfig() + kPurge, kAreas);
      sys.makedir("jam");
      makebase(sys.path("jam/odd"), c.basenum, c.msgs);
      std::string what = std::string(opt) + " base " + std::to_string(c.basenum) + ", " +
                         std::to_string(c.msgs) + " messages";
      runresult r = sys.run({opt});
      EXPECT_EQ(r.status, 0) << what << "\n" << r.out;
      EXPECT_EQ(subjects(sys.path("jam/odd")), expected(c.msgs)) << what << "\n" << r.out;
    }
  }
}

TEST(JamOddNumbers, WhatAReaderWroteIsExported) {
  for (const oddcase& c : kCases) {
    fidosystem sys(fidosystem::defaultconfig(), kAreas);
    sys.makedir("jam");
    makebase(sys.path("jam/odd"), c.basenum, c.msgs);
    std::string what = "base " + std::to_string(c.basenum) + ", " + std::to_string(c.msgs) + " messages";
    runresult r = sys.run({"-ES"});
    EXPECT_EQ(r.status, 0) << what << "\n" << r.out;
    std::vector<std::string> got;
    if (sys.exists("out/00FA0002.OUT"))
      for (const peers::pktmsg& m : peers::readpacket(sys.readfile("out/00FA0002.OUT")).msgs) got.push_back(m.subj);
    EXPECT_EQ(got, expected(c.msgs)) << what << "\n" << r.out;
    // A second scan sends nothing again.
    r = sys.run({"-ES"});
    size_t again = sys.exists("out/00FA0002.OUT")
                       ? peers::readpacket(sys.readfile("out/00FA0002.OUT")).msgs.size()
                       : 0;
    EXPECT_EQ(again, static_cast<size_t>(c.msgs)) << what << "\n" << r.out;
  }
}

}  // namespace
