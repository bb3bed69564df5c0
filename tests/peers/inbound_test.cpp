// Packets made by tools that share no code with us are tossed correctly:
// every echomail lands in its area with its text, netmail for us in the
// netmail directory, netmail for our point in the point's packet, echomail is
// forwarded to the link that has not seen it, and nothing turns bad. The
// packets are read back with the plain FTS-0001 reader of peers.h, which is
// what the stored messages are compared with.
#include <gtest/gtest.h>

#include <map>

#include "common/e2e.h"
#include "peers/peers.h"

namespace {

using namespace peers;

const char* const kConfig =
    "SYSOP Test Sysop\n"
    "ADDRESS 2:250/1\n"
    "MAILDIR {dir}/netmail\n"
    "INBOUND {dir}/in\n"
    "OUTBOUND {dir}/out\n"
    "BADMSG {dir}/bad\n"
    "UNKNOWN {dir}/unknown\n"
    "LOGFILE VELMARIS.LOG\n"
    "LOGLEVEL 3\n";

const std::vector<std::string> kTags = {"GEN.AREA01", "GEN.AREA02", "GEN.AREA03", "GEN.AREA04",
                                        "PEER.AREA1", "PEER.AREA2"};

std::string areasfile() {
  std::string a = "Velmaris peer test\n";
  for (const std::string& t : kTags) a += "{dir}/echo/" + lower(t) + " " + t + " 2:250/2 2:250/3\n";
  return a;
}

std::string areaof(const pktmsg& m) {
  std::vector<std::string> lines = textlines(m.text);
  for (const std::string& l : lines) {
    std::string s = l[0] == '\x01' ? l.substr(1) : l;
    if (s.rfind("AREA:", 0) == 0) return s.substr(5, s.find_first_of(" \t", 5) - 5);
    if (l[0] != '\x01') break;
  }
  return "";
}

uint16_t topoint(const pktmsg& m) {
  std::string t = kludge(m.text, "TOPT");
  return t.empty() ? 0 : static_cast<uint16_t>(std::stoi(t.substr(4)));
}

void expectsame(const msgfile& got, const pktmsg& sent) {
  EXPECT_EQ(got.from, sent.from) << got.name;
  EXPECT_EQ(got.to, sent.to) << got.name;
  EXPECT_EQ(got.subj, sent.subj) << got.name;
  EXPECT_EQ(got.date, sent.date) << got.name;
  EXPECT_EQ(visible(got.text), visible(sent.text)) << got.name;
  EXPECT_EQ(kludge(got.text, "MSGID"), kludge(sent.text, "MSGID")) << got.name;
}

// Copies the packets under `from` into the inbound in their name order as
// 00000001.PKT and on, tosses them, and checks every message's fate.
void tossandcheck(const std::string& from, size_t wantmsgs) {
  fidosystem sys(kConfig, areasfile());
  sys.makedir("bad");
  sys.makedir("unknown");
  std::vector<pktmsg> all;
  int n = 0;
  for (const std::string& f : filesunder(from)) {
    std::string bytes = slurp(from + "/" + f);
    packet p = readpacket(bytes);
    ASSERT_TRUE(p.complete) << f;
    all.insert(all.end(), p.msgs.begin(), p.msgs.end());
    char name[16];
    snprintf(name, sizeof name, "%08X.PKT", ++n);
    sys.writefile(std::string("in/") + name, bytes);
  }
  ASSERT_EQ(all.size(), wantmsgs);

  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(sys.listdir("in").empty()) << r.out;
  EXPECT_TRUE(filesunder(sys.path("bad")).empty()) << r.out;
  EXPECT_TRUE(filesunder(sys.path("unknown")).empty()) << r.out;

  std::map<std::string, std::vector<pktmsg>> byarea;
  std::vector<pktmsg> forus, forpoint, echo;
  for (const pktmsg& m : all) {
    std::string tag = areaof(m);
    if (!tag.empty()) {
      byarea[tag].push_back(m);
      echo.push_back(m);
    } else {
      (topoint(m) ? forpoint : forus).push_back(m);
    }
  }
  EXPECT_FALSE(byarea.empty());
  EXPECT_FALSE(forus.empty());
  EXPECT_FALSE(forpoint.empty());

  for (const std::string& tag : kTags) {
    std::vector<msgfile> got = readmsgdir(sys.path("echo/" + lower(tag)), true);
    const std::vector<pktmsg>& want = byarea[tag];
    ASSERT_EQ(got.size(), want.size()) << tag << "\n" << r.out;
    for (size_t i = 0; i < got.size(); i++) expectsame(got[i], want[i]);
  }

  std::vector<msgfile> net = readmsgdir(sys.path("netmail"), false);
  ASSERT_EQ(net.size(), forus.size()) << r.out;
  for (size_t i = 0; i < net.size(); i++) {
    expectsame(net[i], forus[i]);
    EXPECT_EQ(net[i].attr & 0x0001, 0x0001) << net[i].name;
  }

  // Netmail for our point 2:250/1.5 goes into the point's packet.
  std::map<uint16_t, std::vector<pktmsg>> perpoint;
  for (const pktmsg& m : forpoint) perpoint[topoint(m)].push_back(m);
  for (const auto& pp : perpoint) {
    char name[40];
    snprintf(name, sizeof name, "out/00fa0001.pnt/%08X.OUT", pp.first);
    packet p = readpacket(sys.readfile(name));
    EXPECT_TRUE(p.complete) << name;
    EXPECT_EQ(p.dest.point, pp.first);
    ASSERT_EQ(p.msgs.size(), pp.second.size()) << name;
    for (size_t i = 0; i < p.msgs.size(); i++) {
      EXPECT_EQ(p.msgs[i].to, pp.second[i].to);
      EXPECT_EQ(visible(p.msgs[i].text), visible(pp.second[i].text));
      EXPECT_EQ(topoint(p.msgs[i]), pp.first);
    }
  }

  // Every echomail is forwarded to 2:250/3, which none of them has seen.
  packet fwd = readpacket(sys.readfile("out/00FA0003.OUT"));
  EXPECT_TRUE(fwd.complete);
  ASSERT_EQ(fwd.msgs.size(), echo.size());
  for (size_t i = 0; i < echo.size(); i++) {
    EXPECT_EQ(areaof(fwd.msgs[i]), areaof(echo[i]));
    EXPECT_EQ(visible(fwd.msgs[i].text), visible(echo[i].text));
    EXPECT_EQ(seenset(fwd.msgs[i].text).count("250/3"), 1u) << seenby(fwd.msgs[i].text);
  }
}

std::string scratch(const std::string& what) {
  std::string tmpl = (fs::temp_directory_path() / ("velmaris-" + what + "-XXXXXX")).string();
  return mkdtemp(tmpl.data()) ? tmpl : "";
}

// genpkt.py writes packets straight from the FTS-0001 layout: type-2+ and
// plain type-2 headers, CP437 text, netmail to the node and to its point.
TEST(PeerInbound, TossesGeneratedPackets) {
  if (findtool("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  const std::string gen = std::string(VELMARIS_SOURCE_DIR) + "/tests/peers/genpkt.py";
  std::string w = scratch("genpkt");
  ASSERT_FALSE(w.empty());
  struct {
    const char* opts;
  } sets[] = {
      {"--packets 3 --msgs 25 --seed 11 --name-base 20000000"},
      {"--packets 1 --msgs 15 --seed 12 --plain2 --name-base 30000000"},
  };
  for (const auto& s : sets) {
    std::string cmd = "python3 '" + gen + "' gen '" + w + "' --areas 4 --body 900 --orig 2:250/2 --dest 2:250/1" +
                      " --netmail --netmail-every 6 --to-point 5 --highascii 0.3 --seenby 2:250/9,2:251/10" +
                      " --path 2:251/10,2:250/2 " + s.opts + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  tossandcheck(w, 90);
  fs::remove_all(w);
}

// Packets of CrashMail II: crashwrite posts and netmails, tossed by a
// crashmail hub 2:250/2 that forwards them to us.
TEST(PeerInbound, TossesCrashmailPackets) {
  if (findtool("crashmail").empty() || findtool("crashwrite").empty())
    GTEST_SKIP() << "crashmail is not installed";
  std::string w = scratch("crashhub");
  ASSERT_FALSE(w.empty());
  crashsys hub(w + "/hub", "2:250/2", {{"2:250/1", ""}}, {"PEER.AREA1", "PEER.AREA2"});
  fs::create_directories(w + "/cw");
  struct post {
    const char* area;  // "" for netmail
    const char* to;
    const char* toaddr;
  } posts[] = {
      {"PEER.AREA1", "All", ""},          {"PEER.AREA2", "All", ""},
      {"PEER.AREA1", "Joe Reader", ""},   {"", "Test Sysop", "2:250/1"},
      {"PEER.AREA2", "All", ""},          {"", "Point Five", "2:250/1.5"},
      {"PEER.AREA1", "All", ""},
  };
  int n = 0;
  for (const post& p : posts) {
    n++;
    std::string text = w + "/text" + std::to_string(n);
    spill(text, "Message " + std::to_string(n) + " written by crashwrite.\n\nJR> A quoted line.\n" +
                    (n % 2 ? "CP437: Gr\x81\xe1" "e aus M\x81nchen \xc9\xcd\xbb\n" : "") + "Last line.\n");
    std::string cmd = "crashwrite DIR '" + w + "/cw' FROMNAME 'Hub Sysop' FROMADDR 2:250/2 TONAME '" + p.to +
                      "' SUBJECT 'Post " + std::to_string(n) + "' TEXT '" + text + "'";
    if (*p.area) cmd += std::string(" AREA ") + p.area + " ORIGIN 'The crashmail hub'";
    else cmd += std::string(" TOADDR ") + p.toaddr;
    ASSERT_EQ(std::system((cmd + " >/dev/null").c_str()), 0) << cmd;
  }
  for (const std::string& f : filesunder(w + "/cw")) fs::rename(w + "/cw/" + f, hub.inbound() + "/" + f);
  ASSERT_EQ(hub.toss("NOSECURITY"), 0) << hub.report();

  // What the hub queued for us (and our point): its packets, named in order.
  fs::create_directories(w + "/forus");
  int k = 0;
  for (const std::string& dir : {hub.packetdir(), hub.outbound()})
    for (const std::string& f : filesunder(dir)) {
      std::string low = lower(f);
      if (low.size() < 4 || (low.substr(low.size() - 4) != ".pkt" && low.substr(low.size() - 4) != ".out")) continue;
      char name[16];
      snprintf(name, sizeof name, "%08d.pkt", ++k);
      fs::copy_file(dir + "/" + f, w + "/forus/" + name);
    }
  ASSERT_GT(k, 0) << hub.report();
  tossandcheck(w + "/forus", std::size(posts));
  fs::remove_all(w);
}

}  // namespace
