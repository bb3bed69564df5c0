// Shutdown: the resume record of a half-tossed packet, and SHARE detection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"
#include "run/runstate.h"
#include "run/setup.h"

namespace fs = std::filesystem;

namespace {

class RunShutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    resetrunstate();
    std::string tmpl = (fs::temp_directory_path() / "velmaris-shut-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    fs::create_directory(dir + "/in");
    cfg.inbound = dir + "/in";
    cfg.plain = true;
  }
  void TearDown() override {
    resetrunstate();
    fs::remove_all(dir);
  }
  std::string readfile(const std::string& path) const {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Ends a "run" that got past start-up in a child process, as a fatal error would.
  void endrun(int status) {
    EXPECT_EXIT(
        {
          run.setupdone = true;
          vexit(status);
        },
        ::testing::ExitedWithCode(status), "");
  }
  std::string dir;
};

TEST_F(RunShutdown, ResumeRecordLayout) {
  uint8_t rec[kResumeSize];
  encoderesume(rec, "0000FFFE.PKT", 0x12345);
  const std::string want("0000FFFE.PKT\0\x45\x23\x01\x00", 17);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), sizeof rec), want);
  std::string name;
  uint32_t off = 0;
  decoderesume(rec, name, off);
  EXPECT_EQ(name, "0000FFFE.PKT");
  EXPECT_EQ(off, 0x12345u);
  // A name longer than the field keeps its terminating zero.
  encoderesume(rec, "ABCDEFGHIJKLMNOP", 1);
  EXPECT_EQ(rec[12], 0);
  decoderesume(rec, name, off);
  EXPECT_EQ(name, "ABCDEFGHIJKL");
}

TEST_F(RunShutdown, HalfTossedPacketLeavesResumeFile) {
  std::ofstream(dir + "/in/velmaris.max") << "an older record of another size";
  run.curpkt = "0000FFFE.PKT";
  run.curpktoffset = 0x0102;
  endrun(6);
  auto names = [&] {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir + "/in")) v.push_back(e.path().filename());
    return v;
  }();
  ASSERT_EQ(names.size(), 1u);  // the older record was replaced, not joined by a second file
  EXPECT_EQ(readfile(dir + "/in/" + names[0]), std::string("0000FFFE.PKT\0\x02\x01\0\0", 17));
}

// A remote system may have left a link by that name: the record is never
// written through it, wherever it points.
TEST_F(RunShutdown, ResumeRecordIsNotWrittenThroughALink) {
  std::ofstream(dir + "/victim") << "someone's file";
  for (const char* target : {"victim", "created"}) {
    fs::remove(dir + "/in/VELMARIS.MAX");
    fs::create_symlink(dir + "/" + target, dir + "/in/VELMARIS.MAX");
    run.curpkt = "0000FFFE.PKT";
    run.curpktoffset = 0x40;
    EXPECT_FALSE(writeresume()) << target;
  }
  EXPECT_EQ(readfile(dir + "/victim"), "someone's file");
  EXPECT_FALSE(fs::exists(dir + "/created"));
}

TEST_F(RunShutdown, NoResumeFileWithoutAPacket) {
  endrun(0);
  EXPECT_TRUE(fs::is_empty(dir + "/in"));
}

TEST_F(RunShutdown, NoShutdownBeforeStartUpFinished) {
  run.curpkt = "0000FFFE.PKT";
  EXPECT_EXIT(vexit(1), ::testing::ExitedWithCode(1), "");
  EXPECT_TRUE(fs::is_empty(dir + "/in"));
}

TEST_F(RunShutdown, ShareDetectedOnLinux) {
  std::string cfgfile = dir + "/Velmaris.Cfg";
  std::ofstream(cfgfile) << "SYSOP x\n";
  bool loaded = false;
  ASSERT_TRUE(detectshare(cfgfile, loaded));
  EXPECT_TRUE(loaded);
  EXPECT_FALSE(detectshare(dir + "/missing.cfg", loaded));
}

}  // namespace
