// Packets kept open between messages: the busy flag stays while they are
// held and goes when they are flushed, every message is complete on disk at
// once, failed writes give the packet back as it was, and a packet changed
// behind the writer's back is started again by name.
#include <gtest/gtest.h>

#include "outbound/outbtest.h"

namespace {

using OutbHold = outbfixture;

// The raw write numbered `failfrom` fails and so do all after it; or, with
// `halfway`, it writes half of its bytes, the next one fails and the rest
// work again (a short write, then an error).
int writes = 0;
int failfrom = 0;
bool halfway = false;
long faultywrite(int fd, const void* buf, size_t n) {
  ++writes;
  if (writes == failfrom && halfway && n > 1) return ::write(fd, buf, n / 2);
  if (halfway ? writes == failfrom + 1 : writes >= failfrom) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, buf, n);
}

bool endsonce(const std::string& bytes, size_t msgs) {
  bool endmark = false;
  return splitpacket(bytes, &endmark).size() == msgs && endmark;
}

TEST_F(OutbHold, FlagHeldUntilFlushAndPacketsCompleteMeanwhile) {
  static const struct {
    int flavour;
    bool arcdef;
    const char* packet;
    const char* flag;  // "" when the packet needs none
  } cases[] = {
      {kCrash, false, "OUTBOUND/00050006.CUT", "OUTBOUND/00050006.bsy"},
      {kNormal, false, "OUTBOUND/00050006.OUT", "OUTBOUND/00050006.bsy"},
      {kNormal, true, "OUTBOUND/00050006.OUX", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path("OUTBOUND"));
    cfg.arcdef = c.arcdef;
    packhold(true);
    for (int i = 1; i <= 3; i++) {
      echomail("TEST", "1:5/6", "Message " + std::to_string(i) + "\r");
      setflavour(c.flavour);
      ASSERT_TRUE(packmsg()) << c.packet << " " << i;
      EXPECT_TRUE(endsonce(readfile(c.packet), static_cast<size_t>(i))) << c.packet << " " << i;
      if (*c.flag) {
        EXPECT_TRUE(exists(c.flag)) << c.packet;
      }
      EXPECT_EQ(dirdepth(), 0);
    }
    // Another destination meanwhile gets its own packet and flag.
    echomail("TEST", "1:7/8");
    setflavour(c.flavour);
    ASSERT_TRUE(packmsg());
    EXPECT_EQ(pack.held.size(), 2u) << c.packet;
    packflush();
    EXPECT_TRUE(pack.held.empty());
    for (const std::string& n : listdir("OUTBOUND"))
      EXPECT_EQ(n.find(".bsy"), std::string::npos) << c.packet << ": " << n;
    EXPECT_TRUE(endsonce(readfile(c.packet), 3)) << c.packet;
    packhold(false);
    EXPECT_EQ(dirdepth(), 0);
  }
}

TEST_F(OutbHold, WithoutHoldingNothingStaysOpen) {
  echomail("TEST", "1:5/6");
  setflavour(kCrash);
  ASSERT_TRUE(packmsg());
  ASSERT_TRUE(packmsg());
  EXPECT_TRUE(pack.held.empty());
  EXPECT_EQ(listdir("OUTBOUND"), std::vector<std::string>{"00050006.CUT"});
}

TEST_F(OutbHold, FailedWriteOfAHeldPacketLeavesItAsItWas) {
  static const struct {
    const char* label;
    int failfrom;  // raw writes of the failing message: body part, then its first two bytes
    bool halfway;
  } cases[] = {
      {"body part fails", 1, false},
      {"body part cut short", 1, true},
      {"end mark overwrite fails", 2, false},
      {"end mark half overwritten", 2, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path("OUTBOUND"));
    packhold(true);
    echomail("TEST", "1:5/6", "Kept\r");
    setflavour(kCrash);
    ASSERT_TRUE(packmsg()) << c.label;
    std::string before = readfile("OUTBOUND/00050006.CUT");

    writes = 0;
    failfrom = c.failfrom;
    halfway = c.halfway;
    sys.write = faultywrite;
    echomail("TEST", "1:5/6", std::string(3000, 'x') + "\r");
    setflavour(kCrash);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(packmsg()) << c.label;
    std::string out = testing::internal::GetCapturedStdout();
    resetsyscalls();
    EXPECT_NE(out.find("\n Error accessing "), std::string::npos) << out;
    EXPECT_EQ(readfile("OUTBOUND/00050006.CUT"), before) << c.label;
    // The packet that failed is given up, with its flag.
    EXPECT_TRUE(pack.held.empty()) << c.label;
    EXPECT_FALSE(exists("OUTBOUND/00050006.bsy")) << c.label;

    echomail("TEST", "1:5/6", "After\r");
    setflavour(kCrash);
    ASSERT_TRUE(packmsg()) << c.label;
    packhold(false);
    std::vector<packedmsg> m = splitpacket(readfile("OUTBOUND/00050006.CUT"));
    ASSERT_EQ(m.size(), 2u) << c.label;
    EXPECT_EQ(m[1].text, "AREA:TEST\rAfter\r") << c.label;
    EXPECT_TRUE(endsonce(readfile("OUTBOUND/00050006.CUT"), 2)) << c.label;
  }
}

// The mailer (or the sysop) empties or removes a held packet anyway: the next
// message starts a packet again by its name.
TEST_F(OutbHold, PacketChangedBehindTheWriterStartsAgain) {
  static const char* const changes[] = {"emptied", "removed"};
  for (const char* change : changes) {
    std::filesystem::remove_all(path("OUTBOUND"));
    packhold(true);
    echomail("TEST", "1:5/6", "First\r");
    ASSERT_TRUE(packmsg()) << change;
    if (std::string(change) == "emptied") writefile("OUTBOUND/00050006.OUT", "");
    else std::filesystem::remove(path("OUTBOUND/00050006.OUT"));
    flushdircache();
    echomail("TEST", "1:5/6", "Second\r");
    ASSERT_TRUE(packmsg()) << change;
    packhold(false);
    std::string bytes = readfile("OUTBOUND/00050006.OUT");
    std::vector<packedmsg> m = splitpacket(bytes);
    ASSERT_EQ(m.size(), 1u) << change;
    EXPECT_EQ(m[0].text, "AREA:TEST\rSecond\r") << change;
    EXPECT_TRUE(endsonce(bytes, 1)) << change;
    EXPECT_EQ(listdir("OUTBOUND"), std::vector<std::string>{"00050006.OUT"}) << change;
  }
}

}  // namespace
