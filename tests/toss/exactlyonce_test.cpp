// Every message of the input exactly once in its area and exactly once in
// each link's outbound packet: after a toss killed at any write, rename,
// link, truncation, removal, flush or open it makes (strace's fault injection),
// after a store that failed, and with a journal whose packet is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "msgbase/hudson/hudsonread.h"
#include "platform/platform.h"
#include "toss/tosstest.h"

namespace {

using tosstest::pm;

const char* kConfig =
    "SIGDIR {dir}/sig\n"
    "DUPES {dir}/dupes\n"
    "MSGDIR {dir}/hudson\n";

const char* kAreas =
    "Velmaris test system\n"
    "{dir}/echo/test TEST.ECHO 2:250/2 2:250/3\n"
    "3 TEST.HUD 2:250/2 2:250/3\n";

std::string token(int i) { return "token-" + std::to_string(1000 + i) + "-end"; }

pm echomsg(const std::string& area, int i) {
  pm m;
  m.to = "All";
  m.subj = "message " + std::to_string(i);
  m.text = "AREA:" + area + "\r\x01MSGID: 2:250/2 " + std::to_string(0xabc000 + i) + "\r" +
           token(i) + " text of the message\r--- test\r * Origin: elsewhere (2:250/2)\rSEEN-BY: 250/2\r\x01PATH: 250/2\r";
  return m;
}

// Two packets: *.MSG and Hudson echomail, a duplicate of the first message,
// and one for an unknown area (a bad copy). Several Hudson messages a packet,
// with *.MSG ones among them: the Hudson records of a packet are written
// together, after the other messages' files.
void fill(const fidosystem& sys) {
  for (const char* d : {"sig", "dupes", "hudson", "echo/test"}) sys.makedir(d);
  std::string a = tosstest::header(), b = tosstest::header();
  for (int i = 1; i <= 4; i++) a += tosstest::packed(echomsg(i == 1 ? "TEST.ECHO" : "TEST.HUD", i));
  a += tosstest::packed(echomsg("TEST.ECHO", 1));
  for (int i = 5; i <= 8; i++) b += tosstest::packed(echomsg(i == 6 ? "TEST.ECHO" : "TEST.HUD", i));
  b += tosstest::packed(echomsg("NO.SUCH.AREA", 9));
  sys.writefile("in/00000001.PKT", a + std::string(2, '\0'));
  sys.writefile("in/00000002.PKT", b + std::string(2, '\0'));
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The text of a Hudson MSGTXT.BBS: blocks of 256 bytes, a length byte and 255 characters.
std::string hudsontexts(const std::string& raw) {
  std::string out;
  for (size_t at = 0; at + 256 <= raw.size(); at += 256) {
    size_t n = static_cast<unsigned char>(raw[at]);
    out.append(raw, at + 1, n > 255 ? 255 : n);
  }
  return out;
}

// Walks the packed messages of an outbound packet; false when anything but
// whole messages and one end mark at the very end is found.
bool wholepacket(const std::string& p, std::string& texts, std::string& why) {
  if (p.size() < 60) {
    why = "shorter than a header and an end mark";
    return false;
  }
  size_t at = 58;
  for (;;) {
    if (at + 2 > p.size()) {
      why = "no end mark";
      return false;
    }
    unsigned type = static_cast<unsigned char>(p[at]) | static_cast<unsigned char>(p[at + 1]) << 8;
    if (type == 0) {
      if (at + 2 != p.size()) why = "end mark in the middle at " + std::to_string(at);
      return at + 2 == p.size();
    }
    if (type != 2) {
      why = "no message at " + std::to_string(at);
      return false;
    }
    at += 14;
    for (int s = 0; s < 5; s++) {
      size_t nul = p.find('\0', at);
      if (nul == std::string::npos) {
        why = "cut message";
        return false;
      }
      if (s == 4) texts += p.substr(at, nul - at);
      at = nul + 1;
    }
  }
}

// What the system holds after the runs, checked without our codecs.
void check(const fidosystem& sys, const std::string& what) {
  std::string stored;
  for (const std::string& f : sys.listdir("echo/test")) {
    std::string bytes = sys.readfile("echo/test/" + f);
    EXPECT_FALSE(bytes.empty()) << what << ": empty " << f;
    EXPECT_NE(f.find(".MSG"), std::string::npos) << what << ": left behind " << f;
    stored += bytes;
  }
  stored += hudsontexts(sys.readfile("hudson/MSGTXT.BBS"));
  hudsonimage img;
  std::string bad;
  EXPECT_TRUE(loadbase(sys.path("hudson"), img, bad)) << what << ": " << bad;
  for (const std::string& f : verifybase(img)) ADD_FAILURE() << what << ": Hudson base: " << f;
  std::string out = sys.readfile("out/00FA0003.OUT"), sent, why;
  EXPECT_TRUE(wholepacket(out, sent, why)) << what << ": " << why;
  for (int i = 1; i <= 8; i++) {
    EXPECT_EQ(count(stored, token(i)), 1) << what << ": stored, message " << i;
    EXPECT_EQ(count(sent, token(i)), 1) << what << ": sent, message " << i;
  }
  std::string dupes;
  for (const std::string& f : sys.listdir("dupes")) dupes += sys.readfile("dupes/" + f);
  EXPECT_EQ(count(dupes, token(1)), 1) << what << ": duplicate copies";
  for (const std::string& f : sys.listdir("out"))
    EXPECT_EQ(f.find(".bsy"), std::string::npos) << what << ": busy flag " << f;
  for (const std::string& f : sys.listdir("in"))
    EXPECT_EQ(f.find(".PKT"), std::string::npos) << what << ": packet left " << f;
}

// Runs velmaris -ET under strace, killed at the nth call of `call`; true
// when the kill happened (the run did not get that far otherwise).
TEST(ExactlyOnce, ATossKilledAtAnyCallLeavesEveryMessageOnce) {
  if (!canstrace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  std::string config = fidosystem::defaultconfig() + kConfig;
  int points = 0;
  for (const char* call : {"write", "pwrite64", "rename,renameat2", "linkat", "ftruncate",
                           "unlink", "openat", "fsync,syncfs"}) {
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

// Three *.MSG areas with a signature file each, whose messages take turns,
// so that all three are held at once; the second packet brings copies of
// messages of the first. The first area's signature file holds signatures
// from an earlier run (more than a SIGKEEP of 50, so that the end of the
// first packet rewrites it).
const char* kHeldAreas =
    "Velmaris test system\n"
    "{dir}/echo/one AREA.ONE 2:250/2 2:250/3\n"
    "{dir}/echo/two BETA.TWO 2:250/2 2:250/3\n"
    "{dir}/echo/three CHI.THREE 2:250/2 2:250/3\n";
const char* kHeldTags[] = {"AREA.ONE", "BETA.TWO", "CHI.THREE"};
const char* kHeldDirs[] = {"echo/one", "echo/two", "echo/three"};
const char* kHeldSigs[] = {"sig/A-E/AREA!ONE.DUP", "sig/A-E/BETA!TWO.DUP", "sig/A-E/CHI!THRE.DUP"};
constexpr int kHeldSeeds = 55;

uint32_t bitcrc(const std::string& s, uint32_t crc = 0xFFFFFFFFu) {
  for (unsigned char c : s) {
    crc ^= c;
    for (int k = 0; k < 8; k++) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return crc;
}

// The signature of echomsg(area, i): its body as stored, the upper-case
// to-name and the date without its seconds.
std::string heldsig(int i) {
  std::string body = token(i) + " text of the message\r--- test\r * Origin: elsewhere (2:250/2)\r";
  uint32_t crc = bitcrc("05 Mar 93  14:07", bitcrc("ALL", bitcrc(body)));
  std::string rec;
  for (int k = 0; k < 4; k++) rec.push_back(static_cast<char>(crc >> (8 * k)));
  return rec;
}

// The sum method's files (records of a u16 sum and a u32 date), and how
// many earlier records the first holds: message 4 brings it to SIGKEEP 100
// less 10, where it is shortened to its newest 50 in the middle of the packet.
const char* kHeldSumSigs[] = {"sig/A-E/AREA!ONE.SIG", "sig/A-E/BETA!TWO.SIG", "sig/A-E/CHI!THRE.SIG"};
constexpr int kHeldSumSeeds = 88;

void fillheld(const fidosystem& sys) {
  for (const char* d : {"sig/A-E", "dupes", "echo/one", "echo/two", "echo/three"}) sys.makedir(d);
  std::string seeds, sums;
  for (int i = 0; i < kHeldSeeds; i++) seeds += heldsig(5000 + i);
  sys.writefile(kHeldSigs[0], seeds);
  for (int i = 0; i < kHeldSumSeeds; i++) {
    tosstest::le16(sums, static_cast<uint16_t>(60000 + i));
    tosstest::le16(sums, 1);  // a date value of 1: no message's
    tosstest::le16(sums, 0);
  }
  sys.writefile(kHeldSumSigs[0], sums);
  std::string a = tosstest::header(), b = tosstest::header();
  for (int i = 1; i <= 6; i++) a += tosstest::packed(echomsg(kHeldTags[(i - 1) % 3], i));
  for (int i = 7; i <= 9; i++) b += tosstest::packed(echomsg(kHeldTags[(i - 1) % 3], i));
  for (int i = 1; i <= 3; i++) b += tosstest::packed(echomsg(kHeldTags[(i - 1) % 3], i));
  sys.writefile("in/00000001.PKT", a + std::string(2, '\0'));
  sys.writefile("in/00000002.PKT", b + std::string(2, '\0'));
}

void checkheld(const fidosystem& sys, const std::string& what, bool summethod = false) {
  for (int area = 0; area < 3; area++) {
    std::string stored;
    for (const std::string& f : sys.listdir(kHeldDirs[area])) stored += sys.readfile(std::string(kHeldDirs[area]) + "/" + f);
    if (summethod) {
      // Told by their number: the newest 50 of the first file and message
      // 7 after them; three in the others. The copies below prove them.
      for (int i = area + 1; i <= 9; i += 3) EXPECT_EQ(count(stored, token(i)), 1) << what << ": stored, message " << i;
      EXPECT_EQ(sys.readfile(kHeldSumSigs[area]).size(), (area == 0 ? 51u : 3u) * 6u) << what << ": " << kHeldSumSigs[area];
      continue;
    }
    std::string sigs = sys.readfile(kHeldSigs[area]);
    EXPECT_EQ(sigs.size() % 4, 0u) << what << ": " << kHeldSigs[area];
    for (int i = area + 1; i <= 9; i += 3) {
      EXPECT_EQ(count(stored, token(i)), 1) << what << ": stored, message " << i;
      int found = 0;
      for (size_t at = 0; at + 4 <= sigs.size(); at += 4) found += sigs.compare(at, 4, heldsig(i)) == 0;
      EXPECT_EQ(found, 1) << what << ": signature of message " << i << " in " << kHeldSigs[area];
    }
  }
  // Each is sent on once, with the packet whole.
  std::string sent, why;
  EXPECT_TRUE(wholepacket(sys.readfile("out/00FA0003.OUT"), sent, why)) << what << ": " << why;
  for (int i = 1; i <= 9; i++) EXPECT_EQ(count(sent, token(i)), 1) << what << ": sent, message " << i;
  // The copies in the second packet are caught, each once.
  std::string dupes;
  for (const std::string& f : sys.listdir("dupes")) dupes += sys.readfile("dupes/" + f);
  for (int i = 1; i <= 3; i++) EXPECT_EQ(count(dupes, token(i)), 1) << what << ": copy of message " << i;
  for (const std::string& f : sys.listdir("in"))
    EXPECT_EQ(f.find(".PKT"), std::string::npos) << what << ": packet left " << f;
}

// SIGKEEP 50: the three rings are held at once and the first file is
// trimmed. SIGKEEP 200,000: the memory for rings holds only one of that
// size, so every change of area gives the ring back in the middle of a
// message, its new records written for the messages before. The sum
// method: its first file is shortened and rewritten in the middle of the
// first packet, while the records of the other areas are held.
struct heldcase {
  const char* name;
  const char* settings;
  size_t firstrecs;  // records in the first area's file after an uninterrupted run
  int firstseed;     // the earlier signature it begins with
  bool summethod;    // OLDDUPE: the name-and-subject sum, whose ring is rewritten at once when shortened
};
const heldcase kHeldCases[] = {
    {"three rings", "SIGKEEP 50\n", 40 + 3, 5000 + kHeldSeeds - 40, false},
    {"one ring taking turns", "SIGKEEP 200000\n", kHeldSeeds + 3, 5000, false},
    {"sum method", "SIGKEEP 100\nOLDDUPE\n", 0, 0, true},
};

TEST(ExactlyOnce, ATossKilledWithSeveralAreasHeldLeavesEveryMessageAndSignatureOnce) {
  if (!canstrace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  for (const heldcase& hc : kHeldCases) {
    std::string config = fidosystem::defaultconfig() + "SIGDIR {dir}/sig\nDUPES {dir}/dupes\n" + hc.settings;
    {
      // Uninterrupted, the first file holds the earlier signatures it keeps
      // and messages 1, 4, 7.
      fidosystem sys(config, kHeldAreas);
      fillheld(sys);
      runresult r = sys.run({"-ET"});
      EXPECT_EQ(r.status, 0) << hc.name << "\n" << r.out;
      checkheld(sys, std::string(hc.name) + ", uninterrupted", hc.summethod);
      if (!hc.summethod) {
        std::string first = sys.readfile(kHeldSigs[0]);
        ASSERT_EQ(first.size(), hc.firstrecs * 4u) << hc.name;
        EXPECT_EQ(first.substr(0, 4), heldsig(hc.firstseed)) << hc.name;
        EXPECT_EQ(first.substr(first.size() - 12), heldsig(1) + heldsig(4) + heldsig(7)) << hc.name;
      }
    }
    int points = 0;
    for (const char* call : {"write", "pwrite64", "rename,renameat2", "ftruncate", "unlink",
                             "openat", "close", "fsync,syncfs"}) {
      for (int n = 1; n < 400; n++) {
        fidosystem sys(config, kHeldAreas);
        fillheld(sys);
        bool killed = killedat(sys, call, n, "-ET");
        runresult clean = sys.run({"-ET"});
        std::string what = std::string(hc.name) + ", " + call + " #" + std::to_string(n);
        EXPECT_EQ(clean.status, 0) << what << "\n" << clean.out;
        checkheld(sys, what, hc.summethod);
        if (::testing::Test::HasFailure()) {
          std::printf("%s\n", clean.out.c_str());
          return;
        }
        if (!killed) break;
        points++;
      }
    }
    std::printf("%s: killed tosses checked: %d\n", hc.name, points);
    EXPECT_GT(points, 20) << hc.name;
  }
}

// A *.MSG file as a message editor writes it, from the header layout.
std::string editedmsg(const std::string& text, uint16_t attr) {
  auto field = [](const std::string& v, size_t width) {
    std::string f = v.substr(0, width - 1);
    return f + std::string(width - f.size(), '\0');
  };
  std::string h = field("Ann Local", 36) + field("All", 36) + field("Local subject", 72) +
                  field("05 Mar 93  14:07:59", 20);
  for (uint16_t v : {0, 0, 1, 0, 250, 250, 0, 0, 0, 0, 0}) tosstest::le16(h, v);
  tosstest::le16(h, attr);
  tosstest::le16(h, 0);
  return h + text;
}

TEST(ExactlyOnce, AScanKilledAtAnyCallExportsEveryMessageOnce) {
  if (!canstrace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  constexpr uint16_t kLocal = 0x0100;
  int points = 0;
  for (const char* call : {"write", "pwrite64", "rename,renameat2", "unlink", "openat"}) {
    for (int n = 1; n < 300; n++) {
      fidosystem sys(fidosystem::defaultconfig(),
                     "Velmaris test system\n{dir}/echo/test TEST.ECHO 2:250/2 2:250/3\n");
      sys.makedir("echo/test");
      for (int i = 1; i <= 3; i++)
        sys.writefile("echo/test/" + std::to_string(i + 1) + ".MSG",
                      editedmsg(token(i) + " written here\r", kLocal));
      bool killed = killedat(sys, call, n, "-ES");
      runresult clean = sys.run({"-ES"});
      std::string what = std::string(call) + " #" + std::to_string(n);
      EXPECT_EQ(clean.status, 0) << what << "\n" << clean.out;
      std::string sent, why, stored;
      EXPECT_TRUE(wholepacket(sys.readfile("out/00FA0003.OUT"), sent, why)) << what << ": " << why;
      for (const std::string& f : sys.listdir("echo/test")) {
        EXPECT_NE(f.find(".MSG"), std::string::npos) << what << ": left behind " << f;
        stored += sys.readfile("echo/test/" + f);
      }
      for (int i = 1; i <= 3; i++) {
        EXPECT_EQ(count(sent, token(i)), 1) << what << ": sent, message " << i;
        EXPECT_EQ(count(stored, token(i)), 1) << what << ": kept, message " << i;
      }
      if (::testing::Test::HasFailure()) {
        std::printf("%s\n", clean.out.c_str());
        return;
      }
      if (!killed) break;
      points++;
    }
  }
  std::printf("killed scans checked: %d\n", points);
}

TEST(ExactlyOnce, RunsStartedAtTheSameMomentStoreAndSendEveryMessageOnce) {
  // Cron, the mailer's hook and a sysop at once: each run waits for the one
  // before it, none takes another's SHARE test for a missing configuration.
  fidosystem sys(fidosystem::defaultconfig() + kConfig, kAreas);
  fill(sys);
  std::string cmd = "cd '" + sys.dir() + "' && for i in 1 2 3 4 5 6; do (" + VELMARIS_BIN +
                    " -ET </dev/null >run$i.out 2>&1; echo $? >run$i.st) & done; wait";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (int i = 1; i <= 6; i++) {
    std::string n = std::to_string(i);
    EXPECT_EQ(sys.readfile("run" + n + ".st"), "0\n") << sys.readfile("run" + n + ".out");
    sys.removefile("run" + n + ".st");
    sys.removefile("run" + n + ".out");
  }
  check(sys, "six runs at once");
}

TEST(ExactlyOnce, AFailedStoreTakesBackWhatTheMessageSentToLinks) {
  // OTHER.ECHO has no free message number: its message reaches the link's
  // packet first, then cannot be stored, and the packet is kept. The retry
  // must not send the link a second copy.
  fidosystem sys(fidosystem::defaultconfig(), "Velmaris test system\n"
                                              "{dir}/echo/test TEST.ECHO 2:250/2 2:250/3\n"
                                              "{dir}/echo/other OTHER.ECHO 2:250/2 2:250/3\n");
  sys.makedir("echo/test");
  sys.makedir("echo/other");
  sys.writefile("echo/other/65535.MSG", "no number is free above this one");
  std::string p = tosstest::header();
  for (int i = 1; i <= 3; i++) p += tosstest::packed(echomsg(i == 2 ? "OTHER.ECHO" : "TEST.ECHO", i));
  sys.writefile("in/00000001.PKT", p + std::string(2, '\0'));
  runresult first = sys.run({"-ET"});
  ASSERT_TRUE(sys.exists("in/00000001.PKT")) << first.out;
  std::string sent, why;
  EXPECT_TRUE(wholepacket(sys.readfile("out/00FA0003.OUT"), sent, why)) << why;
  EXPECT_EQ(count(sent, token(1)), 1) << first.out;
  EXPECT_EQ(count(sent, token(2)), 0) << first.out;

  sys.removefile("echo/other/65535.MSG");
  runresult again = sys.run({"-ET"});
  sent.clear();
  EXPECT_TRUE(wholepacket(sys.readfile("out/00FA0003.OUT"), sent, why)) << why;
  for (int i = 1; i <= 3; i++) EXPECT_EQ(count(sent, token(i)), 1) << i << "\n" << again.out;
  EXPECT_FALSE(sys.exists("in/00000001.PKT")) << again.out;
}

TEST(ExactlyOnce, ATossIntoTwoHudsonBasesKilledAtAnyCallLeavesEveryMessageOnce) {
  // The messages of a packet take turns between two bases, and one area of
  // the first has an /AND partner in the second: the records held for one
  // base are written when the other is written to, in the middle of a
  // message too.
  if (!canstrace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  const char* areas =
      "Velmaris test system\n"
      "3 TEST.HUD 2:250/2 2:250/3\n"
      "4@{dir}/other OTHER.HUD 2:250/2 2:250/3\n"
      "5 AND.HUD 2:250/2 2:250/3\n"
      "/AND 6@{dir}/other\n";
  auto fillboth = [](const fidosystem& sys) {
    sys.makedir("hudson");
    sys.makedir("other");
    std::string a = tosstest::header(), b = tosstest::header();
    const char* tags[] = {"TEST.HUD", "OTHER.HUD", "AND.HUD", "TEST.HUD", "OTHER.HUD", "OTHER.HUD"};
    for (int i = 1; i <= 3; i++) a += tosstest::packed(echomsg(tags[i - 1], i));
    for (int i = 4; i <= 6; i++) b += tosstest::packed(echomsg(tags[i - 1], i));
    sys.writefile("in/00000001.PKT", a + std::string(2, '\0'));
    sys.writefile("in/00000002.PKT", b + std::string(2, '\0'));
  };
  int points = 0;
  for (const char* call : {"write", "openat", "ftruncate", "fsync,syncfs"}) {
    for (int n = 1; n < 300; n++) {
      fidosystem sys(fidosystem::defaultconfig() + "MSGDIR {dir}/hudson\n", areas);
      fillboth(sys);
      bool killed = killedat(sys, call, n, "-ET");
      runresult clean = sys.run({"-ET"});
      std::string what = std::string(call) + " #" + std::to_string(n);
      EXPECT_EQ(clean.status, 0) << what << "\n" << clean.out;
      std::string stored[2];
      for (int b = 0; b < 2; b++) {
        const char* dir = b ? "other" : "hudson";
        stored[b] = hudsontexts(sys.readfile(std::string(dir) + "/MSGTXT.BBS"));
        hudsonimage img;
        std::string why;
        EXPECT_TRUE(loadbase(sys.path(dir), img, why)) << what << ": " << why;
        for (const std::string& f : verifybase(img)) ADD_FAILURE() << what << ": " << dir << ": " << f;
      }
      std::string sent, why;
      EXPECT_TRUE(wholepacket(sys.readfile("out/00FA0003.OUT"), sent, why)) << what << ": " << why;
      for (int i = 1; i <= 6; i++) {
        bool other = i == 2 || i >= 5;
        EXPECT_EQ(count(stored[0], token(i)), other ? 0 : 1) << what << ": first base, message " << i;
        EXPECT_EQ(count(stored[1], token(i)), other || i == 3 ? 1 : 0) << what << ": second base, message " << i;
        EXPECT_EQ(count(sent, token(i)), 1) << what << ": sent, message " << i;
      }
      if (::testing::Test::HasFailure()) {
        std::printf("%s\n", clean.out.c_str());
        return;
      }
      if (!killed) break;
      points++;
    }
  }
  std::printf("killed tosses checked: %d\n", points);
  EXPECT_GT(points, 10);
}

TEST(ExactlyOnce, AFailedStoreKeepsTheHudsonMessagesBeforeItInItsPacket) {
  // The Hudson records of a packet are held until its end. Message 3 is
  // held for board 4, then its /AND partner's *.MSG copy cannot be made: it
  // takes back its own changes only (its held record too), and the Hudson
  // messages before it are written and stay when the packet is kept.
  fidosystem sys(fidosystem::defaultconfig() + "MSGDIR {dir}/hudson\n",
                 "Velmaris test system\n"
                 "3 TEST.HUD 2:250/2 2:250/3\n"
                 "4 HUD.AND 2:250/2 2:250/3\n"
                 "/AND {dir}/echo/other 2:250/2\n");
  sys.makedir("hudson");
  sys.makedir("echo/other");
  sys.writefile("echo/other/65535.MSG", "no number is free above this one");
  std::string p = tosstest::header();
  for (int i = 1; i <= 5; i++) p += tosstest::packed(echomsg(i == 3 ? "HUD.AND" : "TEST.HUD", i));
  sys.writefile("in/00000001.PKT", p + std::string(2, '\0'));
  runresult first = sys.run({"-ET"});
  ASSERT_TRUE(sys.exists("in/00000001.PKT")) << first.out;
  std::string stored = hudsontexts(sys.readfile("hudson/MSGTXT.BBS"));
  for (int i = 1; i <= 5; i++) EXPECT_EQ(count(stored, token(i)), i < 3 ? 1 : 0) << i << "\n" << first.out;
  std::string why, sent;
  EXPECT_TRUE(wholepacket(sys.readfile("out/00FA0003.OUT"), sent, why)) << why;
  for (int i = 1; i <= 5; i++) EXPECT_EQ(count(sent, token(i)), i < 3 ? 1 : 0) << i << "\n" << first.out;
  hudsonimage img;
  ASSERT_TRUE(loadbase(sys.path("hudson"), img, why)) << why;
  EXPECT_TRUE(verifybase(img).empty());
  EXPECT_EQ(img.info.high, 2);

  sys.removefile("echo/other/65535.MSG");
  runresult again = sys.run({"-ET"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_FALSE(sys.exists("in/00000001.PKT")) << again.out;
  stored = hudsontexts(sys.readfile("hudson/MSGTXT.BBS"));
  std::string partner;
  for (const std::string& f : sys.listdir("echo/other")) partner += sys.readfile("echo/other/" + f);
  EXPECT_EQ(count(partner, token(3)), 1) << again.out;
  sent.clear();
  EXPECT_TRUE(wholepacket(sys.readfile("out/00FA0003.OUT"), sent, why)) << why;
  for (int i = 1; i <= 5; i++) {
    EXPECT_EQ(count(stored, token(i)), 1) << i << "\n" << again.out;
    EXPECT_EQ(count(sent, token(i)), 1) << i << "\n" << again.out;
  }
  ASSERT_TRUE(loadbase(sys.path("hudson"), img, why)) << why;
  EXPECT_TRUE(verifybase(img).empty());
  EXPECT_EQ(img.info.high, 5);
  EXPECT_EQ(img.info.board[3], 1);
}

// Packets are deleted only after one flush made for several of them: a run
// killed before that flush leaves them to the next run, which deletes them
// first and never tosses them again; a packet that has taken the name of one
// of them since is tossed in full.
TEST(ExactlyOnce, PacketsTossedByAKilledRunAreDeletedByTheNextOne) {
  if (!canstrace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  for (bool replaced : {false, true}) {
    fidosystem sys(fidosystem::defaultconfig() + kConfig, kAreas);
    fill(sys);
    std::string p3 = tosstest::header();
    for (int i = 10; i <= 11; i++) p3 += tosstest::packed(echomsg("TEST.ECHO", i));
    sys.writefile("in/00000003.PKT", p3 + std::string(2, '\0'));
    // All three wait for the one flush at the end of the toss.
    ASSERT_TRUE(killedat(sys, "syncfs", 1, "-ET"));
    for (const char* p : {"in/00000001.PKT", "in/00000002.PKT", "in/00000003.PKT"})
      EXPECT_TRUE(sys.exists(p)) << p;
    std::string other = tosstest::header() + tosstest::packed(echomsg("TEST.ECHO", 12)) +
                        std::string(2, '\0');
    if (replaced) {
      sys.removefile("in/00000003.PKT");
      sys.writefile("in/00000003.PKT", other);
    }
    runresult r = sys.run({"-ET"}, {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq",
                                    "-o", sys.path("flushes.txt"), "-e", "trace=syncfs,sync"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* n : {"00000001.PKT", "00000002.PKT"})
      EXPECT_TRUE(contains(r.out, std::string(" Toss journal: packet ") + n +
                                      ", tossed by the run before, deleted\n"))
          << n << "\n" << r.out;
    EXPECT_EQ(contains(r.out, " Toss journal: packet 00000003.PKT, tossed"), !replaced) << r.out;
    EXPECT_EQ(contains(r.out, "Searching packet"), replaced) << r.out;
    // The run before wrote to file systems this one does not know of: it
    // flushes them all once, and makes no flush of its own for nothing.
    std::string flushes = sys.readfile("flushes.txt");
    EXPECT_EQ(count(flushes, "sync()"), 1) << flushes;
    EXPECT_EQ(count(flushes, "syncfs("), replaced ? 1 : 0) << flushes;
    check(sys, replaced ? "a packet in the place of one" : "killed before the flush");
    std::string stored;
    for (const std::string& f : sys.listdir("echo/test")) stored += sys.readfile("echo/test/" + f);
    for (int i = 10; i <= 12; i++)
      EXPECT_EQ(count(stored, token(i)), i == 12 && !replaced ? 0 : 1) << replaced << " " << i;
  }
}

// More packets than one flush is made for (32), one message each: the
// first 32 are flushed in the background while the rest are tossed, and
// deleted once that flush has ended; the rest wait for the flush at the end.
constexpr int kManyPackets = 35;
const char* kManyAreas = "Velmaris test system\n{dir}/echo/test TEST.ECHO 2:250/2 2:250/3\n";

std::string manyname(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "%08X.PKT", i);
  return name;
}

void fillmany(const fidosystem& sys, int packets = kManyPackets) {
  sys.makedir("echo/test");
  for (int i = 1; i <= packets; i++)
    sys.writefile("in/" + manyname(i),
                  tosstest::header() + tosstest::packed(echomsg("TEST.ECHO", i)) + std::string(2, '\0'));
}

void checkmany(const fidosystem& sys, const std::string& what, int packets = kManyPackets) {
  std::string stored, sent, why;
  for (const std::string& f : sys.listdir("echo/test")) stored += sys.readfile("echo/test/" + f);
  EXPECT_TRUE(wholepacket(sys.readfile("out/00FA0003.OUT"), sent, why)) << what << ": " << why;
  for (int i = 1; i <= packets; i++) {
    EXPECT_EQ(count(stored, token(i)), 1) << what << ": stored, message " << i;
    EXPECT_EQ(count(sent, token(i)), 1) << what << ": sent, message " << i;
  }
  for (const std::string& f : sys.listdir("in"))
    EXPECT_EQ(f.find(".PKT"), std::string::npos) << what << ": packet left " << f;
}

// The syncfs calls of the flushes made slow: the toss goes on while one runs.
const char* kSlowFlush = "-e inject=syncfs:delay_enter=60000";

TEST(ExactlyOnce, APacketIsDeletedOnlyAfterAFlushThatStartedAfterItsMessagesWereWritten) {
  if (!canstrace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  fidosystem sys(fidosystem::defaultconfig(), kManyAreas);
  fillmany(sys);
  runresult r = sys.run({"-ET"}, {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-o",
                                  sys.path("calls.txt"), "-e", "trace=syncfs,linkat,unlink,unlinkat", "-e",
                                  "inject=syncfs:delay_enter=150000"});
  EXPECT_EQ(r.status, 0) << r.out;
  checkmany(sys, "a toss of many packets");
  EXPECT_EQ(count(r.out, " Packet tossed and deleted.\n"), kManyPackets) << r.out;
  // Each message file is linked under its name once (message k is packet
  // k's); each flush is a syncfs that starts and, later, ends.
  std::vector<std::string> lines;
  {
    std::string calls = sys.readfile("calls.txt");
    for (size_t at = 0, nl; at < calls.size(); at = nl + 1) {
      nl = calls.find('\n', at);
      if (nl == std::string::npos) nl = calls.size();
      lines.push_back(calls.substr(at, nl - at));
    }
  }
  std::vector<size_t> linked;
  // The lines where a syncfs starts and ends (one line when nothing came between).
  constexpr size_t kRuns = std::string::npos;
  std::vector<std::pair<size_t, size_t>> flushes;
  std::map<int, size_t> deleted;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& l = lines[i];
    if (contains(l, "linkat(") && contains(l, ".MSG\"")) linked.push_back(i);
    if (contains(l, "syncfs(")) flushes.push_back({i, contains(l, "unfinished") ? kRuns : i});
    if (contains(l, "syncfs resumed") && !flushes.empty()) flushes.back().second = i;
    for (int k = 1; k <= kManyPackets && contains(l, "unlink"); k++)
      if (contains(l, manyname(k))) deleted[k] = i;
  }
  ASSERT_EQ(linked.size(), static_cast<size_t>(kManyPackets)) << sys.readfile("calls.txt");
  ASSERT_GE(flushes.size(), 2u) << sys.readfile("calls.txt");
  bool overlapped = false;
  for (int k = 1; k <= kManyPackets; k++) {
    ASSERT_TRUE(deleted.count(k)) << k;
    size_t flushedat = 0;
    for (const auto& f : flushes)
      if (f.first > linked[k - 1] && f.second != kRuns) {
        flushedat = f.second;
        break;
      }
    EXPECT_GT(flushedat, 0u) << "packet " << k << ": no flush after its message";
    EXPECT_GT(deleted[k], flushedat) << "packet " << k << " deleted before the flush that covers it ended";
    for (const auto& f : flushes) overlapped = overlapped || (linked[k - 1] > f.first && linked[k - 1] < f.second);
  }
  EXPECT_TRUE(overlapped) << "no message was stored while a flush ran\n" << sys.readfile("calls.txt");
}

// A toss of kManyPackets killed at each of `calls` from the start of the
// first flush on (the ones before are the other sweeps'), `slow`: with the
// flushes made slow, so that the toss goes on while one runs. Gives the
// kills made.
int killsfromfirstflush(const char* calls, bool slow) {
  int from = 1;
  if (std::string(calls) != "syncfs") {
    fidosystem sys(fidosystem::defaultconfig(), kManyAreas);
    fillmany(sys);
    std::vector<std::string> under{"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-o",
                                   sys.path("calls.txt"), "-e", std::string("trace=syncfs,") + calls};
    if (slow) under.insert(under.end(), {"-e", std::string(kSlowFlush).substr(3)});
    EXPECT_EQ(sys.run({"-ET"}, under).status, 0);
    std::string trace = sys.readfile("calls.txt");
    size_t first = trace.find("syncfs(");
    EXPECT_NE(first, std::string::npos) << trace;
    if (first == std::string::npos) return 0;
    // strace counts the calls of each thread apart (*.MSG files are made by
    // several): the sweep starts at the number the busiest of them has
    // reached when the flush starts, which every thread reaches after.
    std::map<std::string, int> perthread;
    std::string before = trace.substr(0, trace.rfind('\n', first) + 1);
    for (size_t at = 0; at < before.size();) {
      size_t nl = before.find('\n', at);
      std::string line = before.substr(at, nl - at);
      at = nl + 1;
      if (!contains(line, " resumed>")) perthread[line.substr(0, line.find(' '))]++;
    }
    int most = 0;
    for (const auto& [tid, n] : perthread) most = std::max(most, n);
    from += most;
  }
  int points = 0;
  for (int n = from; n < 400; n++) {
    fidosystem sys(fidosystem::defaultconfig(), kManyAreas);
    fillmany(sys);
    bool killed = killedat(sys, calls, n, "-ET", slow ? kSlowFlush : "");
    std::string what = std::string(calls) + (slow ? " (slow flush)" : "") + " #" + std::to_string(n);
    if (killed && std::string(calls) == "syncfs" && n == 1) {
      // The first flush is the one for the first 32 packets: not one of
      // them went before it ended.
      for (int k = 1; k <= 32; k++) EXPECT_TRUE(sys.exists("in/" + manyname(k))) << what << ": packet " << k;
    }
    runresult clean = sys.run({"-ET"});
    EXPECT_EQ(clean.status, 0) << what << "\n" << clean.out;
    checkmany(sys, what);
    if (::testing::Test::HasFailure()) {
      std::printf("%s\n", clean.out.c_str());
      return points;
    }
    if (!killed) break;
    points++;
  }
  std::printf("%s%s: killed at %d calls from #%d on\n", calls, slow ? " (slow flush)" : "", points, from);
  return points;
}

// Killed while a flush runs in the background: at its syncfs and fsync, and
// at the calls of the toss that goes on meanwhile. The packets it covers are
// still there, and the next run deletes them after its own flush.
TEST(ExactlyOnce, ATossKilledWhileAFlushRunsLeavesEveryMessageOnce) {
  if (!canstrace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  int points = 0;
  for (const char* calls : {"syncfs", "fsync"}) points += killsfromfirstflush(calls, false);
  for (const char* calls : {"linkat", "write"}) points += killsfromfirstflush(calls, true);
  EXPECT_GT(points, 20);
}

// Killed between the end of a flush and the deletions of its packets, and
// among them (with a quick flush they come between two packets).
TEST(ExactlyOnce, ATossKilledBeforeTheFlushedPacketsAreDeletedLeavesEveryMessageOnce) {
  if (!canstrace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  EXPECT_GT(killsfromfirstflush("unlink,unlinkat", false), 30);
}

// Packets that cannot be deleted (another program holds them open) keep
// their slots in the journal. Once every slot is taken the toss stops: a
// packet tossed then would be known to no journal when its deletion failed,
// and tossed again by the next run.
TEST(ExactlyOnce, PacketsThatCannotBeDeletedFillTheJournalAndTheTossStops) {
  constexpr int kPackets = 66, kSlots = 62;
  fidosystem sys(fidosystem::defaultconfig(), kManyAreas);
  fillmany(sys, kPackets);
  std::vector<int> held;
  for (int i = 1; i <= kPackets; i++) {
    held.push_back(shareopen(sys.path("in/" + manyname(i)), kRead, kDenyNone));
    ASSERT_GE(held.back(), 0) << i;
  }
  runresult first = sys.run({"-ET"});
  EXPECT_TRUE(contains(first.out, " Error: tossed packets could not be deleted; the rest of the inbound is left for a later run\n"))
      << first.out;
  EXPECT_EQ(count(first.out, "Searching packet"), kSlots) << first.out;
  EXPECT_EQ(count(first.out, "Packet tossed and deleted"), 0) << first.out;
  for (int h : held) fileclose(h);
  runresult again = sys.run({"-ET"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(count(again.out, ", tossed by the run before, deleted\n"), kSlots) << again.out;
  EXPECT_EQ(count(again.out, "Searching packet"), kPackets - kSlots) << again.out;
  checkmany(sys, "packets held open", kPackets);
}

TEST(ExactlyOnce, AJournalWhosePacketIsGoneIsUndoneAndCleared) {
  if (!canstrace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  // Killed as the first message file takes its name: that message is open.
  // The packets are then taken away by hand.
  fidosystem sys(fidosystem::defaultconfig() + kConfig, kAreas);
  fill(sys);
  ASSERT_TRUE(killedat(sys, "rename,renameat2", 1, "-ET"));
  ASSERT_TRUE(sys.exists("VELMARIS.JNL"));
  std::string kept = sys.readfile("in/00000001.PKT");
  sys.removefile("in/00000001.PKT");
  sys.removefile("in/00000002.PKT");
  runresult r = sys.run({"-ET"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " Toss journal names packet 00000001.PKT, which is no longer in the inbound; cleared\n"))
      << r.out;
  // A packet of that name that is not the one interrupted is tossed whole.
  sys.writefile("in/00000001.PKT", kept);
  runresult again = sys.run({"-ET"});
  EXPECT_FALSE(contains(again.out, "Resuming")) << again.out;
  std::string stored;
  for (const std::string& f : sys.listdir("echo/test")) stored += sys.readfile("echo/test/" + f);
  stored += hudsontexts(sys.readfile("hudson/MSGTXT.BBS"));
  for (int i = 1; i <= 4; i++) EXPECT_EQ(count(stored, token(i)), 1) << i << "\n" << again.out;
}

}  // namespace
