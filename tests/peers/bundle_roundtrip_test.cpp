// Compressed echomail from one Velmaris to another through binkd: node A
// (2:250/1) tosses mail from its hub and forwards it to node B (2:250/2) in
// a zip, arj or lha bundle; binkd carries the bundle from A's outbound into
// B's inbound; B, with no UNARC set, unpacks it and tosses every message
// exactly once. Skipped where binkd or the archiver is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "common/e2e.h"
#include "peers/binkdrun.h"
#include "peers/peers.h"

namespace {

using namespace peers;

// Builds one node's binkd configuration, to which the caller appends the node line for the other
// side. The secure and nonsecure inbound are the same directory, so a file lands in `inbound`
// whichever kind of session brought it. Only tmp and the log are fixed under `dir`.
std::string binkdconfig(const std::string& dir, const std::string& outbound, const std::string& address,
                        int port, const std::string& inbound) {
  return "log " + dir + "/binkd.log\nloglevel 4\nconlog 0\n"
         "domain fidonet " + outbound + " 2\n"
         "address " + address + "\n"
         "sysname \"Round trip\"\nsysop \"Test Sysop\"\nlocation \"loopback\"\n"
         "nodeinfo 115200,TCP,BINKP\n"
         "listen 127.0.0.1:" + std::to_string(port) + "\noport " + std::to_string(port) + "\n"
         "timeout 20\nconnect-timeout 5\ncall-delay 1\nrescan-delay 1\n"
         "inbound " + inbound + "\ninbound-nonsecure " + inbound + "\ntemp-inbound " + dir + "/tmp\n";
}

// Ends with a line feed because an ARCDEF line is appended to it for each archiver.
const char* const kConfigA =
    "SYSOP Sysop A\nADDRESS 2:250/1\nMAILDIR {dir}/netmail\nINBOUND {dir}/in\nOUTBOUND {dir}/out\n"
    "LOGFILE VELMARIS.LOG\nLOGLEVEL 3\n";
const char* const kConfigB =
    "SYSOP Sysop B\nADDRESS 2:250/2\nMAILDIR {dir}/netmail\nINBOUND {dir}/in\nOUTBOUND {dir}/out\n"
    "LOGFILE VELMARIS.LOG\nLOGLEVEL 3\n";
// The hub 2:250/3 is linked too, but its own mail already names it in SEEN-BY, so node B is the
// link left to forward to.
const char* const kAreasA = "Node A\n{dir}/echo/test TEST.ECHO 2:250/3 2:250/2\n";
const char* const kAreasB = "Node B\n{dir}/echo/test TEST.ECHO 2:250/1\n";

// jlha keeps the directories of the names it is given, so it is run beside
// the packet and given its bare name.
const char* const kLhaScript =
    "b=\"$1\"; case \"$b\" in /*) ;; *) b=\"$(pwd)/$b\" ;; esac\n"
    "cd \"$(dirname \"$2\")\" && exec jlha a \"$b\" \"$(basename \"$2\")\" >/dev/null\n";

// Makes message i of the set. The number goes into the subject, by which the test counts arrivals,
// and into the MSGID, so no two messages look like duplicates. For i = 3 the serial is 7a000003; a
// single digit keeps it at eight characters.
pktmsg hubecho(int i) {
  pktmsg m;
  m.orignet = m.destnet = 250;
  m.orignode = 3;
  m.destnode = 1;
  m.date = "12 Jan 26  10:00:00";
  m.to = "All";
  m.from = "Hub Writer";
  m.subj = "Round trip " + std::to_string(i);
  m.text = "AREA:TEST.ECHO\r\x01MSGID: 2:250/3 7a00000" + std::to_string(i) + "\rMessage " +
           std::to_string(i) + " of the round trip.\r--- t\r * Origin: Hub (2:250/3)\rSEEN-BY: 250/1 3\r"
           "\x01PATH: 250/3\r";
  return m;
}

struct archiver {
  const char* tool;
  const char* arcdef;  // {dir} is node A's directory
};
// Each arcdef ends with a line feed, as it becomes the last line of node A's configuration.
const archiver kArchivers[] = {
    {"zip", "ARCDEF ZIP zip -j -q\n"},
    {"arj", "ARCDEF ARJ arj a -e -y\n"},
    {"jlha", "ARCDEF LHA /bin/sh {dir}/lha.sh\n"},
};

TEST(PeerRoundTrip, BundlesThroughBinkd) {
  const std::string binkd = findtool("binkd");
  if (binkd.empty()) GTEST_SKIP() << "binkd is not installed";
  std::string missing;
  for (const archiver& arc : kArchivers) {
    // A missing tool skips only its own round; the skip is reported after the loop, so the
    // installed archivers are still tested.
    if (findtool(arc.tool).empty()) {
      missing += std::string(" ") + arc.tool;
      continue;
    }
    fidosystem a(std::string(kConfigA) + arc.arcdef, kAreasA);
    fidosystem b(kConfigB, kAreasB);
    a.writefile("lha.sh", kLhaScript);
    std::vector<pktmsg> msgs;
    for (int i = 1; i <= 4; i++) msgs.push_back(hubecho(i));
    // The four messages are split over two packets, 1 and 2 here, 3 and 4 in the next.
    a.writefile("in/7A000001.PKT", makepacket(addr("2:250/3"), addr("2:250/1"), {msgs[0], msgs[1]}));
    a.writefile("in/7A000002.PKT", makepacket(addr("2:250/3"), addr("2:250/1"), {msgs[2], msgs[3]}));
    runresult r = a.run({"-ET"});
    ASSERT_EQ(r.status, 0) << arc.tool << r.out;
    // The bundle name holds our net and node minus the link's, in 16-bit hex: 250 - 250 gives 0000
    // and 1 - 2 gives FFFF. The extension is left open.
    std::string bundle;
    for (const std::string& n : a.listdir("out"))
      if (n.rfind("0000FFFF.", 0) == 0) bundle = n;
    ASSERT_FALSE(bundle.empty()) << arc.tool << r.out;
    // The flow file is named after the destination itself: net 250 is 00FA, node 2 is 0002.
    ASSERT_TRUE(a.exists("out/00FA0002.FLO")) << arc.tool << r.out;

    int pa = freeport(), pb = freeport();
    while (pb == pa) pb = freeport();
    ASSERT_GT(pa, 0);
    ASSERT_GT(pb, 0);
    const std::string ba = a.path("binkd"), bb = b.path("binkd");
    // B gets no inb directory, because its binkd delivers straight into the inbound that its toss
    // reads.
    for (const std::string& d : {ba + "/tmp", ba + "/inb", bb + "/tmp", bb + "/outb"}) fs::create_directories(d);
    spill(ba + "/binkd.cfg", binkdconfig(ba, a.path("out"), "2:250/1@fidonet", pa, ba + "/inb") +
                                 "node 2:250/2@fidonet 127.0.0.1:" + std::to_string(pb) + " rtpw\n");
    spill(bb + "/binkd.cfg", binkdconfig(bb, bb + "/outb", "2:250/2@fidonet", pb, b.path("in")) +
                                 "node 2:250/1@fidonet 127.0.0.1:" + std::to_string(pa) + " rtpw\n");
    {
      // The block bounds the server's life: a failed ASSERT returns from the test, and the
      // destructor then stops binkd.
      binkdrun server(binkd, "-s", bb + "/binkd.cfg", bb + "/stdout");
      ASSERT_TRUE(server.running());
      // Waits up to 5 seconds (100 times 50 ms) for B to listen, as the fork returns before binkd
      // has opened its port.
      for (int i = 0; i < 100 && !accepting(pb); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(accepting(pb)) << slurp(bb + "/stdout") << slurp(bb + "/binkd.log");
      // Polls again only while nothing has arrived, at most three times.
      for (int round = 0; round < 3 && b.listdir("in").empty(); round++) {
        binkdrun client(binkd, "-p", ba + "/binkd.cfg", ba + "/stdout");
        EXPECT_TRUE(client.wait(30)) << "binkd -p did not finish";
      }
      // The client can finish before the server has put the file in its inbound, so allow another
      // 5 seconds.
      for (int i = 0; i < 100 && b.listdir("in").empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      server.stop();
    }
    ASSERT_EQ(b.listdir("in").size(), 1u) << arc.tool << slurp(ba + "/binkd.log");
    std::string arrived = b.listdir("in")[0];
    // Only the letter case of the name may change on the way.
    EXPECT_EQ(lower(arrived), lower(bundle));

    r = b.run({"-ET"});
    ASSERT_EQ(r.status, 0) << arc.tool << r.out;
    // Counts by subject: a lost message leaves its key out and one tossed twice gives 2, so either
    // makes the maps differ.
    std::map<std::string, int> got, want;
    for (const msgfile& m : readmsgdir(b.path("echo/test"), true)) got[m.subj]++;
    for (const pktmsg& m : msgs) want[m.subj] = 1;
    EXPECT_EQ(got, want) << arc.tool << r.out;
    EXPECT_TRUE(b.listdir("in").empty()) << arc.tool << r.out;
    // Uses the name as it arrived, since its case may differ from the one in A's outbound.
    EXPECT_TRUE(contains(b.log(), "Unpacked " + arrived + ", ")) << b.log();
  }
  if (!missing.empty()) GTEST_SKIP() << "not installed:" << missing;
}

}  // namespace
