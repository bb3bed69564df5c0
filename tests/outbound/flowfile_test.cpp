// Flow files, request files, D'Bridge queue entries and busy flags.
#include <gtest/gtest.h>

#include "common/e2e.h"
#include "outbound/flowfile.h"
#include "outbound/outbtest.h"
#include "outbound/route.h"
#include "support/strutil.h"

namespace {

class OutbFlow : public outbfixture {
 protected:
  void SetUp() override {
    outbfixture::SetUp();
    own("1:234/1");
    std::filesystem::create_directories(path("out"));
    // Flow files are expected in the current directory, so the tests work inside out.
    ASSERT_TRUE(changedir(path("out")));
  }
  std::string out(const std::string& name) { return readfile("out/" + name); }
};

TEST_F(OutbFlow, AttachLines) {
  // In the lines, # stands for truncate, ^ for delete and no mark for leave. Crash and immediate
  // share .CLO; direct has .DLO, hold .HLO and normal .FLO. A .HLO file already there is used for
  // crash mail too, whatever the case of its name, unless nomerge is set. A point of our own node
  // gets its point number as name, 00000002, while 1:234/7.2 goes through its node, 00EA0007 (234
  // is EA in hex).
  static const struct {
    const char* existing;  // flow file already there ("" none)
    bool nomerge;
    const char* dest;
    int flavour;
    int disposition;
    const char* files;
    const char* wantfile;
    const char* wantlines;  // lines added, {dir} = the test directory
  } cases[] = {
      {"", false, "1:234/5", kNormal, kAttachTruncate, "{dir}/out/0000FFFC.MO0", "00EA0005.FLO",
       "#{dir}/out/0000FFFC.MO0\r\n"},
      {"", false, "1:234/5", kImmediate, kAttachLeave, "/a/b.zip /c/d.zip", "00EA0005.CLO",
       "/a/b.zip\r\n/c/d.zip\r\n"},
      {"", false, "1:234/5", kDirect, kAttachDelete, "/x", "00EA0005.DLO", "^/x\r\n"},
      {"00EA0005.HLO", false, "1:234/5", kCrash, kAttachLeave, "/x", "00EA0005.HLO", "/x\r\n"},
      {"00ea0005.hlo", false, "1:234/5", kCrash, kAttachLeave, "/x", "00ea0005.hlo", "/x\r\n"},
      {"00EA0005.HLO", true, "1:234/5", kCrash, kAttachLeave, "/x", "00EA0005.CLO", "/x\r\n"},
      {"", false, "1:234/1.2", kHold, kAttachLeave, "/x", "00000002.HLO", "/x\r\n"},
      {"", false, "1:234/7.2", kNormal, kAttachLeave, "/x", "00EA0007.FLO", "/x\r\n"},
      {"", false, "1:234/5", kNormal, kAttachLeave, "rel/f.txt", "00EA0005.FLO",
       "{dir}/rel/f.txt\r\n"},
      {"", false, "1:234/5", kNormal, kAttachLeave, "C:\\FILES\\F.TXT", "00EA0005.FLO",
       "/FILES/F.TXT\r\n"},
  };
  // The relative name comes out under {dir}, not under {dir}/out where the process stands, and the
  // DOS path loses its drive and gets forward slashes.
  for (const auto& c : cases) {
    std::string label = std::string(c.dest) + " " + c.files;
    std::filesystem::remove_all(path("out"));
    std::filesystem::create_directories(path("out"));
    changedir(path("out"));
    // The directory was rebuilt without the cache knowing; an old listing could offer the flow
    // file of the case before.
    flushdircache();
    std::string before = "/old\r\n";
    if (*c.existing) writefile(std::string("out/") + c.existing, before);
    cfg.nomergeflo = c.nomerge;
    std::string files = c.files;
    if (files.find("{dir}") == 0) files = root + files.substr(5);
    ASSERT_TRUE(attachfile(files, parseaddr(c.dest), c.disposition, c.flavour)) << label;
    std::string want = c.wantlines;
    if (want.find("{dir}") != std::string::npos) want.replace(want.find("{dir}"), 5, root);
    if (std::string(c.existing) == c.wantfile) want = before + want;
    EXPECT_EQ(out(c.wantfile), want) << label;
    std::vector<std::string> names = listdir("out");
    // Two names are right where the old flow file was passed over for a new one, otherwise one. A
    // busy flag left behind would also raise the count.
    EXPECT_EQ(names.size(), *c.existing && !strieq(c.existing, c.wantfile) ? 2u : 1u) << label;
  }
}

TEST_F(OutbFlow, Requests) {
  // With normal flavour the route settings choose the flow file: HOLD gives .HLO and a Crash route
  // .CLO, and the route for 1:234/5 does not touch 1:234/6.
  static const struct {
    const char* routecfg;
    const char* dest;
    int flavour;
    const char* req;
    const char* flow;  // the empty flow file made to have the mailer call
  } cases[] = {
      {"", "1:234/5", kNormal, "00EA0005.REQ", "00EA0005.FLO"},
      {"HOLD 1:234/5\n", "1:234/5", kNormal, "00EA0005.REQ", "00EA0005.HLO"},
      {"ROUTE Crash 1:234/5 ALL\n", "1:234/5", kNormal, "00EA0005.REQ", "00EA0005.CLO"},
      {"ROUTE Crash 1:234/5 ALL\n", "1:234/6", kNormal, "00EA0006.REQ", "00EA0006.FLO"},
      {"", "1:234/5", kDirect, "00EA0005.REQ", "00EA0005.DLO"},
      {"", "1:234/1.3", kNormal, "00000003.REQ", "00000003.FLO"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path("out"));
    std::filesystem::create_directories(path("out"));
    changedir(path("out"));
    flushdircache();
    writefile("Velmaris.Cfg", c.routecfg);
    storerouteinfo();
    ASSERT_TRUE(requestfile("FILES  README.TXT", parseaddr(c.dest), c.flavour)) << c.dest;
    // The two blanks between the names must not yield an empty line.
    EXPECT_EQ(out(c.req), "FILES\r\nREADME.TXT\r\n") << c.routecfg << c.dest;
    EXPECT_TRUE(exists(std::string("out/") + c.flow)) << c.routecfg << c.dest;
    EXPECT_EQ(out(c.flow), "") << c.routecfg << c.dest;
    EXPECT_EQ(listdir("out").size(), 2u) << c.routecfg << c.dest;
  }
  // An existing flow file of that flavour is left as it is.
  writefile("out/00EA0005.FLO", "/keep\r\n");
  ASSERT_TRUE(requestfile("MORE", parseaddr("1:234/5"), kNormal));
  EXPECT_EQ(out("00EA0005.FLO"), "/keep\r\n");
}

TEST_F(OutbFlow, QueueNames) {
  static const struct {
    unsigned v;
    const char* want;
  } digits[] = {{0, "000"}, {35, "00Z"}, {36, "010"}, {1296, "100"}, {46655, "ZZZ"},
                {46656, "1000"}};
  // At least three digits are written, and more where needed: 46655 is 36*36*36 - 1, so 46656
  // takes four.
  for (const auto& c : digits) EXPECT_EQ(base36(c.v), c.want) << c.v;
  // Zone, net and node take three digits each: 2, 36 and 1296 give 002, 010 and 100.
  EXPECT_EQ(queuename(parseaddr("2:36/1296")), "Q-002010.100");
  // A point of our own node is named by its point number alone: 40 is 1*36 + 4, thus 014.
  EXPECT_EQ(queuename(parseaddr("1:234/1.40")), "Q-POINT.014");
  // An address without a zone gets zone 1 here; 234 is 6*36 + 18, written 06I.
  EXPECT_EQ(queuename(parseaddr("234/5")), "Q-00106I.005");
}

TEST_F(OutbFlow, QueueLines) {
  std::filesystem::create_directories(path("queue"));
  cfg.dbqueue = root + "/queue";
  // Every attached file gets its own line, with the native absolute path.
  ASSERT_TRUE(attachfile("C:\\MAIL\\0000FFFC.MO0", parseaddr("1:234/5"), kAttachTruncate, kHold));
  ASSERT_TRUE(attachfile("/mail/x.zip  rel/y.zip", parseaddr("1:234/5"), kAttachLeave, kDirect));
  ASSERT_TRUE(requestfile("A B", parseaddr("1:234/5"), kImmediate));
  EXPECT_EQ(readfile("queue/Q-00106I.005"),
            "H T /MAIL/0000FFFC.MO0 0000FFFC.MO0\r\nN T /mail/x.zip x.zip\r\n"
            "N T " + root + "/rel/y.zip y.zip\r\nI F A\r\nI F B\r\n");
  EXPECT_EQ(currentdir(), path("out"));
  EXPECT_TRUE(listdir("out").empty());
}

// A file name that begins with a character a mailer reads as a control mark
// is left out of flow, request and queue files, and said so.
TEST_F(OutbFlow, ControlCharactersLeftOut) {
  // Taken as marks, # and ^ would have the mailer truncate or delete the file named after them, as
  // the lines in AttachLines show.
  static const char* const marks[] = {"#", "^", "~", ";", "!", "@", "-"};
  for (bool queue : {false, true}) {
    std::filesystem::remove_all(path("out"));
    std::filesystem::remove_all(path("queue"));
    std::filesystem::create_directories(path("out"));
    std::filesystem::create_directories(path("queue"));
    changedir(path("out"));
    flushdircache();
    cfg.dbqueue = queue ? root + "/queue" : "";
    for (const char* m : marks) {
      std::string bad = std::string(m) + "/etc/passwd";
      testing::internal::CaptureStdout();
      // False means here that no name of the call was written; the call below, with one good name
      // beside the bad one, returns true.
      EXPECT_FALSE(attachfile(bad, parseaddr("1:234/5"), kAttachLeave, kNormal)) << m;
      EXPECT_FALSE(requestfile(std::string(m) + "FILES", parseaddr("1:234/5"), kNormal)) << m;
      // The other names of the same call still go.
      EXPECT_TRUE(attachfile("/ok/a.zip " + bad, parseaddr("1:234/5"), kAttachLeave, kNormal)) << m;
      std::string said = testing::internal::GetCapturedStdout();
      EXPECT_TRUE(contains(said, " Error: file name " + bad +
                                     " for 234/5 begins with a control character, left out\n"))
          << said;
      EXPECT_TRUE(contains(said, " Error: file name " + std::string(m) + "FILES for 234/5"))
          << said;
    }
    std::string lines;
    // The good name is attached once for each mark and appended to the same file, so seven equal
    // lines are expected.
    for (size_t i = 0; i < std::size(marks); i++)
      lines += queue ? "N T /ok/a.zip a.zip\r\n" : "/ok/a.zip\r\n";
    EXPECT_EQ(readfile(queue ? "queue/Q-00106I.005" : "out/00EA0005.FLO"), lines) << queue;
    EXPECT_FALSE(exists("out/00EA0005.REQ"));
    EXPECT_EQ(listdir(queue ? "queue" : "out").size(), 1u);
  }
  cfg.dbqueue.clear();
}

// The destination's busy flag is held while its flow file changes; a flag
// another program holds keeps the flow file as it is and stays.
TEST_F(OutbFlow, BusyFlags) {
  pack.busywaitms = 0;
  // An empty flag holds no id and is not taken over; with no time to wait, both calls fail at
  // once.
  writefile("out/00ea0005.bsy", "");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(attachfile("/x", parseaddr("1:234/5"), kAttachLeave, kNormal));
  EXPECT_FALSE(requestfile("X", parseaddr("1:234/5"), kNormal));
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(contains(said, " Error: 234/5 is busy, can't write 00EA0005.FLO\n")) << said;
  EXPECT_EQ(listdir("out"), std::vector<std::string>{"00ea0005.bsy"});

  // Held by this run: written, and the flag stays until its holder lets go.
  ASSERT_TRUE(holdflag("00ea0006.bsy"));
  ASSERT_TRUE(attachfile("/x", parseaddr("1:234/6"), kAttachLeave, kNormal, true));
  EXPECT_TRUE(exists("out/00ea0006.bsy"));
  // Holds are counted: this second one for the same name succeeds, so the first drop leaves the
  // file and the second deletes it.
  ASSERT_TRUE(holdflag("00ea0006.bsy"));
  dropflag("00ea0006.bsy");
  EXPECT_TRUE(exists("out/00ea0006.bsy"));
  dropflag("00ea0006.bsy");
  EXPECT_FALSE(exists("out/00ea0006.bsy"));
  dropflag("00ea0005.bsy");  // not ours
  EXPECT_TRUE(exists("out/00ea0005.bsy"));

  // Mail for a point of another node changes that node's flow file, so the flag to look for is
  // 00ea0007.bsy, and attachfile must leave none behind.
  ASSERT_TRUE(attachfile("/y", parseaddr("1:234/7.1"), kAttachLeave, kNormal));
  EXPECT_EQ(out("00EA0007.FLO"), "/y\r\n");
  EXPECT_FALSE(exists("out/00ea0007.bsy"));
}

}  // namespace
