// The velmaris binary on a small system: the command line, start-up checks,
// the console, the log file, ECHOSTAT and the files a run leaves.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/e2e.h"

namespace {

// Tests build a fresh fidosystem, adjust its configuration or plant files in it, run the program
// once or twice, and judge it by exit status, console text and the files left behind. Table-driven
// tests make a new system for each case, because the log and the statistics file are appended to
// and an earlier case would show through. echopacket supplies real mail for the statistics test,
// and configwith takes out or replaces configuration lines. Log lines are mostly compared after
// untimed has taken the clock out, so expected texts stay constant. The text below is matched
// verbatim, spacing and line breaks included.
const char* const kUsageText =
    " Syntax: VELMARIS [config file] [options]\n\n Options available:\n"
    "     -NS         Scan for outbound netmail\n"
    "     -NT         Toss netmail from *.MSG to alternate format\n"
    "     -ES         Scan for outbound echomail\n"
    "     -ET         Toss inbound echomail packets\n"
    "     -MS (file)  Turn (file) into a netmail message to SysOp\n"
    "     -ALL        Turn on SCANALL for this run only (see docs)\n"
    "     -S (tag)    Run one Schedule, identified by tag\n"
    " Hudson-base maintenance options:\n"
    "     -L          Subject-link messages\n"
    "     -P          Purge and pack message base\n"
    "     -PO         Purge (without packing!) message base\n"
    "     -I          Rebuild index files\n"
    "     -R          Renumber message base\n"
    "\n Press 'L' for license info; any other key or wait 30 seconds to exit";

// A type-2 packet from 2:250/2 to 2:250/1 holding echomail messages of one area.
std::string echopacket(const std::string& area, int count) {
  // The header is 58 bytes and starts out all zero, so fields not set below, such as the password,
  // stay empty.
  std::string p(58, '\0');
  // Writes a 16-bit value low byte first over bytes that already exist: 250 becomes FA 00. The
  // string must reach at least to off + 1, since nothing is grown here.
  auto put16 = [](std::string& s, size_t off, unsigned v) {
    s[off] = static_cast<char>(v & 0xFF);
    s[off + 1] = static_cast<char>(v >> 8);
  };
  put16(p, 0, 2);       // origin node
  put16(p, 2, 1);       // destination node
  put16(p, 18, 2);      // packet type
  put16(p, 20, 250);    // origin net
  put16(p, 22, 250);    // destination net
  // 0x100 is stored as the bytes 00 01, the mirror image of the 01 00 at offset 44. Readers of the
  // extended type-2 header compare the two words before they trust the zone fields, so change them
  // together.
  put16(p, 40, 0x100);  // capability word, swapped copy
  put16(p, 44, 1);      // capability word
  put16(p, 46, 2);      // origin zone
  put16(p, 48, 2);      // destination zone
  // count may be at most 10, because the index becomes a single digit in the time, subject and
  // MSGID. An index of 10 would give ':' instead of a digit.
  for (int i = 0; i < count; i++) {
    // The fixed part of a packed message is seven 16-bit words: type 2, origin and destination
    // node, origin and destination net, then attributes and cost, which stay zero.
    std::string m(14, '\0');
    put16(m, 0, 2);
    put16(m, 2, 2);
    put16(m, 4, 1);
    put16(m, 6, 250);
    put16(m, 8, 250);
    // The date field has a fixed width of 20 bytes: 19 characters such as "12 Jan 26  09:20:00"
    // and the closing NUL. Both blanks after the year are needed to keep that width.
    m += std::string("12 Jan 26  09:2") + char('0' + i) + ":00" + '\0';
    // To, from and subject are NUL-terminated and follow in this order. The NULs are added as
    // single characters, because one inside a plain literal would end the C string early.
    m += std::string("All") + '\0' + "Hub Operator" + '\0' + "Test " + char('0' + i) + '\0';
    // The AREA line has to come first in the text, since it is what marks the message as echomail.
    // The digit at the end of the MSGID gives each message of the packet its own ID.
    m += "AREA:" + area + "\r\x01MSGID: 2:250/2 4a1b000" + char('0' + i) +
         "\rHello.\r--- test\r * Origin: The hub (2:250/2)\rSEEN-BY: 250/1 2\r\x01PATH: 250/2\r";
    m += '\0';
    p += m;
  }
  // A zero word where the next message's type would stand ends the packet.
  return p + std::string(2, '\0');
}

// Used only to label failures with the command line that caused them.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += a + " ";
  return s;
}

// The default configuration with every line starting with one of `drop`
// removed and `add` appended.
std::string configwith(const std::vector<std::string>& drop, const std::string& add) {
  // The walk relies on the default text ending in a newline: the search for the line end has to
  // succeed on the last line too.
  std::string in = fidosystem::defaultconfig(), out;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t end = in.find('\n', pos);
    std::string line = in.substr(pos, end - pos);
    bool keep = true;
    // The blank added to the keyword makes it match as a whole word: LOGFILE drops "LOGFILE x" but
    // not a longer keyword that starts the same way. Case counts, and a keyword standing alone on
    // its line is kept.
    for (const auto& d : drop)
      if (line.rfind(d + " ", 0) == 0) keep = false;
    if (keep) out += line + "\n";
    pos = end + 1;
  }
  // The addition goes in last and unchanged, so callers supply the newline for every line they
  // add.
  return out + add;
}

TEST(E2ERun, UsageScreenRunsNothing) {
  // One bad argument is enough, even between good ones: -NOSUCH keeps -ET and -ES from running.
  // The other cases are no arguments at all, an unknown suffix, a stray word after an option and a
  // 90-character name for -MS.
  static const std::vector<std::string> cases[] = {
      {}, {"-ETX"}, {"-ET", "-NOSUCH", "-ES"}, {"Velmaris.Cfg", "-ET", "x"}, {"-MS", std::string(90, 'n')},
  };
  for (const auto& args : cases) {
    fidosystem sys;
    runresult r = sys.run(args);
    EXPECT_EQ(r.status, 0) << joined(args);
    EXPECT_TRUE(contains(r.out, kUsageText)) << joined(args) << r.out;
    // Without this line and without a log, the program must have stopped before it read its
    // configuration, although the exit status is still 0.
    EXPECT_FALSE(contains(r.out, "Reading config file")) << joined(args) << r.out;
    EXPECT_FALSE(sys.exists("VELMARIS.LOG")) << joined(args);
  }
}

TEST(E2ERun, BannerAndStartUpConsole) {
  fidosystem sys;
  runresult r = sys.run({"-Q"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  static const char* const inorder[] = {
      "\n\nVelmaris, version 1.10 alpha-3\n",
      "Using configuration file VELMARIS.CFG\n",
      " Reading config file VELMARIS.CFG...\n",
      " DOS SHARE detected, using SHARE calls for message base files\n",
      " Using logfile VELMARIS.LOG with log level 3\n",
      " Operating in \"Quiet\" mode\n\n",
      " Digesting areafile...\n",
      " Digesting routing information...\n",
      "\n____Echo/Board________IN_____OUT_____DUPES___LINK____K/A_____K/N\n",
  };
  // Each search starts one byte after the start of the previous hit, not after its end.
  // Neighbouring texts may therefore share a line break, as the column heading, which begins with
  // one, may do with the line before it.
  size_t at = 0;
  for (const char* text : inorder) {
    size_t found = r.out.find(text, at);
    // This has to stop the test: npos + 1 is 0, so a missing text would send the later searches
    // back to the start and hide a wrong order.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << r.out;
    at = found + 1;
  }
  // The closing text is 25 bytes long, so its last occurrence at size - 25 means that nothing is
  // printed after it.
  EXPECT_EQ(r.out.rfind("\nVelmaris: run complete!\n"), r.out.size() - 25) << r.out;
  EXPECT_FALSE(contains(r.out, "Processed ")) << r.out;
}

TEST(E2ERun, OptionsThatStartARun) {
  // Options may start with a slash and be in lower case, and -ES takes a suffix where -ETX is
  // refused. A schedule tag may be attached, separate, 17 letters long or missing, and -MS may
  // come last without a file name.
  static const std::vector<std::string> cases[] = {
      {"/et"},   {"/es", "/ns"}, {"-ES3"}, {"-ESX"}, {"-Sdaily"}, {"-S", "daily"},
      {"-SABCDEFGHIJKLMNOPQ"},   {"-S"},   {"-ET", "-MS"},       {"-A", "-ALL", "-D"},
      {"-ET", "-ES", "-NS", "-NT"},
  };
  for (const auto& args : cases) {
    fidosystem sys;
    runresult r = sys.run(args);
    EXPECT_EQ(r.status, 0) << joined(args) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, " Syntax:")) << joined(args) << r.out;
    EXPECT_TRUE(contains(sys.log(), "Begin Velmaris 1.10 alpha-3")) << joined(args);
    EXPECT_FALSE(sys.exists("in/VELMARIS.MAX")) << joined(args);
  }
}

TEST(E2ERun, ConfigurationChecksInOrder) {
  // Rows with several faults fix the order of the checks, as only the first fault is reported.
  // With SYSOP, MAILDIR and INBOUND all gone, the message is about SYSOP; with PKTSIZE and NOFLO
  // both lacking an archiver, it is the ARCSIZE/PKTSIZE one.
  static const struct {
    std::vector<std::string> drop;
    const char* add;
    const char* message;
  } cases[] = {
      {{"SYSOP"}, "", " Error: SYSOP must be defined in config file\n\n"},
      {{"SYSOP", "MAILDIR", "INBOUND"}, "", " Error: SYSOP must be defined in config file\n\n"},
      {{"MAILDIR"}, "", " Error: You must define a MAILDIR in config file\n\n"},
      {{"MAILDIR", "INBOUND"}, "", " Error: You must define a MAILDIR in config file\n\n"},
      {{}, "NETBOARD 5\n", " Error: MSGDIR must be defined for Hudson bases\n\n"},
      {{"INBOUND"}, "NETBOARD 5\n", " Error: MSGDIR must be defined for Hudson bases\n\n"},
      {{}, "SFNETBOARD 3\n", " Error: SFMSGDIR must be defined for Spitfire bases\n\n"},
      {{"INBOUND"}, "", " Error: INBOUND directory must be defined in config file\n\n"},
      {{"INBOUND", "OUTBOUND"}, "", " Error: INBOUND directory must be defined in config file\n\n"},
      {{"OUTBOUND"}, "", " Error: OUTBOUND directory must be defined in config file\n\n"},
      {{"OUTBOUND", "ADDRESS"}, "", " Error: OUTBOUND directory must be defined in config file\n\n"},
      {{"ADDRESS"}, "", " Error: You must specify at least one ADDRESS in config file\n\n"},
      {{"ADDRESS"}, "ADDRESS 250/1\n",
       " Error: You must specify a non-zero zone in your primary address\n\n"},
      {{}, "DUPES {dir}/in\n", " Error: SIGDIR required for dupe-detection\n\n"},
      {{}, "ARCSIZE 500\n", " Error: Must define archiver to use ARCSIZE/PKTSIZE\n\n"},
      {{}, "PKTSIZE 100\nNOFLO\n", " Error: Must define archiver to use ARCSIZE/PKTSIZE\n\n"},
      {{}, "NOFLO\n", " Error: Must define an archiver (using ARCDEF) for NOFLO operation.\n\n"},
  };
  for (const auto& c : cases) {
    fidosystem sys(configwith(c.drop, c.add));
    runresult r = sys.run({"-ET"});
    EXPECT_EQ(r.status, 1) << c.message << r.out;
    // Guards the subtraction in the next check: with output shorter than the message it would wrap
    // around and substr would throw.
    ASSERT_GE(r.out.size(), std::string(c.message).size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - std::string(c.message).size()), c.message) << r.out;
    // The log is not open yet, and shutdown does not run.
    EXPECT_FALSE(sys.exists("VELMARIS.LOG")) << c.message;
    EXPECT_FALSE(contains(r.out, "run complete")) << r.out;
  }
}

TEST(E2ERun, ConfigurationFileNameAndCase) {
  static const struct {
    const char* ondisk;
    std::vector<std::string> args;
    int status;
    const char* shown;
  } cases[] = {
      {"velmaris.cfg", {"-ET"}, 0, "VELMARIS.CFG"},
      {"VELMARIS.CFG", {"-ET"}, 0, "VELMARIS.CFG"},
      {"Point.Cfg", {"POINT.CFG", "-ET"}, 0, "POINT.CFG"},
      {"other.cfg", {"-ET"}, 1, "VELMARIS.CFG"},
  };
  for (const auto& c : cases) {
    fidosystem sys;
    // The system comes with a configuration under this name. It has to go first, or the case with
    // only other.cfg on disk would find it and succeed.
    sys.removefile("Velmaris.Cfg");
    sys.writeconfig(fidosystem::defaultconfig(), c.ondisk);
    runresult r = sys.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.ondisk << r.out;
    // The name is shown in upper case whatever its spelling on disk, and also when no such file
    // exists.
    EXPECT_TRUE(contains(r.out, std::string("Using configuration file ") + c.shown + "\n"))
        << r.out;
    if (c.status == 1) {
      EXPECT_TRUE(contains(r.out, " Error: configuration file not found!\n\n")) << r.out;
    }
  }
}

// An absolute path begins with the same slash as the option /et, yet must be taken as a file name.
TEST(E2ERun, ConfigurationFileByAbsolutePath) {
  fidosystem sys;
  fidosystem elsewhere;
  elsewhere.writeconfig(fidosystem::defaultconfig() + "SYSTEM elsewhere\n", "velmaris.cfg");
  // Relative names (the log, the area file) are taken in the start directory, `sys`.
  runresult r = sys.run({elsewhere.path("velmaris.cfg"), "/et"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(sys.log(), "Begin Velmaris")) << r.out;
  EXPECT_FALSE(elsewhere.exists("VELMARIS.LOG"));
}

// Log lines of one run, without date and time, in the BINK and FD formats.
TEST(E2ERun, LogFormats) {
  // The row without LOGTYPE expects the same texts as the bink row, which makes BINK the default.
  static const struct {
    const char* logtype;
    const char* begin;
    const char* none;
    const char* complete;
  } cases[] = {
      {"", "! VLMRS Begin Velmaris 1.10 alpha-3, ", "! VLMRS No messages processed",
       "! VLMRS Run complete, total time "},
      {"LOGTYPE bink\n", "! VLMRS Begin Velmaris 1.10 alpha-3, ",
       "! VLMRS No messages processed", "! VLMRS Run complete, total time "},
      {"LOGTYPE fd\n", ">  Begin Velmaris 1.10 alpha-3, ", ">  No messages processed",
       ">  Run complete, total time "},
  };
  for (const auto& c : cases) {
    fidosystem sys(fidosystem::defaultconfig() + c.logtype);
    runresult r = sys.run({"-ET"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string log = sys.log();
    // Every line ends in CR LF; nothing else is in the file.
    EXPECT_EQ(std::regex_replace(log, std::regex("[^\r\n]*\r\n"), ""), "") << log;
    std::vector<std::string> lines = sys.loglines();
    // The four are the empty line, the begin line, the "no messages" line and the closing line.
    // Stopping here keeps the indexing below within range.
    ASSERT_GE(lines.size(), 4u) << log;
    EXPECT_EQ(lines[0], "") << log;
    std::string begin = untimed(lines[1]);
    EXPECT_EQ(begin.substr(0, std::string(c.begin).size()), c.begin) << log;
    EXPECT_TRUE(std::regex_search(begin, std::regex(", \\d\\d [A-Z][a-z][a-z] \\d{4}$"))) << begin;
    bool found = false;
    // Other lines may stand around this one, so its position is left open, unlike that of the
    // begin and closing lines.
    for (const auto& l : lines) found = found || untimed(l) == c.none;
    EXPECT_TRUE(found) << log;
    EXPECT_EQ(untimed(lines.back()).rfind(c.complete, 0), 0u) << log;
    // untimed hides where the clock stands, so the raw line is checked here. BINK puts date and
    // time between the level character and VLMRS; FD has the time only, followed by two blanks.
    if (std::string(c.logtype).empty()) {
      EXPECT_TRUE(std::regex_match(lines[1], std::regex("! \\d\\d [A-Z][a-z][a-z] "
                                                        "\\d\\d:\\d\\d:\\d\\d VLMRS .*")))
          << lines[1];
    } else if (contains(c.logtype, "fd")) {
      EXPECT_TRUE(std::regex_match(lines[1], std::regex("> \\d\\d:\\d\\d:\\d\\d  Begin .*")))
          << lines[1];
    }
  }
}

TEST(E2ERun, UnknownLogTypeWarnsAndKeepsBink) {
  fidosystem sys(fidosystem::defaultconfig() + "LOGTYPE syslog\n");
  runresult r = sys.run({"-ET"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " Unknown LOGTYPE \"syslog\", must use BINK or FD")) << r.out;
  // Index 1 is the begin line, as the log opens with an empty one.
  EXPECT_EQ(untimed(sys.loglines().at(1)).rfind("! VLMRS Begin", 0), 0u) << sys.log();
}

TEST(E2ERun, TwoRunsAreSeparatedByOneEmptyLine) {
  fidosystem sys;
  ASSERT_EQ(sys.run({"-ET"}).status, 0);
  std::string first = sys.log();
  ASSERT_EQ(sys.run({"-ES"}).status, 0);
  std::string both = sys.log();
  // The second run must leave the first run's bytes as they were; what follows them is then its
  // own output.
  ASSERT_EQ(both.compare(0, first.size(), first), 0);
  // The separating empty line belongs to the start of a run, so even the very first log begins
  // with CR LF.
  std::string second = both.substr(first.size());
  EXPECT_EQ(first.substr(0, 2), "\r\n");
  EXPECT_EQ(first.substr(first.size() - 2), "\r\n");
  EXPECT_EQ(second.substr(0, 2), "\r\n");
  EXPECT_TRUE(contains(second.substr(2, 40), "VLMRS Begin Velmaris")) << second;
}

TEST(E2ERun, LogLevels) {
  // 2 is the level when none is configured. 0 and 8 also give 2, while 9 gives 1, so values out of
  // range are not simply cut to the highest level.
  static const struct {
    const char* level;
    int shown;
    const char* allowed;  // level characters that may appear
  } cases[] = {
      {"", 2, "!+"}, {"LOGLEVEL 0\n", 2, "!+"}, {"LOGLEVEL 1\n", 1, "!"},
      {"LOGLEVEL 9\n", 1, "!"}, {"LOGLEVEL 8\n", 2, "!+"}, {"LOGLEVEL 3\n", 3, "!+:"},
  };
  for (const auto& c : cases) {
    // The default configuration sets a level itself. Its line is dropped so that the first row
    // really runs without one.
    fidosystem sys(configwith({"LOGLEVEL"}, std::string(c.level) + "UNARC true\n"));
    sys.writefile("in/0000FFFE.MO0", "");  // a bundle: the level-3 unarchiver line
    runresult r = sys.run({"-ET"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, " Using logfile VELMARIS.LOG with log level " +
                                    std::to_string(c.shown) + "\n"))
        << c.level << r.out;
    for (const auto& l : sys.loglines()) {
      // The separating line has no level character to look at.
      if (l.empty()) continue;
      EXPECT_NE(std::string(c.allowed).find(l[0]), std::string::npos) << c.level << l;
    }
    EXPECT_EQ(contains(sys.log(), "Calling unarchiver"), c.shown >= 3) << c.level;
  }
}

TEST(E2ERun, UnarchiverOnlyWhenTossing) {
  // A bundle is known by its extension in either case: MO0 and fr3 count, while PKT and the
  // four-character MOX1 do not. With -ES even a proper bundle stays untouched.
  static const struct {
    const char* file;
    std::vector<std::string> args;
    bool called;
  } cases[] = {
      {"0000FFFE.MO0", {"-ET"}, true},  {"0000fffe.fr3", {"-ET"}, true},
      {"0000FFFE.MO0", {"-ES"}, false}, {"0000FFFE.PKT", {"-ET"}, false},
      {"0000FFFE.MOX1", {"-ET"}, false},
  };
  for (const auto& c : cases) {
    // The command true does nothing and succeeds, so an empty file can stand in for a bundle. The
    // log line looked for is a level-3 one and depends on the default configuration logging at
    // that level.
    fidosystem sys(fidosystem::defaultconfig() + "UNARC true\n");
    sys.writefile(std::string("in/") + c.file, "");
    runresult r = sys.run(c.args);
    EXPECT_EQ(r.status, 0) << c.file << r.out;
    EXPECT_EQ(contains(sys.log(), "VLMRS Calling unarchiver for compressed mail\r\n"), c.called)
        << c.file << " " << joined(c.args);
  }
}

TEST(E2ERun, EchoStatHeaderAndRunHeadings) {
  fidosystem sys(fidosystem::defaultconfig() + "ECHOSTAT echo.sta\n");
  ASSERT_EQ(sys.run({"-ET"}).status, 0);
  // The pattern takes in the line breaks around the heading. As regex_match must cover the whole
  // rest of the file, it also proves that no statistics lines were written when nothing was
  // tossed.
  const std::regex heading("\r\n; \\d\\d [A-Z][a-z][a-z] \\d{4} \\d\\d:\\d\\d\r\n");
  std::string one = sys.readfile("echo.sta");
  const std::string head =
      "; Format for stats lines is\r\n;    <echo tag> <bytes tossed> <messages tossed>\r\n\r\n";
  ASSERT_EQ(one.substr(0, head.size()), head) << one;
  EXPECT_TRUE(std::regex_match(one.substr(head.size()), heading)) << one;
  ASSERT_EQ(sys.run({"-ET"}).status, 0);
  std::string two = sys.readfile("echo.sta");
  ASSERT_EQ(two.compare(0, one.size(), one), 0) << two;
  // Only a new heading may have been added, so the format header is written once, when the file is
  // new.
  EXPECT_TRUE(std::regex_match(two.substr(one.size()), heading)) << two;
}

TEST(E2ERun, EchoStatThatCannotBeOpened) {
  // The directory does not exist, so the open fails. That costs the statistics but not the run,
  // which still ends with status 0 and its closing log line.
  fidosystem sys(fidosystem::defaultconfig() + "ECHOSTAT nodir/echo.sta\n");
  runresult r = sys.run({"-ET"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, " Error: Can't open nodir/echo.sta!!\n Stats not logged.\n"))
      << r.out;
  std::string log = sys.log();
  EXPECT_TRUE(contains(log, "VLMRS Error: Can't open nodir/echo.sta!!\r\n")) << log;
  EXPECT_TRUE(contains(log, "VLMRS Stats not logged this run.\r\n")) << log;
  EXPECT_TRUE(contains(log, "VLMRS Run complete, total time ")) << log;
}

TEST(E2ERun, StatisticsOfATossedPacket) {
  fidosystem sys(fidosystem::defaultconfig() + "ECHOSTAT echo.sta\n");
  // The count of 2 has to come back in the console total, the area's console row, the log and the
  // statistics file.
  sys.writefile("in/6A1B0001.PKT", echopacket("TEST.ECHO", 2));
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "\n Processed 2 messages in 1 packets\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\nMSG TEST.ECHO          2")) << r.out;
  std::vector<std::string> lines;
  for (const auto& l : sys.loglines()) lines.push_back(untimed(l));
  auto haslinestarting = [&](const std::string& start) {
    for (const auto& l : lines)
      if (l.rfind(start, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(haslinestarting("! VLMRS 2 messages processed")) << sys.log();
  EXPECT_TRUE(haslinestarting("+ VLMRS MSG TEST.ECHO: 2 in")) << sys.log();
  EXPECT_FALSE(haslinestarting("! VLMRS No messages processed")) << sys.log();
  std::string sta = sys.readfile("echo.sta");
  // The byte count only has to be a positive number, which keeps the test independent of what
  // exactly is counted; the message count must be 2, and this line must end the file.
  EXPECT_TRUE(std::regex_search(sta, std::regex("\r\nTEST\\.ECHO [1-9][0-9]* 2\r\n$"))) << sta;
  EXPECT_FALSE(sys.exists("in/VELMARIS.MAX"));
}

TEST(E2ERun, ReasonsFileDeletedWithNowarn) {
  fidosystem sys(fidosystem::defaultconfig() + "NOWARN\n");
  // Planted before the start, so the check below shows that a scan with nothing to report still
  // removes an old file.
  sys.writefile("VELMARIS.WHY", "Reasons for bad messages:\r\r");
  runresult r = sys.run({"-ES"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(sys.exists("VELMARIS.WHY"));
}

TEST(E2ERun, UnopenableLogFile) {
  fidosystem sys(configwith({"LOGFILE"}, "LOGFILE nodir/velmaris.log\n"));
  runresult r = sys.run({"-ET"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The log name is shown in upper case, whereas the ECHOSTAT name keeps its spelling. The run
  // goes on without a log and still ends with status 0.
  EXPECT_TRUE(contains(r.out, " Can't open logfile NODIR/VELMARIS.LOG!\n")) << r.out;
  EXPECT_FALSE(contains(r.out, " Using logfile")) << r.out;
}

}  // namespace
