// JAM files far longer than any real base's (holes in the file system: a
// damaged or hostile base costs no disk), and index records of zeros as a
// crash can leave them: the runs that read them neither crash nor allocate
// their length nor take the base header for a message, and the mail in the
// base still goes out.
#include <unistd.h>

#include <fstream>

#include "common/e2e.h"
#include "msgbase/jam/jamtest.h"
#include "peers/peers.h"
#include "toss/tosstest.h"

namespace {

const char* kAreas =
    "Velmaris test system\n"
    "={dir}/jam/big BIG.JAM 2:250/2\n";

void onemessage(const std::string& base) {
  {
    jambase b;
    ASSERT_EQ(jamopen(b, base, jamopenmode::kCreate), jamresult::kOk);
    jammsghdr h = jamtest::echohdr("Local Writer", "All", "still goes");
    h.attr = kJamLocal | kJamTypeEcho;
    h.datewritten = jamtime(static_cast<uint32_t>(time(nullptr)));
    ASSERT_TRUE(jamlock(b));
    ASSERT_EQ(jamreadbase(b), jamresult::kOk);
    ASSERT_TRUE(jamappend(b, h, "Text\r"));
    jamclose(b);
  }
}

// The subjects of the base's messages, by index position.
std::vector<std::string> subjects(const std::string& base) {
  std::vector<std::string> out;
  jambase b;
  EXPECT_EQ(jamopen(b, base, jamopenmode::kRead), jamresult::kOk);
  for (uint32_t i = 0; i < jamcount(b); i++) {
    jammsghdr h;
    if (jamreadmsg(b, b.hdr.basemsgnum + i, h) != jamresult::kOk) continue;
    const std::string* s = jamfield(h, kJamSubSubject);
    out.push_back(s ? *s : "");
  }
  jamclose(b);
  return out;
}

std::vector<std::string> sent(const fidosystem& sys) {
  std::vector<std::string> subj;
  if (sys.exists("out/00FA0002.OUT"))
    for (const peers::pktmsg& m : peers::readpacket(sys.readfile("out/00FA0002.OUT")).msgs) subj.push_back(m.subj);
  return subj;
}

TEST(JamHugeFiles, ALastReadFileOfATerabyteIsNoCrash) {
  fidosystem sys(fidosystem::defaultconfig(), kAreas);
  sys.makedir("jam");
  std::string base = sys.path("jam/big");
  onemessage(base);
  ASSERT_EQ(truncate((base + ".jlr").c_str(), 1LL << 40), 0);
  runresult r = sys.run({"-ES"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(sent(sys), std::vector<std::string>{"still goes"}) << r.out;
  // The message is marked sent: a second scan sends nothing again.
  r = sys.run({"-ES"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(peers::readpacket(sys.readfile("out/00FA0002.OUT")).msgs.size(), 1u) << r.out;
}

// An index record of zeros points at the base header, where no message is.
TEST(JamHugeFiles, AnIndexRecordOfZerosIsNoMessage) {
  fidosystem sys(fidosystem::defaultconfig(), kAreas);
  sys.makedir("jam");
  std::string base = sys.path("jam/big");
  onemessage(base);
  sys.writefile("jam/big.jdx", sys.readfile("jam/big.jdx") + std::string(8, '\0'));
  // Read as a message header, the count of changes is the length of the
  // subfields: at 8 (after the scan marks #1 sent) that is one empty
  // subfield, the reserved zeros after it a text of none, and the base
  // header passes for a message.
  std::string hdr = sys.readfile("jam/big.jhr");
  hdr[8] = 7;
  hdr[9] = hdr[10] = hdr[11] = 0;
  sys.writefile("jam/big.jhr", hdr);
  runresult r = sys.run({"-ES"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(sent(sys), std::vector<std::string>{"still goes"}) << r.out;
}

// An index longer than 32-bit numbers can count: the base is refused as
// damaged, a toss keeps its packet, a pack loses nothing.
TEST(JamHugeFiles, AnIndexPastEveryNumberIsRefused) {
  fidosystem sys(fidosystem::defaultconfig() + "PurgeInfo\nBIG.JAM 100 0\nEnd\n", kAreas);
  sys.makedir("jam");
  std::string base = sys.path("jam/big");
  onemessage(base);
  ASSERT_EQ(truncate((base + ".jdx").c_str(), 1LL << 40), 0);
  runresult r = sys.run({"-P"});
  EXPECT_EQ(r.status, 0) << r.out;
  tosstest::pm m;
  m.subj = "tossed";
  m.text = "AREA:BIG.JAM\r\x01MSGID: 2:250/2 00000001\rHello\r--- test\r * Origin: far (2:250/2)\rSEEN-BY: 250/2\r";
  sys.writefile("in/00000001.PKT", tosstest::header() + tosstest::packed(m) + tosstest::kEnd);
  runresult t = sys.run({"-ET"});
  EXPECT_TRUE(sys.exists("in/00000001.PKT")) << t.out;
  ASSERT_EQ(truncate((base + ".jdx").c_str(), 8), 0);
  EXPECT_EQ(subjects(base), std::vector<std::string>{"still goes"}) << r.out;
  t = sys.run({"-ET"});
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_EQ(subjects(base), (std::vector<std::string>{"still goes", "tossed"})) << t.out;
}

// A header that ends past 4 GB (where no 32-bit offset reaches) is damage:
// the offset of the next header would wrap to the start of the file, and a
// reader walking the headers would go round for ever.
TEST(JamHugeFiles, AHeaderEndingPast4GBIsCorrupt) {
  fidosystem sys(fidosystem::defaultconfig(), kAreas);
  sys.makedir("jam");
  std::string base = sys.path("jam/big");
  onemessage(base);
  jammsghdr h = jamtest::echohdr("Far", "All", "at the end");
  std::string subs = encodejamsubs(h.subs);
  h.subfieldlen = static_cast<uint32_t>(subs.size());
  std::string rec(kJamMsgHdrSize, '\0');
  encodejamhdr(h, reinterpret_cast<uint8_t*>(rec.data()));
  rec += subs;
  uint32_t off = static_cast<uint32_t>(0x100000000ull - kJamMsgHdrSize - 8);
  {
    std::fstream f(base + ".jhr", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(off);
    f.write(rec.data(), static_cast<std::streamsize>(rec.size()));
  }
  jambase b;
  ASSERT_EQ(jamopen(b, base, jamopenmode::kRead), jamresult::kOk);
  jammsghdr got;
  uint32_t next = 0;
  jamresult r = jamreadhdrat(b, off, got, &next);
  EXPECT_TRUE(r == jamresult::kCorrupt || next > off) << jamresulttext(r) << " next " << next;
  jamclose(b);
}

}  // namespace
