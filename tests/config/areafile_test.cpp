// The area file reader: base types, links, control lines and its fatal errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "config/addr.h"
#include "config/areas.h"
#include "config/config.h"
#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"

namespace fs = std::filesystem;

namespace {

// Feeds small area files to readareafile() and checks the area list it builds, what it prints and
// logs, and the lines that end the run. The fixture gives each test a fresh directory mapped as
// drive C, three own addresses and a basic configuration; a test adjusts cfg, calls read(), then
// looks areas up by tag, board or walk. Errors that exit are run in a child process so that the
// test program survives them. The last two tests start the real binary on a fidosystem instead and
// judge it by exit status, output, log and files.
std::string full(const netaddr& a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%u:%u/%u.%u", a.zone, a.net, a.node, a.point);
  return buf;
}

// Joins the links in stored order with single blanks, so one comparison covers their number, order
// and four parts; no links gives an empty string.
std::string linktext(const arearec* a) {
  std::string s;
  for (const netaddr& l : a->links) s += (s.empty() ? "" : " ") + full(l);
  return s;
}

class AreasFile : public ::testing::Test {
 protected:
  void SetUp() override {
    resetrunstate();
    char tmpl[] = "/tmp/velareasXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directories(dir + "/netmail");
    fs::create_directories(dir + "/msgs");
    fs::create_directories(dir + "/hudson");
    run.startdir = dir;
    // Lets DOS paths in the area files reach the temporary tree: C:\MSGS is found as the msgs
    // directory made above.
    setdrivemap('C', dir);
    // The order matters: the first address is the primary one, which completes short links, and
    // the three take bits 1, 2 and 4 of an area's origmask.
    addownaddr("2:250/1", false);
    addownaddr("1:100/5", false);
    addownaddr("2:250/1.3", false);
    cfg.maildir = dir + "/netmail";
    cfg.areafile = "AREAS.BBS";
    // Becomes entry 0 of originlines, used by areas that stand before the first /ORG.
    cfg.system = "The default origin";
  }
  void TearDown() override {
    resetrunstate();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Call before reading. It registers the main Hudson directory as base 0, so a directory named in
  // an area line as "1@DIR" comes after it.
  void hudson() {
    cfg.hudson = true;
    cfg.msgdir = dir + "/hudson";
    hudsondir(cfg.msgdir);
  }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the reader opens the file.
  void areas(const std::string& text) { std::ofstream(dir + "/AREAS.BBS") << text; }
  // Reads the area file and gives what it wrote on the console.
  std::string read(const std::string& text) {
    areas(text);
    testing::internal::CaptureStdout();
    readareafile();
    return testing::internal::GetCapturedStdout();
  }
  // Call after closelog(), and only where the test has pointed cfg.logfile at V.LOG.
  std::string logtext() {
    std::ifstream in(dir + "/V.LOG");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // nextarea() takes no argument, so the position of the walk is kept outside this loop and walks
  // must not be nested. Type 0 selects all areas.
  std::vector<std::string> walk(int type) {
    std::vector<std::string> tags;
    for (arearec* a = firstarea(type); a != nullptr; a = nextarea()) tags.push_back(a->tag);
    return tags;
  }
  std::string dir;
};

// The start of a line selects the base type: P or # pass-through, a number a Hudson board,
// "number@directory" a board in another base, ! Spitfire, $ and % their own types, and otherwise a
// *.MSG directory.
TEST_F(AreasFile, BaseTypes) {
  hudson();
  // The Spitfire and Synchronet directories must be set beforehand, because area lines of those
  // types end the run without them.
  cfg.sfmsgdir = dir;
  cfg.spitfire = true;
  cfg.syncdir = dir + "\\CTRL";
  cfg.synchronet = true;
  fs::create_directories(dir + "/base2");  // found whatever its letter case
  fs::create_directories(dir + "/msgs/old");
  // The expected values also show what is normalized: drive paths become upper case, tags and the
  // name after % keep their case, and a lone link "3" is completed to 2:250/3.
  static const struct {
    const char* line;
    int type;
    int base;
    int board;
    const char* tag;
    const char* path;  // null: none
    const char* links;
  } cases[] = {
      {"P PASS.ONE 2:250/2", kPassThrough, 0, 0, "PASS.ONE", nullptr, "2:250/2.0"},
      {"p PASS.TWO", kPassThrough, 0, 0, "PASS.TWO", nullptr, ""},
      {"#anything PASS.HASH", kPassThrough, 0, 0, "PASS.HASH", nullptr, ""},
      {"c:\\msgs\\old Msg.Old 3", kMsgArea, 0, 0, "Msg.Old", "C:\\MSGS\\OLD", "2:250/3.0"},
      {"./local.echo LOCAL", kMsgArea, 0, 0, "LOCAL", "./LOCAL.ECHO", ""},
      {"5 HUD.FIVE", kHudsonArea, 0, 5, "HUD.FIVE", nullptr, ""},
      {"1@C:\\BASE2 AREA.ONE 1:2/3 4", kHudsonArea, 1, 1, "AREA.ONE", nullptr, "1:2/3.0 1:2/4.0"},
      {"200@c:\\base2\\ HUD.TOP", kHudsonArea, 1, 200, "HUD.TOP", nullptr, ""},
      {"!7 SPIT.SEVEN", kSpitfireArea, 0, 7, "SPIT.SEVEN", nullptr, ""},
      {"$D:\\X\\Y DOLLAR", kDollarArea, 0, 0, "DOLLAR", "D:\\X\\Y", ""},
      {"%General SYNC.GEN 2:250/9", kSyncArea, 0, 0, "SYNC.GEN", "General", "2:250/9.0"},
  };
  // The first line is the origin line, so the areas start on the second. They end in CR LF here,
  // unlike the plain LF files of other tests.
  std::string text = "My BBS origin line\n";
  for (const auto& c : cases) text += std::string(c.line) + "\r\n";
  read(text);
  for (const auto& c : cases) {
    const arearec* a = findarea(c.tag);
    ASSERT_NE(a, nullptr) << c.line;
    EXPECT_EQ(a->tag, c.tag) << c.line;
    EXPECT_EQ(a->type, c.type) << c.line;
    EXPECT_EQ(a->hudsonbase, c.base) << c.line;
    EXPECT_EQ(a->board, c.board) << c.line;
    EXPECT_EQ(a->haspath, c.path != nullptr) << c.line;
    if (c.path != nullptr) {
      // A relative directory is kept from the start directory.
      std::string want = c.path[0] == '.' ? pathjoin(run.startdir, c.path) : c.path;
      EXPECT_EQ(a->path, want) << c.line;
    }
    EXPECT_EQ(linktext(a), c.links) << c.line;
  }
  // "C:\\BASE2" and "c:\\base2\\" name the same base: neither letter case nor the closing
  // backslash may create a third entry.
  ASSERT_EQ(hudsonbases.size(), 2u);
  EXPECT_EQ(hudsonbases[1].dir, "C:\\BASE2");
  // Boards count from 1 but bits from 0, so board 1 sets bit 0 and board 200 sets bit 199.
  EXPECT_TRUE(hudsonbases[1].usedboards.test(0));
  EXPECT_TRUE(hudsonbases[1].usedboards.test(199));
  EXPECT_TRUE(hudsonbases[0].usedboards.test(4));
  EXPECT_EQ(findboard(1, 200), findarea("HUD.TOP"));
  // Board 1 is taken in base 1 only; boards are looked up per base.
  EXPECT_EQ(findboard(0, 1), nullptr);
  // The missing *.MSG directory was made as the sysop wrote it.
  EXPECT_TRUE(fs::is_directory(dir + "/local.echo"));
  // Walks: netmail first, then file order, with the type filter.
  std::vector<std::string> all = walk(0);
  // The extra area is the netmail area, which comes from cfg.maildir and not from the file.
  ASSERT_EQ(all.size(), std::size(cases) + 1);
  EXPECT_EQ(all[0], "Netmail");
  EXPECT_EQ(all[1], "PASS.ONE");
  EXPECT_EQ(all.back(), "SYNC.GEN");
  EXPECT_EQ(walk(kHudsonArea), (std::vector<std::string>{"HUD.FIVE", "AREA.ONE", "HUD.TOP"}));
  EXPECT_EQ(walk(kMsgArea), (std::vector<std::string>{"Netmail", "Msg.Old", "LOCAL"}));
}

TEST_F(AreasFile, CreatedDirectoryIsReportedAndLogged) {
  cfg.logfile = dir + "/V.LOG";
  cfg.loglevel = 3;
  // File name and level must be set before the log is opened.
  openlog();
  std::string out = read("origin\nC:\\MSGS\\NEW NEW.ECHO\n");
  EXPECT_EQ(out, " Created message directory C:\\MSGS\\NEW\n");
  // Only the new last part is created in upper case; the existing msgs directory is matched
  // without regard to case.
  EXPECT_TRUE(fs::is_directory(dir + "/msgs/NEW"));
  closelog();
  EXPECT_NE(logtext().find("Created msg dir C:\\MSGS\\NEW"), std::string::npos);
}

TEST_F(AreasFile, LinksReadRelativeFromThePrimaryAddress) {
  static const struct {
    const char* words;
    const char* links;
  } cases[] = {
      {"2:250/1 .5 7", "2:250/1.0 2:250/1.5 2:250/7.0"},
      {"5 .1 300/2 3", "2:250/5.0 2:250/5.1 2:300/2.0 2:300/3.0"},
      {"1:2/3 4 3:4/5", "1:2/3.0 1:2/4.0 3:4/5.0"},
      {"0:7/8", "2:7/8.0"},
  };
  std::string text = "origin\n";
  int i = 0;
  for (const auto& c : cases) text += "P LINKS." + std::to_string(i++) + " " + c.words + "\n";
  read(text);
  // Restarted so that the numbers in the tags line up with the table again.
  i = 0;
  for (const auto& c : cases) {
    const arearec* a = findarea("LINKS." + std::to_string(i++));
    ASSERT_NE(a, nullptr) << c.words;
    EXPECT_EQ(linktext(a), c.links) << c.words;
  }
}

TEST_F(AreasFile, TooManyLinksKeepsTheFirst255) {
  std::string text = "origin\nP MANY";
  for (int n = 0; n < 300; n++) text += " " + std::to_string(n % 9 + 1);  // fits in 1019
  read(text + "\n");
  const arearec* a = findarea("MANY");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->links.size(), 255u);
  // The last link kept has n = 254, and 254 % 9 + 1 is 3. This shows that the surplus is cut from
  // the end.
  EXPECT_EQ(full(a->links[254]), "2:250/3.0");
}

TEST_F(AreasFile, ZonePure) {
  read("origin\nP MIXED 1:2/3 2:3/4\n");
  ASSERT_NE(findarea("MIXED"), nullptr);
  EXPECT_EQ(findarea("MIXED")->links.size(), 2u);
  // Clears the areas of the previous read, so that the next lookup can only find new ones.
  resetareas();
  cfg.zonepure = true;
  read("origin\nP SAME 1:2/3 4 5\n");
  EXPECT_EQ(findarea("SAME")->links.size(), 3u);
  resetareas();
  // The file is written here rather than through read(), as the exit has to happen inside the
  // child process below.
  areas("origin\nP MIXED 1:2/3 2:3/4\n");
  // A death test matches its pattern against standard error only, so the child sends its standard
  // output there before reading the file.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        readareafile();
      },
      testing::ExitedWithCode(3),
      "Error: can't send an area to multiple zones when ZONEPURE is active!");
}

// /AND ties a second area, named with a leading &, to the area before it, and the two hold each
// other's tag hash. /GATE does the same with an area of its own tag.
TEST_F(AreasFile, AndAndGatePartnersAreMutual) {
  read(
      "origin\n"
      "/AND C:\\MSGS\\IGNORED 9:9/9\n"  // no area yet: skipped
      "P FOO.ECHO 2:250/2\n"
      "/AND C:\\MSGS\\ECHO2 1:2/3\n"
      "P BAR.ECHO\n"
      "/GATE 1:100/5 GATE.ECHO 1:2/7\n"
      "/GATE OTHER.GATE\n");
  const arearec* foo = findarea("FOO.ECHO");
  const arearec* both = findarea("&FOO.ECHO");
  ASSERT_NE(foo, nullptr);
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->type, kMsgArea);
  EXPECT_EQ(both->path, "C:\\MSGS\\ECHO2");
  EXPECT_EQ(linktext(both), "1:2/3.0");
  EXPECT_EQ(both->andhash, foo->taghash);
  EXPECT_EQ(foo->andhash, both->taghash);
  // The /AND belongs to FOO.ECHO alone and does not carry over to the next area.
  EXPECT_EQ(findarea("BAR.ECHO")->andhash, 0u);
  EXPECT_FALSE(fs::exists(dir + "/msgs/IGNORED"));

  const arearec* gate = findarea("GATE.ECHO");
  ASSERT_NE(gate, nullptr);
  EXPECT_EQ(gate->type, kPassThrough);
  // 1:100/5 stands before the tag and is the second own address, hence bit value 2; 1:2/7 stands
  // behind the tag and is a link.
  EXPECT_EQ(gate->origmask, 2u);
  EXPECT_EQ(linktext(gate), "1:2/7.0");
  // The second /GATE is the partner of the first, which then names it.
  const arearec* other = findarea("OTHER.GATE");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->origmask, 0u);
  EXPECT_EQ(other->gatehash, taghash("GATE.ECHO"));
  EXPECT_EQ(findarea("GATE.ECHO")->gatehash, taghash("OTHER.GATE"));
  // BAR.ECHO still names GATE.ECHO after the second /GATE; only GATE.ECHO has moved on to the new
  // partner.
  EXPECT_EQ(findarea("BAR.ECHO")->gatehash, taghash("GATE.ECHO"));
}

// /FROM holds for the areas after it, gated ones included, until the next /FROM; an empty one
// clears it. Own address n sets bit n - 1: 1:100/5 is the second and gives 2, while "2:250/1 .3"
// names the first and third and gives 1 + 4 = 5.
TEST_F(AreasFile, FromMasks) {
  read(
      "origin\n"
      "P NONE.1\n"
      "/FROM 1:100/5\n"
      "P SECOND.1\n"
      "P SECOND.2\n"
      "/from 2:250/1 .3\n"
      "P FIRSTTHIRD\n"
      "/GATE GATED\n"
      "/FROM\n"
      "P NONE.2\n");
  static const struct {
    const char* tag;
    uint32_t mask;
  } cases[] = {{"NONE.1", 0},     {"SECOND.1", 2}, {"SECOND.2", 2},
               {"FIRSTTHIRD", 5}, {"GATED", 5},    {"NONE.2", 0}};
  for (const auto& c : cases) {
    ASSERT_NE(findarea(c.tag), nullptr) << c.tag;
    EXPECT_EQ(findarea(c.tag)->origmask, c.mask) << c.tag;
  }
}

// A text that is already in the table is used again instead of being added. Blanks around it and a
// comment after the semicolon are removed first, so THREE shares index 1 with ONE; letter case
// counts, so FOUR gets a new entry.
TEST_F(AreasFile, OriginLinesAreShared) {
  std::string longorg(80, 'x');
  read(
      "origin\n"
      "P DEFAULT\n"
      "/ORG Velmaris Point, Paris\n"
      "P ONE\n"
      "/ORG Another one\n"
      "P TWO\n"
      "/ORG  Velmaris Point, Paris  ; a comment\n"
      "P THREE\n"
      "/ORG velmaris point, paris\n"
      "P FOUR\n"
      "/ORG " +
      longorg +
      "\n"
      "P FIVE\n");
  // The default and four different texts. The one of 80 characters is cut to 65.
  ASSERT_EQ(originlines.size(), 5u);
  EXPECT_EQ(originlines[0], "The default origin");
  EXPECT_EQ(originlines[1], "Velmaris Point, Paris");
  EXPECT_EQ(originlines[4], std::string(65, 'x'));
  static const struct {
    const char* tag;
    int index;
  } cases[] = {{"DEFAULT", 0}, {"ONE", 1}, {"TWO", 2}, {"THREE", 1}, {"FOUR", 3}, {"FIVE", 4}};
  for (const auto& c : cases) EXPECT_EQ(findarea(c.tag)->orgindex, c.index) << c.tag;
}

// The default takes index 0, so origins 1 to 249 fill the 250 places. The remaining /ORG lines
// change nothing, and LAST stays with index 249.
TEST_F(AreasFile, OriginTableFullKeepsTheCurrentIndex) {
  std::string text = "origin\n";
  for (int i = 1; i <= 260; i++) text += "/ORG origin " + std::to_string(i) + "\n";
  text += "P LAST\n";
  read(text);
  EXPECT_EQ(originlines.size(), 250u);
  EXPECT_EQ(findarea("LAST")->orgindex, 249);
}

// Each /BRIDGE line replaces both marks for the areas that follow, and an empty one clears them.
// Option words ignore case; an unknown word is reported, but OUT on the same line still counts.
TEST_F(AreasFile, BridgeMarks) {
  std::string out = read(
      "origin\n"
      "P PLAIN\n"
      "/BRIDGE in\n"
      "P IN.1\n"
      "P IN.2\n"
      "/BRIDGE OUT Sideways\n"
      "P OUT.1\n"
      "/BRIDGE IN OUT\n"
      "P BOTH\n"
      "/BRIDGE\n"
      "P CLEARED\n");
  EXPECT_EQ(out, " Unknown /BRIDGE option \"Sideways\"\n");
  static const struct {
    const char* tag;
    bool in, out;
  } cases[] = {{"PLAIN", false, false}, {"IN.1", true, false}, {"IN.2", true, false},
               {"OUT.1", false, true},  {"BOTH", true, true},  {"CLEARED", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(findarea(c.tag)->bridgein, c.in) << c.tag;
    EXPECT_EQ(findarea(c.tag)->bridgeout, c.out) << c.tag;
  }
}

// Netmail areas come from the configuration, one per base type that is set up, and a netmail line
// in the area file is dropped with a notice.
TEST_F(AreasFile, NetmailAreas) {
  hudson();
  cfg.netboard = 42;
  cfg.sfmsgdir = dir;
  cfg.spitfire = true;
  cfg.sfnetboard = 9;
  std::string out = read("origin\nC:\\MSGS netmail 1:2/3\nP ECHO\n");
  EXPECT_EQ(out, " \"Netmail\" area found in AREAS.BBS, ignored.\n");
  std::vector<int> types;
  for (arearec* a = firstarea(0); a != nullptr; a = nextarea()) {
    if (a->tag == "Netmail") types.push_back(a->type);
    // Shows that the ignored line's directory did not slip in under another tag.
    EXPECT_NE(a->path, "C:\\MSGS");
  }
  EXPECT_EQ(types, (std::vector<int>{kMsgArea, kHudsonArea, kSpitfireArea}));
  // An empty tag finds the first netmail area, the *.MSG one.
  ASSERT_NE(findarea(""), nullptr);
  EXPECT_EQ(findarea("")->type, kMsgArea);
  EXPECT_EQ(findarea("")->path, cfg.maildir);
  EXPECT_EQ(findboard(0, 42)->type, kHudsonArea);
  // Three netmail areas and ECHO.
  EXPECT_EQ(areacount(), 4);
}

TEST_F(AreasFile, NonsenseIsReportedFromTheSecondLineOn) {
  cfg.logfile = dir + "/V.LOG";
  cfg.loglevel = 3;
  openlog();
  const std::string junk = "Velmaris BBS, the friendliest board in the whole wide world of FidoNet";
  // As the first line, the junk counts as the origin line and is accepted in silence. The two
  // areas are netmail and REAL.
  EXPECT_EQ(read(junk + "\nP REAL\n"), "");
  EXPECT_EQ(areacount(), 2);
  resetareas();
  // A first line that reads as an area is taken as one, so REAL is counted again here. The junk
  // now stands second and is reported, cut to 55 characters; the lone P has no tag and is reported
  // too.
  std::string out = read("P REAL\n" + junk + "\nP\n");
  EXPECT_EQ(out, " Nonsense in areafile? \"" + junk.substr(0, 55) + "\"\n" +
                     " Nonsense in areafile? \"P\"\n");
  EXPECT_EQ(areacount(), 2);
  closelog();
  EXPECT_NE(logtext().find("Nonsense in areafile? \"" + junk.substr(0, 30) + "\""),
            std::string::npos);
}

// The messages are regular expressions, which is why parentheses and backslashes carry extra
// escapes. The "o" that opens each text serves as the origin line and puts the faulty line behind
// it.
TEST_F(AreasFile, FatalLines) {
  static const struct {
    const char* text;
    bool hudson;
    int status;
    const char* message;
  } cases[] = {
      {"o\n201 BIG\n", true, 1,
       " Error: Hudson area number 201 is out of range \\(1-200\\)\n\"201 BIG\""},
      {"o\n0 ZERO\n", true, 1, "Hudson area number 0 is out of range"},
      {"o\n5 HUD\n", false, 1, " Error: can't use Hudson-bases without a MSGDIR!\n"},
      {"o\n1@C:\\NOPE X\n", true, 1, " Error: Hudson base directory C:\\\\NOPE does not exist\n"},
      {"o\n!3 SF\n", false, 1, " Error: You must define an SFMSGDIR to use SPITFIRE areas!\n"},
      {"o\n%SUB SY\n", false, 1,
       " Error: you must define a SYNCDIR to use the Synchronet format!\n"},
      {"o\nC:\\NOPE\\DEEP X\n", false, 1, " Error: Can't create directory C:\\\\NOPE\\\\DEEP!\n"},
      {"o\n/FROM 2:250/1 9:9/9\n", false, 1, " Error: address in /FROM line is not one of ours!\n"},
      {"o\nP A\n/GATE 1:100/5 7:7/7 G\n", false, 1,
       " Error: origin address 7:7/7 in /GATE line is not one of ours!\n"},
      {"o\nP A\n/GATE 9/9 G\n", false, 1,
       " Error: origin address 9/9 in /GATE line is not one of ours!\n"},
      {"o\nP A\n/AND junk\n/AND P\n", false, 1,
       " Error: You cannot use multiple /ANDs for the same echo\n"},
  };
  for (const auto& c : cases) {
    // Adds the text of the area file to a failure message, as the cases share the same assertion.
    SCOPED_TRACE(c.text);
    resetareas();
    // Switched off for each case first, because the case for a missing MSGDIR follows cases that
    // turn Hudson on.
    cfg.hudson = false;
    if (c.hudson) hudson();
    areas(c.text);
    EXPECT_EXIT(
        {
          dup2(2, 1);
          readareafile();
        },
        testing::ExitedWithCode(c.status), c.message);
  }
}

TEST_F(AreasFile, MissingAreaFile) {
  // The message shows the name in upper case, and the status is 3 rather than the 1 used for bad
  // lines.
  cfg.areafile = "Areas.Nil";
  EXPECT_EXIT(
      {
        dup2(2, 1);
        readareafile();
      },
      testing::ExitedWithCode(3), " Error: could not find AREAS.NIL!\n\n");
}

TEST_F(AreasFile, AreaFileNameIgnoresCase) {
  cfg.areafile = "Areas.Bbs";
  read("origin\nP FOUND\n");
  // The tag is looked up in lower case on purpose: findarea() ignores case just as the file name
  // does.
  EXPECT_NE(findarea("found"), nullptr);
}

// Whole runs of the program over its area file.
TEST(AreasRun, TempFileRunLeavesNothingBehind) {
  // Sixty areas whose directories do not exist yet, so the run has to create them while it works
  // with the temporary file.
  std::string areas = "Velmaris test system\n";
  for (int i = 0; i < 60; i++)
    areas += "./echo/e" + std::to_string(i) + " E." + std::to_string(i) + " 2:250/2\n";
  fidosystem sys(fidosystem::defaultconfig() + "TEMPFILE AREAS.TMP\n", areas);
  // A stale temporary file must neither stop the run nor survive it.
  sys.writefile("AREAS.TMP", "left over from a run that crashed");
  runresult r = sys.run({"-ES"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(sys.exists("AREAS.TMP"));
  // On disk the directory has the lower case of the area file, while the log names it in upper
  // case.
  EXPECT_TRUE(sys.exists("echo/e59"));
  EXPECT_TRUE(contains(sys.log(), "Created msg dir ./ECHO/E59"));
}

TEST(AreasRun, AreaFileErrorsStopTheRun) {
  // The nonsense line is only reported and reading goes on; the Spitfire line, without an
  // SFMSGDIR, is what ends the run with status 1.
  fidosystem sys(fidosystem::defaultconfig(),
                 "Velmaris test system\n"
                 "P PASS.ECHO\n"
                 "Some nonsense here\n"
                 "!5 SPITFIRE.ECHO\n");
  runresult r = sys.run({"-ES"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, " Nonsense in areafile? \"Some nonsense here\"\n")) << r.out;
  EXPECT_TRUE(contains(r.out, " Error: You must define an SFMSGDIR to use SPITFIRE areas!\n"))
      << r.out;
  // The log words the error differently from the console, so the two are checked separately.
  EXPECT_TRUE(contains(sys.log(), "Error: SFMSGDIR directory needed!"));
}

}  // namespace
