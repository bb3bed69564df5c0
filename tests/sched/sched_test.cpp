// Schedules: the files each command leaves in the outbound, the texts of a
// run, missing schedules, NOFLO, busy flags and a vanished configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/e2e.h"
#include "config/addr.h"
#include "config/config.h"
#include "outbound/flowfile.h"
#include "outbound/packmsg.h"
#include "peers/peers.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/runstate.h"
#include "sched/sched.h"
#include "support/strutil.h"

namespace {

namespace fs = std::filesystem;

// Own addresses 2:250/1 (with point directories) and 2:260/1, whose points
// go by the fakenet 9999; drive C: is the directory c of the system.
const char* const kConfig =
    "SYSOP Test Sysop\n"
    "ADDRESS 2:250/1\n"
    "AKA 2:260/1.9999/0\n"
    "DRIVE C: {dir}/c\n"
    "MAILDIR {dir}/netmail\n"
    "INBOUND {dir}/in\n"
    "OUTBOUND {dir}/out\n"
    "LOGFILE VELMARIS.LOG\n"
    "LOGLEVEL 3\n";

// The extra lines go in front of the schedule, as they are settings and not commands. Each line of
// the block needs its own line end, since End follows it directly.
std::string schedconfig(const std::string& block, const std::string& extra = "") {
  return std::string(kConfig) + extra + "Sched daily\n" + block + "End\n";
}

// Every file under the outbound directories (out, out.001, ...), by path.
std::map<std::string, std::string> outfiles(const fidosystem& sys) {
  // Keys are relative to the system's directory, so a case can name out.001/00EA0005.CLO without
  // knowing the temporary path. Empty directories give no entry.
  std::map<std::string, std::string> got;
  for (const auto& top : fs::directory_iterator(sys.dir())) {
    std::string name = top.path().filename();
    // A prefix match at position 0 takes in out and the zone directories such as out.001, and
    // passes over the log file, netmail and c.
    if (!top.is_directory() || name.rfind("out", 0) != 0) continue;
    for (const auto& e : fs::recursive_directory_iterator(top.path()))
      if (e.is_regular_file())
        got[fs::relative(e.path(), sys.dir()).string()] = peers::slurp(e.path());
  }
  return got;
}

std::string show(const std::map<std::string, std::string>& files) {
  std::string s;
  for (const auto& [path, bytes] : files) s += "  " + path + " [" + bytes + "]\n";
  return s;
}

// Everything but the subject and the text made from it is fixed, so packets built from the same
// subjects can be compared byte for byte.
peers::pktmsg netmail(const std::string& subj) {
  peers::pktmsg m;
  m.orignet = 250;
  m.orignode = 1;
  m.destnet = 250;
  m.destnode = 5;
  m.date = "12 Jan 26  09:30:00";
  m.to = "Some One";
  m.from = "Test Sysop";
  m.subj = subj;
  m.text = "Text of " + subj + "\r";
  return m;
}

TEST(Sched, CommandsLeaveTheirFiles) {
  using peers::addr;
  using peers::makepacket;
  // The last of the three holds both messages in one packet. It is the result wanted when a change
  // of flavour has to join two packets for the same address, with the message already in the
  // target's place or found first in front.
  const std::string one = makepacket(addr("2:250/1"), addr("2:250/5"), {netmail("one")});
  const std::string two = makepacket(addr("2:250/1"), addr("2:250/5"), {netmail("two")});
  const std::string both =
      makepacket(addr("2:250/1"), addr("2:250/5"), {netmail("one"), netmail("two")});
  using files = std::map<std::string, std::string>;
  // File names are net and node in hex: 250/5 is 00FA0005 and 234/5 is 00EA0005. Zone 1 goes to
  // out.001. Point 3 of 250/1 is 00000003 in 00fa0001.pnt, while point 5 of 260/1 goes by net
  // 9999, which is 270F, so it is 270F0005 in the main directory. The first letter of the
  // extension is the flavour, except that a normal packet is OUT and a normal flow file FLO.
  const struct {
    const char* block;  // the command lines of the schedule
    files before;       // outbound files already there
    files after;        // every outbound file afterwards ("{dir}" expanded)
  } cases[] = {
      {"Poll 2:250/5 6\n", {}, {{"out/00FA0005.CLO", ""}, {"out/00FA0006.CLO", ""}}},
      {"Poll 250/5\n", {{"out/00FA0005.CLO", "/x\r\n"}}, {{"out/00FA0005.CLO", "/x\r\n"}}},
      {"Poll 1:234/5 ; another zone\n", {}, {{"out.001/00EA0005.CLO", ""}}},
      {"Poll 250/1.3 260/1.5\n", {},
       {{"out/00fa0001.pnt/00000003.CLO", ""}, {"out/270F0005.CLO", ""}}},
      {"Poll 250/5\n", {{"out/00FA0005.FLO", "/x\r\n"}},
       {{"out/00FA0005.FLO", "/x\r\n"}, {"out/00FA0005.CLO", ""}}},
      {"Attach 2:250/5 files/x.zip C:\\FILES\\Y.ZIP ^/tmp/gone.txt\n",
       {{"out/00FA0005.CLO", "/a\r\n"}},
       {{"out/00FA0005.CLO", "/a\r\n"},
        {"out/00FA0005.FLO", "{dir}/files/x.zip\r\n{dir}/c/files/y.zip\r\n^/tmp/gone.txt\r\n"}}},
      {"attach 250/5 /b\nATTACH 250/5 /c\n", {{"out/00FA0005.FLO", "/a\r\n"}},
       {{"out/00FA0005.FLO", "/a\r\n/b\r\n/c\r\n"}}},
      {"Attach 250/1.3 /d\nAttach 260/1.5 /e\n", {},
       {{"out/00fa0001.pnt/00000003.FLO", "/d\r\n"}, {"out/270F0005.FLO", "/e\r\n"}}},
      {"Request 250/5 readme.txt Files\n", {}, {{"out/00FA0005.REQ", "README.TXT\r\nFILES\r\n"}}},
      {"Request 250/1.3 list\n", {}, {{"out/00fa0001.pnt/00000003.REQ", "LIST\r\n"}}},
      {"Flavor Hold 250/5\n", {{"out/00FA0005.CLO", "/a\r\n"}, {"out/00FA0005.CUT", one}},
       {{"out/00FA0005.HLO", "/a\r\n"}, {"out/00FA0005.HUT", one}}},
      {"Flavor Hold 250/5\n",
       {{"out/00FA0005.CLO", "/b\n\n/c"}, {"out/00FA0005.HLO", "/a\r\n"}, {"out/00FA0005.FLO", ""}},
       {{"out/00FA0005.HLO", "/a\r\n/b\r\n/c\r\n"}}},
      {"Flavor Crash 250/5\n", {{"out/00FA0005.CUT", one}, {"out/00FA0005.HUT", two}},
       {{"out/00FA0005.CUT", both}}},
      {"Flavor Normal 250/All\n",
       {{"out/00FA0005.CLO", ""}, {"out/00FA0006.CUT", one}, {"out/00EA0005.CLO", ""}},
       {{"out/00FA0005.FLO", ""}, {"out/00FA0006.OUT", one}, {"out/00EA0005.CLO", ""}}},
      {"Flavor Immediate All\n", {{"out/00fa0005.hlo", "/a\r\n"}, {"out/00FA0007.HUT", one}},
       {{"out/00FA0005.CLO", "/a\r\n"}, {"out/00FA0007.CUT", one}}},
      {"Flavor Direct 1:All\n", {{"out.001/00EA0005.FLO", ""}, {"out/00FA0005.FLO", ""}},
       {{"out.001/00EA0005.DLO", ""}, {"out/00FA0005.FLO", ""}}},
      {"Flavor Hold 250/1.All\n",
       {{"out/00fa0001.pnt/00000003.CLO", ""}, {"out/00fa0001.pnt/00000004.OUT", one},
        {"out/00FA0001.CLO", ""}},
       {{"out/00fa0001.pnt/00000003.HLO", ""}, {"out/00fa0001.pnt/00000004.HUT", one},
        {"out/00FA0001.CLO", ""}}},
      {"Flavor Hold 250/1.3 5\n",
       {{"out/00fa0001.pnt/00000003.CLO", ""}, {"out/00fa0001.pnt/00000004.CLO", ""},
        {"out/00FA0005.CLO", ""}},
       {{"out/00fa0001.pnt/00000003.HLO", ""}, {"out/00fa0001.pnt/00000004.CLO", ""},
        {"out/00FA0005.HLO", ""}}},
      {"Flavor Hold 260/1.All\n", {{"out/270F0005.CLO", ""}, {"out/01040001.CLO", ""}},
       {{"out/270F0005.HLO", ""}, {"out/01040001.CLO", ""}}},
      {"Flavor Xmas 250/5\nFlavor\n", {{"out/00FA0005.CLO", ""}}, {{"out/00FA0005.CLO", ""}}},
      {"Flavor Hold 250/5\n", {{"out/00FA0005.CUT", "stump"}, {"out/00FA0005.HUT", one}},
       {{"out/00FA0005.CUT", "stump"}, {"out/00FA0005.HUT", one}}},
  };
  for (const auto& c : cases) {
    // A new system for every case keeps the files of one from turning up in the next.
    fidosystem sys(schedconfig(c.block));
    sys.makedir("c/files");
    // The file has a small-letter name on disk while the Attach case writes C:\FILES\Y.ZIP, and
    // the flow file is expected to hold the name as it is on disk.
    sys.writefile("c/files/y.zip", "y");
    // These directories are made for all cases alike. That changes no expected result, because
    // outfiles lists regular files and not directories.
    sys.makedir("out/00fa0001.pnt");
    sys.makedir("out.001");
    for (const auto& [path, bytes] : c.before) sys.writefile(path, bytes);
    runresult r = sys.run({"-Sdaily"});
    ASSERT_EQ(r.status, 0) << c.block << r.out;
    files want;
    // The flow files hold full paths, which differ from run to run, so {dir} is replaced in the
    // contents. The keys are already relative and stay as they are.
    for (const auto& [path, bytes] : c.after) want[path] = sys.expand(bytes);
    files got = outfiles(sys);
    // Comparing whole maps catches surplus files as well as missing ones: a busy flag left behind
    // or an old flow file not removed after a flavour change fails the case too.
    EXPECT_EQ(got, want) << c.block << "got:\n" << show(got) << "wanted:\n" << show(want) << r.out;
  }
}

TEST(Sched, ConsoleAndLogTexts) {
  // The block mixes good commands with an empty line, a line holding just a comment, an unknown
  // command and a bad address. The last two must be reported without ending the run.
  fidosystem sys(schedconfig(
      "  Poll 250/5 6   ; both\n"
      "\n"
      "  ; nothing here\n"
      "  Attach 250/5 /srv/a.zip\n"
      "  Request 250/5 list\n"
      "  Launch 250/5\n"
      "  Flavor hold 250/5\n"
      "  Poll abc\n"));
  // With a crash flow file already there for 250/6, one Poll line goes both ways: it creates a
  // file for 250/5 and finds none needed for 250/6.
  sys.writefile("out/00FA0006.CLO", "");
  // Here the name is a word of its own after -S and in mixed case; the texts show it in capitals.
  runresult r = sys.run({"-S", "Daily"});
  ASSERT_EQ(r.status, 0) << r.out;
  // This is one string, so the lines must follow each other in this order with nothing in between.
  // The flavour change names 250/5 twice because two flow files are changed, the CLO made by Poll
  // and the FLO made by Attach.
  const char* const console =
      " Running schedule DAILY...\n"
      " Poll created for 250/5\n"
      " Crashmail already waiting for 250/6, poll not needed\n"
      " File-attaching /SRV/A.ZIP for 250/5\n"
      " File-requesting LIST from 250/5\n"
      " Unrecognised command \"Launch\" in sched DAILY, ignored\n"
      " Flavor change: HOLD\n"
      "     250/5\n"
      "     250/5\n"
      " Bad address \"abc\" for Poll in sched DAILY, ignored\n"
      " Schedule completed\n";
  EXPECT_TRUE(contains(r.out, console)) << r.out;
  std::vector<std::string> want = {
      "+ VLMRS Running schedule DAILY",
      ": VLMRS Poll created for 250/5",
      ": VLMRS No poll needed for 250/6",
      ": VLMRS F'Att /SRV/A.ZIP for 250/5",
      ": VLMRS F'Req LIST from 250/5",
      "! VLMRS Unknown cmd \"Launch\" in sched DAILY, ignored",
      ": VLMRS Flavor change: HOLD",
      ": VLMRS     250/5",
      ": VLMRS     250/5",
      "! VLMRS Bad address \"abc\" for Poll in sched DAILY",
      "+ VLMRS Schedule completed",
  };
  // The log also holds lines from before and after the schedule. The flag is set before a line is
  // taken and cleared after it, so the first and the last line of the schedule are both part of
  // the result.
  std::vector<std::string> got;
  bool in = false;
  for (const std::string& l : sys.loglines()) {
    std::string u = untimed(l);
    if (contains(u, "Running schedule")) in = true;
    if (in) got.push_back(u);
    if (contains(u, "Schedule completed")) in = false;
  }
  EXPECT_EQ(got, want) << sys.log();
  // The CLO was empty, so after both flow files have become one HLO just the attached file is left
  // in it. The path keeps its small letters, though the messages show it in capitals.
  EXPECT_EQ(sys.readfile("out/00FA0005.HLO"), "/srv/a.zip\r\n");
}

TEST(Sched, WhichScheduleRuns) {
  // The schedule nightly does not exist, yet counts as running, since the "Running schedule" line
  // appears before the failed search is reported. With NOFLO that line does not appear even though
  // -S is given, and without -S no schedule is started.
  const struct {
    std::vector<std::string> args;
    const char* extra;  // configuration lines before the schedules
    bool runs;          // "Running schedule" appears
    bool polled;        // the poll of schedule daily or abcdefghij was made
  } cases[] = {
      {{"-Sdaily"}, "", true, true},
      {{"/SDAILY"}, "", true, true},
      {{"-Snightly"}, "", true, false},
      {{"-Sabcdefghijklmnopq"}, "", true, true},  // cut to abcdefghij
      {{"-Sdaily"}, "NOFLO\nARCDEF ZIP zip -j\n", false, false},
      {{"Velmaris.Cfg"}, "", false, false},
  };
  for (const auto& c : cases) {
    std::string label = c.args[0];
    // The schedules daily and abcdefghij make the same poll, so one file name serves for both. The
    // first schedule polls 250/9 instead, which shows when a wrong one, such as the first in the
    // file, was run.
    fidosystem sys(std::string(kConfig) + c.extra +
                   "Sched other\nPoll 250/9\nEnd\n"
                   "Sched abcdefghij\nPoll 250/5\nEnd\n"
                   "Sched DAILY\nPoll 250/5\nEnd\n");
    runresult r = sys.run(c.args);
    ASSERT_EQ(r.status, 0) << label << r.out;
    EXPECT_EQ(contains(r.out, " Running schedule "), c.runs) << label << r.out;
    EXPECT_EQ(sys.exists("out/00FA0005.CLO"), c.polled) << label << r.out;
    EXPECT_FALSE(sys.exists("out/00FA0009.CLO")) << label;
    // This picks out the nightly case, the one that starts but makes no poll. The missing name
    // must reach both console and log, and the closing text must not appear.
    if (c.runs && !c.polled) {
      EXPECT_TRUE(contains(r.out, " Sched NIGHTLY not found!\n")) << r.out;
      EXPECT_TRUE(contains(sys.log(), "Can't find sched NIGHTLY")) << sys.log();
      EXPECT_FALSE(contains(r.out, "Schedule completed")) << r.out;
    }
  }
}

// runsched in this process, on a configuration file in a temporary directory.
class SchedRun : public ::testing::Test {
 protected:
  std::string root;

  void SetUp() override {
    // runsched works on global state such as cfg, run, pack and the own addresses, so what an
    // earlier test in this process left there is cleared before new values go in.
    resetrunstate();
    resetoutbound();
    std::string tmpl = (fs::temp_directory_path() / "sched-XXXXXX").string();
    // mkdtemp writes the real name over the X characters in place, so tmpl is the directory's path
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    fs::create_directories(root + "/out");
    ASSERT_TRUE(changedir(root));
    run.startdir = root;
    // This is just the name, relative to root. The file itself is written by the test that needs
    // it.
    cfg.configname = "Velmaris.Cfg";
    cfg.outbound = root + "/out";
    addownaddr("2:250/1", false);
    // A short wait of 200 ms, looked at every 10 ms, keeps the busy flag test quick, as there the
    // flag is not going to go away.
    pack.busywaitms = 200;
    pack.busypollms = 10;
  }
  void TearDown() override {
    while (dirdepth() > 0) leavedir();
    // The process steps out of the temporary directory before it is removed, so the next test does
    // not start in a directory that is gone.
    changedir("/");
    std::error_code ec;
    fs::remove_all(root, ec);
    resetrunstate();
    resetoutbound();
  }
  void write(const std::string& rel, const std::string& bytes) {
    // The stream is a temporary and closes at the end of the statement, so the bytes are in the
    // file before runsched reads it.
    std::ofstream(root + "/" + rel, std::ios::binary) << bytes;
  }
};

TEST_F(SchedRun, VanishedConfigurationEndsTheRun) {
  // No configuration file was written here. The call ends the process, so gtest runs it in a child
  // and checks that child's exit code; the empty pattern accepts any error output.
  EXPECT_EXIT(runsched("daily"), ::testing::ExitedWithCode(1), "");
}

// All four commands are aimed at the address that is flagged busy. None may add, rename or remove
// a file: no FLO from Attach, no REQ from Request, and no HLO or HUT from Flavor.
TEST_F(SchedRun, AnotherProgramsBusyFlagIsLeftAlone) {
  write("Velmaris.Cfg",
        "Sched daily\nPoll 250/5\nAttach 250/5 /a\nRequest 250/5 b\nFlavor Hold 250/5\nEnd\n");
  // The content marks the flag as another program's, so a flag removed and written anew would be
  // noticed and not just a missing one.
  write("out/00fa0005.bsy", "mailer");
  write("out/00FA0005.CLO", "/x\r\n");
  write("out/00FA0005.CUT", "packet");
  runsched("daily");
  EXPECT_EQ(peers::slurp(root + "/out/00fa0005.bsy"), "mailer");
  EXPECT_EQ(peers::filesunder(root + "/out"),
            (std::vector<std::string>{"00FA0005.CLO", "00FA0005.CUT", "00fa0005.bsy"}));
  // Giving up on a busy address must also undo any change of directory made on the way.
  EXPECT_EQ(currentdir(), root);
  EXPECT_EQ(dirdepth(), 0);
}

TEST(SchedWords, FlavorPatterns) {
  resetrunstate();
  // The first own address gives the zone and net for words that leave them out; the second has the
  // fakenet that points of 260/1 go by.
  addownaddr("2:250/1", false);
  addownaddr("2:260/1.9999/0", false);
  const struct {
    const char* words;  // pattern words read in turn; the last one is checked
    const char* dir;    // address of the directory searched
    const char* stem;
  } cases[] = {
      {"All", "2:0/0", "????????"},
      {"1:All", "1:0/0", "????????"},
      {"234/All", "2:0/0", "00EA????"},
      {"1:234/5", "1:0/0", "00EA0005"},
      {"1:234/5 6", "1:0/0", "00EA0006"},
      {"250/5 6", "2:0/0", "00FA0006"},
      {"7", "2:0/0", "00FA0007"},
      {"250/1.3", "2:250/1.3", "00000003"},
      {"250/1.All", "2:250/1.1", "*"},
      {"260/1.5", "2:0/0", "270F0005"},
      {"260/1.all", "2:0/0", "270F????"},
      {"234/7.2", "2:0/0", "00EA0007"},
      {"234/7.All", "2:0/0", "00EA0007"},
  };
  // Each case starts from our first address, and cur is then carried from word to word. In
  // "1:234/5 6" the first word sets zone 1 and net 234, so the 6 becomes 1:234/6 with the stem
  // 00EA0006, where a lone 7 gives 00FA0007.
  for (const auto& c : cases) {
    netaddr cur = ownaddrs.address[0];
    flavortarget t;
    bool ok = false;
    for (const std::string& w : splitwords(c.words)) ok = flavorpattern(w, cur, t);
    ASSERT_TRUE(ok) << c.words;
    EXPECT_EQ(addrtextfull(t.dir), c.dir) << c.words;
    EXPECT_EQ(t.stem, c.stem) << c.words;
  }
  netaddr cur = ownaddrs.address[0];
  flavortarget t;
  for (const char* bad : {"hold", "250/x", "250/5."})
    EXPECT_FALSE(flavorpattern(bad, cur, t)) << bad;

  // Flow files and packets use the same letter except for the normal flavour, F for the one and O
  // for the other. A zero also stands for the expected return value false.
  const struct {
    const char* word;
    char flow, pkt;  // 0: no flavour
  } letters[] = {
      {"Normal", 'F', 'O'}, {"FLOW", 'F', 'O'}, {"crash", 'C', 'C'}, {"Immediate", 'C', 'C'},
      {"Hold", 'H', 'H'},   {"direct", 'D', 'D'}, {"Xmas", 0, 0},     {"", 0, 0},
  };
  for (const auto& l : letters) {
    char flow = 0, pkt = 0;
    EXPECT_EQ(flavorletters(l.word, flow, pkt), l.flow != 0) << l.word;
    if (l.flow) {
      EXPECT_EQ(flow, l.flow) << l.word;
      EXPECT_EQ(pkt, l.pkt) << l.word;
    }
  }
  // The own addresses added above are global and would otherwise still be there for the next test.
  resetrunstate();
}

}  // namespace
