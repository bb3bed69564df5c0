// jamnntpd, the NNTP server of JAM bases, against bases Velmaris wrote: it
// reads every tossed message (sender, receiver, subject, body, control
// lines), the JAMNETMAIL base for the sysop, an empty base and one with a
// message of 300 control lines and 64 KB of text; what it posts lands in the
// base where our reader reads it, also while a toss writes the same base.
//
// jamnntpd 1.3 as Debian builds it for 64-bit machines steps through the
// index in 16-byte records (its records hold C longs): it sees every other
// message of any base, whoever wrote it, and numbers its posts from half the
// index. The tests find out which kind they run against and check every
// message it can reach; the messages they look at are put where it looks.
#include <set>
#include <thread>

#include "common/e2e.h"
#include "msgbase/jam/jamnntpd.h"
#include "msgbase/jam/jamtest.h"
#include "toss/tosstest.h"

using namespace jamtest;
using tosstest::pm;

namespace {

struct echoplan {
  std::string from = "Joe Sender", to = "All", subj = "Hello";
  std::vector<std::string> kludges;  // without ^A
  std::vector<std::string> body;
};

const std::vector<std::string> kTail = {"--- test", " * Origin: far away (2:251/10)"};

pm packedecho(const std::string& area, const echoplan& s) {
  pm m;
  m.from = s.from;
  m.to = s.to;
  m.subj = s.subj;
  m.text = "AREA:" + area + "\r";
  for (const std::string& k : s.kludges) m.text += "\x01" + k + "\r";
  for (const std::string& l : s.body) m.text += l + "\r";
  for (const std::string& l : kTail) m.text += l + "\r";
  m.text += "SEEN-BY: 250/2 251/10\r\x01PATH: 251/10 250/2\r";
  return m;
}

std::string name35(char c) { return std::string(1, c) + "bcdefghij Klmnopqrst Uvwxyzabcd Ef"; }

// The messages whose every field is compared; a filler goes behind each.
std::vector<echoplan> interesting() {
  std::vector<echoplan> v;
  echoplan a;
  a.subj = "First of the tests";
  a.kludges = {"MSGID: 2:251/10 0000abcd", "PID: Ed 1.0", "CHRS: LATIN-1 2", "TZUTC: 0100"};
  a.body = {"Hello all,", "", "this is the first message.", " an indented line"};
  v.push_back(a);
  echoplan b;
  b.from = name35('A');
  b.to = name35('Z');
  b.subj = "Names of 35 characters";
  b.kludges = {"MSGID: 2:251/10 0000abce"};
  b.body = {"Both names fill their field."};
  v.push_back(b);
  echoplan c;
  c.subj = "Re: First of the tests";
  c.kludges = {"MSGID: 2:251/10 0000abcf", "REPLY: 2:251/10 0000abcd"};
  c.body = {"A reply to the first."};
  v.push_back(c);
  echoplan d;
  d.subj = "Many control lines";
  d.kludges.push_back("MSGID: 2:251/10 0000abd0");
  for (int i = 0; i < 60; i++) d.kludges.push_back("X-LINE" + std::to_string(i) + ": value " + std::to_string(i));
  d.body = {"Sixty control lines above."};
  v.push_back(d);
  echoplan e;
  e.subj = "A long text";
  e.kludges = {"MSGID: 2:251/10 0000abd1"};
  for (int i = 0; i < 600; i++) e.body.push_back("Line " + std::to_string(i) + " of a long text, with some words to fill it up.");
  v.push_back(e);
  return v;
}

echoplan filler(int i) {
  echoplan f;
  f.subj = "filler " + std::to_string(i);
  f.body = {"filler text " + std::to_string(i)};
  return f;
}

const char* kAreas = "Velmaris test system\n={dir}/jam/test TEST.JAM 2:250/2\n";

class JamNntpd : public jamfixture {
 protected:
  void SetUp() override {
    jamfixture::SetUp();
    if (nntpserver::program().empty()) GTEST_SKIP() << "jamnntpd is not installed";
  }
  // Tosses the plans, each followed by a filler, into TEST.JAM.
  void toss(fidosystem& sys, const std::vector<echoplan>& plans) {
    std::string p = tosstest::header();
    for (size_t i = 0; i < plans.size(); i++) {
      p += tosstest::packed(packedecho("TEST.JAM", plans[i]));
      p += tosstest::packed(packedecho("TEST.JAM", filler(static_cast<int>(i))));
    }
    sys.writefile("in/00000001.PKT", p + tosstest::kEnd);
    runresult r = sys.run({"-ET"});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // Logs in with fixed line breaks and no receiver in the sender's name.
  void plainlogin(nntpclient& c, const std::string& user = "") {
    EXPECT_EQ(c.command("AUTHINFO USER " + user + "/flowed=off,showto=off").substr(0, 3), "381");
    EXPECT_EQ(c.command(std::string("AUTHINFO PASS ") + (user.empty() ? "x" : "secret")).substr(0, 3), "281");
  }
  // The group's article count and first number; the index step in messages (1, or 2 for
  // the 64-bit jamnntpd) from what it reports for a base of `total` messages.
  int group(nntpclient& c, const std::string& tag, uint32_t total, int& first) {
    std::string st = c.command("GROUP " + tag);
    unsigned count = 0, lo = 0, hi = 0;
    EXPECT_EQ(std::sscanf(st.c_str(), "211 %u %u %u", &count, &lo, &hi), 3) << st;
    first = static_cast<int>(lo);
    if (count == total) return 1;
    EXPECT_EQ(count, total / 2) << "neither every message nor the 64-bit jamnntpd's half: " << st;
    return 2;
  }
  article fetch(nntpclient& c, int n) {
    std::string st = c.command("ARTICLE " + std::to_string(n));
    EXPECT_EQ(st.substr(0, 3), "220") << n << ": " << st;
    if (st.compare(0, 3, "220") != 0) return article{};
    return splitarticle(c.text());
  }
};

TEST_F(JamNntpd, ReadsEveryMessageVelmarisTossed) {
  fidosystem sys(fidosystem::defaultconfig(), kAreas);
  std::vector<echoplan> plans = interesting();
  toss(sys, plans);
  {
    jamhold e;  // an empty base beside it
    ASSERT_EQ(jamopen(e, sys.path("jam/empty"), jamopenmode::kCreate), jamresult::kOk);
  }
  nntpserver srv;
  ASSERT_TRUE(srv.start(sys.dir(), {"TEST.JAM A 2:250/1 " + sys.path("jam/test"),
                                    "EMPTY.JAM A 2:250/1 " + sys.path("jam/empty")}));
  nntpclient c;
  ASSERT_TRUE(c.connect(srv.port)) << c.welcome;
  plainlogin(c);
  EXPECT_EQ(c.command("GROUP EMPTY.JAM").substr(0, 6), "211 0 ") << "the empty base";
  int first = 0;
  int step = group(c, "TEST.JAM", static_cast<uint32_t>(2 * plans.size()), first);
  std::printf("jamnntpd reads %s message of the base\n", step == 1 ? "every" : "every other");
  for (size_t i = 0; i < plans.size(); i++) {
    // Message 2i+1 of the base (its filler is 2i+2).
    const echoplan& s = plans[i];
    int n = first + static_cast<int>(2 * i) / step;
    article a = fetch(c, n);
    std::string what = "article " + std::to_string(n) + " (" + s.subj + ")";
    EXPECT_EQ(a.header("X-JAM-From"), s.from + " <2:251/10>") << what;
    EXPECT_EQ(a.header("X-JAM-To"), s.to) << what;
    EXPECT_EQ(a.header("Subject"), s.subj) << what;
    std::vector<std::string> kludges;
    for (const std::string& k : s.kludges) {
      if (k.compare(0, 7, "MSGID: ") == 0) {
        EXPECT_EQ(a.header("X-JAM-MSGID"), k.substr(7)) << what;
      } else if (k.compare(0, 7, "REPLY: ") == 0) {
        EXPECT_EQ(a.header("X-JAM-REPLYID"), k.substr(7)) << what;
      } else if (k.compare(0, 5, "PID: ") == 0) {
        EXPECT_EQ(a.header("X-JAM-PID"), k.substr(5)) << what;
      } else {
        kludges.push_back(k);
      }
    }
    EXPECT_EQ(a.headers("X-JAM-FTSKLUDGE"), kludges) << what;
    EXPECT_EQ(a.headers("X-JAM-SEENBY2D"), std::vector<std::string>{"250/1 2 251/10"}) << what;
    EXPECT_EQ(a.headers("X-JAM-PATH2D"), std::vector<std::string>{"251/10 250/2 1"}) << what;
    std::vector<std::string> body = s.body;
    body.insert(body.end(), kTail.begin(), kTail.end());
    EXPECT_EQ(a.body, body) << what;
  }
}

TEST_F(JamNntpd, APostLandsInTheBaseAndOurReaderReadsIt) {
  fidosystem sys(fidosystem::defaultconfig(), kAreas);
  std::vector<echoplan> plans = interesting();
  toss(sys, plans);
  nntpserver srv;
  ASSERT_TRUE(srv.start(sys.dir(), {"TEST.JAM A 2:250/1 " + sys.path("jam/test")}));
  nntpclient c;
  ASSERT_TRUE(c.connect(srv.port)) << c.welcome;
  int first = 0;
  group(c, "TEST.JAM", static_cast<uint32_t>(2 * plans.size()), first);
  article orig = fetch(c, first);  // the first message, "First of the tests"
  std::string msgid = orig.header("Message-ID");
  ASSERT_FALSE(msgid.empty());
  std::string st = c.post({"From: Ann Reader <ann@example.org>", "Newsgroups: TEST.JAM",
                           "Subject: Re: First of the tests", "References: " + msgid,
                           "Content-Type: text/plain; charset=us-ascii", "", "A reply posted through NNTP.",
                           "", "Ann"});
  ASSERT_EQ(st.substr(0, 3), "240") << st;
  c.quit();

  // Our reader: the post is the last message of the base, a local one not yet sent.
  jamhold b;
  ASSERT_EQ(jamopen(b, sys.path("jam/test"), jamopenmode::kRead), jamresult::kOk);
  ASSERT_EQ(jamcount(b), 2 * plans.size() + 1);
  EXPECT_EQ(b.hdr.activemsgs, 2 * plans.size() + 1);
  jammsghdr h;
  ASSERT_EQ(jamreadmsg(b, jamhighest(b), h), jamresult::kOk);
  EXPECT_EQ(*jamfield(h, kJamSubSender), "Ann Reader");
  EXPECT_EQ(*jamfield(h, kJamSubReceiver), "Joe Sender");
  EXPECT_EQ(*jamfield(h, kJamSubSubject), "First of the tests");
  ASSERT_NE(jamfield(h, kJamSubReplyId), nullptr);
  EXPECT_EQ(*jamfield(h, kJamSubReplyId), "2:251/10 0000abcd");
  EXPECT_EQ(h.replycrc, jamcrc("2:251/10 0000abcd")) << "the same CRC as ours";
  EXPECT_EQ(h.replyto, 1u);
  EXPECT_EQ(*jamfield(h, kJamSubOAddress), "2:250/1");
  EXPECT_TRUE(h.attr & kJamLocal) << std::hex << h.attr;
  EXPECT_FALSE(h.attr & kJamSent) << std::hex << h.attr;
  std::string text;
  ASSERT_EQ(jamreadtext(b, h, text), jamresult::kOk);
  EXPECT_NE(text.find("A reply posted through NNTP.\r\rAnn\r"), std::string::npos) << text;
  jamclose(b);

  // A toss after it appends behind the post, and both programs read it; a
  // reply finds its parent behind the post (whose SubfieldLen is jamnntpd's).
  echoplan more;
  more.subj = "After the post";
  more.kludges = {"MSGID: 2:251/10 0000abd9"};
  more.body = {"Tossed after the post."};
  echoplan answer;
  answer.subj = "Re: After the post";
  answer.kludges = {"MSGID: 2:251/10 0000abda", "REPLY: 2:251/10 0000abd9"};
  answer.body = {"An answer."};
  toss(sys, {more, answer});
  ASSERT_EQ(jamopen(b, sys.path("jam/test"), jamopenmode::kRead), jamresult::kOk);
  uint32_t after = 2 * static_cast<uint32_t>(plans.size()) + 2;  // the post is the one before
  ASSERT_EQ(jamcount(b), after + 3);
  ASSERT_EQ(jamreadmsg(b, after, h), jamresult::kOk);
  EXPECT_EQ(*jamfield(h, kJamSubSubject), "After the post");
  EXPECT_EQ(h.reply1st, after + 2);
  ASSERT_EQ(jamreadmsg(b, after + 2, h), jamresult::kOk);
  EXPECT_EQ(*jamfield(h, kJamSubSubject), "Re: After the post");
  EXPECT_EQ(h.replyto, after);
  nntpclient again;
  ASSERT_TRUE(again.connect(srv.port));
  int step = group(again, "TEST.JAM", jamcount(b), first);
  if (step == 1) {
    article a = fetch(again, first + static_cast<int>(after) - 1);
    EXPECT_EQ(a.header("Subject"), "After the post");
  }
}

TEST_F(JamNntpd, PostsWhileATossWritesTheBaseAllLandOnce) {
  // Two writers at once: jamnntpd and velmaris both take the base's lock
  // for each message.
  fidosystem sys(fidosystem::defaultconfig(), kAreas);
  std::vector<echoplan> plans;
  for (int i = 0; i < 300; i++) {
    echoplan s;
    s.subj = "tossed " + std::to_string(i);
    s.kludges = {"MSGID: 2:251/10 " + std::to_string(10000000 + i)};
    s.body = {"tossed text " + std::to_string(i)};
    plans.push_back(s);
  }
  std::string p = tosstest::header();
  for (const echoplan& s : plans) p += tosstest::packed(packedecho("TEST.JAM", s));
  sys.writefile("in/00000001.PKT", p + tosstest::kEnd);
  sys.makedir("jam");
  {
    jamhold e;
    ASSERT_EQ(jamopen(e, sys.path("jam/test"), jamopenmode::kCreate), jamresult::kOk);
  }
  nntpserver srv;
  ASSERT_TRUE(srv.start(sys.dir(), {"TEST.JAM A 2:250/1 " + sys.path("jam/test")}));
  runresult r;
  std::thread tosser([&] { r = sys.run({"-ET"}); });
  constexpr int kPosts = 30;
  int posted = 0;
  for (int i = 0; i < kPosts; i++) {
    nntpclient c;
    if (!c.connect(srv.port)) continue;
    std::string st = c.post({"From: Ann Reader <ann@example.org>", "Newsgroups: TEST.JAM",
                             "Subject: posted " + std::to_string(i), "", "posted text " + std::to_string(i)});
    if (st.compare(0, 3, "240") == 0) posted++;
    c.quit();
  }
  tosser.join();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(posted, kPosts);

  jamhold b;
  ASSERT_EQ(jamopen(b, sys.path("jam/test"), jamopenmode::kRead), jamresult::kOk);
  EXPECT_EQ(jamcount(b), plans.size() + kPosts);
  EXPECT_EQ(b.hdr.activemsgs, plans.size() + kPosts);
  std::multiset<std::string> texts;
  std::set<uint32_t> offsets;
  for (uint32_t n = 1; n <= jamhighest(b); n++) {
    jammsghdr h;
    ASSERT_EQ(jamreadmsg(b, n, h), jamresult::kOk) << n;
    jamidx ix;
    ASSERT_EQ(jamreadidx(b, n, ix), jamresult::kOk);
    EXPECT_TRUE(offsets.insert(ix.hdroffset).second) << "two index records for one header: " << n;
    std::string text;
    ASSERT_EQ(jamreadtext(b, h, text), jamresult::kOk) << n;
    texts.insert(text.substr(0, text.find('\r')));
  }
  for (int i = 0; i < 300; i++) EXPECT_EQ(texts.count("tossed text " + std::to_string(i)), 1u) << i;
  for (int i = 0; i < kPosts; i++) EXPECT_EQ(texts.count("posted text " + std::to_string(i)), 1u) << i;
}

TEST_F(JamNntpd, ReadsTheJamNetmailBaseForTheSysop) {
  fidosystem sys(fidosystem::defaultconfig() + "JAMNETMAIL {dir}/jam/netmail\n", "Velmaris test system\n");
  sys.makedir("jam");
  std::string p = tosstest::header();
  for (int i = 1; i <= 2; i++) {
    pm m;
    m.from = "Ann Sender";
    m.to = "Test Sysop";
    m.subj = "For the sysop " + std::to_string(i);
    m.orig = {2, 251, 10, 0};
    m.text = "\x01INTL 2:250/1 2:251/10\r\x01MSGID: 2:251/10 1234567" + std::to_string(i) +
             "\rHello sysop\r";
    p += tosstest::packed(m);
  }
  sys.writefile("in/00000001.PKT", p + tosstest::kEnd);
  runresult r = sys.run({"-ET", "-NT"});
  ASSERT_EQ(r.status, 0) << r.out;
  nntpserver srv;
  ASSERT_TRUE(srv.start(sys.dir(), {"!NETMAIL A 2:250/1 " + sys.path("jam/netmail")}));
  nntpclient c;
  ASSERT_TRUE(c.connect(srv.port));
  plainlogin(c, "sysop");
  int first = 0;
  group(c, "NETMAIL", 2, first);
  article a = fetch(c, first);
  EXPECT_EQ(a.header("X-JAM-From"), "Ann Sender <2:251/10>");
  EXPECT_EQ(a.header("X-JAM-To"), "Test Sysop <2:250/1>");
  EXPECT_EQ(a.header("Subject"), "For the sysop 1");
  EXPECT_EQ(a.body, std::vector<std::string>{"Hello sysop"});
}

TEST_F(JamNntpd, ReadsAMessageOf300ControlLinesAnd64KBOfText) {
  // Beyond what a packet brings (the toss's buffers): written with the codec.
  jamhold b;
  ASSERT_EQ(jamopen(b, dir + "/big", jamopenmode::kCreate), jamresult::kOk);
  jammsghdr h = echohdr(name35('Q'), name35('R'), "Big one");
  jamaddfield(h, kJamSubMsgId, "2:250/3 00000001");
  for (int i = 0; i < 300; i++) jamaddfield(h, kJamSubFtsKludge, "X-K" + std::to_string(i) + ": v");
  std::string text;
  std::vector<std::string> lines;
  while (text.size() < 65536 - 80) {
    lines.push_back("Line " + std::to_string(lines.size()) + " of sixty-four kilobytes of text.");
    text += lines.back() + "\r";
  }
  ASSERT_TRUE(jamlock(b));
  ASSERT_TRUE(jamappend(b, h, text));
  jamunlock(b);
  jammsghdr second = echohdr("Joe", "All", "Second");  // where a 64-bit jamnntpd looks next
  ASSERT_TRUE(jamlock(b));
  ASSERT_TRUE(jamappend(b, second, "x\r"));
  jamunlock(b);
  jamclose(b);
  nntpserver srv;
  ASSERT_TRUE(srv.start(dir, {"BIG A 2:250/1 " + dir + "/big"}));
  nntpclient c;
  ASSERT_TRUE(c.connect(srv.port));
  plainlogin(c);
  int first = 0;
  group(c, "BIG", 2, first);
  article a = fetch(c, first);
  EXPECT_EQ(a.header("X-JAM-From"), name35('Q') + " <2:250/3>");
  EXPECT_EQ(a.header("X-JAM-To"), name35('R'));
  EXPECT_EQ(a.headers("X-JAM-FTSKLUDGE").size(), 300u);
  EXPECT_EQ(a.headers("X-JAM-FTSKLUDGE").back(), "X-K299: v");
  EXPECT_EQ(a.body, lines);
}

}  // namespace
