// The *.MSG files of tossed messages are made in the background, the files
// of different areas at the same time, while the journal holds the messages
// open. A number another program takes meanwhile is never replaced (the file
// goes to the next free number), the undo of a failed store waits for its
// files still being made, a run that stops with files under way leaves them
// to the next run's undo, and a toss killed at any call while files of
// several areas are in flight, or short of disk space, leaves every message
// exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/e2e.h"
#include "config/addr.h"
#include "config/areas.h"
#include "config/config.h"
#include "msgbase/msgdir/msgdir.h"
#include "platform/platform.h"
#include "run/runstate.h"
#include "toss/journal.h"
#include "toss/msgrec.h"
#include "toss/tosstest.h"

namespace fs = std::filesystem;

namespace {

// The file makers' writes wait while the gate is shut (at most `gatelimit`
// milliseconds), so that a file is surely still being made; the main
// thread's writes pass.
std::atomic<bool> gateshut{false};
std::atomic<int> gatelimit{2000};
std::atomic<bool> diskfull{false};  // writes to files fail, in every thread
std::thread::id mainthread;

long gatedwrite(int fd, const void* buf, size_t n) {
  if (diskfull.load() && fd > 2) {
    errno = ENOSPC;
    return -1;
  }
  if (std::this_thread::get_id() != mainthread) {
    auto start = std::chrono::steady_clock::now();
    while (gateshut.load() && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(gatelimit.load()))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::write(fd, buf, n);
}

class MsgFilesInFlight : public ::testing::Test {
 protected:
  void SetUp() override {
    resetrunstate();
    ASSERT_TRUE(allocbuffers());
    if (filemakers() == 0) GTEST_SKIP() << "too few processors for file makers";
    mainthread = std::this_thread::get_id();
    gateshut = false;
    diskfull = false;
    sys.write = gatedwrite;
    std::string tmpl = (fs::temp_directory_path() / "msginflight-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    fs::create_directory(root + "/in");
    fs::create_directory(root + "/area");
    run.startdir = root;
    cfg.inbound = root + "/in";
    ASSERT_TRUE(enterdir(root));
    addownaddr("2:250/1", false);
    resetareas();
    area = storeareafile(kMsgArea, 0, 0, "TEST.ECHO", (root + "/area").c_str(), 0, 0, 0, 0);
    finishareas();
    journalrecover();
    ASSERT_TRUE(journalopen());
    journalpacket("00000001.PKT", pktidentity{}, 58);
  }
  void TearDown() override {
    gateshut = false;
    journalclose();
    resetsyscalls();
    leavedir();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Message `i` of the packet (at offset 58 + 100 i) stored in the area.
  void store(int i) {
    if (i > 1) journalmessage(58 + 100 * i);
    msg = msgrec{};
    msg.kludges = kludgebuf;
    msg.seenby = seenbuf;
    msg.text = pktbuf;
    kludgebuf[0] = 0;
    seenbuf[0] = 0;
    std::snprintf(pktbuf, 64, "Text of message %d\r", i);
    msg.area = "TEST.ECHO";
    msg.from = "Joe";
    msg.to = "All";
    msg.subj = "Message " + std::to_string(i);
    msg.date = "05 Mar 93  14:07:59";
    ASSERT_TRUE(newmsgfile(area)) << i;
  }
  std::string get(const std::string& rel) const {
    std::ifstream in(root + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool holds(const std::string& rel, int i) const {
    return get(rel).find("Text of message " + std::to_string(i) + "\r") != std::string::npos;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root + "/area")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string root;
  arearec* area = nullptr;
};

TEST_F(MsgFilesInFlight, ANumberTakenWhileItsFileIsMadeGoesToTheNextFreeOne) {
  store(1);  // at once: 1.MSG is the mark, 2.MSG the message
  gateshut = true;
  store(2);  // handed over as 3.MSG
  std::ofstream(root + "/area/3.MSG", std::ios::binary) << "another program's";
  store(3);  // 4.MSG, behind it
  gateshut = false;
  EXPECT_TRUE(journaldone("00000001.PKT", pktidentity{}, 900));
  EXPECT_EQ(get("area/3.MSG"), "another program's");
  EXPECT_TRUE(holds("area/2.MSG", 1));
  EXPECT_TRUE(holds("area/4.MSG", 3));
  // Message 2 comes after the files handed over behind it.
  EXPECT_TRUE(holds("area/5.MSG", 2));
  EXPECT_EQ(files(), (std::vector<std::string>{"1.MSG", "2.MSG", "3.MSG", "4.MSG", "5.MSG"}));
  journalpacket("00000002.PKT", pktidentity{}, 58);
  store(4);
  EXPECT_TRUE(journaldone("00000002.PKT", pktidentity{}, 900));
  EXPECT_TRUE(holds("area/6.MSG", 4));
}

TEST_F(MsgFilesInFlight, TheUndoOfAFailedStoreWaitsForItsFileStillBeingMade) {
  store(1);
  gatelimit = 300;
  gateshut = true;
  store(2);  // 3.MSG, held at the gate for a while
  journalundo();  // a later copy of message 2 failed
  gateshut = false;
  gatelimit = 2000;
  EXPECT_EQ(files(), (std::vector<std::string>{"1.MSG", "2.MSG"}));
  EXPECT_TRUE(holds("area/2.MSG", 1));
  // Message 1 is done: a run that dies now leaves it.
  journalclose();
  journalrecover();
  EXPECT_EQ(files(), (std::vector<std::string>{"1.MSG", "2.MSG"}));
}

TEST_F(MsgFilesInFlight, ARunThatStopsWithFilesUnderWayLeavesThemToTheNextRunsUndo) {
  store(1);
  gatelimit = 200;
  gateshut = true;
  store(2);
  store(3);
  journalclose();  // the run ends here: the journal's entry stays open
  gateshut = false;
  gatelimit = 2000;
  journalrecover();
  // The messages whose files were under way are tossed again by this run.
  EXPECT_EQ(files(), (std::vector<std::string>{"1.MSG", "2.MSG"}));
  uint32_t offset = 0;
  std::string name;
  pktidentity id;
  EXPECT_FALSE(journalresume(name, id, offset));  // no such packet in the inbound
}

class MsgFilesInFlightDeathTest : public MsgFilesInFlight {};

TEST_F(MsgFilesInFlightDeathTest, AFileThatCannotBeMadeAgainEndsTheRunForTheNextToTossItsMessages) {
  // The run that dies starts afresh: this process has file makers already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  store(1);
  EXPECT_EXIT(
      {
        dup2(2, 1);
        diskfull = true;
        store(2);  // reported stored, handed over, and not made
        journaldone("00000001.PKT", pktidentity{}, 900);
        std::exit(0);
      },
      testing::ExitedWithCode(2),
      " Error writing message file 3.MSG: disk full\n(.|\n)* Error: messages could not be stored; the next "
      "run takes them back and tosses them again\n");
}

// ---------------------------------------------------------------------------
// Runs of velmaris

const char* kAreas =
    "Velmaris test system\n"
    "{dir}/echo/one AREA.ONE 2:250/2 2:250/3\n"
    "{dir}/echo/two AREA.TWO 2:250/2 2:250/3\n"
    "{dir}/echo/three AREA.THREE 2:250/2 2:250/3\n"
    "{dir}/echo/four AREA.FOUR 2:250/2 2:250/3\n";
const char* kTags[] = {"AREA.ONE", "AREA.TWO", "AREA.THREE", "AREA.FOUR"};
const char* kDirs[] = {"echo/one", "echo/two", "echo/three", "echo/four"};
constexpr int kPerPacket = 16;

std::string token(int i) { return "token-" + std::to_string(3000 + i) + "-end"; }

// Two packets whose messages take turns among the four areas, so that the
// files of all four are in flight at once; a duplicate of message 1 (a copy
// in DUPES) and one for an unknown area (a copy in UNKNOWN) at the end.
void fill(const fidosystem& sys) {
  for (const char* d : {"sig", "dupes", "unknown"}) sys.makedir(d);
  for (const char* d : kDirs) sys.makedir(d);
  for (int p = 0; p < 2; p++) {
    std::string pkt = tosstest::header();
    for (int k = 0; k < kPerPacket; k++) {
      int i = p * kPerPacket + k + 1;
      tosstest::pm m;
      m.subj = "message " + std::to_string(i);
      m.text = std::string("AREA:") + kTags[i % 4] + "\r\x01MSGID: 2:250/2 " + std::to_string(0xdef000 + i) +
               "\r" + token(i) + " text\r--- test\r * Origin: elsewhere (2:250/2)\rSEEN-BY: 250/2\r\x01PATH: 250/2\r";
      pkt += tosstest::packed(m);
    }
    if (p == 1) {
      tosstest::pm dupe;
      dupe.subj = "message 1";
      dupe.text = std::string("AREA:") + kTags[1] + "\r\x01MSGID: 2:250/2 " + std::to_string(0xdef000 + 1) +
                  "\r" + token(1) + " text\r--- test\r * Origin: elsewhere (2:250/2)\rSEEN-BY: 250/2\r\x01PATH: 250/2\r";
      pkt += tosstest::packed(dupe);
      tosstest::pm unknown = dupe;
      unknown.subj = "message 99";
      unknown.text = "AREA:NO.SUCH.AREA\r\x01MSGID: 2:250/2 " + std::to_string(0xdef000 + 99) + "\r" + token(99) +
                     " text\r--- test\r * Origin: elsewhere (2:250/2)\rSEEN-BY: 250/2\r\x01PATH: 250/2\r";
      pkt += tosstest::packed(unknown);
    }
    sys.writefile("in/0000000" + std::to_string(p + 1) + ".PKT", pkt + tosstest::kEnd);
  }
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

std::string alltexts(const fidosystem& sys, const std::string& dir, std::string& problems) {
  std::string all;
  for (const std::string& f : sys.listdir(dir)) {
    std::string bytes = sys.readfile(dir + "/" + f);
    if (bytes.empty()) problems += " empty " + dir + "/" + f + ";";
    if (f.find(".MSG") == std::string::npos) problems += " left behind " + dir + "/" + f + ";";
    all += bytes;
  }
  return all;
}

// What is wrong with the system after the runs; empty when nothing.
std::string checkonce(const fidosystem& sys) {
  std::string problems, stored;
  for (const char* d : kDirs) stored += alltexts(sys, d, problems);
  for (int i = 1; i <= 2 * kPerPacket; i++) {
    int n = count(stored, token(i));
    if (n != 1) problems += " message " + std::to_string(i) + " stored " + std::to_string(n) + " times;";
  }
  int dupes = count(alltexts(sys, "dupes", problems), token(1));
  if (dupes != 1) problems += " " + std::to_string(dupes) + " copies in DUPES;";
  int unknown = count(alltexts(sys, "unknown", problems), token(99));
  if (unknown != 1) problems += " " + std::to_string(unknown) + " copies in UNKNOWN;";
  for (const std::string& f : sys.listdir("in"))
    if (f.find(".PKT") != std::string::npos) problems += " packet left " + f + ";";
  return problems;
}

const std::string kConfig = "SIGDIR {dir}/sig\nDUPES {dir}/dupes\nUNKNOWN {dir}/unknown\n";

TEST(MsgFilesInFlightRuns, ATossKilledWhileFilesOfSeveralAreasAreMadeLeavesEveryMessageOnce) {
  if (!canstrace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  {
    fidosystem sys(fidosystem::defaultconfig() + kConfig, kAreas);
    fill(sys);
    runresult r = sys.run({"-ET"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(checkonce(sys), "") << r.out;
    // In the order of the packets: each area's files follow their numbers.
    for (int a = 0; a < 4; a++) {
      std::vector<std::string> names = sys.listdir(kDirs[a]);
      int last = 0;
      for (int n = 2; n <= 1 + 2 * kPerPacket / 4; n++) {
        std::string text = sys.readfile(std::string(kDirs[a]) + "/" + std::to_string(n) + ".MSG");
        int at = 0;
        for (int i = 1; i <= 2 * kPerPacket; i++)
          if (count(text, token(i))) at = i;
        EXPECT_GT(at, last) << kDirs[a] << " " << n;
        last = at;
      }
    }
  }
  int points = 0;
  for (const char* call : {"linkat", "openat", "write", "close"}) {
    for (int n = 1; n < 500; n++) {
      fidosystem sys(fidosystem::defaultconfig() + kConfig, kAreas);
      fill(sys);
      bool killed = killedat(sys, call, n, "-ET");
      runresult clean = sys.run({"-ET"});
      std::string what = std::string(call) + " #" + std::to_string(n);
      EXPECT_EQ(clean.status, 0) << what << "\n" << clean.out;
      std::string problems = checkonce(sys);
      EXPECT_EQ(problems, "") << what << "\n" << clean.out;
      if (::testing::Test::HasFailure()) return;
      if (!killed) break;
      points++;
    }
  }
  std::printf("killed tosses checked: %d\n", points);
  EXPECT_GT(points, 100);
}

TEST(MsgFilesInFlightRuns, ATossShortOfDiskSpaceStopsOrGoesOnAndTheNextRunStoresEveryMessageOnce) {
  // A write that fails once (the file maker's file is made again at once)
  // and every write from one on (the disk stays full: the run ends with
  // status 2, and tosses the messages again once there is room).
  if (!canstrace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  int points = 0, stopped = 0;
  // Every third write of a run of about 130, and every seventh as the first
  // of a full disk.
  for (const char* from : {"", "+"}) {
    for (int n = 1; n < 130; n += *from ? 7 : 3) {
      fidosystem sys(fidosystem::defaultconfig() + kConfig, kAreas);
      fill(sys);
      std::string cmd = "cd '" + sys.dir() + "' && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null " +
                        "-e trace=write -e inject=write:error=ENOSPC:when=" + std::to_string(n) + from +
                        " " + VELMARIS_BIN + " -ET </dev/null >full.txt 2>&1";
      int st = std::system(cmd.c_str());
      std::string out = sys.readfile("full.txt");
      sys.removefile("full.txt");
      std::string what = std::string("write #") + std::to_string(n) + from;
      ASSERT_TRUE(WIFEXITED(st)) << what << "\n" << out;
      int status = WEXITSTATUS(st);
      EXPECT_TRUE(status == 0 || status == 2) << what << ": status " << status << "\n" << out;
      if (contains(out, " Error writing message file ")) stopped++;
      runresult clean = sys.run({"-ET"});
      EXPECT_EQ(clean.status, 0) << what << "\n" << clean.out;
      EXPECT_EQ(checkonce(sys), "") << what << "\n" << out << "\n---\n" << clean.out;
      if (::testing::Test::HasFailure()) return;
      points++;
    }
  }
  std::printf("tosses short of space checked: %d, %d stopped at a message file\n", points, stopped);
  EXPECT_GT(stopped, 0);
}

}  // namespace
