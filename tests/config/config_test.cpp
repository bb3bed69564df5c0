// The configuration reader: keyword forms, blocks, FORWARD, the checks after
// reading in their order, the directory tests and the console texts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "config/addr.h"
#include "config/areas.h"
#include "config/config.h"
#include "run/keys.h"
#include "run/runstate.h"

namespace {

// A missing or empty file gives an empty string.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test works in a fresh directory and reads one configuration file there, at cfgpath. The
// settings are global, so a test that reads more than once in this process calls resetrunstate and
// sets cfg.configname again before the next reading.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetrunstate();
    char tmpl[] = "/tmp/cfgtestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    d = tmpl;
    // The directories that the tests name in their configurations. readconfig checks that they
    // exist, so a test that wants a missing one uses a name that is not in this list.
    for (const char* sub : {"mail", "in", "out", "msg", "sf", "sig", "dupes", "bad", "unk"})
      mkdir((d + "/" + sub).c_str(), 0755);
    // SYNCDIR reads the MAIN.CFG of its control directory at once.
    mkdir((d + "/sbbs").c_str(), 0755);
    mkdir((d + "/sbbs/ctrl").c_str(), 0755);
    std::ofstream(d + "/sbbs/ctrl/MAIN.CFG") << "\n";
    cfgpath = d + "/VELMARIS.CFG";
    cfg.configname = cfgpath;
    cfg.plain = true;
  }
  void TearDown() override {
    resetrunstate();
    // The quotes keep the name one word for the shell.
    std::string cmd = "rm -rf '" + d + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // The lines every good configuration needs.
  std::string base() const {
    // Tests put their own lines after these. For most settings the later line wins, so
    // DirectoryTests can replace MAILDIR simply by giving it again.
    return "SYSOP Joe Sysop\nADDRESS 2:250/1\nMAILDIR " + d + "/mail\nINBOUND " + d +
           "/in\nOUTBOUND " + d + "/out\n";
  }
  // The temporary stream closes at the end of the statement, so the file is complete before
  // readconfig opens it.
  void write(const std::string& text) const { std::ofstream(cfgpath, std::ios::binary) << text; }

  // Runs readconfig in this process and gives what it showed on the console.
  std::string read(const std::string& text) {
    // Swaps descriptor 1 rather than a stream, so output is caught however it is written. It suits
    // only configurations that are accepted: a fatal error would end the whole test program, which
    // is why those cases go through EXPECT_CONFIG_FAILS.
    write(text);
    std::string out = d + "/stdout.txt";
    // Sends out text that is already buffered, which would otherwise land in the file and spoil
    // the comparison.
    fflush(stdout);
    int saved = dup(1);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    readconfig();
    // Has to come before descriptor 1 is put back, or the text still in the buffer would go to the
    // real console and be missing from the result.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return slurp(out);
  }

  // The name is shown in upper case, whatever its case on disk.
  std::string head() const { return " Reading config file " + upper(cfgpath) + "...\n"; }
  static std::string upper(std::string s) {
    // toupper is undefined for negative values, which a plain char can have, hence the cast to
    // unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  std::string d;
  std::string cfgpath;
};

// readconfig in a death-test child with its console going to `out`.
void readconfigto(const std::string& out) {
  // The console goes to a file so that the caller can compare the whole text exactly, instead of
  // matching a pattern against stderr.
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 1);
  close(fd);
  readconfig();
  // Reached only when the configuration was accepted. Status 0 then fails the expected status 1,
  // and exit also flushes the buffered text into the file.
  std::exit(0);
}

// Expects readconfig to end with status 1 after showing `console` (the texts
// after the " Reading config file" line).
#define EXPECT_CONFIG_FAILS(text, console)                                            \
  do {                                                                                \
    write(text);                                                                      \
    std::string out_ = d + "/death.txt";                                              \
    EXPECT_EXIT(readconfigto(out_), ::testing::ExitedWithCode(1), "");                \
    EXPECT_EQ(slurp(out_), head() + (console));                                       \
  } while (0)

TEST_F(ConfigTest, GoodConfigAndDefaults) {
  EXPECT_EQ(read(base()), head() + " Config looks good.\n");
  EXPECT_EQ(cfg.sysop, "Joe Sysop");
  EXPECT_EQ(cfg.areafile, "AREAS.BBS");
  EXPECT_EQ(cfg.system, "Default origin line appended by Velmaris");
  EXPECT_EQ(cfg.retear, kRetearAdd);
  EXPECT_EQ(cfg.sigkeep, 2000u);
  EXPECT_TRUE(cfg.importboss);
  EXPECT_TRUE(cfg.seatbelt);
  EXPECT_FALSE(cfg.dupecheck);
  EXPECT_FALSE(cfg.showarrived);
  EXPECT_FALSE(cfg.hudson);
  // Without a MSGDIR line no Hudson base is registered.
  EXPECT_TRUE(hudsonbases.empty());
  ASSERT_EQ(ownaddrs.count, 1);
  EXPECT_TRUE(addreq(ownaddrs.address[0], parseaddr("2:250/1")));
}

// Each row adds its lines to the base configuration, reads it, and compares what `get` fetches
// from the settings with `want`. The getters look at the global settings when they are called, so
// they must run after the reading and before the next reset.
TEST_F(ConfigTest, KeywordForms) {
  using field = std::function<std::string()>;
  auto num = [](long v) { return std::to_string(v); };
  // Several rows pin down limits. SYSOP is cut at 79 characters, SYSTEM at 65 and the RETEAR USE
  // text at 35; LOGLEVEL wraps at 8, so 9 gives 1; the first MSGDIR is kept, not the last.
  // "102:1/10" is the number of addresses kept, 10 out of 12, followed by the tenth, 2:1/10.
  const struct {
    std::string lines;  // added after the base lines
    field get;
    std::string want;
  } cases[] = {
      {"SYSOP   John \t  Q.   Public   ; the boss", [] { return cfg.sysop; }, "John Q. Public"},
      {"SYSOP " + std::string(100, 'x'), [] { return cfg.sysop; }, std::string(79, 'x')},
      {"sysopcvt  Jo   Sy", [] { return cfg.sysopcvt; }, "Jo Sy"},
      {"SYSTEM  The  Best BBS ;x", [] { return cfg.system; }, "The  Best BBS"},
      {"SYSTEM " + std::string(70, 'o'), [] { return cfg.system; }, std::string(65, 'o')},
      {"RETEAR", [&] { return num(cfg.retear); }, num(kRetearAdd)},
      {"RETEAR REPLACE\nRETEAR add", [&] { return num(cfg.retear); }, num(kRetearAdd)},
      {"RETEAR replace", [&] { return num(cfg.retear); }, num(kRetearReplace)},
      {"RETEAR No", [&] { return num(cfg.retear); }, num(kRetearNo)},
      {"RETEAR use  Velmaris  rules ", [&] { return num(cfg.retear) + "|" + cfg.reteartext; },
       num(kRetearUse) + "|Velmaris  rules"},
      {"RETEAR USE " + std::string(40, 't'), [] { return cfg.reteartext; }, std::string(35, 't')},
      {"STRIPHIGH ?", [] { return std::string(1, cfg.striphigh); }, "?"},
      {"STRIPHIGH", [] { return std::string(1, cfg.striphigh); }, " "},
      {"STRIPCTL #x", [] { return std::string(1, cfg.stripctl); }, "#"},
      {"LOGLEVEL 9", [&] { return num(cfg.loglevel); }, "1"},
      {"LOGLEVEL 8", [&] { return num(cfg.loglevel); }, "0"},
      {"LOGLEVEL 3\nLOGFILE vel.log", [&] { return num(cfg.loglevel) + cfg.logfile; }, "3vel.log"},
      {"LOGFILE vel.log\nLOGLEVEL 3", [&] { return num(cfg.loglevel) + cfg.logfile; }, "3vel.log"},
      {"LOGTYPE fd", [&] { return num(cfg.logtype); }, num(kLogFd)},
      {"LOGTYPE FD\nLOGTYPE Bink", [&] { return num(cfg.logtype); }, num(kLogBink)},
      {"OUTBOUND " + d + "/out/", [] { return cfg.outbound; }, d + "/out"},
      {"DBQUEUE C:\\DB\\QUEUE\\", [] { return cfg.dbqueue; }, "C:\\DB\\QUEUE"},
      {"DRIVE C: " + d + "\nSYNCDIR C:\\SBBS",
       [] { return cfg.syncdir + (cfg.synchronet ? "+" : "-"); },
       "C:\\SBBS\\CTRL+"},
      {"DRIVE C: " + d + "\nSYNCDIR C:\\SBBS\\", [] { return cfg.syncdir; }, "C:\\SBBS\\CTRL"},
      {"TEMPFILE  C:\\TMP\\AREAS.TMP  ", [] { return cfg.tempfile; }, "C:\\TMP\\AREAS.TMP"},
      {"UNARC  arc x -o ", [] { return cfg.unarc; }, "arc x -o"},
      {"AREAFILE areas.cfg extra", [] { return cfg.areafile; }, "areas.cfg"},
      {"ARCDEF ZIP PKZIP -a\nARCSIZE 300\nPKTSIZE 120k\nTHRESHOLD 5000",
       [&] { return num(cfg.arcsize) + "," + num(cfg.pktsize) + "," + num(cfg.threshold); },
       "300,120,5000"},
      {"SIGKEEP 500", [&] { return num(cfg.sigkeep); }, "500"},
      {"USEINTL yes", [&] { return num(cfg.useintl); }, num(kIntlYes)},
      {"USEINTL No", [&] { return num(cfg.useintl); }, num(kIntlNo)},
      {"USEINTL maybe", [&] { return num(cfg.useintl); }, num(kIntlUnset)},
      {"BOSSOF 900", [&] { return num(cfg.bossof); }, "900"},
      {"NOIMPORTBOSS", [] { return std::string(cfg.importboss ? "on" : "off"); }, "off"},
      {"NOIMPORTBOSS\nD'BOSS", [] { return std::string(cfg.importboss && cfg.dboss ? "on" : "off"); },
       "on"},
      {"ARCDEF x\nNOFLO", [] { return std::string(cfg.noflo && cfg.nonetpack ? "on" : "off"); },
       "on"},
      {"NOSEATBELT\nSHOWARRIVED", [] { return std::string(!cfg.seatbelt && cfg.showarrived ? "y" : "n"); },
       "y"},
      {"OLDDUPE", [] { return std::string(cfg.olddupe ? "old" : "new"); }, "old"},
      {"OLDDUPE\nNEWDUPE", [] { return std::string(cfg.olddupe ? "old" : "new"); }, "new"},
      {"secure\nKillSent\nscanall\nQuiet", [] { return std::string(cfg.secure && cfg.killsent && cfg.scanall && cfg.quiet ? "y" : "n"); },
       "y"},
      {"ADDTOSEEN 1:5/6.7 250/9",
       [] {
         // Zone and point are dropped for ADDTOSEEN: 1:5/6.7 is kept as 5/6.
         std::string s;
         for (const netaddr& a : cfg.addtoseen) s += addrtextfull(a) + " ";
         return s;
       },
       "5/6 250/9 "},
      {"NOTOUCH", [] { return std::string(cfg.notouchswitch ? "on" : "off"); }, "on"},
      {"NOTOUCH 250/5 1:2/3",
       [] {
         // With addresses the word fills the list and leaves the switch off; without any it sets
         // the switch. 250/5 has no zone and takes 2 from the ADDRESS line in the base.
         std::string s = cfg.notouchswitch ? "on " : "off ";
         for (const netaddr& a : cfg.notouch) s += addrtextfull(a) + " ";
         return s;
       },
       "off 2:250/5 1:2/3 "},
      {"NOTOUCH 1/1 1/2 1/3 1/4 1/5 1/6 1/7 1/8 1/9 1/10 1/11 1/12",
       [&] { return num(static_cast<long>(cfg.notouch.size())) + addrtextfull(cfg.notouch[9]); },
       "102:1/10"},
      {"NOTOSS  Area  Fix   ; robot\nNOTOSS Uucp",
       [] { return cfg.notoss.size() == 2 ? cfg.notoss[0] + "|" + cfg.notoss[1] : "?"; },
       "Area Fix|Uucp"},
      {"MSGDIR " + d + "/msg\\\nMSGDIR " + d + "/other",
       [] { return cfg.msgdir + "|" + (hudsonbases.size() == 1 ? hudsonbases[0].dir : "?"); },
       d + "/msg|" + upper(d) + "/MSG"},
      {"NETBOARD 12\nMSGDIR " + d + "/msg",
       [&] { return num(cfg.netboard) + (cfg.hudson ? "+" : "-"); }, "12+"},
      {"SFNETBOARD 7\nSFMSGDIR " + d + "/sf",
       [&] { return num(cfg.sfnetboard) + (cfg.spitfire ? "+" : "-"); }, "7+"},
      {"DUPES " + d + "/dupes\nNODUPE", [] { return std::string(cfg.dupecheck ? "on" : "off"); },
       "off"},
      {"NODUPE\nSIGDIR " + d + "/sig", [] { return std::string(cfg.dupecheck ? "on" : "off"); },
       "on"},
      {"AKA 1:2/3 4:5/6\nHIDDEN 7/8",
       [] {
         // HIDDEN adds an address like AKA does, and also sets the bit of its position in
         // `hidden`. 7/8 is the fourth address, position 3, so the value is 1 << 3 = 8. Its
         // missing zone is filled from the primary address.
         std::string s;
         for (int i = 0; i < ownaddrs.count; i++) s += addrtextfull(ownaddrs.address[i]) + " ";
         return s + std::to_string(ownaddrs.hidden);
       },
       "2:250/1 1:2/3 4:5/6 2:7/8 8"},
      {"AKA 250/1.900/7", [&] { return addrtextfull(ownaddrs.address[1]) + " " + num(ownaddrs.fakenet[1]); },
       "2:250/1.7 900"},
  };
  for (const auto& c : cases) {
    resetrunstate();
    // The reset clears the name along with everything else.
    cfg.configname = cfgpath;
    std::string out = read(base() + c.lines + "\n");
    EXPECT_EQ(c.get(), c.want) << c.lines;
    // No row may cause a warning. This also shows that each keyword is known, and that "USEINTL
    // maybe" is passed over in silence.
    EXPECT_EQ(out, head() + " Config looks good.\n") << c.lines;
  }
}

// A bad line of this kind is reported and skipped, and the reading still ends with the good
// message. The last row holds words that must be accepted without a warning, together with comment
// lines and blank lines.
TEST_F(ConfigTest, WarningsAndSilentWords) {
  static const struct {
    const char* lines;
    const char* warning;
  } cases[] = {
      {"FOOBAR 1 2 3", " Warning: Unrecognised command \"FOOBAR\"\n"},
      {"RETEAR sometimes", " Warning: Unrecognised RETEAR option \"sometimes\", ignored\n"},
      {"LOGTYPE opus", " Unknown LOGTYPE \"opus\", must use BINK or FD\n"},
      {"FORWARD Joe [a", " Error in FORWARD statement, ignored\n"},
      {"Route 1:2/3 1:2/*\nUse ZIP 1:*\nCrash 1:2/3\nDirect 1:2/4\nHold 1:2/5\nImmediate 1:2/6\n"
       "Normal 1:2/7\nNoRoute 1:2/8\nPktPwd 1:2/3 secret\nGroupDef A 1 2\nEnd\nMAXMSGS 100\n"
       "NORESEND\n  ; only a comment\n\n\t\n",
       ""},
  };
  for (const auto& c : cases) {
    resetrunstate();
    cfg.configname = cfgpath;
    EXPECT_EQ(read(base() + c.lines + "\n"), head() + c.warning + " Config looks good.\n")
        << c.lines;
  }
  // The settings are those of the last row, which has no LOGTYPE line, so this is the default.
  EXPECT_EQ(cfg.logtype, kLogBink);
}

// The unknown option must not put the mode back to its default, which is kRetearAdd.
TEST_F(ConfigTest, RetearWarningKeepsMode) {
  read(base() + "RETEAR NO\nRETEAR sometimes\n");
  EXPECT_EQ(cfg.retear, kRetearNo);
}

TEST_F(ConfigTest, EleventhNotossIsIgnoredAfterItsMessage) {
  std::string lines;
  for (int i = 1; i <= 11; i++) lines += "NOTOSS Robot " + std::to_string(i) + "\n";
  // The message about the extra line waits for a key. Without one queued beforehand the test would
  // hang there.
  ungetkey(' ');  // the key that ends the wait
  EXPECT_EQ(read(base() + lines),
            head() + " Config error: Only 10 NOTOSS statements allowed, extra ignored\n"
                     " Config looks good.\n");
  ASSERT_EQ(cfg.notoss.size(), 10u);
  // The first ten are kept in order and the eleventh is dropped.
  EXPECT_EQ(cfg.notoss[9], "Robot 10");
}

// One line gives a main record for the name itself and one record for each name in brackets, all
// sent to the same name and address. Names are trimmed and their inner blanks reduced to one.
// Unbalanced or reversed brackets, or a line with neither address nor list, give no record.
TEST_F(ConfigTest, Forward) {
  const struct {
    const char* line;
    const char* want;  // records as match>to@address, in table order
  } cases[] = {
      {"FORWARD John   Doe @1:5/6 [a, b  c ,d]",
       "John Doe>John Doe@1:5/6 a>John Doe@1:5/6 b c>John Doe@1:5/6 d>John Doe@1:5/6 "},
      {"FORWARD John Doe @1:5/6", "John Doe>John Doe@1:5/6 "},
      // Without an address the main record names us and is dropped; the last
      // record takes its place.
      {"FORWARD John Doe [a,b]", "b>John Doe@2:250/1 a>John Doe@2:250/1 "},
      {"FORWARD Sysop @2:250/1", ""},
      {"FORWARD Sysop @250/1 [Boss]", "Boss>Sysop@250/1 "},
      {"FORWARD John [a", ""},
      {"FORWARD John a]", ""},
      {"FORWARD John ]a[", ""},
      {"FORWARD John Doe", ""},
  };
  for (const auto& c : cases) {
    resetrunstate();
    cfg.configname = cfgpath;
    read(base() + c.line + "\n");
    std::string got;
    // Joined in table order, because the order shows how a dropped main record is replaced. For
    // "John Doe [a,b]" the table starts as John Doe, a, b; the last record moves into the first
    // place and leaves b, a.
    for (const fwdrec& r : cfg.forwards)
      got += r.matchname + ">" + r.toname + "@" + addrtextfull(r.to) + " ";
    EXPECT_EQ(got, c.want) << c.line;
  }
}

TEST_F(ConfigTest, FiftyFirstForwardEnds) {
  std::string lines;
  // Each line gives two records, the main one and the one in brackets, so 25 lines fill the table
  // to exactly 50. The address is not one of ours, so no main record is dropped.
  for (int i = 0; i < 25; i++) lines += "FORWARD N" + std::to_string(i) + " @1:1/1 [A" + std::to_string(i) + "]\n";
  read(base() + lines);
  EXPECT_EQ(cfg.forwards.size(), 50u);
  // Back to an empty table, since the 50 records read above would otherwise be counted again in
  // the child.
  resetrunstate();
  cfg.configname = cfgpath;
  EXPECT_CONFIG_FAILS(base() + lines + "FORWARD Last @1:1/2\n",
                      " Error: too many FORWARDs in config file\n");
}

TEST_F(ConfigTest, BlocksAreSkippedToTheirEnd) {
  std::string text = base() +
                     "LIST Friends\n  1:2/3 Bob\n  BOGUS words\nEnd\n"
                     "PurgeInfo\n GroupDef X 1\n 5 100 30\n  end ; done\n"
                     "SCHED daily\n POLL 1:2/3\nEND\n"
                     "AVAILABLE\nSTUFF\nEND\nAREAFIX\nMORE\nEND\n"
                     "LIST Foes\nEND\n"
                     "SYSTEM after the blocks\n";
  // The lines inside the blocks include words that would draw a warning outside them, such as
  // BOGUS, so the clean output shows they were skipped. An indented "end" in lower case with a
  // comment behind it closes a block too.
  EXPECT_EQ(read(text), head() + " Config looks good.\n");
  ASSERT_EQ(cfg.lists.size(), 2u);
  EXPECT_EQ(cfg.lists[0], "Friends");
  EXPECT_EQ(cfg.lists[1], "Foes");
  // Set by the line after the last block, so normal reading went on there.
  EXPECT_EQ(cfg.system, "after the blocks");
}

TEST_F(ConfigTest, BlockWithoutEnd) {
  // The SCHED row ends with ENDING, which must not be taken for END: the whole word has to match.
  static const struct {
    const char* block;
    const char* message;
  } cases[] = {
      {"LIST Friends\n 1:2/3\n", " Error: LIST has no END!\n"},
      {"PurgeInfo\n 1 100\n", " Error: PURGEINFO list has no END!\n"},
      {"SCHED daily\n POLL 1:2/3\nENDING\n", " Error: SCHED, AVAILABLE, or AREAFIX has no END!\n"},
      {"AVAILABLE\n", " Error: SCHED, AVAILABLE, or AREAFIX has no END!\n"},
      {"AREAFIX\n", " Error: SCHED, AVAILABLE, or AREAFIX has no END!\n"},
  };
  // No reset is needed between rows, because each reading happens in a child process and leaves
  // the settings of this one untouched.
  for (const auto& c : cases) EXPECT_CONFIG_FAILS(base() + c.block, c.message);
}

TEST_F(ConfigTest, TwentyFirstListEnds) {
  std::string lines;
  // Twenty lists are the most allowed, so the one added below is the first too many.
  for (int i = 0; i < 20; i++) lines += "LIST L" + std::to_string(i) + "\nEND\n";
  EXPECT_CONFIG_FAILS(base() + lines + "LIST Extra\nEND\n",
                      " Error: too many LISTs in config file (max 20)\n");
}

TEST_F(ConfigTest, FatalLines) {
  std::string addrs;
  // Numbers 2 to 33 make 32 addresses. With the one from the base lines that is 33, one over the
  // limit.
  for (int i = 2; i <= 33; i++) addrs += " 2:250/" + std::to_string(i);
  const struct {
    std::string lines;
    const char* message;
  } cases[] = {
      {"AKA" + addrs, " Error: too many addresses in config file (max 32)\n\n"},
      {"BOSSOF 900 1", " Error: BOSSOF must be followed by a single number, the fakenet\n"
                       " of a 2D point system. Other usage can cause strange problems.\n\n"},
      {"BOSSOF 9x", " Error: BOSSOF must be followed by a single number, the fakenet\n"
                    " of a 2D point system. Other usage can cause strange problems.\n\n"},
      {"BOSSOF", " Error: BOSSOF must be followed by a single number, the fakenet\n"
                 " of a 2D point system. Other usage can cause strange problems.\n\n"},
  };
  for (const auto& c : cases) EXPECT_CONFIG_FAILS(base() + c.lines + "\n", c.message);
}

// Each case satisfies the checks before its own and violates its own and every
// later one, so a check made out of order shows up as the wrong message.
TEST_F(ConfigTest, ChecksAfterReadingInOrder) {
  static const char* const messages[] = {
      " Error: SYSOP must be defined in config file\n\n",
      " Error: You must define a MAILDIR in config file\n\n",
      " Error: MSGDIR must be defined for Hudson bases\n\n",
      " Error: SFMSGDIR must be defined for Spitfire bases\n\n",
      " Error: INBOUND directory must be defined in config file\n\n",
      " Error: OUTBOUND directory must be defined in config file\n\n",
      " Error: You must specify at least one ADDRESS in config file\n\n",
      " Error: You must specify a non-zero zone in your primary address\n\n",
      " Error: SIGDIR required for dupe-detection\n\n",
      " Error: Must define archiver to use ARCSIZE/PKTSIZE\n\n",
      " Error: Must define an archiver (using ARCDEF) for NOFLO operation.\n\n",
  };
  auto text = [&](int check) {  // check: 1-based number of the failing check
    // Stands in every text and breaks four checks until the lines below satisfy them: NETBOARD
    // needs MSGDIR, SFNETBOARD needs SFMSGDIR, DUPES needs SIGDIR and NOFLO needs ARCDEF.
    std::string t = "NETBOARD 1\nSFNETBOARD 1\nDUPES " + d + "/dupes\nNOFLO\n";
    if (check > 1) t += "SYSOP Joe\n";
    if (check > 2) t += "MAILDIR " + d + "/mail\n";
    if (check > 3) t += "MSGDIR " + d + "/msg\n";
    if (check > 4) t += "SFMSGDIR " + d + "/sf\n";
    if (check > 5) t += "INBOUND " + d + "/in\n";
    if (check > 6) t += "OUTBOUND " + d + "/out\n";
    // An address without a zone passes check 7, which wants any address, and fails check 8, which
    // wants a zone. Later checks get the full address instead.
    if (check == 8) t += "ADDRESS 250/1\n";
    if (check > 8) t += "ADDRESS 2:250/1\n";
    if (check > 9) t += "SIGDIR " + d + "/sig\n";
    // PKTSIZE without an archiver is what check 10 rejects. It is left out from 11 on, since check
    // 10 would otherwise stop the run before the missing archiver for NOFLO is noticed.
    if (check <= 10) t += "PKTSIZE 9\n";
    if (check > 11) t += "ARCDEF ZIP\n";
    return t;
  };
  for (int i = 1; i <= 11; i++) {
    SCOPED_TRACE("check " + std::to_string(i));
    EXPECT_CONFIG_FAILS(text(i), messages[i - 1]);
  }
  // With 12 all eleven conditions are met, which shows that the text has no other mistake that
  // could have caused the failures above.
  EXPECT_EQ(read(text(12)), head() + " Config looks good.\n");
}

TEST_F(ConfigTest, DirectoryTests) {
  // This directory is never created.
  const std::string none = d + "/none";
  const struct {
    std::string lines;
    const char* message;
  } cases[] = {
      {"BADMSG " + none, " Config Error: BADMSG directory does not exist\n"},
      {"UNKNOWN " + none, " Config Error: UNKNOWN directory does not exist\n"},
      {"SIGDIR " + d + "/sig\nDUPES " + none, " Config Error: DUPDIR does not exist\n"},
      {"MSGDIR " + none, " Config Error: MSGDIR does not exist\n"},
      {"SFMSGDIR " + none, " Config Error: SFMSGDIR does not exist\n"},
      {"SIGDIR " + none, " Config Error: SIGDIR does not exist\n"},
      {"MAILDIR " + none, " Config Error: MAILDIR incorrect or does not exist\n"},
      {"INBOUND " + none, " Config Error: INBOUND directory incorrect or does not exist\n"},
      {"OUTBOUND " + none, " Config Error: OUTBOUND directory incorrect or does not exist\n"},
      {"ZONEPURE\nALLSEEN", " Config Error: ZONEPURE cannot be used with ALLSEEN!\n"},
      // Order: the optional directories come before the required ones.
      {"MAILDIR " + none + "\nSIGDIR " + none, " Config Error: SIGDIR does not exist\n"},
      {"ALLSEEN\nZONEPURE\nOUTBOUND " + none,
       " Config Error: OUTBOUND directory incorrect or does not exist\n"},
  };
  // A row's line replaces the good value of the base where both name the same directory. The DUPES
  // row also gives a SIGDIR, because without one the earlier check for dupe detection would end
  // the run first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_CONFIG_FAILS(base() + c.lines + "\n", c.message);
  }
}

TEST_F(ConfigTest, WorkdirIsCreated) {
  std::string w = d + "/Work";
  // A name without a closing separator gets a backslash, and the message shows the name in that
  // form. The missing directory is made, and the reading goes on.
  EXPECT_EQ(read(base() + "WORKDIR " + w + "\n"),
            head() + " Config Error: WORKDIR " + w + "\\ does not exist, creating...\n\n" +
                " Config looks good.\n");
  EXPECT_EQ(cfg.workdir, w + "\\");
  EXPECT_EQ(access(w.c_str(), F_OK), 0);

  resetrunstate();
  cfg.configname = cfgpath;
  // The directory now exists, so there is no message. A slash already at the end is kept, and no
  // backslash is added.
  EXPECT_EQ(read(base() + "WORKDIR " + w + "/\n"), head() + " Config looks good.\n");
  EXPECT_EQ(cfg.workdir, w + "/");
}

TEST_F(ConfigTest, WorkdirThatCannotBeCreated) {
  // The parent directory is missing as well, and only the last part of a path is created. The run
  // ends with status 1 after both messages.
  std::string w = d + "/none/work";
  EXPECT_CONFIG_FAILS(base() + "WORKDIR " + w + "\n",
                      " Config Error: WORKDIR " + w + "\\ does not exist, creating...\n\n" +
                          " Error: Can't create WORKDIR " + w + "\\!\n\n");
}

TEST_F(ConfigTest, DriveLetterMapsToADirectory) {
  std::string text = "SYSOP Joe\nADDRESS 2:250/1\nDRIVE F: " + d +
                     "\nMAILDIR F:\\MAIL\nINBOUND f:\\In\\\nOUTBOUND F:\\OUT\\\n";
  // The directories on disk are in lower case, so this passes only if the drive letter is mapped
  // and the rest is found whatever its case.
  EXPECT_EQ(read(text), head() + " Config looks good.\n");
  // The setting keeps the name as written, drive letter included, apart from a closing backslash.
  // The mapping is applied when the name is used.
  EXPECT_EQ(cfg.maildir, "F:\\MAIL");
  EXPECT_EQ(cfg.outbound, "F:\\OUT");
}

TEST_F(ConfigTest, ConfigNameFoundWhateverItsCase) {
  write(base());
  ASSERT_EQ(rename(cfgpath.c_str(), (d + "/MyVel.CfG").c_str()), 0);
  // The name below has no directory, so it is looked for in the start directory. The console shows
  // it without one, which is why head() does not fit here.
  run.startdir = d;
  cfg.configname = "myvel.cfg";
  std::string out = d + "/stdout.txt";
  fflush(stdout);
  int saved = dup(1);
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 1);
  close(fd);
  readconfig();
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(slurp(out), " Reading config file MYVEL.CFG...\n Config looks good.\n");
  EXPECT_EQ(cfg.sysop, "Joe Sysop");
}

TEST_F(ConfigTest, MissingConfigFile) {
  // Also changes what head() gives. EXPECT_CONFIG_FAILS cannot be used, since it would write the
  // file that has to be missing.
  cfgpath = d + "/nothere.cfg";
  cfg.configname = cfgpath;
  std::string out = d + "/death.txt";
  EXPECT_EXIT(readconfigto(out), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(slurp(out), head() + " Error: configuration file not found!\n\n");
}

TEST_F(ConfigTest, LongLinesComeInPieces) {
  // A line of more than 1019 characters is read in pieces; the second piece
  // is a line of its own.
  std::string text = base() + "SYSTEM " + std::string(1012, 's') + "QUIET\n";
  // "SYSTEM " and 1012 letters fill the first piece to exactly 1019 characters, so the second
  // piece starts with QUIET and is taken as a keyword.
  EXPECT_EQ(read(text), head() + " Config looks good.\n");
  EXPECT_TRUE(cfg.quiet);
}

TEST_F(ConfigTest, NotouchZoneIsThePrimaryZoneKnownAtItsLine) {
  // The first NOTOUCH stands before the ADDRESS line, when no zone is known, so 5/6 stays without
  // one. The second comes after it and gets zone 2.
  read("NOTOUCH 5/6\n" + base() + "NOTOUCH 7/8\n");
  ASSERT_EQ(cfg.notouch.size(), 2u);
  EXPECT_EQ(addrtextfull(cfg.notouch[0]), "5/6");
  EXPECT_EQ(addrtextfull(cfg.notouch[1]), "2:7/8");
}

}  // namespace
