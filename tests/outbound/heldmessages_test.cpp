// Messages packed for a held packet while the toss journal has a message
// open wait in memory and are written together when the journal asks. A
// packet that another program empties, removes, adds to or replaces
// meanwhile is seen at that write: the waiting messages go to the packet
// under the name then, and nothing the other program wrote is overwritten.
#include <gtest/gtest.h>

#include <filesystem>

#include "outbound/outbtest.h"
#include "toss/journal.h"

namespace {

class OutbHeldMessages : public outbfixture {
 protected:
  void SetUp() override {
    outbfixture::SetUp();
    std::filesystem::create_directory(path("in"));
    cfg.inbound = path("in");
  }
  void TearDown() override {
    journalclose();
    outbfixture::TearDown();
  }
  void pack(uint32_t offset, const std::string& text) {
    journalmessage(offset);
    echomail("TEST", "1:5/6", text + "\r");
    ASSERT_TRUE(packmsg()) << text;
  }
  std::vector<std::string> texts(const std::string& bytes) {
    std::vector<std::string> out;
    for (const packedmsg& m : splitpacket(bytes)) out.push_back(m.text);
    return out;
  }
};

TEST_F(OutbHeldMessages, WrittenTogetherToThePacketUnderItsNameThen) {
  const std::string packet = "OUTBOUND/00050006.OUT";
  static const struct {
    const char* change;  // what another program does while two messages wait
    std::vector<std::string> want;
  } cases[] = {
      {"nothing", {"AREA:TEST\rFirst\r", "AREA:TEST\rSecond\r", "AREA:TEST\rThird\r"}},
      {"emptied", {"AREA:TEST\rSecond\r", "AREA:TEST\rThird\r"}},
      {"removed", {"AREA:TEST\rSecond\r", "AREA:TEST\rThird\r"}},
      {"added to", {"AREA:TEST\rFirst\r", "AREA:TEST\rFirst\r", "AREA:TEST\rSecond\r", "AREA:TEST\rThird\r"}},
      {"replaced by a copy", {"AREA:TEST\rFirst\r", "AREA:TEST\rSecond\r", "AREA:TEST\rThird\r"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path("OUTBOUND"));
    std::filesystem::remove(path(kJournalFile));
    journalrecover();
    ASSERT_TRUE(journalopen());
    journalpacket("00000001.PKT", pktidentity{}, 58);
    packhold(true);
    pack(58, "First");
    std::string first = readfile(packet);
    pack(100, "Second");
    pack(200, "Third");
    EXPECT_EQ(readfile(packet), first) << c.change << ": the messages wait";

    std::string change = c.change;
    if (change == "emptied") {
      writefile(packet, "");
    } else if (change == "removed") {
      std::filesystem::remove(path(packet));
    } else if (change == "added to") {
      writefile(packet, first.substr(0, first.size() - 2) + first.substr(kPktHdrSize));
    } else if (change == "replaced by a copy") {
      // Of the same size and bytes: only its identity tells it apart.
      writefile(packet + ".new", first);
      std::filesystem::rename(path(packet + ".new"), path(packet));
    }
    flushdircache();

    journalsettle(300);
    std::string bytes = readfile(packet);
    EXPECT_EQ(texts(bytes), c.want) << c.change;
    bool endmark = false;
    splitpacket(bytes, &endmark);
    EXPECT_TRUE(endmark) << c.change;
    EXPECT_TRUE(exists("OUTBOUND/00050006.bsy")) << c.change << ": the flag stays while held";
    packhold(false);
    EXPECT_FALSE(exists("OUTBOUND/00050006.bsy")) << c.change;
    EXPECT_EQ(readfile(packet), bytes) << c.change;
    journalclose();
  }
}

}  // namespace
