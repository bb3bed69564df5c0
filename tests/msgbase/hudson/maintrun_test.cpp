// Hudson maintenance options in whole runs of velmaris: -P, -PO, -I, -R, -L.
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "common/e2e.h"
#include "msgbase/hudson/hudsontest.h"
#include "support/strutil.h"
#include "toss/tosstest.h"

using namespace hudsontest;

namespace {

std::string maintconfig(const std::string& extra = "") {
  return fidosystem::defaultconfig() + "MSGDIR hudson\n" + extra;
}
const char* kAreas = "Velmaris test system\n3 TEST.HUD 2:250/2\n";

std::string echopacket(const std::vector<std::string>& subjects) {
  std::string pkt = tosstest::header();
  int n = 0;
  for (const std::string& s : subjects) {
    tosstest::pm m;
    m.subj = s;
    m.text = "AREA:TEST.HUD\r" + strprintf("Message %d\r", ++n) +
             "--- test\r * Origin: test (2:250/2)\rSEEN-BY: 250/2\r\x01PATH: 250/2\r";
    pkt += tosstest::packed(m);
  }
  return pkt + tosstest::kEnd;
}

// A system whose base holds the tossed messages with these subjects.
void tossin(const fidosystem& sys, const std::vector<std::string>& subjects) {
  sys.makedir("hudson");
  sys.writefile("in/00000001.PKT", echopacket(subjects));
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
}

hudsonimage image(const fidosystem& sys) {
  hudsonimage img;
  std::string why;
  EXPECT_TRUE(loadbase(sys.path("hudson"), img, why)) << why;
  EXPECT_TRUE(verifybase(img).empty());
  return img;
}

bool logged(const fidosystem& sys, const std::string& text) {
  for (const std::string& l : sys.loglines())
    if (contains(l, text)) return true;
  return false;
}

TEST(HudsonMaintRun, PackRenumberAndLink) {
  fidosystem sys(maintconfig("PurgeInfo\n  TEST.HUD 2\nEnd\n"), kAreas);
  tossin(sys, {"One", "Two", "Three", "Thread", "Re: thread"});
  std::string lastread(400, '\0');
  lastread[4] = 4;  // board 3: message 4
  sys.writefile("hudson/LASTREAD.BBS", lastread);

  runresult r = sys.run({"-P", "-R"});
  ASSERT_EQ(r.status, 0) << r.out;
  size_t pack = r.out.find(" Purging/packing Hudson base ");
  size_t index = r.out.find(" Re-indexing ");
  size_t number = r.out.find(" Renumbering Hudson base ");
  size_t link = r.out.find(" Linking...\n");
  ASSERT_NE(link, std::string::npos) << r.out;
  EXPECT_TRUE(pack < index && index < number && number < link) << r.out;
  EXPECT_TRUE(contains(r.out, "(5 messages, 5 active)")) << r.out;

  hudsonimage img = image(sys);
  ASSERT_EQ(img.hdrs.size(), 2u);
  EXPECT_EQ(img.hdrs[0].msgnum, 1);
  EXPECT_EQ(img.hdrs[1].msgnum, 2);
  EXPECT_TRUE(contains(msgtext(img, img.hdrs[0]), "Message 4\r"));
  EXPECT_EQ(img.hdrs[0].nextreply, 2);
  EXPECT_EQ(img.hdrs[1].prevreply, 1);
  EXPECT_EQ(sys.readfile("hudson/LASTREAD.BBS")[4], 1);
  EXPECT_TRUE(logged(sys, "bytes freed by pack/purge")) << sys.log();
  EXPECT_TRUE(logged(sys, "Hud TEST.HUD: 2 linked, 3 purged")) << sys.log();
}

TEST(HudsonMaintRun, PurgeOnlyLeavesDeletedMessages) {
  fidosystem sys(maintconfig("PurgeInfo\nGroup Default 1\nEnd\n"), kAreas);
  tossin(sys, {"One", "Two", "Three"});
  runresult r = sys.run({"/po"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " without packing...\n")) << r.out;
  hudsonimage img = image(sys);
  ASSERT_EQ(img.hdrs.size(), 3u);
  EXPECT_TRUE(img.hdrs[0].msgattr & kMaDeleted);
  EXPECT_TRUE(img.hdrs[1].msgattr & kMaDeleted);
  EXPECT_EQ(img.idx[2].msgnum, 3);
  EXPECT_EQ(img.info.active, 1);
  EXPECT_TRUE(logged(sys, "2 messages purged from ")) << sys.log();
}

// -I and a lone -R run before the check, so they mend what it would refuse.
TEST(HudsonMaintRun, IndexAndRenumberBeforeTheCheck) {
  fidosystem sys(maintconfig(), kAreas);
  tossin(sys, {"One", "Two"});
  std::string idx = sys.readfile("hudson/MSGIDX.BBS");
  sys.writefile("hudson/MSGIDX.BBS", idx.substr(0, 3));
  EXPECT_EQ(sys.run({"-Q"}).status, 5);
  runresult r = sys.run({"-I"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(image(sys).idx.size(), 2u);

  // Numbers out of order in headers and index: renumbered, then checked.
  std::string hdr = sys.readfile("hudson/MSGHDR.BBS");
  hdr[0] = 9;
  hdr[kHdrSize] = 4;
  sys.writefile("hudson/MSGHDR.BBS", hdr);
  ASSERT_EQ(sys.run({"-I"}).status, 5);  // re-indexed, the order is still wrong
  r = sys.run({"-R"});
  ASSERT_EQ(r.status, 0) << r.out;
  hudsonimage img = image(sys);
  EXPECT_EQ(img.hdrs[0].msgnum, 1);
  EXPECT_EQ(img.hdrs[1].msgnum, 2);
  EXPECT_EQ(img.hdrs[1].prevreply, 0);
}

TEST(HudsonMaintRun, LinkOption) {
  fidosystem sys(maintconfig(), kAreas);
  tossin(sys, {"Talk", "Other", "RE: talk"});
  runresult r = sys.run({"-L"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " Linking...\n")) << r.out;
  hudsonimage img = image(sys);
  EXPECT_EQ(img.hdrs[0].nextreply, 3);
  EXPECT_EQ(img.hdrs[2].prevreply, 1);
  EXPECT_TRUE(logged(sys, "Hud TEST.HUD: 2 linked")) << sys.log();
}

// Every file of the base directory.
std::map<std::string, std::string> basefiles(const fidosystem& sys) {
  std::map<std::string, std::string> m;
  for (const std::string& n : sys.listdir("hudson")) m[n] = sys.readfile("hudson/" + n);
  return m;
}

void putbase(const fidosystem& sys, const std::map<std::string, std::string>& m) {
  for (const std::string& n : sys.listdir("hudson")) sys.removefile("hudson/" + n);
  for (const auto& [n, bytes] : m) sys.writefile("hudson/" + n, bytes);
}

// A run that finds the commit record of a renumbering stopped after its first
// rename completes it before anything else; the renumbered base passes.
TEST(HudsonMaintRun, RunCompletesAnInterruptedRebuild) {
  fidosystem sys(maintconfig(), kAreas);
  tossin(sys, {"One", "Two", "Three"});
  std::string hdr = sys.readfile("hudson/MSGHDR.BBS");
  hdr[0] = 5;  // numbers 5, 2, 3: the check refuses them until renumbered
  sys.writefile("hudson/MSGHDR.BBS", hdr);
  std::string idx = sys.readfile("hudson/MSGIDX.BBS");
  idx[0] = 5;
  sys.writefile("hudson/MSGIDX.BBS", idx);
  EXPECT_EQ(sys.run({"-Q"}).status, 5);
  std::map<std::string, std::string> old = basefiles(sys);
  ASSERT_EQ(sys.run({"-R"}).status, 0);
  std::map<std::string, std::string> renumbered = basefiles(sys);

  putbase(sys, old);
  sys.writefile("hudson/MSGIDX.BBS", renumbered["MSGIDX.BBS"]);
  sys.writefile("hudson/MSGHDR.NEW", renumbered["MSGHDR.BBS"]);
  sys.writefile("hudson/MSGINFO.NEW", renumbered["MSGINFO.BBS"]);
  sys.writefile("hudson/VELMARIS.CMT",
                "Velmaris rebuild\r\nMSGIDX.NEW\tMSGIDX.BBS\r\nMSGHDR.NEW\tMSGHDR.BBS\r\n"
                "MSGINFO.NEW\tMSGINFO.BBS\r\nend 3\r\n");
  runresult r = sys.run({"-Q"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(basefiles(sys) == renumbered);
  EXPECT_TRUE(logged(sys, "Finished the interrupted rebuild of ")) << sys.log();
  image(sys);
}

// The real program under strace, killed at each rename, flush and delete of
// a pack: the next run leaves the old base or the packed one, and it passes.
TEST(HudsonMaintRun, PackKilledAtEachRenameFlushAndDelete) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
  fidosystem sys(maintconfig("PurgeInfo\n  TEST.HUD 2\nEnd\n"), kAreas);
  tossin(sys, {"One", "Two", "Three", "Four"});
  std::map<std::string, std::string> before = basefiles(sys), after;
  ASSERT_EQ(sys.run({"-P"}).status, 0);
  after = basefiles(sys);
  ASSERT_FALSE(after == before);
  for (const char* call : {"rename", "fsync", "unlink"}) {
    bool finished = false;
    int kills = 0;
    for (int n = 1; n < 100 && !finished; n++) {
      putbase(sys, before);
      std::string inject = strprintf("inject=%s:signal=SIGKILL:when=%d", call, n);
      // (A leak check cannot run under a tracer; a sanitizer build is told so.)
      runresult r = sys.run({"-P"}, {"strace", "-f", "-qq", "-o", "/dev/null", "-E",
                                     "ASAN_OPTIONS=detect_leaks=0", "-e", inject});
      if (r.status == 0) {
        finished = true;
        break;
      }
      EXPECT_EQ(r.status, -1) << call << " " << n << r.err;
      kills++;
      runresult next = sys.run({"-Q"});
      EXPECT_EQ(next.status, 0) << call << " " << n << next.out;
      std::map<std::string, std::string> now = basefiles(sys);
      EXPECT_TRUE(now == before || now == after) << call << " " << n;
      image(sys);
    }
    EXPECT_TRUE(finished) << call;
    EXPECT_GE(kills, 2) << call;  // the pack's and the index's files at the least
  }
}

// A pack, a renumbering, a plain run and a toss started at once on one base
// from four systems (as from four nodes), round after round: each run does
// its job or stops before it changed anything, a toss that stopped is run
// again until its packet is in, and afterwards the base passes and holds
// every message once with its own text.
TEST(HudsonMaintRun, MaintenanceAndTossAtOnce) {
  fidosystem sys(maintconfig(), kAreas);
  tossin(sys, {});
  std::string shared = fidosystem::defaultconfig() + "MSGDIR " + sys.path("hudson") + "\n";
  fidosystem packer(shared, kAreas), numberer(shared, kAreas), checker(shared, kAreas),
      tosser(shared, kAreas);
  std::vector<std::string> all;
  for (int round = 1; round <= 8; round++) {
    std::vector<std::string> batch;
    for (int i = 1; i <= 5; i++) batch.push_back(strprintf("R%d-%d", round, i));
    all.insert(all.end(), batch.begin(), batch.end());
    tosser.writefile(strprintf("in/%08X.PKT", round), echopacket(batch));
    runresult pack, number, plain, toss;
    std::thread a([&] { pack = packer.run({"-P"}); });
    std::thread b([&] { number = numberer.run({"-R"}); });
    std::thread c([&] { plain = checker.run({"-Q"}); });
    std::thread d([&] { toss = tosser.run({"-ET"}); });
    a.join();
    b.join();
    c.join();
    d.join();
    EXPECT_TRUE(pack.status == 0 || pack.status == 3) << round << pack.out;
    EXPECT_TRUE(number.status == 0 || number.status == 2) << round << number.out;
    EXPECT_EQ(plain.status, 0) << round << plain.out;
    EXPECT_TRUE(toss.status == 0 || toss.status == 2) << round << toss.out;
    for (int i = 0; i < 5 && !tosser.listdir("in").empty(); i++) {
      runresult again = tosser.run({"-ET"});
      EXPECT_EQ(again.status, 0) << round << again.out;
    }
    ASSERT_TRUE(tosser.listdir("in").empty()) << round;
    EXPECT_EQ(sys.run({"-Q"}).status, 0) << round;
    hudsonimage img = image(sys);
    std::multiset<std::string> have;
    std::string got;
    for (const msghdr& h : img.hdrs) {
      if (h.msgattr & kMaDeleted) continue;
      have.insert(h.subj);
      got += h.subj + " ";
      std::string n = h.subj.substr(h.subj.find('-') + 1);
      EXPECT_TRUE(contains(msgtext(img, h), "Message " + n + "\r")) << round << " " << h.subj;
    }
    EXPECT_TRUE(have == std::multiset<std::string>(all.begin(), all.end())) << round << ": " << got;
  }
}

}  // namespace
