// Outbound packet names across runs: the highest name time handed out is kept
// in VELMARIS.PKN, so a run never waits for the clock to pass its names, and
// a run right after it (also after one killed at any write) never offers a
// bundle a packet name the bundle holds already, which zip would replace.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "common/e2e.h"
#include "common/mailcount.h"

namespace {

std::string shell(const std::string& cmd) {
  std::string out;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool onpath(const char* prog) {
  return std::system((std::string("command -v ") + prog + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    if (e > p) v.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  return v;
}

// A hub with `links` downlinks on TEST.ECHO besides the uplink 2:250/2, and
// zip behind a check that notes every packet name offered to a bundle that
// holds one of that name already.
void makehub(fidosystem& sys, int links) {
  std::string areas = "Velmaris test system\n{dir}/echo/test TEST.ECHO 2:250/2";
  for (int i = 0; i < links; i++) areas += " 2:250/" + std::to_string(3 + i);
  sys.writeareas(areas + "\n");
  sys.writeconfig(fidosystem::defaultconfig() + "ARCDEF ZIP /bin/sh {dir}/zipcheck.sh\n");
  sys.writeconfig(
      "n=$(basename \"$2\")\n"
      "if [ -f \"$1\" ] && unzip -Z1 \"$1\" | grep -qix \"$n\"; then\n"
      "  echo \"$(basename \"$1\") $n\" >> {dir}/REPLACED\n"
      "fi\n"
      "exec zip -j -q \"$1\" \"$2\"\n",
      "zipcheck.sh");
}

bool isbundlename(const std::string& n) {
  return n.size() == 12 && n[8] == '.' && n.substr(9, 2) != "FL" && n.substr(9, 2) != "PK" &&
         n.substr(9, 2) != "OU" && n.substr(9, 2) != "bs";
}

// Per bundle base (one per link): the packet names in its bundles and the
// subjects of the messages they carry, with those of packets still loose in
// the outbound (waiting for the next run) under the base "loose".
struct outbound {
  std::map<std::string, std::vector<std::string>> names;
  std::map<std::string, std::vector<std::string>> subjects;
};

outbound readoutbound(const fidosystem& sys) {
  outbound o;
  for (const std::string& n : sys.listdir("out")) {
    std::string full = sys.path("out/" + n);
    if (!isbundlename(n)) {
      if (n.size() > 4 && (n.substr(n.size() - 4, 3) == ".OU" || n.substr(n.size() - 4) == ".PKT"))
        for (const std::string& s : mailcount::pktsubjects(sys.readfile("out/" + n)))
          o.subjects["loose"].push_back(s);
      continue;
    }
    std::string base = n.substr(0, 8);
    for (const std::string& m : lines(shell("unzip -Z1 '" + full + "'"))) {
      o.names[base].push_back(m);
      std::string bytes = shell("unzip -p '" + full + "' '" + m + "'");
      for (const std::string& s : mailcount::pktsubjects(bytes)) o.subjects[base].push_back(s);
    }
  }
  return o;
}

// Every message 1..n reached every one of the `links` downlinks: in its
// bundles, or in a loose packet the next run bundles.
void expectdelivered(const outbound& o, int links, int n, const std::string& what) {
  ASSERT_GE(o.names.size(), static_cast<size_t>(links)) << what;
  for (const auto& [base, subjects] : o.subjects) {
    if (base == "loose") continue;
    std::map<std::string, int> have = mailcount::tally(subjects);
    if (o.subjects.count("loose"))
      for (const std::string& s : o.subjects.at("loose")) have[s]++;
    for (int i = 1; i <= n; i++)
      EXPECT_GE(have["Message " + std::to_string(i)], 1) << what << ": " << base << " lost message " << i;
  }
}

std::string strace() {
  for (const char* d : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"})
    if (access(d, X_OK) == 0) return d;
  return "";
}

TEST(PktNamesAcrossRuns, NoRunWaitsAndTheNextRunMakesNewNames) {
  if (!onpath("zip") || !onpath("unzip")) GTEST_SKIP() << "zip and unzip not installed";
  if (strace().empty()) GTEST_SKIP() << "strace is not installed";
  for (int links : {3, 20}) {
    std::string what = std::to_string(links) + " links";
    fidosystem sys;
    makehub(sys, links);
    sys.writefile("in/00000001.PKT", mailcount::echopacket(1, 2));
    // Only the run itself is traced, not the archivers it starts.
    runresult r = sys.run({"-ET"}, {strace(), "-qq", "-e", "signal=none", "-o", sys.path("sleeps"), "-E",
                                    "ASAN_OPTIONS=detect_leaks=0", "-e",
                                    "trace=nanosleep,clock_nanosleep"});
    ASSERT_EQ(r.status, 0) << what << r.out;
    EXPECT_EQ(sys.readfile("sleeps"), "") << what << ": the run slept";
    outbound first = readoutbound(sys);
    EXPECT_EQ(first.names.size(), static_cast<size_t>(links)) << what;
    std::string kept = sys.readfile("VELMARIS.PKN");
    EXPECT_EQ(kept.size(), 10u) << what;

    // Straight on, in the same second as likely as not.
    sys.writefile("in/00000002.PKT", mailcount::echopacket(3, 2));
    r = sys.run({"-ET"});
    ASSERT_EQ(r.status, 0) << what << r.out;
    EXPECT_FALSE(sys.exists("REPLACED")) << what << ": " << sys.readfile("REPLACED");
    outbound second = readoutbound(sys);
    EXPECT_EQ(second.names.size(), static_cast<size_t>(links)) << what;
    std::set<std::string> all;
    for (const auto& [base, names] : second.names) {
      EXPECT_EQ(names.size(), 2u) << what << ": " << base;
      for (const std::string& n : names) EXPECT_TRUE(all.insert(n).second) << what << ": " << n << " twice";
    }
    EXPECT_GT(sys.readfile("VELMARIS.PKN"), kept) << what;
    EXPECT_FALSE(second.subjects.count("loose")) << what;
    expectdelivered(second, links, 4, what);
  }
}

// Two runs started together: the run lock lets the second read the record
// only once the first has ended, and a third follows at once.
TEST(PktNamesAcrossRuns, TwoRunsTogetherMakeNoNameTwice) {
  if (!onpath("zip") || !onpath("unzip")) GTEST_SKIP() << "zip and unzip not installed";
  const int links = 5;
  fidosystem sys;
  makehub(sys, links);
  sys.writefile("in/00000001.PKT", mailcount::echopacket(1, 2));
  sys.writefile("in/00000002.PKT", mailcount::echopacket(3, 2));
  std::string v = std::string("'") + VELMARIS_BIN + "' -ET </dev/null >/dev/null 2>&1";
  std::string both = "cd '" + sys.dir() + "' && { " + v + " & " + v + " & wait; }";
  ASSERT_EQ(std::system(both.c_str()), 0);
  sys.writefile("in/00000003.PKT", mailcount::echopacket(5, 2));
  ASSERT_EQ(sys.run({"-ET"}).status, 0);
  EXPECT_FALSE(sys.exists("REPLACED")) << sys.readfile("REPLACED");
  outbound o = readoutbound(sys);
  std::set<std::string> all;
  for (const auto& [base, names] : o.names)
    for (const std::string& n : names) EXPECT_TRUE(all.insert(n).second) << n << " twice";
  expectdelivered(o, links, 6, "two runs together");
}

// A missing or damaged record counts as none: the clock gives the names and
// the record is written anew.
TEST(PktNamesAcrossRuns, DamagedRecordCountsAsNone) {
  if (!onpath("zip") || !onpath("unzip")) GTEST_SKIP() << "zip and unzip not installed";
  for (const char* record : {"", "zz", "1234567\r\n", "GHIJKLMN\r\n", "0000000A"}) {
    fidosystem sys;
    makehub(sys, 2);
    sys.writefile("VELMARIS.PKN", record);
    sys.writefile("in/00000001.PKT", mailcount::echopacket(1, 1));
    runresult r = sys.run({"-ET"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string kept = sys.readfile("VELMARIS.PKN");
    ASSERT_EQ(kept.size(), 10u) << record;
    EXPECT_EQ(kept.substr(8), "\r\n");
    // The name time is the clock's (no earlier than the hour before now).
    uint32_t t = static_cast<uint32_t>(std::stoul(kept.substr(0, 8), nullptr, 16));
    EXPECT_GT(t + 3600, static_cast<uint32_t>(time(nullptr))) << record;
    expectdelivered(readoutbound(sys), 2, 1, record);
  }
}

// A record ahead of the clock (an earlier run that made many names in one
// second) is where the names go on from.
TEST(PktNamesAcrossRuns, NamesGoOnAboveTheRecord) {
  if (!onpath("zip") || !onpath("unzip")) GTEST_SKIP() << "zip and unzip not installed";
  fidosystem sys;
  makehub(sys, 2);
  uint32_t ahead = static_cast<uint32_t>(time(nullptr)) + 500;
  char rec[16];
  std::snprintf(rec, sizeof rec, "%08X\r\n", ahead);
  sys.writefile("VELMARIS.PKN", rec);
  sys.writefile("in/00000001.PKT", mailcount::echopacket(1, 1));
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::snprintf(rec, sizeof rec, "%08X\r\n", ahead + 2);
  EXPECT_EQ(sys.readfile("VELMARIS.PKN"), rec);
  time_t t = ahead + 1;
  struct tm lt;
  localtime_r(&t, &lt);
  char name[16];
  std::snprintf(name, sizeof name, "%02d%02d%02d%02d.PKT", lt.tm_mday, lt.tm_hour, lt.tm_min,
                lt.tm_sec);
  outbound o = readoutbound(sys);
  std::set<std::string> names;
  for (const auto& [base, v] : o.names) names.insert(v.begin(), v.end());
  EXPECT_TRUE(names.count(name)) << name;
}

// The run is killed at each of its writes and renames in turn (a clean run
// before it made bundles, and a clean run right after it adds to them): no
// bundle is ever offered a packet name it holds, and no message is lost.
TEST(PktNamesAcrossRuns, KilledAtEachWriteNeverReplacesAPacket) {
  if (!onpath("zip") || !onpath("unzip")) GTEST_SKIP() << "zip and unzip not installed";
  if (strace().empty()) GTEST_SKIP() << "strace is not installed";
  const int links = 3;
  for (const char* call : {"write", "pwrite64", "rename", "renameat2"}) {
    bool killed = true;
    int when = 1;
    for (; killed && when < 400; when++) {
      std::string what = std::string(call) + " #" + std::to_string(when);
      fidosystem sys;
      makehub(sys, links);
      sys.writefile("in/00000001.PKT", mailcount::echopacket(1, 2));
      ASSERT_EQ(sys.run({"-ET"}).status, 0) << what;
      sys.writefile("in/00000002.PKT", mailcount::echopacket(3, 2));
      runresult r = sys.run({"-ET"}, {strace(), "-qq", "-o", "/dev/null", "-E",
                                      "ASAN_OPTIONS=detect_leaks=0", "-e",
                                      std::string("trace=") + call, "-e",
                                      std::string("inject=") + call +
                                          ":signal=KILL:when=" + std::to_string(when)});
      killed = r.status != 0;
      std::string afterkill;
      for (const std::string& n : sys.listdir("out")) afterkill += n + " ";
      sys.writefile("in/00000003.PKT", mailcount::echopacket(5, 2));
      r = sys.run({"-ET"});
      ASSERT_EQ(r.status, 0) << what << r.out;
      EXPECT_FALSE(sys.exists("REPLACED")) << what << ": " << sys.readfile("REPLACED");
      expectdelivered(readoutbound(sys), links, 6, what);
      if (HasFailure()) {
        std::string now;
        for (const std::string& n : sys.listdir("out")) now += n + " ";
        ADD_FAILURE() << "after kill: " << afterkill << "\nafter rerun: " << now << "\n" << sys.log();
        return;
      }
    }
    EXPECT_FALSE(killed) << call << ": still killed at #" << when - 1;
  }
}

}  // namespace
