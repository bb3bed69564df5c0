// Purging JAM areas under the PurgeInfo limits (-PO marks, -P packs) through
// the velmaris binary: by number and by age, groups and areas without
// limits, message numbers kept by a pack, and a pack killed at any write,
// rename or removal, after which the base is whole, old or new.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/e2e.h"
#include "msgbase/jam/jamtest.h"

namespace {

const char* kAreas =
    "Velmaris test system\n"
    "={dir}/jam/count COUNT.JAM 2:250/2\n"
    "={dir}/jam/old OLD.JAM 2:250/2\n"
    "={dir}/jam/keep KEEP.JAM 2:250/2\n";

const char* kPurge =
    "PurgeInfo\n"
    "COUNT.JAM 3 0\n"
    "Group Aged 0 10\n"
    "End\n"
    "GroupDef Aged OLD.JAM\n";

const uint32_t kDay = 86400;

// A message stored `age` days ago; true when it is one a reader deleted.
uint32_t add(const std::string& path, const std::string& subj, uint32_t age, bool deleted = false) {
  jambase b;
  EXPECT_EQ(jamopen(b, path, jamopenmode::kCreate), jamresult::kOk);
  jammsghdr h;
  jamaddfield(h, kJamSubSender, "Old Writer");
  jamaddfield(h, kJamSubReceiver, "All");
  jamaddfield(h, kJamSubSubject, subj);
  uint32_t now = jamtime(static_cast<uint32_t>(time(nullptr)));
  h.datewritten = h.dateprocessed = now - age * kDay;
  h.attr = kJamTypeEcho | kJamSent | (deleted ? kJamDeleted : 0);
  EXPECT_TRUE(jamlock(b));
  EXPECT_EQ(jamreadbase(b), jamresult::kOk);
  EXPECT_TRUE(jamappend(b, h, "Text of " + subj + "\r"));
  if (deleted) {
    b.hdr.activemsgs--;
    EXPECT_TRUE(jamwritebase(b));
  }
  jamclose(b);
  return h.msgnum;
}

struct msgstate {
  uint32_t num;
  std::string subj, text;
  bool deleted;
};

// The messages of a base by number, with whether they are deleted; the base
// header in `base`. An unreadable message is a failure.
std::vector<msgstate> readbase(const std::string& path, jambasehdr& base) {
  std::vector<msgstate> out;
  jambase b;
  EXPECT_EQ(jamopen(b, path, jamopenmode::kRead), jamresult::kOk) << path;
  base = b.hdr;
  for (uint32_t n = b.hdr.basemsgnum; n <= jamhighest(b); n++) {
    jamidx ix;
    EXPECT_EQ(jamreadidx(b, n, ix), jamresult::kOk);
    if (ix.hdroffset == kJamNone) continue;
    jammsghdr h;
    std::string text;
    EXPECT_EQ(jamreadmsg(b, n, h), jamresult::kOk) << n;
    EXPECT_EQ(jamreadtext(b, h, text), jamresult::kOk) << n;
    const std::string* s = jamfield(h, kJamSubSubject);
    out.push_back({n, s ? *s : "", text, (h.attr & kJamDeleted) != 0});
  }
  jamclose(b);
  return out;
}

std::vector<std::string> alive(const std::vector<msgstate>& ms) {
  std::vector<std::string> out;
  for (const msgstate& m : ms)
    if (!m.deleted) out.push_back(m.subj);
  return out;
}

void fill(const fidosystem& sys) {
  sys.makedir("jam");
  // COUNT.JAM: six messages, the second deleted by a reader; at most 3 stay.
  for (int i = 1; i <= 6; i++) add(sys.path("jam/count"), "count " + std::to_string(i), 1, i == 2);
  // OLD.JAM, ten days at most: 30 and 11 days old go, 10 and 2 stay.
  for (uint32_t age : {30u, 11u, 10u, 2u}) add(sys.path("jam/old"), "age " + std::to_string(age), age);
  // KEEP.JAM has no limits and no Default group: nothing goes.
  for (uint32_t age : {400u, 1u}) add(sys.path("jam/keep"), "keep " + std::to_string(age), age);
}

TEST(JamPurge, PurgeOnlyMarksTheOldestAndTheOld) {
  fidosystem sys(fidosystem::defaultconfig() + kPurge, kAreas);
  fill(sys);
  runresult r = sys.run({"-PO"});
  ASSERT_EQ(r.status, 0) << r.out;
  jambasehdr bh;
  std::vector<msgstate> count = readbase(sys.path("jam/count"), bh);
  EXPECT_EQ(alive(count), (std::vector<std::string>{"count 4", "count 5", "count 6"})) << r.out;
  EXPECT_EQ(count.size(), 6u) << "purged in place";
  EXPECT_EQ(bh.activemsgs, 3u);
  EXPECT_EQ(alive(readbase(sys.path("jam/old"), bh)), (std::vector<std::string>{"age 10", "age 2"}));
  EXPECT_EQ(bh.activemsgs, 2u);
  EXPECT_EQ(alive(readbase(sys.path("jam/keep"), bh)), (std::vector<std::string>{"keep 400", "keep 1"}));
  EXPECT_TRUE(contains(r.out, " 2 messages purged from area")) << r.out;
}

TEST(JamPurge, PackLeavesTheDeletedOutAndKeepsTheNumbers) {
  fidosystem sys(fidosystem::defaultconfig() + kPurge, kAreas);
  fill(sys);
  std::string path = sys.path("jam/count");
  uint64_t before = std::filesystem::file_size(path + ".jdt");
  runresult r = sys.run({"-P"});
  ASSERT_EQ(r.status, 0) << r.out;
  jambasehdr bh;
  std::vector<msgstate> count = readbase(path, bh);
  ASSERT_EQ(count.size(), 3u) << r.out;
  EXPECT_EQ(bh.basemsgnum, 4u) << "the first number moves up to the first message kept";
  EXPECT_EQ(bh.activemsgs, 3u);
  for (size_t i = 0; i < count.size(); i++) {
    EXPECT_EQ(count[i].num, 4 + i);
    EXPECT_EQ(count[i].subj, "count " + std::to_string(4 + i));
    EXPECT_EQ(count[i].text, "Text of count " + std::to_string(4 + i) + "\r");
    EXPECT_FALSE(count[i].deleted);
  }
  EXPECT_LT(std::filesystem::file_size(path + ".jdt"), before);
  // A deleted message between kept ones keeps its number as an empty record.
  std::vector<msgstate> old = readbase(sys.path("jam/old"), bh);
  EXPECT_EQ(alive(old), (std::vector<std::string>{"age 10", "age 2"}));
  EXPECT_EQ(bh.basemsgnum, 3u);
  EXPECT_TRUE(contains(r.out, "JAM base packed")) << r.out;
  for (const std::string& f : sys.listdir("jam")) EXPECT_EQ(f.find('$'), std::string::npos) << f;
  // New mail goes on after the highest number.
  add(path, "count 7", 0);
  count = readbase(path, bh);
  EXPECT_EQ(count.back().num, 7u);
}

TEST(JamPurge, APackKilledAtAnyCallLeavesTheBaseWhole) {
  if (!canstrace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  int points = 0;
  for (const char* call : {"pwrite64", "write", "openat", "fsync", "rename,renameat2", "unlink"}) {
    for (int n = 1; n < 200; n++) {
      fidosystem sys(fidosystem::defaultconfig() + kPurge, kAreas);
      fill(sys);
      bool killed = killedat(sys, call, n, "-P");
      runresult clean = sys.run({"-P"});
      std::string what = std::string(call) + " #" + std::to_string(n);
      EXPECT_EQ(clean.status, 0) << what << "\n" << clean.out;
      jambasehdr bh;
      std::vector<msgstate> count = readbase(sys.path("jam/count"), bh);
      EXPECT_EQ(alive(count), (std::vector<std::string>{"count 4", "count 5", "count 6"})) << what;
      EXPECT_EQ(count.size(), 3u) << what;
      EXPECT_EQ(bh.activemsgs, 3u) << what;
      EXPECT_EQ(alive(readbase(sys.path("jam/old"), bh)), (std::vector<std::string>{"age 10", "age 2"})) << what;
      EXPECT_EQ(alive(readbase(sys.path("jam/keep"), bh)), (std::vector<std::string>{"keep 400", "keep 1"})) << what;
      for (const std::string& f : sys.listdir("jam")) EXPECT_EQ(f.find('$'), std::string::npos) << what << ": " << f;
      if (::testing::Test::HasFailure()) {
        std::printf("%s\n", clean.out.c_str());
        return;
      }
      if (!killed) break;
      points++;
    }
  }
  std::printf("killed packs checked: %d\n", points);
  EXPECT_GT(points, 10);
}

}  // namespace
