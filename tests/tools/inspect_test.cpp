// velmaris-inspect run as the sysop runs it: on packets, on bases that a real
// velmaris run filled, on damaged bases (check ends with 1) and on hostile
// files, which it must survive. JSON output is checked by python3's own parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "common/mailcount.h"
#include "toss/tosstest.h"

namespace {

constexpr const char* kTool = "velmaris-inspect";

bool havepython() { return std::system("command -v python3 >/dev/null 2>&1") == 0; }

// Evaluates a Python expression over the JSON document `json` (as `d`);
// "<invalid>" when python3 cannot parse it.
std::string pyjson(const fidosystem& sys, const std::string& json, const std::string& expr) {
  sys.writefile("report.json", json);
  sys.writefile("report.expr", expr);
  sys.writefile("report.py",
                "import json, sys\n"
                "try:\n"
                "    d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                "except Exception:\n"
                "    print('<invalid>', end='')\n"
                "    sys.exit(0)\n"
                "print(eval(open(sys.argv[2]).read()), end='')\n");
  std::string cmd = "cd '" + sys.dir() + "' && python3 report.py report.json report.expr >report.out";
  if (std::system(cmd.c_str()) != 0) return "<python failed>";
  return sys.readfile("report.out");
}

bool validjson(const fidosystem& sys, const std::string& json) {
  return pyjson(sys, json, "\"ok\"") == "ok";
}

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
  for (const char* part : {"  from: 2:250/2\n", "  to: 2:250/1\n", "count: 4\n",
                           "  area: TEST.ECHO\n", "  kludges:\n    MSGID: 2:250/2 10001\n",
                           "  text:\n    Text of message 1\n    --- test\n",
                           "  seenby:\n    250/2\n", "  path:\n    250/2\n",
                           "  kludges:\n    INTL 2:250/1 2:250/2\n", "  attribute names: Pvt\n",
                           "damage: none\n"})
    EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;

  if (!havepython()) GTEST_SKIP() << "python3 is not installed";
  r = sys.runtool(kTool, {"--json", "packet", "show", "in/0000FFFE.PKT"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(validjson(sys, r.out)) << r.out;
  EXPECT_EQ(pyjson(sys, r.out, "len(d['messages'])"), "4");
  EXPECT_EQ(pyjson(sys, r.out, "d['messages'][3]['subject']"), "Welcome \"quoted\" \\ back");
  EXPECT_EQ(pyjson(sys, r.out, "d['messages'][3]['text'][1].encode('latin-1').hex()"), "4772" "81e1" "65");
  EXPECT_EQ(pyjson(sys, r.out, "'area' in d['messages'][3]"), "False");
  EXPECT_EQ(pyjson(sys, r.out, "d['messages'][0]['kludges']"), "['MSGID: 2:250/2 10001']");
  EXPECT_EQ(pyjson(sys, r.out, "d['messages'][1]['offset']"), std::to_string(secondoffset()));
}

// genpkt.py writes its packets from the FTS-0001 layout alone; the dump
// must find every one of its messages and call the packet sound.
TEST(InspectPacket, ReadsEveryMessageOfAnIndependentGenerator) {
  if (!havepython()) GTEST_SKIP() << "python3 is not installed";
  fidosystem sys;
  const std::string gen = std::string(VELMARIS_SOURCE_DIR) + "/tests/peers/genpkt.py";
  for (const char* opts : {"--name-base 20000000", "--plain2 --name-base 30000000"}) {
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
  std::string garbage = good;
  size_t second = secondoffset();
  garbage.replace(second, 4, "\x07\x07\x07\x07");  // the second message's type word and node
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
      {"bad type word", garbage, 1, 3, "no message at"},
      {"message behind the end mark", good.substr(0, second) + tosstest::kEnd + good.substr(second), 1, 4,
       "follows the end mark"},
  };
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
  runresult r = sys.runtool(kTool, {"packet", "show", "missing.pkt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "missing.pkt")) << r.err;
}

// A *.MSG area as a toss left it.
TEST(InspectMsg, ListsShowsAndChecksATossedArea) {
  fidosystem sys;
  sys.writefile("in/0000FFFE.PKT", mailcount::echopacket(1, 3));
  ASSERT_EQ(sys.run({"-ET", "-X"}).status, 0);
  runresult r = sys.runtool(kTool, {"msg", "list", "echo/test"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "count: 4\n")) << r.out;  // 1.MSG and three
  EXPECT_TRUE(contains(r.out, "Message 3")) << r.out;

  r = sys.runtool(kTool, {"msg", "show", "echo/test", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "  subject: Message 2\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "Message 3")) << r.out;
  EXPECT_TRUE(contains(r.out, "  kludges:\n    MSGID: 2:250/2 10002\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "  path:\n    250/2 1\n")) << r.out;

  r = sys.runtool(kTool, {"msg", "check", "echo/test"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "summary: 4 messages, directory sound\n")) << r.out;

  if (havepython()) {
    r = sys.runtool(kTool, {"--json", "msg", "show", "echo/test"});
    ASSERT_TRUE(validjson(sys, r.out)) << r.out;
    EXPECT_EQ(pyjson(sys, r.out, "[m['subject'] for m in d['messages']][1:]"),
              "['Message 1', 'Message 2', 'Message 3']");
  }

  // A file cut inside its header breaks the area.
  std::string four = sys.readfile("echo/test/4.MSG");
  sys.writefile("echo/test/4.MSG", four.substr(0, 100));
  r = sys.runtool(kTool, {"msg", "check", "echo/test"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "4.MSG: 100 bytes, shorter than a message header")) << r.out;
  EXPECT_EQ(sys.runtool(kTool, {"msg", "list", "nodir"}).status, 2);
}

std::string hudsonconfig() { return fidosystem::defaultconfig() + "MSGDIR hudson\n"; }

// A Hudson base filled by a toss, then damaged file by file.
TEST(InspectHudson, ShowsTheTossedBaseAndFindsDamage) {
  fidosystem sys(hudsonconfig(), "Velmaris test system\n3 TEST.HUD 2:250/2\n");
  sys.makedir("hudson");
  sys.writefile("in/0000FFFE.PKT", mailcount::echopacket(1, 3, "TEST.HUD"));
  ASSERT_EQ(sys.run({"-ET", "-X"}).status, 0);

  runresult r = sys.runtool(kTool, {"hudson", "boards", "hudson"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, ", highest 3, active 3\nboard   3: 3\n")) << r.out;
  r = sys.runtool(kTool, {"hudson", "list", "hudson", "3"});
  EXPECT_TRUE(contains(r.out, "    2 #3     board   3   Joe Sysop            -> All                  Message 3\n"))
      << r.out;
  EXPECT_EQ(sys.runtool(kTool, {"hudson", "list", "hudson", "4"}).out, "");
  r = sys.runtool(kTool, {"hudson", "show", "hudson", "2"});
  EXPECT_TRUE(contains(r.out, "record 1\n  number 2, replies 0/0, read 0, board 3\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "^AMSGID: 2:250/2 10002\nText of message 2\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "record 2")) << r.out;
  EXPECT_EQ(sys.runtool(kTool, {"hudson", "headers", "hudson"}).out,
            sys.runtool(kTool, {"hudson", "show", "hudson"}).out);
  r = sys.runtool(kTool, {"hudson", "check", "hudson"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "3 messages, base consistent\n");

  if (havepython()) {
    r = sys.runtool(kTool, {"--json", "hudson", "show", "hudson"});
    ASSERT_TRUE(validjson(sys, r.out)) << r.out;
    EXPECT_EQ(pyjson(sys, r.out, "[m['kludges'] for m in d['messages']][2]"), "['MSGID: 2:250/2 10003']");
    r = sys.runtool(kTool, {"--json", "hudson", "boards", "hudson"});
    EXPECT_EQ(pyjson(sys, r.out, "d['boards']"), "[{'board': 3, 'messages': 3}]");
  }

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
    sys.writefile(name, whole);
  }
  sys.removefile("hudson/MSGINFO.BBS");
  r = sys.runtool(kTool, {"hudson", "check", "hudson"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "MSGINFO.BBS")) << r.err;
}

TEST(InspectUsage, HelpNamesEveryKindAndBadUsageIsStatus2) {
  fidosystem sys;
  runresult r = sys.runtool(kTool, {"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* kind : {"packet show", "msg list", "hudson boards", "hudson check", "--json"})
    EXPECT_TRUE(contains(r.out, kind)) << kind;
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

// Garbage in every file a verb reads: the tool reports, never crashes.
TEST(InspectHostile, GarbageFilesNeverCrashIt) {
  fidosystem sys;
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 70000; i++) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(x >> 16));
  }
  sys.makedir("g");
  for (const char* f : {"MSGHDR.BBS", "MSGTXT.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS", "MSGINFO.BBS",
                        "1.MSG", "2.MSG", "x.pkt"})
    for (size_t len : {size_t{0}, size_t{1}, size_t{189}, size_t{406}, size_t{5000}, noise.size()}) {
      sys.writefile(std::string("g/") + f, noise.substr(len % 7, len));
      for (const std::vector<std::string>& args :
           std::vector<std::vector<std::string>>{{"packet", "show", "g/x.pkt"},
                                                 {"packet", "check", "g/x.pkt"},
                                                 {"msg", "show", "g"},
                                                 {"msg", "check", "g"},
                                                 {"hudson", "headers", "g"},
                                                 {"hudson", "check", "g"},
                                                 {"--json", "hudson", "show", "g"}}) {
        runresult r = sys.runtool(kTool, args);
        EXPECT_GE(r.status, 0) << f << " " << len << " " << args[0] << " " << args[1];
        EXPECT_LE(r.status, 2) << f << " " << len;
      }
    }
}

}  // namespace
