// The demo system of the README: demo/run-demo.sh runs the built velmaris on
// a copy of demo/ and must show the hub's bundle unpacked, a duplicate
// caught, an unknown area reported to the sysop, mail tossed into the Hudson
// base, and the mail for the links going out in bundles with flow files.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "msgbase/hudson/hudsonread.h"
#include "run/runstate.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A *.MSG file: the from name, the subject and the text after the header.
struct msgfile {
  std::string name, from, subj, text;
};

std::string field(const std::string& b, size_t off, size_t width) {
  if (b.size() < off) return "";
  std::string s = b.substr(off, width);
  return s.substr(0, s.find('\0'));
}

std::vector<msgfile> readmsgs(const fs::path& dir) {
  std::vector<msgfile> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string b = slurp(e.path());
    if (b.size() < 190) continue;
    out.push_back({e.path().filename().string(), field(b, 0, 36), field(b, 72, 72), b.substr(190)});
  }
  return out;
}

class DemoRun : public ::testing::Test {
 protected:
  void SetUp() override {
    resetrunstate();
    std::string tmpl = (fs::temp_directory_path() / "velmaris-demotest-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    scratch = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(scratch, ec);
  }

  // Runs the demo script as the README does, with the copy made under the
  // scratch directory; gives the script's exit status.
  int rundemo(const std::string& env = "", const std::string& tmpdir = "") {
    std::string cmd = "cd '" + scratch.string() + "' && " + env + " TMPDIR='" +
                      (tmpdir.empty() ? scratch.string() : tmpdir) +
                      "' VELMARIS='" VELMARIS_BIN "' bash '" VELMARIS_SOURCE_DIR
                      "/demo/run-demo.sh' </dev/null >out.txt 2>&1";
    int st = std::system(cmd.c_str());
    output = slurp(scratch / "out.txt");
    for (const auto& e : fs::directory_iterator(scratch))
      if (e.is_directory() && e.path().filename().string().rfind("velmaris-demo.", 0) == 0)
        work = e.path();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  fs::path scratch, work;
  std::string output;
};

TEST_F(DemoRun, ShowsDupeUnknownAreaReasonsNetmailAndHudsonBase) {
  ASSERT_EQ(rundemo(), 0) << output;
  ASSERT_FALSE(work.empty()) << output;

  // The hub's bundle was unpacked, and every packet was tossed.
  EXPECT_TRUE(fs::is_empty(work / "in")) << output;
  EXPECT_TRUE(contains(output, " Unpacked 00000001.MO0, ")) << output;
  EXPECT_TRUE(contains(slurp(work / "VELMARIS.LOG"), "00000001.MO0 held 6A1B0001.PKT")) << output;

  // The mail goes out in ZIP bundles, each announced in its link's flow file;
  // the schedule left a poll for the hub.
  if (std::system("command -v zip >/dev/null 2>&1") == 0) {
    for (const char* link : {"0000FFFE", "0000FFFF"}) {
      std::string bundle;
      for (const auto& e : fs::directory_iterator(work / "out"))
        if (e.path().filename().string().rfind(std::string(link) + ".", 0) == 0)
          bundle = e.path().filename().string();
      ASSERT_FALSE(bundle.empty()) << link << output;
      EXPECT_EQ(slurp(work / "out" / bundle).substr(0, 4), "PK\x03\x04");
      std::string flow = std::string(link) == "0000FFFE" ? "00FA0003.FLO" : "00FA0002.FLO";
      EXPECT_EQ(slurp(work / "out" / flow), "#" + (work / "out" / bundle).string() + "\r\n") << flow;
      EXPECT_TRUE(contains(output, "  out/" + bundle + "     mail bundle for 2:250/")) << output;
    }
    EXPECT_TRUE(contains(output, "      #" + work.string() + "/out/0000FFFE.")) << output;
  }
  EXPECT_TRUE(fs::exists(work / "out" / "00FA0002.CLO")) << output;

  // The second copy of the post from 2:250/9 is kept in dupes/.
  std::vector<msgfile> dupes = readmsgs(work / "dupes");
  ASSERT_EQ(dupes.size(), 1u) << output;
  EXPECT_EQ(dupes[0].subj, "DOS tossers today");
  EXPECT_TRUE(contains(dupes[0].text, "AREA:LINUX.GENERAL\r"));

  std::vector<msgfile> unknown = readmsgs(work / "unknown");
  ASSERT_EQ(unknown.size(), 1u) << output;
  EXPECT_TRUE(contains(unknown[0].text, "AREA:COOKING\r"));

  // The reasons file reached the sysop as netmail and is gone.
  EXPECT_FALSE(fs::exists(work / "VELMARIS.WHY"));
  const msgfile* reasons = nullptr;
  std::vector<msgfile> netmail = readmsgs(work / "netmail");
  for (const msgfile& m : netmail)
    if (m.from == "Velmaris" && m.subj == "Auto-Message") reasons = &m;
  ASSERT_NE(reasons, nullptr) << output;
  for (const char* line : {"1 message(s) from 250/2 in unknown area COOKING\r",
                           "1 duplicate message(s) from 250/3 in area LINUX.GENERAL\r",
                           "Secure-mode violation, area \"R50.SYSOP\"\r"})
    EXPECT_TRUE(contains(reasons->text, line)) << line << "\n" << reasons->text;

  // The Hudson base was created in the empty MSGDIR and holds the two boards.
  hudsonimage img;
  std::string why;
  ASSERT_TRUE(loadbase((work / "hudson").string(), img, why)) << why;
  EXPECT_TRUE(verifybase(img).empty());
  EXPECT_EQ(img.info.board[0], 2u);  // BBS.CHAT, from the hub and the downlink
  EXPECT_EQ(img.info.board[1], 1u);  // NET250.ANNOUNCE
  EXPECT_EQ(img.hdrs.size(), 3u);

  // The summary tells where it all went.
  for (const char* line : {"  LINUX.GENERAL    *.MSG   echo/linux/            3 messages\n",
                           "  BBS.CHAT         Hudson  hudson/ board 1 ",
                           "Duplicates in dupes/ (DUPES): 1 message\n",
                           "Unknown areas in unknown/ (UNKNOWN): 1 message\n",
                           "  | 1 message(s) from 250/2 in unknown area COOKING\n",
                           "Inbound in/: empty, every packet was tossed\n"})
    EXPECT_TRUE(contains(output, line)) << line << "\n" << output;
}

// The scratch directory of the packet dump cannot be made: the dump is left
// out, and nothing is removed outside the copy (an empty name made the
// script remove /b). The copy's directory holds a '&', which sed must not
// take for the text it replaces.
TEST_F(DemoRun, NoScratchDirectoryForTheDumpRemovesNothingOutside) {
  fs::create_directories(scratch / "a&b");
  fs::create_directories(scratch / "bin");
  auto script = [&](const char* name, const std::string& body) {
    std::ofstream(scratch / "bin" / name) << "#!/bin/sh\n" << body;
    fs::permissions(scratch / "bin" / name, fs::perms::owner_all);
  };
  std::string rm = fs::exists("/bin/rm") ? "/bin/rm" : "/usr/bin/rm";
  std::string mktemp = fs::exists("/bin/mktemp") ? "/bin/mktemp" : "/usr/bin/mktemp";
  script("mktemp", "case \"$*\" in *velmaris-peek*) exit 1 ;; esac\nexec " + mktemp + " \"$@\"\n");
  script("rm", "for a; do printf '%s\\n' \"$a\" >>'" + (scratch / "rm.args").string() + "'; done\nexec " + rm +
                   " \"$@\"\n");
  ASSERT_EQ(rundemo("PATH='" + (scratch / "bin").string() + "':\"$PATH\"", (scratch / "a&b").string()), 0)
      << output;
  std::string args = slurp(scratch / "rm.args");
  for (const char* outside : {"\n/b\n", "\n/b/*\n"})
    EXPECT_FALSE(contains("\n" + args, outside)) << args;
  EXPECT_TRUE(contains(output, "--- VELMARIS.LOG")) << output;
}

}  // namespace
