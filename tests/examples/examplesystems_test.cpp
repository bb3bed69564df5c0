// The example systems of examples/ as a sysop would set them up: only their
// paths moved into a scratch directory, the directories made with the mkdir
// command their configuration shows. Each one must run cleanly. The hub then
// works with the binkd configuration and exec hook of examples/binkd: a
// leaf's session brings a ZIP bundle, binkd runs Velmaris after it, and a
// node's next session takes what the toss forwarded to it. Besides the paths,
// binkd's port and listen address are moved to a free port on 127.0.0.1.
// And the Linux archiver lines the README gives for DOS ones make bundles
// that another system unpacks and tosses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "common/e2e.h"
#include "peers/binkdrun.h"
#include "peers/peers.h"

namespace {

using namespace peers;

const std::string kExamples = VELMARIS_SOURCE_DIR "/examples";

// The places an example names, and where they are in the scratch system
// ("{dir}" is the system's directory).
const std::vector<std::pair<std::string, std::string>> kMoves = {
    {"/usr/local/bin/velmaris-after-session", "{dir}/bin/velmaris-after-session"},
    {"/srv/fido", "{dir}"},
    {"/var/spool/ftn", "{dir}/spool"},
    {"/var/log/binkd", "{dir}/binkdlog"},
    {"/run/ftn", "{dir}/run"},
};

std::string moved(std::string text, const fidosystem& sys) {
  for (const auto& [from, to] : kMoves) {
    std::string into = sys.expand(to);
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + into.size()))
      text.replace(at, from.size(), into);
  }
  return text;
}

std::string example(const std::string& rel) {
  std::string text = slurp(kExamples + "/" + rel);
  EXPECT_FALSE(text.empty()) << "examples/" << rel << " is missing";
  return text;
}

// The directories of the "mkdir -p" command in the comment of a
// configuration (continued over lines that end with a backslash).
std::vector<std::string> mkdirs(const std::string& config) {
  std::vector<std::string> dirs;
  bool in = false;
  std::istringstream lines(config);
  for (std::string line; std::getline(lines, line);) {
    size_t semi = line.find(';');
    if (semi == std::string::npos) {
      in = false;
      continue;
    }
    std::istringstream words(line.substr(semi + 1));
    std::string w;
    bool more = false;
    if (!in) {
      std::string a, b;
      words >> a >> b;
      if (a != "mkdir" || b != "-p") continue;
      in = true;
    }
    while (words >> w) {
      if (w == "\\")
        more = true;
      else
        dirs.push_back(w);
    }
    in = more;
  }
  return dirs;
}

// The example system `name`, moved into the scratch directory of `sys`.
void setup(const fidosystem& sys, const std::string& name) {
  std::string config = example(name + "/Velmaris.Cfg");
  std::vector<std::string> dirs = mkdirs(config);
  ASSERT_FALSE(dirs.empty()) << name << ": no mkdir command in the configuration's comment";
  for (const std::string& d : dirs) fs::create_directories(moved(d, sys));
  sys.writefile("Velmaris.Cfg", moved(config, sys));
  sys.writefile("AREAS.BBS", moved(example(name + "/AREAS.BBS"), sys));
}

TEST(ExampleSystems, EachRunsCleanlyWithOnlyItsPathsMoved) {
  for (const char* name : {"point", "leaf", "hub"}) {
    SCOPED_TRACE(name);
    fidosystem sys;
    setup(sys, name);
    if (HasFatalFailure()) return;
    runresult r = sys.run({"-ET", "-ES", "-NS", "-NT"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Config looks good")) << r.out;
    EXPECT_FALSE(contains(r.out, "Warning")) << r.out;
    EXPECT_FALSE(contains(r.out, "Error")) << r.out;
    EXPECT_FALSE(contains(r.out, "Nonsense")) << r.out;
  }
}

// The point and the leaf toss a packet from their uplink: the point keeps the
// message in its *.MSG area (under a lower-case name, LOWERCASE), the leaf in
// its Hudson board and forwards it to its point as a bare packet in the point
// directory (USE NoArc; its ROUTE ... ALL leaves its point's mail alone), and
// neither sends anything back to the uplink.
TEST(ExampleSystems, PointAndLeafTossWhatTheirUplinkSends) {
  const struct {
    const char* name;
    const char* uplink;
    const char* us;
    const char* password;
    const char* stored;     // log text of the area's toss
    const char* forwarded;  // the packet for our point, "" for none
  } cases[] = {
      {"point", "2:250/4", "2:250/4.1", "POINTPW", "MSG FIDOTEST: 1 in", ""},
      {"leaf", "2:250/2", "2:250/4", "LEAFPW", "Hud FIDOTEST: 1 in", "out/00fa0004.pnt/00000001.OUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fidosystem sys;
    setup(sys, c.name);
    if (HasFatalFailure()) return;
    addr4 up = addr(c.uplink), us = addr(c.us);
    pktmsg m;
    m.orignet = up.net;
    m.orignode = up.node;
    m.destnet = us.net;
    m.destnode = us.node;
    m.date = "03 Jan 27  12:00:00";
    m.from = "Far Writer";
    m.to = "All";
    m.subj = "Down from the uplink";
    m.text = "AREA:FIDOTEST\r\x01MSGID: 2:250/9 00000001\rFrom far away.\r--- t\r"
             " * Origin: Far (2:250/9)\rSEEN-BY: 250/2 4 9\r\x01PATH: 250/9 2\r";
    sys.writefile("in/6A1B0001.PKT", makepacket(up, us, {m}, c.password));
    runresult r = sys.run({"-ET", "-ES", "-NS", "-NT"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The point's log is velmaris.log, the leaf's VELMARIS.LOG, as written.
    std::string log = sys.readfile("velmaris.log") + sys.readfile("VELMARIS.LOG");
    EXPECT_TRUE(contains(log, c.stored)) << log << r.out;
    EXPECT_TRUE(filesunder(sys.path("in")).empty()) << r.out;

    std::vector<std::string> out;
    for (const std::string& f : filesunder(sys.path("out"))) out.push_back("out/" + f);
    if (*c.forwarded) {
      ASSERT_EQ(out, std::vector<std::string>{c.forwarded}) << r.out;
      packet p = readpacket(sys.readfile(c.forwarded));
      ASSERT_EQ(p.msgs.size(), 1u);
      EXPECT_EQ(p.msgs[0].subj, "Down from the uplink");
      EXPECT_EQ(p.dest.point, 1);
    } else {
      EXPECT_TRUE(out.empty()) << r.out;
      std::vector<msgfile> got = readmsgdir(sys.path("echo/fidotest"), false);
      ASSERT_EQ(got.size(), 1u) << r.out;
      EXPECT_EQ(got[0].subj, "Down from the uplink");
      EXPECT_EQ(lower(got[0].name), got[0].name) << "LOWERCASE";
    }
  }
}

// A message of the leaf's packet set.
pktmsg leafmsg(const std::string& area, const std::string& subj, const std::string& msgid) {
  pktmsg m;
  m.orignet = m.destnet = 250;
  m.orignode = 4;
  m.destnode = 2;
  m.date = "03 Jan 27  12:00:00";
  m.from = "Lea Leaf";
  m.to = "All";
  m.subj = subj;
  m.text = "AREA:" + area + "\r\x01MSGID: 2:250/4 " + msgid + "\rWritten on the leaf.\r--- hand\r"
           " * Origin: Leaf BBS, Lintown (2:250/4)\rSEEN-BY: 250/2 4\r\x01PATH: 250/4\r";
  return m;
}

std::string sessionconfig(const std::string& dir, const std::string& address, int hubport,
                          const std::string& password) {
  return "log " + dir + "/binkd.log\nloglevel 4\nconlog 0\n"
         "domain fidonet " + dir + "/outb 2\naddress " + address + "@fidonet\n"
         "sysname \"Peer\"\nsysop \"Peer\"\nlocation \"loopback\"\nnodeinfo 115200,TCP,BINKP\n"
         "timeout 20\nconnect-timeout 5\ncall-delay 1\nrescan-delay 1\n"
         "inbound " + dir + "/inb\ninbound-nonsecure " + dir + "/inb\ntemp-inbound " + dir + "/tmp\n"
         "node 2:250/2@fidonet 127.0.0.1:" + std::to_string(hubport) + " " + password + "\n";
}

bool waitfor(int seconds, const std::function<bool()>& done) {
  for (int i = 0; i < seconds * 20; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

TEST(ExampleHub, TossesALeafsBundleAfterItsBinkdSessionAndFeedsTheOtherLinks) {
  const std::string binkd = findtool("binkd");
  if (binkd.empty()) GTEST_SKIP() << "binkd is not installed";
  if (findtool("zip").empty() || findtool("unzip").empty()) GTEST_SKIP() << "zip or unzip is not installed";

  fidosystem sys;
  setup(sys, "hub");
  if (HasFatalFailure()) return;
  for (const char* d : {"bin", "binkdlog", "run"}) sys.makedir(d);
  sys.writefile("bin/velmaris-after-session", moved(example("binkd/velmaris-after-session"), sys));
  chmod(sys.path("bin/velmaris-after-session").c_str(), 0755);
  int port = freeport();
  ASSERT_GT(port, 0);
  std::string hubcfg = moved(example("binkd/binkd.conf"), sys);
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"24554", std::to_string(port)}, {"listen *", "listen 127.0.0.1"}}) {
    size_t at = hubcfg.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    for (; at != std::string::npos; at = hubcfg.find(from, at + to.size())) hubcfg.replace(at, from.size(), to);
  }
  sys.writefile("binkd.conf", hubcfg);
  // The hook finds velmaris in PATH, as it would in /usr/bin.
  const std::string bindir = fs::path(VELMARIS_BIN).parent_path().string();
  setenv("PATH", (bindir + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")).c_str(), 1);

  // The leaf's outbound: a ZIP bundle of two packets for the hub, in its
  // flow file. The set holds echomail of two stored areas and a pass-through
  // one, a duplicate, an area the hub does not carry, netmail for the hub's
  // sysop and netmail for the node 2:250/3.
  const std::string leaf = sys.path("leaf");
  for (const char* d : {"/inb", "/tmp", "/outb", "/work"}) fs::create_directories(leaf + d);
  pktmsg fidotest = leafmsg("FIDOTEST", "Test from the leaf", "00000001");
  pktmsg general = leafmsg("LINUX.GENERAL", "Linux from the leaf", "00000002");
  pktmsg news = leafmsg("BACKBONE.NEWS", "News through the hub", "00000003");
  pktmsg unknown = leafmsg("COOKING", "No such area here", "00000004");
  pktmsg tosysop = leafmsg("", "Hello hub", "");
  tosysop.text = "\x01MSGID: 2:250/4 00000005\rFor the hub's sysop.\r";
  tosysop.to = "Hub Sysop";
  pktmsg tothird = tosysop;
  tothird.destnode = 3;
  tothird.to = "Third Sysop";
  tothird.subj = "Through the hub";
  tothird.text = "\x01MSGID: 2:250/4 00000006\rFor 2:250/3, through the hub.\r";
  spill(leaf + "/work/6A1B0001.PKT", makepacket(addr("2:250/4"), addr("2:250/2"), {fidotest, general, news}, "LEAFPW"));
  spill(leaf + "/work/6A1B0002.PKT",
        makepacket(addr("2:250/4"), addr("2:250/2"), {unknown, fidotest, tosysop, tothird}, "LEAFPW"));
  const std::string bundle = leaf + "/outb/00000002.MO0";
  std::string zip = "zip -j -q '" + bundle + "' '" + leaf + "/work/6A1B0001.PKT' '" + leaf + "/work/6A1B0002.PKT'";
  ASSERT_EQ(std::system(zip.c_str()), 0);
  spill(leaf + "/outb/00fa0002.flo", "^" + bundle + "\n");
  spill(leaf + "/binkd.cfg", sessionconfig(leaf, "2:250/4", port, "LEAFPW"));

  binkdrun hub(binkd, "-s", sys.path("binkd.conf"), sys.path("binkd.out"));
  ASSERT_TRUE(hub.running());
  ASSERT_TRUE(waitfor(5, [&] { return accepting(port); })) << slurp(sys.path("binkd.out"));

  {
    binkdrun session(binkd, "-p", leaf + "/binkd.cfg", leaf + "/binkd.out");
    EXPECT_TRUE(session.wait(30)) << "the leaf's binkd -p did not finish";
  }
  EXPECT_FALSE(fs::exists(bundle)) << "the leaf's bundle was not sent\n" << slurp(leaf + "/binkd.log");

  // binkd runs the hook after the session: the toss ends with the run's
  // last log line, and the bundle for 2:250/3 waits in its flow file.
  auto tossed = [&] { return contains(sys.readfile("log/velmaris.log"), "Run complete"); };
  ASSERT_TRUE(waitfor(60, tossed)) << "no Velmaris run after the session\n"
                                   << slurp(sys.path("binkdlog/binkd.log")) << slurp(sys.path("binkd.out"));
  std::string log = sys.readfile("log/velmaris.log");
  EXPECT_TRUE(contains(log, "Unpacked 00000002.MO0")) << log;
  EXPECT_TRUE(filesunder(sys.path("spool/inb")).empty()) << log;
  ASSERT_TRUE(sys.exists("spool/outb/00FA0003.FLO")) << log;

  // What the hub kept.
  auto subjects = [&](const std::string& dir) {
    std::multiset<std::string> s;
    for (const msgfile& m : readmsgdir(sys.path(dir), false)) s.insert(m.subj);
    return s;
  };
  EXPECT_EQ(subjects("echo/fidotest"), std::multiset<std::string>{"Test from the leaf"});
  EXPECT_EQ(subjects("echo/linux"), std::multiset<std::string>{"Linux from the leaf"});
  EXPECT_EQ(subjects("dupes"), std::multiset<std::string>{"Test from the leaf"});
  EXPECT_EQ(subjects("unknown"), std::multiset<std::string>{"No such area here"});
  EXPECT_TRUE(contains(sys.readfile("log/velmaris.log"), "Run complete"));
  std::multiset<std::string> netmail = subjects("netmail");
  EXPECT_EQ(netmail.count("Hello hub"), 1u);
  EXPECT_EQ(netmail.count("Through the hub"), 0u) << "forwarded netmail kept (KILLSENT)";

  // 2:250/3 calls and takes its bundle.
  const std::string third = sys.path("third");
  for (const char* d : {"/inb", "/tmp", "/outb"}) fs::create_directories(third + d);
  spill(third + "/outb/00fa0002.clo", "");
  spill(third + "/binkd.cfg", sessionconfig(third, "2:250/3", port, "THIRDPW"));
  {
    binkdrun session(binkd, "-p", third + "/binkd.cfg", third + "/binkd.out");
    EXPECT_TRUE(session.wait(30)) << "the node's binkd -p did not finish";
  }
  // The hub's side of the session may still be settling the flow file.
  EXPECT_TRUE(waitfor(10, [&] { return !sys.exists("spool/outb/00FA0003.FLO"); }))
      << "the flow file for 2:250/3 is still there\n" << slurp(third + "/binkd.log");
  hub.stop();

  std::multiset<std::string> got;
  std::vector<std::string> received = filesunder(third + "/inb");
  ASSERT_EQ(received.size(), 1u) << slurp(third + "/binkd.log");
  const std::string unpacked = third + "/unpacked";
  fs::create_directories(unpacked);
  std::string unzip = "unzip -qq -d '" + unpacked + "' '" + third + "/inb/" + received[0] + "'";
  ASSERT_EQ(std::system(unzip.c_str()), 0) << received[0];
  for (const std::string& f : filesunder(unpacked)) {
    packet p = readpacket(slurp(unpacked + "/" + f));
    EXPECT_TRUE(p.complete) << f;
    EXPECT_EQ(p.orig.node, 2) << f;
    EXPECT_EQ(p.dest.node, 3) << f;
    EXPECT_EQ(lower(p.password), "thirdpw") << f;
    for (const pktmsg& m : p.msgs) got.insert(m.subj);
  }
  EXPECT_EQ(got, (std::multiset<std::string>{"Test from the leaf", "Linux from the leaf", "News through the hub",
                                             "Through the hub"}));
  // The star and the demo node have their bundles waiting; the leaf gets
  // nothing back of its own.
  EXPECT_TRUE(sys.exists("spool/outb/00FA0001.FLO"));
  EXPECT_TRUE(sys.exists("spool/outb/00190001.FLO"));
  EXPECT_FALSE(sys.exists("spool/outb/00FA0004.FLO"));
}

// The Linux ARCDEF lines of the README's table of archivers.
std::vector<std::string> readmearcdefs() {
  std::vector<std::string> lines;
  std::istringstream readme(slurp(VELMARIS_SOURCE_DIR "/README.md"));
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("| `ARCDEF", 0) != 0) continue;
    std::vector<std::string> quoted;
    for (size_t at = line.find('`'); at != std::string::npos; at = line.find('`', at + 1)) {
      size_t end = line.find('`', at + 1);
      if (end == std::string::npos) break;
      quoted.push_back(line.substr(at + 1, end - at - 1));
      at = end;
    }
    if (quoted.size() >= 2) lines.push_back(quoted[1]);
  }
  return lines;
}

TEST(ExampleArchivers, EachLinuxLineMakesBundlesThatAnotherSystemTosses) {
  std::vector<std::string> arcdefs = readmearcdefs();
  ASSERT_EQ(arcdefs.size(), 4u) << "the README's table of archivers";
  std::string missing;
  for (std::string arcdef : arcdefs) {
    SCOPED_TRACE(arcdef);
    std::istringstream words(arcdef);
    std::string keyword, name, program;
    words >> keyword >> name >> program;
    std::string tool = program;
    const std::string script = "/usr/local/bin/lha-bundle";
    if (program == script) {
      arcdef.replace(arcdef.find(script), script.size(), kExamples + "/archivers/lha-bundle");
      tool = "jlha";
    }
    if (findtool(tool).empty()) {
      missing += " " + tool;
      continue;
    }
    // 2:250/1 forwards a message from 2:250/3 to 2:250/2 in a bundle.
    fidosystem a(fidosystem::defaultconfig() + arcdef + "\n",
                 "Archiver test\n{dir}/echo/test TEST.ECHO 2:250/2 3\n");
    pktmsg m = leafmsg("TEST.ECHO", "Packed by " + name, "00000010");
    m.orignode = 3;
    m.destnode = 1;
    m.text = "AREA:TEST.ECHO\rPacked.\r--- t\r * Origin: Third (2:250/3)\rSEEN-BY: 250/1 3\r\x01PATH: 250/3\r";
    a.writefile("in/6A1B0001.PKT", makepacket(addr("2:250/3"), addr("2:250/1"), {m}));
    runresult ra = a.run({"-ET"});
    ASSERT_EQ(ra.status, 0) << ra.out;
    std::string bundle;
    for (const std::string& f : a.listdir("out"))
      if (f.rfind("0000FFFF.", 0) == 0 && f.size() == 12) bundle = f;
    ASSERT_FALSE(bundle.empty()) << ra.out;
    EXPECT_FALSE(contains(ra.out, "rchiving error")) << ra.out;

    fidosystem b("SYSOP Test Sysop\nADDRESS 2:250/2\nMAILDIR {dir}/netmail\nINBOUND {dir}/in\n"
                 "OUTBOUND {dir}/out\nLOGFILE VELMARIS.LOG\nLOGLEVEL 3\n",
                 "Archiver test\n{dir}/echo/test TEST.ECHO 2:250/1\n");
    b.writefile("in/" + bundle, a.readfile("out/" + bundle));
    runresult rb = b.run({"-ET"});
    ASSERT_EQ(rb.status, 0) << rb.out;
    EXPECT_TRUE(contains(b.log(), "Unpacked " + bundle)) << rb.out;
    std::vector<msgfile> got = readmsgdir(b.path("echo/test"), true);
    ASSERT_EQ(got.size(), 1u) << rb.out;
    EXPECT_EQ(got[0].subj, "Packed by " + name);
  }
  if (!missing.empty()) GTEST_SKIP() << "not installed:" << missing;
}

}  // namespace
