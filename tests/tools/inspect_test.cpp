// velmaris-inspect run as the sysop runs it: on packets, on bases that a real
// velmaris run filled, on damaged bases (check ends with 1) and on hostile
// files, which it must survive. JSON output is checked by python3's own parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/e2e.h"
#include "common/mailcount.h"
#include "msgbase/jam/jamnntpd.h"
#include "toss/tosstest.h"

namespace {

// The exit status carries a meaning that these tests rely on: 0 for a command that did its work, 1
// when check finds damage, 2 for wrong usage or something that cannot be read. Damage alone does
// not make show fail, so a broken packet still gives 0 there.
constexpr const char* kTool = "velmaris-inspect";

// The shell itself looks the name up, so Python is not started. Tests that live on JSON skip
// themselves without it; the others drop their JSON half and still check the text output.
bool havepython() { return std::system("command -v python3 >/dev/null 2>&1") == 0; }

// Evaluates a Python expression over the JSON document `json` (as `d`);
// "<invalid>" when python3 cannot parse it or an object has a key twice.
std::string pyjson(const fidosystem& sys, const std::string& json, const std::string& expr) {
  // The document and the expression travel through files, so neither needs quoting for the shell.
  // The names are fixed, and each call on the same system overwrites the files of the one before.
  sys.writefile("report.json", json);
  sys.writefile("report.expr", expr);
  // Python's parser keeps the last of two equal keys without a word; the hook sees the raw pairs
  // and raises, which ends up as "<invalid>". That branch exits with 0 on purpose, because any
  // other status is read below as a failed expression. The result is printed without a newline and
  // in Python's own notation, so callers compare with texts like "True" or "['a', 'b']".
  sys.writefile("report.py",
                "import json, sys\n"
                "def once(pairs):\n"
                "    keys = [k for k, _ in pairs]\n"
                "    if len(keys) != len(set(keys)):\n"
                "        raise ValueError('a key twice')\n"
                "    return dict(pairs)\n"
                "try:\n"
                "    d = json.load(open(sys.argv[1], encoding='utf-8'), object_pairs_hook=once)\n"
                "except Exception:\n"
                "    print('<invalid>', end='')\n"
                "    sys.exit(0)\n"
                "print(eval(open(sys.argv[2]).read()), end='')\n");
  std::string cmd = "cd '" + sys.dir() + "' && python3 report.py report.json report.expr >report.out";
  // An expression that raises, for instance on a key the document lacks, ends Python with a
  // nonzero status and gives this text, so it can be told apart from a document that does not
  // parse.
  if (std::system(cmd.c_str()) != 0) return "<python failed>";
  return sys.readfile("report.out");
}

// Fourteen lines with CR LF ends. The %s marks are plain data here and stand in the file as
// written. The Subj and From lines come back filled in, in the same order, as the file header that
// the Synchronet test expects from sync show.
const char* const kMainCfg =
    "l1\r\nl2\r\nl3\r\nl4\r\nl5\r\nl6\r\n0\r\n..\\\r\n..\\\r\n..\\\r\n-\r\n"
    "Subj: %s\r\nFrom: %s\r\nDate: %s\r\n";

// The expression is a constant that does not touch the document, so a false result means that
// parsing failed, a key came twice or Python did not run.
bool validjson(const fidosystem& sys, const std::string& json) {
  return pyjson(sys, json, "\"ok\"") == "ok";
}

// The quotes and the backslash in the subject exercise JSON escaping. The last literal is split
// before the "e" because a hex escape takes every hex digit that follows: "\xe1e" would be one
// escape, not the byte E1 and a letter. Lines end in CR, and the two that start with \x01 are
// kludges.
std::string netmailmsg() {
  tosstest::pm m;
  m.to = "Ann Sysop";
  m.from = "Hub Operator";
  m.subj = "Welcome \"quoted\" \\ back";
  m.attr = 0x0001;
  m.text = "\x01INTL 2:250/1 2:250/2\r\x01MSGID: 2:250/2 abcd0001\rFirst line\rGr\x81\xe1" "e\r";
  return tosstest::packed(m);
}

// Echomail messages 1..3 in TEST.ECHO and one netmail.
std::string samplepacket() {
  std::string p = mailcount::echopacket(1, 3);
  // Takes off the two bytes of the end mark, so that the netmail can follow as a fourth message
  // before a new end mark closes the packet.
  p.resize(p.size() - 2);
  return p + netmailmsg() + tosstest::kEnd;
}

// Where the second message of samplepacket() starts.
size_t secondoffset() { return mailcount::echopacket(1, 1).size() - 2; }

TEST(InspectPacket, ShowsHeaderAndEachMessageWithItsLines) {
  fidosystem sys;
  sys.writefile("in/0000FFFE.PKT", samplepacket());
  runresult r = sys.runtool(kTool, {"packet", "show", "in/0000FFFE.PKT"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Many fragments run over a line end, which ties a heading to the first line below it: "
  // path:\n    250/2\n" fails if the path line is printed elsewhere. The count of 4 is three
  // echomail messages and the netmail.
  for (const char* line : {"  from: 2:250/2\n", "  to: 2:250/1\n", "count: 4\n",
                           "  area: TEST.ECHO\n", "  kludges:\n    MSGID: 2:250/2 10001\n",
                           "  text:\n    Text of message 1\n    --- test\n",
                           "  seenby:\n    250/2\n", "  path:\n    250/2\n",
                           "  kludges:\n    INTL 2:250/1 2:250/2\n", "  attribute names: Pvt\n",
                           "damage: none\n"})
    EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;

  // The text output has been checked by now, so a machine without Python skips just the JSON half.
  if (!havepython()) GTEST_SKIP() << "python3 is not installed";
  r = sys.runtool(kTool, {"--json", "packet", "show", "in/0000FFFE.PKT"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(validjson(sys, r.out)) << r.out;
  EXPECT_EQ(pyjson(sys, r.out, "len(d['messages'])"), "4");
  EXPECT_EQ(pyjson(sys, r.out, "d['messages'][3]['subject']"), "Welcome \"quoted\" \\ back");
  // Kludges are listed apart from the text, so index 1 is the line after "First line". The JSON
  // carries each byte above 7F as the character of the same number; encoding to Latin-1 turns it
  // back into a byte, giving 47 72 81 E1 65.
  EXPECT_EQ(pyjson(sys, r.out, "d['messages'][3]['text'][1].encode('latin-1').hex()"), "4772" "81e1" "65");
  // A netmail has no area key at all, rather than an empty one, and the generator test below uses
  // that key to tell echomail from netmail.
  EXPECT_EQ(pyjson(sys, r.out, "'area' in d['messages'][3]"), "False");
  EXPECT_EQ(pyjson(sys, r.out, "d['messages'][0]['kludges']"), "['MSGID: 2:250/2 10001']");
  // A packet with message 1 alone, less its two-byte end mark, is as long as the header and the
  // first message together. That length is the offset at which message 2 starts.
  EXPECT_EQ(pyjson(sys, r.out, "d['messages'][1]['offset']"), std::to_string(secondoffset()));
}

// genpkt.py writes its packets from the FTS-0001 layout alone; the dump
// must find every one of its messages and call the packet sound.
TEST(InspectPacket, ReadsEveryMessageOfAnIndependentGenerator) {
  if (!havepython()) GTEST_SKIP() << "python3 is not installed";
  fidosystem sys;
  const std::string gen = std::string(VELMARIS_SOURCE_DIR) + "/tests/peers/genpkt.py";
  // Both runs write into the same directory under different name bases, so the count of two files
  // below also shows that neither run replaced the packet of the other.
  for (const char* opts : {"--name-base 20000000", "--plain2 --name-base 30000000"}) {
    // The fixed seed makes the packets the same on every run, so a failure can be repeated.
    std::string cmd = "python3 '" + gen + "' gen '" + sys.path("gen") +
                      "' --packets 1 --msgs 12 --areas 3 --netmail --netmail-every 4 --highascii 0.5"
                      " --seenby 2:250/9,2:251/10 --path 2:251/10,2:250/2 --seed 7 " + opts +
                      " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::vector<std::string> pkts = sys.listdir("gen");
  ASSERT_EQ(pkts.size(), 2u);
  for (const std::string& p : pkts) {
    runresult r = sys.runtool(kTool, {"--json", "packet", "show", "gen/" + p});
    ASSERT_EQ(r.status, 0) << p << r.err;
    ASSERT_TRUE(validjson(sys, r.out)) << p;
    EXPECT_EQ(pyjson(sys, r.out, "d['count']"), "12") << p;
    EXPECT_EQ(pyjson(sys, r.out, "d['damage']"), "[]") << p;
    // Compares two counts instead of naming a number: the messages with an area and a path must be
    // as many as those with an area. How many of the 12 are netmail need not be known, and the
    // path of a message without an area is not looked up, because "and" stops early.
    EXPECT_EQ(pyjson(sys, r.out, "sum(1 for m in d['messages'] if 'area' in m and m['path'])"),
              pyjson(sys, r.out, "sum(1 for m in d['messages'] if 'area' in m)"))
        << p;
    runresult c = sys.runtool(kTool, {"packet", "check", "gen/" + p});
    EXPECT_EQ(c.status, 0) << p << c.out;
  }
}

// What a broken packet makes of check, and how much of it is still shown.
TEST(InspectPacket, DamagedPacketsFailTheCheck) {
  std::string good = samplepacket();
  std::string wrongtype = good, garbage = good;
  size_t second = secondoffset();
  // The type word is stored low byte first, so changing this one byte turns the 2 into a 7 while
  // the high byte stays zero.
  wrongtype[second] = 7;  // the second message's type word
  // The replacement is as long as what it covers, so the messages behind it keep their offsets.
  // The table expects exactly one of the four to be lost.
  garbage.replace(second, 16, std::string(16, '\x07'));  // its fixed fields and the start of its date
  // Here status is what check returns and messages is the count that show prints; show itself must
  // end with 0 for every row. Cutting 20 bytes takes the end mark and 18 bytes of the netmail,
  // which leaves three whole messages. A cut at 58 leaves the packet header with nothing behind
  // it. The last row puts an end mark in front of message 2: all four are still listed, but check
  // objects.
  struct {
    const char* what;
    std::string bytes;
    int status;
    int messages;  // shown by show, -1: not looked at
    const char* says;
  } cases[] = {
      {"sound", good, 0, 4, "packet sound"},
      {"no end mark", good.substr(0, good.size() - 2), 1, 4, "no end mark"},
      {"cut inside a message", good.substr(0, good.size() - 20), 1, 3, "ends inside the message"},
      {"only a header", good.substr(0, 58), 1, 0, "no end mark"},
      {"shorter than a header", good.substr(0, 30), 1, 0, "shorter than a packet header"},
      {"empty", "", 1, 0, "shorter than a packet header"},
      {"wrong type word", wrongtype, 1, 3, "has type word 7, not 2: passed over"},
      {"garbage", garbage, 1, 3, "no message at"},
      {"message behind the end mark", good.substr(0, second) + tosstest::kEnd + good.substr(second), 1, 4,
       "follows the end mark"},
  };
  // One system serves all rows, since p.pkt is written anew for each and both verbs just read it.
  fidosystem sys;
  for (const auto& c : cases) {
    sys.writefile("p.pkt", c.bytes);
    runresult r = sys.runtool(kTool, {"packet", "check", "p.pkt"});
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, c.says)) << c.what << "\n" << r.out;
    runresult s = sys.runtool(kTool, {"packet", "show", "p.pkt"});
    EXPECT_EQ(s.status, 0) << c.what << s.err;
    EXPECT_TRUE(contains(s.out, "count: " + std::to_string(c.messages) + "\n")) << c.what << s.out;
  }
  // A file that cannot be opened is status 2, not the 1 of a damaged packet, and the message on
  // standard error has to name it.
  runresult r = sys.runtool(kTool, {"packet", "show", "missing.pkt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "missing.pkt")) << r.err;
}

// A *.MSG area as a toss left it.
TEST(InspectMsg, ListsShowsAndChecksATossedArea) {
  fidosystem sys;
  sys.writefile("in/0000FFFE.PKT", mailcount::echopacket(1, 3));
  // The rest of the test reads what this run wrote, so a failed toss ends the test here.
  ASSERT_EQ(sys.run({"-ET", "-X"}).status, 0);
  runresult r = sys.runtool(kTool, {"msg", "list", "echo/test"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "count: 4\n")) << r.out;  // 1.MSG and three
  EXPECT_TRUE(contains(r.out, "Message 3")) << r.out;

  // The toss added its messages after the 1.MSG that was there, so numbers are shifted by one:
  // message 3 of the area is "Message 2" of the packet. The missing "Message 3" shows that the
  // number really selects one message.
  r = sys.runtool(kTool, {"msg", "show", "echo/test", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "  subject: Message 2\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Message 3")) << r.out;
  EXPECT_TRUE(contains(r.out, "  kludges:\n    MSGID: 2:250/2 10002\n")) << r.out;
  // The packet's path had 250/2 alone. The toss has added its own node, 250/1, written as a bare 1
  // because the net is the same.
  EXPECT_TRUE(contains(r.out, "  path:\n    250/2 1\n")) << r.out;

  r = sys.runtool(kTool, {"msg", "check", "echo/test"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "summary: 4 messages, directory sound\n")) << r.out;

  if (havepython()) {
    r = sys.runtool(kTool, {"--json", "msg", "show", "echo/test"});
    ASSERT_TRUE(validjson(sys, r.out)) << r.out;
    // The slice leaves out 1.MSG, which did not come from the packet.
    EXPECT_EQ(pyjson(sys, r.out, "[m['subject'] for m in d['messages']][1:]"),
              "['Message 1', 'Message 2', 'Message 3']");
  }

  // A file cut inside its header breaks the area.
  std::string four = sys.readfile("echo/test/4.MSG");
  // The contents are cut but the file keeps its name, so the directory still lists four messages
  // and the damage has to be found inside the file.
  sys.writefile("echo/test/4.MSG", four.substr(0, 100));
  r = sys.runtool(kTool, {"msg", "check", "echo/test"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "4.MSG: 100 bytes, shorter than a message header")) << r.out;
  EXPECT_EQ(sys.runtool(kTool, {"msg", "list", "nodir"}).status, 2);
}

std::string hudsonconfig() { return fidosystem::defaultconfig() + "MSGDIR hudson\n"; }

// A Hudson base filled by a toss, then damaged file by file.
TEST(InspectHudson, ShowsTheTossedBaseAndFindsDamage) {
  // The number in front of the area tag is the board: messages for TEST.HUD go to board 3, which
  // the listings below must show.
  fidosystem sys(hudsonconfig(), "Velmaris test system\n3 TEST.HUD 2:250/2\n");
  sys.makedir("hudson");
  sys.writefile("in/0000FFFE.PKT", mailcount::echopacket(1, 3, "TEST.HUD"));
  ASSERT_EQ(sys.run({"-ET", "-X"}).status, 0);

  runresult r = sys.runtool(kTool, {"hudson", "boards", "hudson"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, ", highest 3, active 3\nboard   3: 3\n")) << r.out;
  // Records are counted from 0 and messages from 1, so the third message is record 2 with number
  // 3. The same shift explains "record 1" with "number 2" when message 2 is shown below.
  r = sys.runtool(kTool, {"hudson", "list", "hudson", "3"});
  EXPECT_TRUE(contains(r.out, "    2 #3     board   3   Joe Sysop            -> All                  Message 3\n"))
      << r.out;
  // A board without messages gives no output at all, not even a heading.
  EXPECT_EQ(sys.runtool(kTool, {"hudson", "list", "hudson", "4"}).out, "");
  r = sys.runtool(kTool, {"hudson", "show", "hudson", "2"});
  EXPECT_TRUE(contains(r.out, "record 1\n  number 2, replies 0/0, read 0, board 3\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "^AMSGID: 2:250/2 10002\nText of message 2\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "record 2")) << r.out;
  // With no message number, headers and show print the same text for the whole base.
  EXPECT_EQ(sys.runtool(kTool, {"hudson", "headers", "hudson"}).out,
            sys.runtool(kTool, {"hudson", "show", "hudson"}).out);
  r = sys.runtool(kTool, {"hudson", "check", "hudson"});
  EXPECT_EQ(r.status, 0);
  // Compared whole, not by fragment, so an extra warning would fail the test even with status 0.
  EXPECT_EQ(r.out, "3 messages, base consistent\n");

  if (havepython()) {
    r = sys.runtool(kTool, {"--json", "hudson", "show", "hudson"});
    ASSERT_TRUE(validjson(sys, r.out)) << r.out;
    EXPECT_EQ(pyjson(sys, r.out, "[m['kludges'] for m in d['messages']][2]"), "['MSGID: 2:250/2 10003']");
    r = sys.runtool(kTool, {"--json", "hudson", "boards", "hudson"});
    EXPECT_EQ(pyjson(sys, r.out, "d['boards']"), "[{'board': 3, 'messages': 3}]");
  }

  // Each cut leaves one whole record and a piece of the next. Hudson index records have 3 bytes,
  // so 4 is one and a byte; the To index has 36, so 40 is one and 4 bytes; headers have 187, so
  // 200 is one and 13 bytes.
  struct {
    const char* file;
    size_t keep;  // bytes left of it
  } damage[] = {{"MSGIDX.BBS", 4}, {"MSGTOIDX.BBS", 40}, {"MSGHDR.BBS", 200}};
  for (const auto& d : damage) {
    std::string name = std::string("hudson/") + d.file;
    std::string whole = sys.readfile(name);
    sys.writefile(name, whole.substr(0, d.keep));
    r = sys.runtool(kTool, {"hudson", "check", "hudson"});
    EXPECT_EQ(r.status, 1) << d.file << "\n" << r.out;
    if (havepython()) {
      runresult j = sys.runtool(kTool, {"--json", "hudson", "check", "hudson"});
      EXPECT_EQ(j.status, 1);
      EXPECT_EQ(pyjson(sys, j.out, "d['sound']"), "False") << j.out;
    }
    // Puts the whole file back, so that each row tests one damaged file with the others intact.
    sys.writefile(name, whole);
  }
  // Without this file the base cannot be opened, which is status 2 and a message on standard
  // error, where a truncated file was status 1 with a report.
  sys.removefile("hudson/MSGINFO.BBS");
  r = sys.runtool(kTool, {"hudson", "check", "hudson"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "MSGINFO.BBS")) << r.err;
}

TEST(InspectUsage, HelpNamesEveryKindAndBadUsageIsStatus2) {
  fidosystem sys;
  runresult r = sys.runtool(kTool, {"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* kind : {"packet show", "msg list", "hudson boards", "hudson check", "spitfire check",
                           "sync subs", "jam check", "dupes show", "resume show", "journal show", "--json"})
    EXPECT_TRUE(contains(r.out, kind)) << kind;
  // The rows cover no arguments, a kind without a verb, an unknown kind, an unknown verb, an
  // unknown option, a message number that is not a number, and a verb without its directory.
  // Standard output must stay empty each time, so a program reading it gets no half report.
  struct {
    std::vector<std::string> args;
  } bad[] = {{{}}, {{"packet"}}, {{"nosuch", "list", "x"}}, {{"packet", "nosuch", "x"}},
             {{"--bogus", "packet", "show", "x"}}, {{"msg", "show", ".", "x1"}},
             {{"hudson", "boards"}}};
  for (const auto& b : bad) {
    r = sys.runtool(kTool, b.args);
    EXPECT_EQ(r.status, 2) << (b.args.empty() ? "" : b.args[0]);
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// Garbage in every file a verb reads: the tool reports, never crashes, and
// its JSON stays valid.
TEST(InspectHostile, GarbageFilesNeverCrashIt) {
  fidosystem sys;
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 70000; i++) {
    // A fixed start value gives the same garbage on every run, and the unsigned arithmetic wraps
    // at 32 bits by definition. The byte comes from bits 16 to 23 because the low bits of such a
    // generator repeat after a few steps.
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(x >> 16));
  }
  // Lines of garbage too, for the text files.
  std::string lines = noise;
  // A line end at every ninth position leaves lines of at most eight bytes of garbage, so a line
  // reader gets many short lines instead of a few long ones.
  for (size_t i = 0; i < lines.size(); i += 9) lines[i] = '\n';
  // One directory plays a base of every kind at once. The subdirectories are those that the
  // Synchronet and signature readers look into.
  sys.makedir("g/CTRL");
  sys.makedir("g/INDX/SUBS");
  sys.makedir("g/P-T");
  sys.writefile("g/INDX/SUBS/GENERAL.IXT", "");
  // Each entry needs at least three words, because the failure text below reads the first three
  // without looking at the length.
  const std::vector<std::vector<std::string>> verbs = {
      {"packet", "show", "g/x.pkt"}, {"packet", "check", "g/x.pkt"}, {"msg", "show", "g"},
      {"msg", "check", "g"}, {"hudson", "headers", "g"}, {"hudson", "check", "g"},
      {"spitfire", "boards", "g"}, {"spitfire", "show", "g", "1"}, {"spitfire", "check", "g"},
      {"sync", "subs", "g"}, {"sync", "show", "g", "GENERAL"}, {"sync", "check", "g"},
      {"jam", "list", "g/base"}, {"jam", "show", "g/base"}, {"jam", "check", "g/base"},
      {"dupes", "list", "g"}, {"dupes", "show", "g/P-T/TEST.DUP"}, {"dupes", "show", "g/P-T/TEST.SIG"},
      {"dupes", "check", "g"}, {"resume", "show", "g"}, {"resume", "check", "g"},
      {"journal", "show", "g"}, {"journal", "check", "g"}};
  struct {
    const char* file;
    bool text;
  } files[] = {{"MSGHDR.BBS", false}, {"MSGTXT.BBS", false}, {"MSGIDX.BBS", false},
               {"MSGTOIDX.BBS", false}, {"MSGINFO.BBS", false}, {"1.MSG", false}, {"2.MSG", false},
               {"x.pkt", false}, {"SFMSG01.PTR", false}, {"SFMSG01.IDX", false},
               {"SFMSG01.DAT", false}, {"CTRL/MAIN.CFG", true}, {"INDX/SUBS/GENERAL.IXT", true},
               {"base.jhr", false}, {"base.jdt", false}, {"base.jdx", false}, {"base.jlr", false},
               {"P-T/TEST.DUP", false}, {"P-T/TEST.SIG", false}, {"VELMARIS.MAX", false},
               {"VELMARIS.JNL", false}};
  // Asked once, since each call starts a shell and the loops below run the tool 8 x 2 x 23 x 2 =
  // 736 times.
  bool python = havepython();
  // Every file garbage of one length at once, then the same with a sound
  // MAIN.CFG, so that the sub-board's index is read too.
  for (size_t len : {size_t{0}, size_t{1}, size_t{17}, size_t{64}, size_t{189}, size_t{406}, size_t{5000},
                     noise.size()})
    for (bool goodcfg : {false, true}) {
      // The start moves by len % 7, so that different lengths do not all begin with the same byte:
      // 17 starts at 3, 64 at 1, 5000 at 2. The full 70000 divides evenly, starts at 0 and so gets
      // all of its bytes.
      for (const auto& f : files)
        sys.writefile(std::string("g/") + f.file, (f.text ? lines : noise).substr(len % 7, len));
      // Has to come after the loop above, which writes garbage to this file as well.
      if (goodcfg) sys.writefile("g/CTRL/MAIN.CFG", kMainCfg);
      for (const std::vector<std::string>& args : verbs) {
        std::vector<std::string> json = args;
        json.insert(json.begin(), "--json");
        // The cast makes both pointers the same type, which the list needs, as json is not const.
        // Holding pointers also lets the check below tell the JSON run by its address.
        for (const std::vector<std::string>* a : {&args, static_cast<const std::vector<std::string>*>(&json)}) {
          runresult r = sys.runtool(kTool, *a);
          std::string what = std::to_string(len) + " " + (*a)[0] + " " + (*a)[1] + " " + (*a)[2];
          // Whether the garbage counts as damaged or unreadable is left open. The test asks for
          // one of the tool's own three statuses and nothing else.
          EXPECT_GE(r.status, 0) << what;
          EXPECT_LE(r.status, 2) << what;
          // Starting Python for every run would be slow, so one length stands for all, at most 2 x
          // 23 = 46 parses. A run with status 2 is left out, as it may have no document to offer.
          if (a == &json && r.status != 2 && python && len == 5000) {
            EXPECT_TRUE(validjson(sys, r.out)) << what << "\n" << r.out;
          }
        }
      }
    }
}

}  // namespace

namespace {

// Spitfire boards filled by a toss, then damaged.
TEST(InspectSpitfire, ShowsTheTossedBoardAndFindsDamage) {
  // "!5" puts the area on Spitfire board 5, whose files are SFMSG05.PTR, .IDX and .DAT; the damage
  // below goes into those three.
  fidosystem sys(fidosystem::defaultconfig() + "SFMSGDIR {dir}/sf\nSFNETBOARD 1\n",
                 "Velmaris test system\n!5 SF.ECHO 2:250/2\n");
  sys.makedir("sf");
  sys.writefile("in/0000FFFE.PKT", mailcount::echopacket(1, 3, "SF.ECHO"));
  ASSERT_EQ(sys.run({"-ET", "-X"}).status, 0);

  runresult r = sys.runtool(kTool, {"spitfire", "boards", "sf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "boards:\n  board  messages  index entries  text records\n  5      3         3  "))
      << r.out;
  r = sys.runtool(kTool, {"spitfire", "list", "sf", "5"});
  EXPECT_TRUE(contains(r.out, "Message 3")) << r.out;
  r = sys.runtool(kTool, {"spitfire", "show", "sf", "5", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "  subject: Message 2\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Message 3")) << r.out;
  EXPECT_TRUE(contains(r.out, "  text:\n    Text of message 2\n")) << r.out;
  // The check is tried over all boards of the directory and on board 5 alone, and both must find
  // it sound.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"spitfire", "check", "sf"}, {"spitfire", "check", "sf", "5"}}) {
    r = sys.runtool(kTool, args);
    EXPECT_EQ(r.status, 0) << r.out;
  }
  if (havepython()) {
    r = sys.runtool(kTool, {"--json", "spitfire", "show", "sf", "5"});
    ASSERT_TRUE(validjson(sys, r.out)) << r.out;
    EXPECT_EQ(pyjson(sys, r.out, "[m['number'] for m in d['messages']]"), "[1, 2, 3]");
  }

  std::string ptr = sys.readfile("sf/SFMSG05.PTR"), idx = sys.readfile("sf/SFMSG05.IDX"),
              dat = sys.readfile("sf/SFMSG05.DAT");
  std::string renumbered = ptr;
  // Pointer records take 256 bytes, so this is byte 170 of the second one. The first copy of the
  // number keeps its 2, and check has to notice that the two disagree.
  renumbered[256 + 170] = 9;  // the second copy of message 2's number
  // The expected texts follow from the record sizes: 32 bytes of index are two records of 16
  // against three pointers, and 128 bytes of text are one record.
  struct {
    const char* what;
    std::string ptr, idx, dat;
    const char* says;
  } cases[] = {
      {"partial pointer record", ptr + "xx", idx, dat, ".PTR ends in a partial record"},
      {"index entry missing", ptr, idx.substr(0, 32), dat, "3 pointer records, 2 index records"},
      {"texts cut off", ptr, idx, dat.substr(0, 128), "the DAT file holds 1"},
      {"number copies differ", renumbered, idx, dat, "second number copy 9"},
  };
  for (const auto& c : cases) {
    // All three files are written for every row, the sound ones too, so nothing is left over from
    // the row before.
    sys.writefile("sf/SFMSG05.PTR", c.ptr);
    sys.writefile("sf/SFMSG05.IDX", c.idx);
    sys.writefile("sf/SFMSG05.DAT", c.dat);
    r = sys.runtool(kTool, {"spitfire", "check", "sf", "5"});
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, c.says)) << c.what << "\n" << r.out;
    // The same damage that makes check fail must not keep show from listing what can still be
    // read.
    EXPECT_EQ(sys.runtool(kTool, {"spitfire", "show", "sf", "5"}).status, 0) << c.what;
  }
  EXPECT_EQ(sys.runtool(kTool, {"spitfire", "list", "sf", "7"}).status, 2);
}

// A Synchronet sub-board filled by a toss, then damaged.
TEST(InspectSync, ShowsTheTossedSubBoardAndFindsDamage) {
  // The areas file names the sub-board in lower case, while its index file and the listing use
  // GENERAL. The commands below pass either spelling.
  fidosystem sys(fidosystem::defaultconfig() + "SYNCDIR {dir}/sbbs\n",
                 "Velmaris test system\n%general SYNC.ECHO 2:250/2\n");
  sys.makedir("sbbs/ctrl");
  sys.makedir("sbbs/data/subs/general");
  sys.makedir("sbbs/indx/subs");
  sys.writefile("sbbs/ctrl/MAIN.CFG", kMainCfg);
  sys.writefile("in/0000FFFE.PKT", mailcount::echopacket(1, 3, "SYNC.ECHO"));
  ASSERT_EQ(sys.run({"-ET", "-X"}).status, 0);

  runresult r = sys.runtool(kTool, {"sync", "subs", "sbbs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "  GENERAL  3      3  ")) << r.out;
  // The base may be named by its root or by its ctrl directory. The skipped beginnings differ by 5
  // characters, the length of "/ctrl", so the argument repeated in the output drops out and the
  // rest must be equal.
  EXPECT_EQ(sys.runtool(kTool, {"sync", "subs", "sbbs/ctrl"}).out.substr(18), r.out.substr(13));
  r = sys.runtool(kTool, {"sync", "show", "sbbs", "general", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "  subject: Message 2\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "  file header:\n    Subj: Message 2\n    From: Joe Sysop\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "Text of message 2\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Message 3")) << r.out;
  r = sys.runtool(kTool, {"sync", "check", "sbbs"});
  EXPECT_EQ(r.status, 0) << r.out;
  if (havepython()) {
    r = sys.runtool(kTool, {"--json", "sync", "list", "sbbs", "GENERAL"});
    ASSERT_TRUE(validjson(sys, r.out)) << r.out;
    EXPECT_EQ(pyjson(sys, r.out, "[m['subject'] for m in d['messages']]"),
              "['Message 1', 'Message 2', 'Message 3']");
  }

  std::vector<std::string> files = sys.listdir("sbbs/data/subs/general");
  ASSERT_EQ(files.size(), 3u);
  std::string ixt = sys.readfile("sbbs/indx/subs/GENERAL.IXT");
  std::string first = sys.readfile("sbbs/data/subs/general/" + files[0]);
  // The first five characters of the index are its message count. For the cut entry, the search
  // from size - 3 passes over the final line end and finds the one before it; keeping up to there
  // drops the last line, so the last entry has two lines left.
  struct {
    const char* what;
    std::string ixt;
    bool dropfile;
    const char* says;
  } cases[] = {
      {"count", "00009" + ixt.substr(5), false, "counts 9 messages and holds 3 entries"},
      {"cut entry", ixt.substr(0, ixt.rfind("\r\n", ixt.size() - 3) + 2), false, "an entry of 2 line(s)"},
      {"message file gone", ixt, true, "no message file"},
  };
  for (const auto& c : cases) {
    sys.writefile("sbbs/indx/subs/GENERAL.IXT", c.ixt);
    if (c.dropfile) sys.removefile("sbbs/data/subs/general/" + files[0]);
    r = sys.runtool(kTool, {"sync", "check", "sbbs", "general"});
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, c.says)) << c.what << "\n" << r.out;
    EXPECT_EQ(sys.runtool(kTool, {"sync", "show", "sbbs", "general"}).status, 0) << c.what;
    // Brings back the message file for the next row; for the rows that did not remove it this
    // writes the same bytes again.
    sys.writefile("sbbs/data/subs/general/" + files[0], first);
  }
  EXPECT_EQ(sys.runtool(kTool, {"sync", "list", "sbbs", "nosuch"}).status, 2);
  EXPECT_EQ(sys.runtool(kTool, {"sync", "subs", "nowhere"}).status, 2);
}

// The signature files a toss with duplicate checking leaves.
TEST(InspectDupes, ListsAndShowsSignaturesAndFindsACutRecord) {
  fidosystem sys(fidosystem::defaultconfig() + "SIGDIR {dir}/sig\nDUPES {dir}/dupes\n");
  sys.makedir("sig");
  sys.makedir("dupes");
  sys.writefile("in/0000FFFE.PKT", mailcount::echopacket(1, 3));
  ASSERT_EQ(sys.run({"-ET", "-X"}).status, 0);
  runresult r = sys.runtool(kTool, {"dupes", "list", "sig"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The file name comes from the tag TEST.ECHO with the dot turned into "!" and cut to eight
  // characters. The commands below also reach it by a path in lower case.
  EXPECT_TRUE(contains(r.out, "  P-T/TEST!ECH.DUP  crc     3        0\n")) << r.out;
  r = sys.runtool(kTool, {"dupes", "show", "sig/p-t/test!ech.dup"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "records: 3\n")) << r.out;
  if (havepython()) {
    r = sys.runtool(kTool, {"--json", "dupes", "show", "sig/P-T/TEST!ECH.DUP"});
    ASSERT_TRUE(validjson(sys, r.out)) << r.out;
    // The set drops equal values, so 3 means that each of the three messages got a signature of
    // its own.
    EXPECT_EQ(pyjson(sys, r.out, "len(set(s['crc'] for s in d['signatures']))"), "3");
  }
  EXPECT_EQ(sys.runtool(kTool, {"dupes", "check", "sig"}).status, 0);
  std::string f = "sig/P-T/TEST!ECH.DUP";
  sys.writefile(f, sys.readfile(f) + "x");
  r = sys.runtool(kTool, {"dupes", "check", "sig"});
  EXPECT_EQ(r.status, 1) << r.out;
  // Three signatures of 4 bytes make 12, and the added byte makes 13, so one byte is left that
  // fills no record.
  EXPECT_TRUE(contains(r.out, "P-T/TEST!ECH.DUP: 13 bytes, a record of 4 cut short")) << r.out;
  EXPECT_EQ(sys.runtool(kTool, {"dupes", "check", f}).status, 1);
  EXPECT_EQ(sys.runtool(kTool, {"dupes", "show", "in"}).status, 2);
}

// Builds the 17 bytes of the record: a name of at most 12 characters padded with zeros to 13, then
// the offset, low byte first. An offset of 3000 (0BB8 hex) becomes B8 0B 00 00.
std::string resumerecord(const std::string& name, uint32_t offset) {
  std::string r = name.substr(0, 12);
  r.resize(13, '\0');
  for (int i = 0; i < 4; i++) r.push_back(static_cast<char>(offset >> (8 * i)));
  return r;
}

TEST(InspectResume, ShowsTheRecordAndFindsOnesARunWouldIgnore) {
  // Length and name are tested apart: 16 and 18 bytes lie on either side of the right 17, while
  // the last two rows have the right length and a name that could not be a packet in the inbound
  // directory.
  struct {
    const char* what;
    std::string bytes;
    int status;
    const char* says;
  } cases[] = {
      {"sound", resumerecord("0000FFFE.PKT", 3000), 0, "packet: 0000FFFE.PKT\noffset: 3000\npacket present: yes\n"},
      {"short", resumerecord("0000FFFE.PKT", 3000).substr(0, 16), 1, "16 bytes, not 17"},
      {"long", resumerecord("0000FFFE.PKT", 3000) + "x", 1, "18 bytes, not 17"},
      {"path in the name", resumerecord("../x.pkt", 58), 1, "no plain packet name"},
      {"empty name", resumerecord("", 58), 1, "no plain packet name"},
  };
  fidosystem sys;
  // The sound row expects "packet present: yes", so the packet that the record names has to exist.
  sys.writefile("in/0000FFFE.PKT", samplepacket());
  for (const auto& c : cases) {
    sys.writefile("in/VELMARIS.MAX", c.bytes);
    runresult r = sys.runtool(kTool, {"resume", "check", "in"});
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, c.says)) << c.what << "\n" << r.out;
    EXPECT_EQ(sys.runtool(kTool, {"resume", "show", "in/velmaris.max"}).status, 0) << c.what;
  }
  sys.removefile("in/VELMARIS.MAX");
  EXPECT_EQ(sys.runtool(kTool, {"resume", "show", "in"}).status, 2);
}

// Traces a real command instead of looking for the program, because tracing can be forbidden, as
// in many containers, even where strace is installed.
bool havestrace() {
  return std::system("strace -f -qq -o /dev/null true >/dev/null 2>&1") == 0;
}

// The journal after a clean toss, after one killed in the middle of a
// message (its undo notes are shown), and damaged.
TEST(InspectJournal, ShowsStateAndNotesAndFindsADamagedHeader) {
  if (!havepython()) GTEST_SKIP() << "python3 is not installed";
  fidosystem sys;
  sys.writefile("in/0000FFFE.PKT", mailcount::echopacket(1, 3));
  ASSERT_EQ(sys.run({"-ET", "-X"}).status, 0);
  runresult r = sys.runtool(kTool, {"--json", "journal", "show", "."});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(validjson(sys, r.out)) << r.out;
  // The expression has two commas, so Python builds a tuple and one comparison covers all three
  // values. After a finished run the journal is idle and holds no notes.
  EXPECT_EQ(pyjson(sys, r.out, "d['state'], d['notes'], d['damage']"), "('idle', [], [])");
  EXPECT_EQ(sys.runtool(kTool, {"journal", "check", "."}).status, 0);

  if (havestrace()) {
    // Killed at the link of the second message file: the journal holds that
    // message open, with the note that takes its file back.
    bool seen = false;
    // Each round kills the run at its n-th link or rename call and looks whether that left a
    // message open. The right n depends on what the run does, so it is searched for and not
    // written down; 40 bounds the search.
    for (int n = 1; n <= 40 && !seen; n++) {
      // A new system for every round, because a killed run leaves its files half changed.
      fidosystem k;
      k.writefile("in/0000FFFE.PKT", mailcount::echopacket(1, 3));
      // Leak detection is turned off because the leak checker of a sanitizer build does not work
      // under a tracer and would fail the run by itself.
      std::string cmd = "cd '" + k.dir() + "' && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null "
                        "-e trace=linkat,link,rename -e inject=linkat,link,rename:signal=SIGKILL:when=" +
                        std::to_string(n) + " " + VELMARIS_BIN + " -ET </dev/null >/dev/null 2>&1";
      // Status 0 means the run made fewer than n such calls, so a larger n would not hit one
      // either.
      if (std::system(cmd.c_str()) == 0) break;  // not killed: the run got through
      r = k.runtool(kTool, {"--json", "journal", "show", "."});
      ASSERT_EQ(r.status, 0) << r.err;
      // The kill can also fall where no message is open. Such a round proves nothing, and the next
      // n is tried.
      if (pyjson(k, r.out, "d['state']") != "open") continue;
      seen = true;
      EXPECT_EQ(pyjson(k, r.out, "d['packet']"), "0000FFFE.PKT") << r.out;
      EXPECT_EQ(pyjson(k, r.out, "len(d['notes']) > 0"), "True") << r.out;
      // Note paths must be absolute, so the files they name do not depend on the directory the
      // next run starts in.
      EXPECT_EQ(pyjson(k, r.out, "all(n['path'].startswith('/') for n in d['notes'])"), "True") << r.out;
      runresult c = k.runtool(kTool, {"journal", "check", "VELMARIS.JNL"});
      // An open journal is a normal state after a kill and not damage: check ends with 0 and says
      // that the next run will undo the message.
      EXPECT_EQ(c.status, 0) << c.out;
      EXPECT_TRUE(contains(c.out, "the next run undoes its")) << c.out;
    }
    EXPECT_TRUE(seen) << "no kill left a message open";
  }

  std::string jnl = sys.readfile("VELMARIS.JNL");
  // The rows below cut and patch at fixed places in the first 30 bytes, so the journal must hold
  // at least its 64 byte header.
  ASSERT_GE(jnl.size(), 64u);
  // One row changes the leading four characters, one changes byte 20 so that the checksum no
  // longer fits, and one ends inside the header. All three must lead to the same verdict.
  struct {
    const char* what;
    std::string bytes;
  } cases[] = {{"magic", "XMJ1" + jnl.substr(4)}, {"crc", jnl.substr(0, 20) + "\x7f" + jnl.substr(21)},
               {"cut header", jnl.substr(0, 30)}};
  for (const auto& c : cases) {
    sys.writefile("VELMARIS.JNL", c.bytes);
    r = sys.runtool(kTool, {"journal", "check", "."});
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, "a run ignores the journal")) << c.what << "\n" << r.out;
  }
  // A header of nothing but zeros is accepted by check, unlike one with a wrong magic.
  sys.writefile("VELMARIS.JNL", std::string(64, '\0'));
  EXPECT_EQ(sys.runtool(kTool, {"journal", "check", "."}).status, 0);
  sys.removefile("VELMARIS.JNL");
  EXPECT_EQ(sys.runtool(kTool, {"journal", "show", "."}).status, 2);
}

}  // namespace

namespace {

// A JAM base filled by a toss, then damaged.
TEST(InspectJam, ShowsTheTossedBaseAndFindsDamage) {
  // "=" marks a JAM area, and the path after it has no extension: the base is the set of files
  // test.jhr, test.jdx and test.jdt.
  fidosystem sys(fidosystem::defaultconfig(), "Velmaris test system\n={dir}/jam/test TEST.JAM 2:250/2\n");
  sys.makedir("jam");
  sys.writefile("in/0000FFFE.PKT", mailcount::echopacket(1, 3, "TEST.JAM"));
  ASSERT_EQ(sys.run({"-ET", "-X"}).status, 0);

  runresult r = sys.runtool(kTool, {"jam", "bases", "jam"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "  test  ok     3              3\n")) << r.out;
  r = sys.runtool(kTool, {"jam", "list", "jam/test"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Message 3")) << r.out;
  // The base can be named by one of its files and in the other case. The output repeats the
  // argument, and ".JHR" makes that 4 characters longer, hence 18 against 14; everything after it
  // must be the same.
  EXPECT_EQ(sys.runtool(kTool, {"jam", "list", "JAM/TEST.JHR"}).out.substr(18), r.out.substr(14));
  r = sys.runtool(kTool, {"jam", "show", "jam/test", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "  subject: Message 2\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Message 3")) << r.out;
  // The message ID is a subfield of the JAM header, number 4, and is listed there. The next check
  // wants the same ID among the kludges too, as for the other kinds of base.
  EXPECT_TRUE(contains(r.out, "    4     MSGID         2:250/2 10002\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "  kludges:\n    MSGID: 2:250/2 10002\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "  path:\n    250/2 1\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "  text:\n    Text of message 2\n")) << r.out;
  r = sys.runtool(kTool, {"jam", "check", "jam/test"});
  EXPECT_EQ(r.status, 0) << r.out;
  if (havepython()) {
    r = sys.runtool(kTool, {"--json", "jam", "show", "jam/test"});
    ASSERT_TRUE(validjson(sys, r.out)) << r.out;
    EXPECT_EQ(pyjson(sys, r.out, "[m['number'] for m in d['messages']]"), "[1, 2, 3]");
    EXPECT_EQ(pyjson(sys, r.out, "[s['data'] for s in d['messages'][0]['subfields'] if s['name'] == 'MSGID']"),
              "['2:250/2 10001']");
  }

  std::string jhr = sys.readfile("jam/test.jhr"), jdx = sys.readfile("jam/test.jdx"),
              jdt = sys.readfile("jam/test.jdt");
  std::string counted = jhr;
  // The count is stored low byte first at byte 12 of the base header, so this one byte turns 3
  // into 7.
  counted[12] = 7;  // the active count
  std::string moved = jdx;
  // Index records have 8 bytes with the header offset in the second half, so byte 12 belongs to
  // record 2. Adding one points it between two headers.
  moved[12] = static_cast<char>(moved[12] + 1);  // #2's header offset
  // In the index row, 16 bytes keep two of the three records, and the third header is then in
  // none.
  struct {
    const char* what;
    std::string jhr, jdx, jdt;
    const char* says;
  } cases[] = {
      {"active count", counted, jdx, jdt, "counts 7 active messages, the headers 3"},
      {"index offset", jhr, moved, jdt, "where no header starts"},
      {"partial index", jhr, jdx + "x", jdt, ".jdx ends in a partial record"},
      {"index record missing", jhr, jdx.substr(0, 16), jdt, "is in no index record"},
      {"texts cut", jhr, jdx, jdt.substr(0, 10), "past the end of .jdt"},
      {"last header cut", jhr.substr(0, jhr.size() - 5), jdx, jdt, "truncated"},
      {"no signature", "XAM" + jhr.substr(3), jdx, jdt, "base header corrupt"},
  };
  for (const auto& c : cases) {
    sys.writefile("jam/test.jhr", c.jhr);
    sys.writefile("jam/test.jdx", c.jdx);
    sys.writefile("jam/test.jdt", c.jdt);
    r = sys.runtool(kTool, {"jam", "check", "jam/test"});
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, c.says)) << c.what << "\n" << r.out;
    int shown = sys.runtool(kTool, {"jam", "show", "jam/test"}).status;
    // Some of these bases can still be shown and others cannot be opened. Both answers are fine
    // here, but not a status of 1, which belongs to check.
    EXPECT_TRUE(shown == 0 || shown == 2) << c.what;
  }
  EXPECT_EQ(sys.runtool(kTool, {"jam", "list", "jam/nosuch"}).status, 2);

  // An index of a terabyte (a hole in the file system, no disk) is not read
  // whole: the tool says so instead of failing to allocate it.
  sys.writefile("jam/test.jhr", jhr);
  // The last row left a header file without its signature. All three files go back to their sound
  // contents first, so that the size of the index is the one thing wrong.
  sys.writefile("jam/test.jdt", jdt);
  sys.writefile("jam/test.jdx", jdx);
  // Growing a file this way writes no data. At 8 bytes a record the index now claims 2^37
  // messages.
  ASSERT_EQ(truncate(sys.path("jam/test.jdx").c_str(), 1LL << 40), 0);
  for (const char* verb : {"list", "show", "check"}) {
    r = sys.runtool(kTool, {"jam", verb, "jam/test"});
    EXPECT_TRUE(r.status == 1 || r.status == 2) << verb << ": " << r.status << "\n" << r.out << r.err;
    // The verbs may report on either stream, so both are searched.
    EXPECT_TRUE(contains(r.out + r.err, "too large")) << verb << "\n" << r.out << r.err;
  }
}

}  // namespace

namespace {

// The areas of a configuration with a base of every kind, counted after a
// toss; the tool makes nothing, not even the directory of an area that is
// still missing.
TEST(InspectAreas, ListsEveryConfiguredAreaWithItsMessages) {
  // The first characters of each area line choose its kind: a path for *.MSG, a plain number for a
  // Hudson board, "!" for Spitfire, "%" for Synchronet, "=" for JAM and "P" for an area passed
  // through without a base.
  fidosystem sys(fidosystem::defaultconfig() +
                     "MSGDIR {dir}/hudson\nSFMSGDIR {dir}/sf\nSYNCDIR {dir}/sbbs\n",
                 "Velmaris test system\n"
                 "{dir}/echo/test TEST.ECHO 2:250/2\n"
                 "3 TEST.HUD 2:250/2 2:250/3\n"
                 "!5 SF.ECHO 2:250/2\n"
                 "%general SYNC.ECHO 2:250/2\n"
                 "={dir}/jam/test TEST.JAM 2:250/2\n"
                 "P PASS.ECHO 2:250/2 2:250/3\n");
  for (const char* d : {"hudson", "sf", "sbbs/ctrl", "sbbs/data/subs/general", "sbbs/indx/subs", "jam"})
    sys.makedir(d);
  sys.writefile("sbbs/ctrl/MAIN.CFG", kMainCfg);
  std::string p = mailcount::echopacket(1, 1, "TEST.ECHO");
  // Opens the first packet at its end so that the messages of the other areas can be appended.
  p.resize(p.size() - 2);
  int n = 2;
  for (const char* area : {"TEST.HUD", "SF.ECHO", "SYNC.ECHO", "TEST.JAM"}) {
    std::string more = mailcount::echopacket(n, 2, area);
    // Drops the 58 byte packet header and the two byte end mark, which leaves the bare messages.
    // Each area gets two, numbered 2 and 3, then 4 and 5, up to 8 and 9, so the packet carries
    // nine in all.
    p += more.substr(58, more.size() - 60);
    n += 2;
  }
  sys.writefile("in/0000FFFE.PKT", p + tosstest::kEnd);
  ASSERT_EQ(sys.run({"-ET", "-X"}).status, 0);

  runresult r = sys.runtool(kTool, {"areas"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* row : {"  Netmail    msg       ", "  TEST.ECHO  msg       ", "  TEST.HUD   hudson    ",
                          "  SF.ECHO    spitfire  ", "  SYNC.ECHO  sync      ", "  TEST.JAM   jam       ",
                          "  PASS.ECHO  passthru  "})
    EXPECT_TRUE(contains(r.out, row)) << row << r.out;
  if (havepython()) {
    r = sys.runtool(kTool, {"--json", "areas", "Velmaris.Cfg"});
    ASSERT_TRUE(validjson(sys, r.out)) << r.out;
    // Counts are texts, because an area without a base shows "-" instead of a number. TEST.ECHO
    // has 2 because 1.MSG was there before the one tossed message. The configuration is found
    // although its name is given in other case.
    EXPECT_EQ(pyjson(sys, r.out, "[(a['tag'], a['where'], a['links'], a['messages']) for a in d['areas']]"),
              sys.expand("[('Netmail', '{dir}/netmail', 0, '0'), ('TEST.ECHO', '{dir}/echo/test', 1, '2'), "
                         "('TEST.HUD', '{dir}/hudson board 3', 2, '2'), ('SF.ECHO', '{dir}/sf board 5', 1, '2'), "
                         "('SYNC.ECHO', 'general in {dir}/sbbs/ctrl', 1, '2'), "
                         "('TEST.JAM', '{dir}/jam/test', 1, '2'), ('PASS.ECHO', '', 2, '-')]"));
  }

  sys.writeareas("Velmaris test system\n{dir}/echo/new NEW.ECHO 2:250/2\n={dir}/jamnew/x NEW.JAM\n");
  r = sys.runtool(kTool, {"areas"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Neither area has a directory yet. Listing them must succeed and still leave the disk as it
  // was.
  EXPECT_FALSE(sys.exists("echo/new"));
  EXPECT_FALSE(sys.exists("jamnew"));
  EXPECT_TRUE(contains(r.out, "NEW.ECHO")) << r.out;

  r = sys.runtool(kTool, {"areas", "nosuch.cfg"});
  EXPECT_EQ(r.status, 2);
  // Without a configuration nothing goes to standard output, not even an empty table.
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_TRUE(contains(r.err, "configuration file not found")) << r.err;
}

}  // namespace

namespace {

// A base that jamnntpd, another JAM writer, posted into between two tosses
// is sound, and its post is listed with the tossed messages.
TEST(InspectJam, ABaseJamnntpdPostedIntoIsSound) {
  if (jamtest::nntpserver::program().empty()) GTEST_SKIP() << "jamnntpd is not installed";
  fidosystem sys(fidosystem::defaultconfig(), "Velmaris test system\n={dir}/jam/test TEST.JAM 2:250/2\n");
  sys.makedir("jam");
  sys.writefile("in/0000FFFE.PKT", mailcount::echopacket(1, 3, "TEST.JAM"));
  ASSERT_EQ(sys.run({"-ET", "-X"}).status, 0);
  {
    // The block ends the server's life before the second toss, so the two programs write to the
    // base one after the other.
    jamtest::nntpserver srv;
    ASSERT_TRUE(srv.start(sys.dir(), {"TEST.JAM A 2:250/1 " + sys.path("jam/test")}));
    jamtest::nntpclient c;
    ASSERT_TRUE(c.connect(srv.port)) << c.welcome;
    // The empty string ends the article's header; the lines after it are the body.
    std::string st = c.post({"From: Ann Reader <ann@example.org>", "Newsgroups: TEST.JAM",
                             "Subject: Posted through NNTP", "Content-Type: text/plain; charset=us-ascii", "",
                             "A post.", "", "Ann"});
    // 240 is the NNTP reply for an article that was accepted. Without it there would be no foreign
    // message in the base to test.
    ASSERT_EQ(st.substr(0, 3), "240") << st;
    c.quit();
  }
  sys.writefile("in/0000FFFE.PKT", mailcount::echopacket(4, 1, "TEST.JAM"));
  ASSERT_EQ(sys.run({"-ET", "-X"}).status, 0);

  runresult r = sys.runtool(kTool, {"jam", "check", "jam/test"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Three tossed messages, one posted and one tossed afterwards make five. The post takes number
  // 4, so the packet's "Message 4" is number 5 in the list below.
  EXPECT_TRUE(contains(r.out, "summary: 5 index records, base sound\n")) << r.out;
  r = sys.runtool(kTool, {"jam", "list", "jam/test"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* row : {"  1       Joe Sysop   All  Message 1  ", "  4       Ann Reader  All  Posted through NNTP  no\n",
                          "  5       Joe Sysop   All  Message 4  "})
    EXPECT_TRUE(contains(r.out, row)) << row << "\n" << r.out;
}

}  // namespace

namespace {

// Bases CrashMail II, an independent tosser, wrote check sound and list the
// messages it tossed: a JAM base and a *.MSG directory.
TEST(InspectCrashmail, BasesItTossedIntoCheckSound) {
  if (std::system("command -v crashmail >/dev/null 2>&1") != 0) GTEST_SKIP() << "crashmail is not installed";
  fidosystem sys;
  std::string w = sys.path("cm");
  for (const char* d : {"inb", "outb", "tmp", "pkt", "jam", "msg"}) sys.makedir(std::string("cm/") + d);
  std::string p = mailcount::echopacket(1, 3, "PEER.JAM");
  std::string more = mailcount::echopacket(4, 2, "PEER.MSG");
  // Joins two packets into one: the first without its end mark, the second without its 58 byte
  // header, so that one run tosses into both areas.
  sys.writefile("cm/inb/00000001.pkt", p.substr(0, p.size() - 2) + more.substr(58));
  // All paths are absolute. One area is kept as a JAM base and the other as a *.MSG directory, so
  // a single run produces both kinds to check.
  sys.writefile("cm/crashmail.prefs",
                "SYSOP \"Test Sysop\"\nLOGFILE \"" + w + "/cm.log\"\nLOGLEVEL 4\n" + "INBOUND \"" + w +
                    "/inb\"\nOUTBOUND \"" + w + "/outb\"\nTEMPDIR \"" + w + "/tmp\"\nCREATEPKTDIR \"" + w +
                    "/tmp\"\nPACKETDIR \"" + w + "/pkt\"\n" + "AKA 2:250/1\nNODE 2:250/2 \"\" \"\" PACKNETMAIL\n" +
                    "NETMAIL \"NETMAIL\" 2:250/1 MSG \"" + w + "/net\"\n" + "AREA \"BAD\" 2:250/1 MSG \"" + w +
                    "/bad\"\n" + "AREA \"PEER.JAM\" 2:250/1 JAM \"" + w + "/jam/peer\"\nEXPORT 2:250/2\n" +
                    "AREA \"PEER.MSG\" 2:250/1 MSG \"" + w + "/msg\"\nEXPORT 2:250/2\n");
  std::string cmd = "crashmail SETTINGS '" + w + "/crashmail.prefs' TOSS NOSECURITY >'" + w + "/cm.out' 2>&1";
  // The output of crashmail was caught in a file and is printed here, since a failed run would
  // otherwise give no hint of its reason.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << sys.readfile("cm/cm.out");

  runresult r = sys.runtool(kTool, {"jam", "check", "cm/jam/peer"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "summary: 3 index records, base sound\n")) << r.out;
  r = sys.runtool(kTool, {"jam", "show", "cm/jam/peer", "2"});
  // Expects the ID and the text as the packet had them, so the tool must read headers and text
  // laid out by another program, not just count them.
  EXPECT_TRUE(contains(r.out, "  kludges:\n    MSGID: 2:250/2 10002\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "  text:\n    Text of message 2\n")) << r.out;
  r = sys.runtool(kTool, {"msg", "check", "cm/msg"});
  EXPECT_EQ(r.status, 0) << r.out;
  r = sys.runtool(kTool, {"msg", "list", "cm/msg"});
  for (const char* subj : {"Message 4", "Message 5"}) EXPECT_TRUE(contains(r.out, subj)) << r.out;
}

}  // namespace
