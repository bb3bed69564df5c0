// LOWERCASE: every name Velmaris makes is created in lower case, so that Linux
// programs that look only for such names find the mail (CrashMail II's
// *.msg areas, readers that open msghdr.bbs); names already on disk are still
// found in any case, with the keyword on or off.
#include <gtest/gtest.h>

#include "common/e2e.h"
#include "peers/peers.h"

namespace {

using namespace peers;

const char* const kConfig =
    "SYSOP Test Sysop\n"
    "ADDRESS 2:250/1\n"
    "MAILDIR {dir}/netmail\n"
    "INBOUND {dir}/in\n"
    "OUTBOUND {dir}/out\n"
    "MSGDIR {dir}/hudson\n"
    "DUPES {dir}/dupes\n"
    "SIGDIR {dir}/sigs\n"
    "LOGFILE VELMARIS.LOG\n"
    "LOGLEVEL 3\n";

const char* const kAreas =
    "Lower-case test\n"
    "{dir}/echo/one LOWER.ONE 2:250/2 2:250/3\n"
    "1 LOWER.HUD 2:250/2\n";

std::vector<pktmsg> echomail(const std::string& area, int first, int count) {
  std::vector<pktmsg> out;
  for (int n = first; n < first + count; n++) {
    pktmsg m;
    m.orignet = m.destnet = 250;
    m.orignode = 2;
    m.destnode = 1;
    m.date = "12 Jan 26  09:30:" + std::to_string(10 + n);
    m.to = "All";
    m.from = "Ann Writer";
    m.subj = "Echo number " + std::to_string(n);
    m.text = "AREA:" + area + "\r\x01MSGID: 2:250/2 7c0000" + std::to_string(10 + n) + "\rEcho " +
             std::to_string(n) + ".\r--- hubtoss\r * Origin: The hub (2:250/2)\rSEEN-BY: 250/1 2\r\x01PATH: 250/2\r";
    out.push_back(m);
  }
  return out;
}

// The directories a run needs and the sysop makes.
void makedirs(const fidosystem& sys) {
  sys.makedir("dupes");
  sys.makedir("sigs");
  sys.makedir("hudson");
}

bool hascapital(const std::string& name) {
  for (char c : name)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

TEST(LowerCaseNames, EverythingMadeIsLowerAndCrashmailSeesTheArea) {
  fidosystem sys(std::string(kConfig) + "LOWERCASE\n", kAreas);
  makedirs(sys);
  std::vector<pktmsg> in = echomail("LOWER.ONE", 1, 4);
  std::vector<pktmsg> hud = echomail("LOWER.HUD", 5, 2);
  in.insert(in.end(), hud.begin(), hud.end());
  sys.writefile("in/5A1B0001.PKT", makepacket(addr("2:250/2"), addr("2:250/1"), in));
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  EXPECT_EQ(sys.listdir("echo/one"), (std::vector<std::string>{"1.msg", "2.msg", "3.msg", "4.msg", "5.msg"}))
      << r.out;
  EXPECT_EQ(sys.listdir("hudson"), (std::vector<std::string>{"msghdr.bbs", "msgidx.bbs", "msginfo.bbs",
                                                             "msgtoidx.bbs", "msgtxt.bbs"}));
  EXPECT_EQ(sys.listdir("out"), std::vector<std::string>{"00fa0003.out"});
  for (const char* dir : {"", "sigs", "echo/one", "hudson", "out", "netmail"}) {
    for (const std::string& name : sys.listdir(dir)) {
      if (name == "Velmaris.Cfg" || name == "AREAS.BBS") continue;
      EXPECT_FALSE(hascapital(name)) << dir << "/" << name;
    }
  }
  std::string log = sys.readfile("velmaris.log");
  EXPECT_TRUE(contains(log, "LOWER.ONE")) << log;

  // CrashMail II keeps 1.msg as its high-water mark and counts the rest: it
  // finds all four messages and deletes the oldest two down to KEEPNUM.
  if (!findtool("crashmaint").empty()) {
    std::string prefs = sys.path("cm.prefs");
    spill(prefs, "SYSOP \"Checker\"\nLOGFILE \"" + sys.path("cm.log") + "\"\nAKA 2:250/9\n" +
                     "INBOUND \"" + sys.path("cmin") + "\"\nOUTBOUND \"" + sys.path("cmout") + "\"\n" +
                     "TEMPDIR \"" + sys.dir() + "\"\nAREA \"LOWER.ONE\" 2:250/9 MSG \"" +
                     sys.path("echo/one") + "\"\nKEEPNUM 2\n");
    std::string cmd = "crashmaint SETTINGS '" + prefs + "' MAINT VERBOSE 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string said;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) said += buf;
    pclose(p);
    EXPECT_TRUE(contains(said, "2 messages deleted by number, 2 messages left")) << said;
  }
}

// Names on disk in lower case are the system's names whatever the keyword
// says: a later run without it adds to them and makes no twin in capitals.
TEST(LowerCaseNames, ExistingNamesAreFoundWithTheKeywordOff) {
  fidosystem sys(std::string(kConfig) + "LOWERCASE\n", kAreas);
  makedirs(sys);
  sys.writefile("in/5A1B0001.PKT", makepacket(addr("2:250/2"), addr("2:250/1"), echomail("LOWER.ONE", 1, 2)));
  ASSERT_EQ(sys.run({"-ET"}).status, 0);
  sys.writeconfig(kConfig);
  std::vector<pktmsg> more = echomail("LOWER.ONE", 3, 2);
  std::vector<pktmsg> hud = echomail("LOWER.HUD", 5, 1);
  more.insert(more.end(), hud.begin(), hud.end());
  sys.writefile("in/5A1B0002.PKT", makepacket(addr("2:250/2"), addr("2:250/1"), more));
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The new files take the program's capitals beside the old lower-case ones,
  // and numbering goes on after them.
  EXPECT_EQ(sys.listdir("echo/one"), (std::vector<std::string>{"1.msg", "2.msg", "3.msg", "4.MSG", "5.MSG"}))
      << r.out;
  EXPECT_EQ(sys.listdir("hudson"), (std::vector<std::string>{"msghdr.bbs", "msgidx.bbs", "msginfo.bbs",
                                                             "msgtoidx.bbs", "msgtxt.bbs"}));
  EXPECT_EQ(sys.listdir("out"), std::vector<std::string>{"00fa0003.out"});
}

}  // namespace
