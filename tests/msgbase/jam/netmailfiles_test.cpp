// Netmail in the JAMNETMAIL base that was not written here (no Local
// attribute: the tosser stores mail from elsewhere so) sends no file of this
// system when the scan passes it on, even with our address as its origin and
// the file-attach attribute; it still leaves, its attributes as they are.
// Netmail a reader wrote here sends its file.
#include "common/e2e.h"
#include "msgbase/jam/jamtest.h"
#include "peers/peers.h"

namespace {

void post(const std::string& path, const std::string& subj, uint32_t attr) {
  jambase b;
  ASSERT_EQ(jamopen(b, path, jamopenmode::kCreate), jamresult::kOk);
  jammsghdr h;
  jamaddfield(h, kJamSubOAddress, "2:250/1");
  jamaddfield(h, kJamSubDAddress, "2:250/2");
  jamaddfield(h, kJamSubSender, "Some Writer");
  jamaddfield(h, kJamSubReceiver, "Far Sysop");
  jamaddfield(h, kJamSubSubject, subj);
  h.attr = attr;
  h.datewritten = jamtime(static_cast<uint32_t>(time(nullptr)));
  ASSERT_TRUE(jamlock(b));
  ASSERT_EQ(jamreadbase(b), jamresult::kOk);
  ASSERT_TRUE(jamappend(b, h, "Netmail text\r"));
  jamclose(b);
}

TEST(JamNetmailScan, OnlyMailWrittenHereAttachesFiles) {
  struct {
    uint32_t attr;
    bool attached;
  } cases[] = {
      {kJamTypeNet | kJamFileAttach | kJamPrivate, false},  // as tossed from elsewhere
      {kJamTypeNet | kJamFileAttach | kJamPrivate | kJamLocal, true},
  };
  for (const auto& c : cases) {
    fidosystem sys(fidosystem::defaultconfig() + "JAMNETMAIL {dir}/jam/netmail\n", "Velmaris test system\n");
    sys.makedir("jam");
    sys.writefile("secret.txt", "not for the net\n");
    post(sys.path("jam/netmail"), sys.path("secret.txt"), c.attr);
    runresult r = sys.run({"-NS"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string flow;
    for (const std::string& f : sys.listdir("out"))
      if (f.size() > 4 && f.compare(f.size() - 2, 2, "LO") == 0) flow += sys.readfile("out/" + f);
    EXPECT_EQ(contains(flow, "secret.txt"), c.attached) << c.attr << ": " << flow << "\n" << r.out;
    std::vector<peers::pktmsg> out;
    for (const std::string& f : sys.listdir("out"))
      if (f.size() > 4 && f.compare(f.size() - 2, 2, "UT") == 0)
        for (const peers::pktmsg& m : peers::readpacket(sys.readfile("out/" + f)).msgs) out.push_back(m);
    ASSERT_EQ(out.size(), 1u) << c.attr << "\n" << r.out;
    EXPECT_EQ(out[0].to, "Far Sysop");
  }
}

}  // namespace
