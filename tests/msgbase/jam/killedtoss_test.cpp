// A toss into JAM bases killed at any write, truncation, open, flush, rename
// or removal (strace's fault injection), then run again: every message is in
// its base exactly once, the base's four files agree with each other, the
// reply links hold, and each link's packet has every message once; a reader
// that posts between the kill and the next run keeps its message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "msgbase/jam/jam.h"
#include "support/bytes.h"
#include "toss/tosstest.h"

namespace {

using tosstest::pm;

const char* kConfig =
    "SIGDIR {dir}/sig\n"
    "DUPES {dir}/dupes\n";

const char* kAreas =
    "Velmaris test system\n"
    "={dir}/jam/test TEST.JAM 2:250/2 2:250/3\n"
    "={dir}/jam/other OTHER.JAM 2:250/2 2:250/3\n";

std::string token(int i) { return "token-" + std::to_string(1000 + i) + "-end"; }
std::string msgid(int i) { return "2:250/2 " + std::to_string(0xabc000 + i); }

// Message i answers message i-2 of the same area (odd ones go to TEST.JAM).
pm echomsg(int i) {
  pm m;
  m.subj = "message " + std::to_string(i);
  std::string area = i % 2 ? "TEST.JAM" : "OTHER.JAM";
  std::string reply = i > 2 ? "\x01REPLY: " + msgid(i - 2) + "\r" : "";
  m.text = "AREA:" + area + "\r\x01MSGID: " + msgid(i) + "\r" + reply + token(i) +
           " text of the message\r--- test\r * Origin: elsewhere (2:250/2)\rSEEN-BY: 250/2\r\x01PATH: 250/2\r";
  return m;
}

void fill(const fidosystem& sys) {
  for (const char* d : {"sig", "dupes", "jam"}) sys.makedir(d);
  std::string a = tosstest::header(), b = tosstest::header();
  for (int i = 1; i <= 4; i++) a += tosstest::packed(echomsg(i));
  a += tosstest::packed(echomsg(1));  // a duplicate
  for (int i = 5; i <= 8; i++) b += tosstest::packed(echomsg(i));
  sys.writefile("in/00000001.PKT", a + tosstest::kEnd);
  sys.writefile("in/00000002.PKT", b + tosstest::kEnd);
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

const uint8_t* u8(const std::string& s, size_t at) { return reinterpret_cast<const uint8_t*>(s.data()) + at; }

// One message header as it lies in .jhr, read from the layout here.
struct rawmsg {
  uint32_t offset = 0, num = 0, replyto = 0, reply1st = 0, replynext = 0, txtoff = 0, txtlen = 0;
  std::string msgid, reply;
};

// Walks a base's files; "" when they agree, else what is wrong.
std::string walkbase(const fidosystem& sys, const std::string& base, std::string& texts,
                     std::map<uint32_t, rawmsg>& msgs) {
  std::string jhr = sys.readfile(base + ".jhr"), jdt = sys.readfile(base + ".jdt"),
              jdx = sys.readfile(base + ".jdx");
  if (jhr.size() < 1024 || jhr.compare(0, 4, std::string("JAM\0", 4)) != 0) return "no base header";
  uint32_t active = get32(u8(jhr, 12)), basenum = get32(u8(jhr, 20));
  size_t at = 1024;
  while (at < jhr.size()) {
    if (at + 76 > jhr.size() || jhr.compare(at, 4, std::string("JAM\0", 4)) != 0)
      return "no message header at " + std::to_string(at);
    rawmsg m;
    m.offset = static_cast<uint32_t>(at);
    uint32_t sublen = get32(u8(jhr, at + 8));
    m.replyto = get32(u8(jhr, at + 24));
    m.reply1st = get32(u8(jhr, at + 28));
    m.replynext = get32(u8(jhr, at + 32));
    m.num = get32(u8(jhr, at + 48));
    m.txtoff = get32(u8(jhr, at + 60));
    m.txtlen = get32(u8(jhr, at + 64));
    if (at + 76 + sublen > jhr.size()) return "subfields cut";
    for (size_t s = at + 76; s + 8 <= at + 76 + sublen;) {
      uint16_t id = get16(u8(jhr, s));
      uint32_t len = get32(u8(jhr, s + 4));
      if (id == 4) m.msgid = jhr.substr(s + 8, len);
      if (id == 5) m.reply = jhr.substr(s + 8, len);
      s += 8 + len;
    }
    if (size_t{m.txtoff} + m.txtlen > jdt.size()) return "text beyond .jdt";
    texts += jdt.substr(m.txtoff, m.txtlen);
    msgs[m.num] = m;
    at += 76 + sublen;
  }
  if (jdx.size() != msgs.size() * 8) return "index records: " + std::to_string(jdx.size() / 8.0);
  if (active != msgs.size()) return "active count " + std::to_string(active);
  for (size_t i = 0; i < msgs.size(); i++) {
    auto it = msgs.find(basenum + static_cast<uint32_t>(i));
    if (it == msgs.end() || get32(u8(jdx, i * 8 + 4)) != it->second.offset)
      return "index record " + std::to_string(i);
  }
  size_t textbytes = 0;
  for (const auto& m : msgs) textbytes += m.second.txtlen;
  if (textbytes != jdt.size()) return ".jdt holds bytes of no message";
  // Each reply hangs in its parent's chain once; the parent is the one its REPLY names.
  for (const auto& [num, m] : msgs) {
    if (m.reply.empty()) continue;
    auto parent = msgs.find(m.replyto);
    if (parent == msgs.end() || parent->second.msgid != m.reply) return "reply #" + std::to_string(num) + " unlinked";
    int seen = 0;
    uint32_t c = parent->second.reply1st;
    for (int steps = 0; c && steps < 100; steps++) {
      if (c == num) seen++;
      auto it = msgs.find(c);
      c = it == msgs.end() ? 0 : it->second.replynext;
    }
    if (seen != 1) return "reply #" + std::to_string(num) + " in its parent's chain " + std::to_string(seen) + " times";
  }
  return "";
}

// Walks the packed messages of an outbound packet, collecting the texts.
bool wholepacket(const std::string& p, std::string& texts) {
  if (p.size() < 60) return false;
  size_t at = 58;
  for (;;) {
    if (at + 2 > p.size()) return false;
    unsigned type = static_cast<unsigned char>(p[at]) | static_cast<unsigned char>(p[at + 1]) << 8;
    if (type == 0) return at + 2 == p.size();
    if (type != 2) return false;
    at += 14;
    for (int s = 0; s < 5; s++) {
      size_t nul = p.find('\0', at);
      if (nul == std::string::npos) return false;
      if (s == 4) texts += p.substr(at, nul - at);
      at = nul + 1;
    }
  }
}

void check(const fidosystem& sys, const std::string& what) {
  std::string stored;
  for (const char* base : {"jam/test", "jam/other"}) {
    std::map<uint32_t, rawmsg> msgs;
    std::string why = walkbase(sys, base, stored, msgs);
    EXPECT_EQ(why, "") << what << ": " << base;
  }
  std::string sent;
  EXPECT_TRUE(wholepacket(sys.readfile("out/00FA0003.OUT"), sent)) << what;
  for (int i = 1; i <= 8; i++) {
    EXPECT_EQ(count(stored, token(i)), 1) << what << ": stored, message " << i;
    EXPECT_EQ(count(sent, token(i)), 1) << what << ": sent, message " << i;
  }
  for (const std::string& f : sys.listdir("in"))
    EXPECT_EQ(f.find(".PKT"), std::string::npos) << what << ": packet left " << f;
}

TEST(JamKilledToss, ATossKilledAtAnyCallLeavesEveryMessageOnce) {
  if (!canstrace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  std::string config = fidosystem::defaultconfig() + kConfig;
  int points = 0;
  for (const char* call : {"pwrite64", "write", "ftruncate", "openat", "fsync,syncfs",
                           "rename,renameat2", "unlink"}) {
    for (int n = 1; n < 400; n++) {
      fidosystem sys(config, kAreas);
      fill(sys);
      bool killed = killedat(sys, call, n, "-ET");
      runresult clean = sys.run({"-ET"});
      std::string what = std::string(call) + " #" + std::to_string(n);
      EXPECT_EQ(clean.status, 0) << what << "\n" << clean.out;
      check(sys, what);
      if (::testing::Test::HasFailure()) {
        std::printf("%s\n", clean.out.c_str());
        return;
      }
      if (!killed) break;
      points++;
    }
  }
  std::printf("killed tosses checked: %d\n", points);
  EXPECT_GT(points, 20);
}

TEST(JamKilledToss, TwoRunsAtOnceStoreEveryMessageOnce) {
  fidosystem sys(fidosystem::defaultconfig() + kConfig, kAreas);
  fill(sys);
  std::string cmd = "cd '" + sys.dir() + "' && for i in 1 2 3 4; do (" + VELMARIS_BIN +
                    " -ET </dev/null >run$i.out 2>&1; echo $? >run$i.st) & done; wait";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (int i = 1; i <= 4; i++) {
    std::string n = std::to_string(i);
    EXPECT_EQ(sys.readfile("run" + n + ".st"), "0\n") << sys.readfile("run" + n + ".out");
    sys.removefile("run" + n + ".st");
    sys.removefile("run" + n + ".out");
  }
  check(sys, "four runs at once");
}

TEST(JamKilledToss, AnotherProgramsMessageAfterAKillStays) {
  // Killed at each write into the base, then a reader posts into it (as
  // jamnntpd does: its index record goes where ours would have gone), then
  // the next run: its message stays, ours are there once.
  if (!canstrace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  int points = 0, dupes = 0;
  for (int n = 1; n < 200; n++) {
    fidosystem sys(fidosystem::defaultconfig() + kConfig, kAreas);
    fill(sys);
    bool killed = killedat(sys, "pwrite64", n, "-ET");
    std::string what = "pwrite64 #" + std::to_string(n);
    {
      jambase b;
      ASSERT_EQ(jamopen(b, sys.path("jam/test"), jamopenmode::kCreate), jamresult::kOk) << what;
      ASSERT_TRUE(jamlock(b));
      ASSERT_EQ(jamreadbase(b), jamresult::kOk);
      jammsghdr h;
      jamaddfield(h, kJamSubSender, "Bbs User");
      jamaddfield(h, kJamSubReceiver, "All");
      h.attr = kJamLocal | kJamTypeEcho;
      ASSERT_TRUE(jamappend(b, h, "posted-by-a-reader\r")) << what;
      jamclose(b);
    }
    runresult clean = sys.run({"-ET"});
    EXPECT_EQ(clean.status, 0) << what << "\n" << clean.out;
    // Through the index, as a reader sees the base.
    jambase b;
    ASSERT_EQ(jamopen(b, sys.path("jam/test"), jamopenmode::kRead), jamresult::kOk) << what;
    std::string indexed;
    for (uint32_t m = 1; m <= jamhighest(b); m++) {
      jammsghdr h;
      std::string text;
      ASSERT_EQ(jamreadmsg(b, m, h), jamresult::kOk) << what << " #" << m;
      ASSERT_EQ(jamreadtext(b, h, text), jamresult::kOk) << what << " #" << m;
      indexed += text;
    }
    jamclose(b);
    indexed += sys.readfile("jam/other.jdt");
    EXPECT_EQ(count(indexed, "posted-by-a-reader"), 1) << what;
    // The messages whose records the kill interrupted the writing of (the
    // base's messages of one packet, written together) may stay besides
    // their second copies when the reader wrote behind them: the journal
    // then leaves the files as they are. Every other message is there once.
    int twice = 0;
    std::set<int> packets;
    for (int i = 1; i <= 8; i++) {
      int c = count(indexed, token(i));
      EXPECT_GE(c, 1) << what << ": message " << i;
      EXPECT_LE(c, 2) << what << ": message " << i;
      if (c == 2) {
        twice++;
        packets.insert(i <= 4 ? 1 : 2);
      }
    }
    EXPECT_LE(packets.size(), 1u) << what;
    if (twice) dupes++;
    if (::testing::Test::HasFailure()) {
      std::printf("%s\n%s\n", clean.out.c_str(), sys.log().c_str());
      return;
    }
    if (!killed) break;
    points++;
  }
  std::printf("killed tosses with a reader's post after them: %d, %d with the interrupted message twice\n",
              points, dupes);
}

}  // namespace

namespace {

// A packet of more messages than the writer holds at once (its records
// then go out in two batches in the middle of the packet), each answering
// the one two before it, so that replies link within a batch, across the
// two, and into the messages of the packet before.
constexpr int kLarge = 2010;

void filllarge(const fidosystem& sys) {
  for (const char* d : {"sig", "dupes", "jam"}) sys.makedir(d);
  std::string a = tosstest::header(), b = tosstest::header();
  for (int i = 1; i <= 6; i++) a += tosstest::packed(echomsg(i));
  for (int i = 7; i <= kLarge; i++) b += tosstest::packed(echomsg(i));
  sys.writefile("in/00000001.PKT", a + tosstest::kEnd);
  sys.writefile("in/00000002.PKT", b + tosstest::kEnd);
}

// Every message once in the bases, whose files agree and whose reply links
// are whole; "" when so.
std::string checklarge(const fidosystem& sys) {
  std::string stored;
  for (const char* base : {"jam/test", "jam/other"}) {
    std::map<uint32_t, rawmsg> msgs;
    std::string why = walkbase(sys, base, stored, msgs);
    if (!why.empty()) return std::string(base) + ": " + why;
  }
  std::map<int, int> seen;
  for (size_t at = stored.find("token-"); at != std::string::npos; at = stored.find("token-", at + 1))
    seen[std::atoi(stored.c_str() + at + 6) - 1000]++;
  for (int i = 1; i <= kLarge; i++)
    if (seen[i] != 1) return "message " + std::to_string(i) + " stored " + std::to_string(seen[i]) + " times";
  return "";
}

// The numbers (among the run's pwrite64 calls) of the writes into the bases,
// from a run traced to the end.
std::vector<int> basewrites(const fidosystem& sys) {
  std::string cmd = "cd '" + sys.dir() + "' && ASAN_OPTIONS=detect_leaks=0 strace -qq -y -e trace=pwrite64 -o trace.out " +
                    VELMARIS_BIN + " -ET </dev/null >/dev/null 2>&1";
  std::vector<int> calls;
  if (std::system(cmd.c_str()) != 0) return calls;
  std::string trace = sys.readfile("trace.out");
  int n = 0;
  for (size_t at = 0; at < trace.size();) {
    size_t end = trace.find('\n', at);
    std::string line = trace.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? trace.size() : end + 1;
    if (line.compare(0, 8, "pwrite64") != 0) continue;
    n++;
    size_t close = line.find('>');
    std::string path = line.substr(0, close);
    for (const char* ext : {".jhr>", ".jdt>", ".jdx>"})
      if (path.size() >= 4 && line.compare(close - 4, 5, ext) == 0) calls.push_back(n);
  }
  return calls;
}

TEST(JamKilledToss, ATossKilledInTheMiddleOfHeldRecordsOrBetweenThemLeavesEveryMessageOnce) {
  // Killed at each write of the held records into a base and at the call
  // after it: between the files of one batch, between the bases written
  // together, and between two batches of one packet.
  if (!canstrace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  std::string config = fidosystem::defaultconfig() + kConfig;
  std::vector<int> writes;
  {
    fidosystem sys(config, kAreas);
    filllarge(sys);
    writes = basewrites(sys);
    ASSERT_EQ(checklarge(sys), "");
  }
  // Two packets, the second in two batches, each of two bases (text, headers,
  // index and base header each), and the headers answered in the file.
  ASSERT_GE(writes.size(), 24u);
  // The writes of one batch follow each other; of each such run of writes
  // the first ones (a base's first files), one in the middle (the next
  // base's), the last and the call after it.
  std::set<int> points;
  for (size_t g = 0; g < writes.size();) {
    size_t e = g;
    while (e + 1 < writes.size() && writes[e + 1] == writes[e] + 1) e++;
    for (size_t k : {g, g + 1, (g + e) / 2, e})
      if (k <= e) points.insert(writes[k]);
    points.insert(writes[e] + 1);
    g = e + 1;
  }
  int killed = 0;
  for (int n : points) {
    fidosystem sys(config, kAreas);
    filllarge(sys);
    if (killedat(sys, "pwrite64", n, "-ET")) killed++;
    runresult clean = sys.run({"-ET"});
    std::string what = "pwrite64 #" + std::to_string(n);
    ASSERT_EQ(clean.status, 0) << what << "\n" << clean.out;
    ASSERT_EQ(checklarge(sys), "") << what << "\n" << clean.out;
    for (const std::string& f : sys.listdir("in")) ASSERT_EQ(f.find(".PKT"), std::string::npos) << what << ": " << f;
  }
  std::printf("writes into the bases: %zu, points: %zu, killed tosses checked: %d\n", writes.size(), points.size(), killed);
  EXPECT_GT(static_cast<size_t>(killed), points.size() / 2);
}

TEST(JamKilledToss, RunsThatTakeTheBasesInTurnsNeverWaitForEachOther) {
  // Each run holds the locks of the bases a packet writes until its end;
  // packets that take them in the other order, tossed by four runs at once:
  // a run lets go of what it holds before it waits for a lock, so none ends
  // with the bases' lock taken ("Fatal file-sharing error").
  fidosystem sys(fidosystem::defaultconfig() + kConfig, kAreas);
  for (const char* d : {"sig", "dupes", "jam"}) sys.makedir(d);
  constexpr int kPackets = 16, kEach = 40;
  int i = 0;
  for (int p = 0; p < kPackets; p++) {
    std::string pkt = tosstest::header();
    for (int k = 0; k < kEach; k++) {
      i++;
      pm m = echomsg(i);
      // Every other packet has its messages for OTHER.JAM first.
      bool test = (k < kEach / 2) == (p % 2 == 0);
      std::string area = test ? "TEST.JAM" : "OTHER.JAM";
      m.text = "AREA:" + area + "\r\x01MSGID: " + msgid(i) + "\r" + token(i) +
               " text\r--- test\r * Origin: elsewhere (2:250/2)\rSEEN-BY: 250/2\r\x01PATH: 250/2\r";
      pkt += tosstest::packed(m);
    }
    char name[32];
    std::snprintf(name, sizeof name, "in/%08X.PKT", p + 1);
    sys.writefile(name, pkt + tosstest::kEnd);
  }
  std::string cmd = "cd '" + sys.dir() + "' && for i in 1 2 3 4; do (" + VELMARIS_BIN +
                    " -ET </dev/null >run$i.out 2>&1; echo $? >run$i.st) & done; wait";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (int r = 1; r <= 4; r++) {
    std::string n = std::to_string(r);
    EXPECT_EQ(sys.readfile("run" + n + ".st"), "0\n") << sys.readfile("run" + n + ".out");
  }
  std::string stored;
  for (const char* base : {"jam/test", "jam/other"}) {
    std::map<uint32_t, rawmsg> msgs;
    EXPECT_EQ(walkbase(sys, base, stored, msgs), "") << base;
  }
  for (int m = 1; m <= i; m++) EXPECT_EQ(count(stored, token(m)), 1) << m;
}

}  // namespace
