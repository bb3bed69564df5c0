// Echomail sent on to two links: the messages for each link's packet are
// written together, several at a time. A toss killed at any call on either
// packet (before a write of held messages, between its two writes, after
// them), or whose write there fails (disk full), leaves after a clean run
// every message exactly once in its area and once in each link's packet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/e2e.h"
#include "toss/tosstest.h"

namespace {

using tosstest::pm;

const char* kConfig = "SIGDIR {dir}/sig\nDUPES {dir}/dupes\n";
const char* kAreas = "Velmaris test system\n{dir}/echo/test TEST.ECHO 2:250/2 2:250/3 2:250/4\n";
const char* kPackets[] = {"out/00FA0003.OUT", "out/00FA0004.OUT"};
constexpr int kMessages = 13;

std::string token(int i) { return "token-" + std::to_string(1000 + i) + "-end"; }

// Long enough that the messages held for the two packets outgrow what is
// held at once within the first inbound packet.
pm echomsg(int i) {
  pm m;
  m.to = "All";
  m.subj = "message " + std::to_string(i);
  std::string body;
  while (body.size() < 16000) body += std::string(75, 'a' + i % 26) + "\r";
  m.text = "AREA:TEST.ECHO\r\x01MSGID: 2:250/2 " + std::to_string(0xabc000 + i) + "\r" + token(i) + "\r" + body +
           "--- test\r * Origin: elsewhere (2:250/2)\rSEEN-BY: 250/2\r\x01PATH: 250/2\r";
  return m;
}

// Eleven messages in the first packet, two in the second, and a copy of the
// first one (a duplicate, sent nowhere).
void fill(const fidosystem& sys) {
  for (const char* d : {"sig", "dupes", "echo/test"}) sys.makedir(d);
  std::string a = tosstest::header(), b = tosstest::header();
  for (int i = 1; i <= 11; i++) a += tosstest::packed(echomsg(i));
  for (int i = 12; i <= kMessages; i++) b += tosstest::packed(echomsg(i));
  b += tosstest::packed(echomsg(1));
  sys.writefile("in/00000001.PKT", a + std::string(2, '\0'));
  sys.writefile("in/00000002.PKT", b + std::string(2, '\0'));
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The texts of an outbound packet's messages; false when anything but whole
// messages and one end mark at the very end is found.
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

void check(const fidosystem& sys, const std::string& what) {
  std::string stored;
  for (const std::string& f : sys.listdir("echo/test")) stored += sys.readfile("echo/test/" + f);
  for (const char* packet : kPackets) {
    std::string sent, why;
    EXPECT_TRUE(wholepacket(sys.readfile(packet), sent, why)) << what << ": " << packet << ": " << why;
    for (int i = 1; i <= kMessages; i++)
      EXPECT_EQ(count(sent, token(i)), 1) << what << ": " << packet << ", message " << i;
  }
  for (int i = 1; i <= kMessages; i++) EXPECT_EQ(count(stored, token(i)), 1) << what << ": stored, message " << i;
  std::string dupes;
  for (const std::string& f : sys.listdir("dupes")) dupes += sys.readfile("dupes/" + f);
  EXPECT_EQ(count(dupes, token(1)), 1) << what << ": duplicate copies";
  for (const std::string& f : sys.listdir("out"))
    EXPECT_EQ(f.find(".bsy"), std::string::npos) << what << ": busy flag " << f;
  EXPECT_TRUE(sys.listdir("in").empty()) << what;
}

TEST(HeldForwards, ATossFaultedAtAnyCallOnAPacketSendsEveryMessageOnce) {
  if (!canstrace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  static const struct {
    const char* calls;
    const char* fault;
  } faults[] = {
      // A kill before a write, between the part behind the old end mark and
      // the bytes over it (at its second seek), and after both (at the next
      // seek, or the close).
      {"write", "signal=SIGKILL"},
      {"lseek", "signal=SIGKILL"},
      {"ftruncate", "signal=SIGKILL"},
      {"close", "signal=SIGKILL"},
      {"write", "error=ENOSPC"},
      {"lseek", "error=EIO"},
  };
  int points = 0;
  for (const auto& f : faults) {
    for (const char* packet : kPackets) {
      for (int n = 1; n < 200; n++) {
        fidosystem sys(fidosystem::defaultconfig() + kConfig, kAreas);
        fill(sys);
        bool faulted = faultedat(sys, f.calls, n, "-ET", sys.path(packet), f.fault);
        runresult clean = sys.run({"-ET"});
        std::string what = std::string(f.calls) + " " + f.fault + " #" + std::to_string(n) + " on " + packet;
        EXPECT_EQ(clean.status, 0) << what << "\n" << clean.out;
        check(sys, what);
        if (::testing::Test::HasFailure()) {
          std::printf("%s\n", clean.out.c_str());
          return;
        }
        if (!faulted) break;
        points++;
      }
    }
  }
  std::printf("faulted tosses checked: %d\n", points);
  EXPECT_GT(points, 20);
}

}  // namespace
