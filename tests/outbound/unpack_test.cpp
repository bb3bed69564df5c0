// The built-in unpacker: bundles made by the real archivers and by CrashMail
// are unpacked and tossed; hostile, unreadable and half-unpacked bundles
// never put a file outside the inbound, replace one, or toss a message twice.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "common/e2e.h"
#include "config/config.h"
#include "outbound/unpack.h"
#include "peers/peers.h"
#include "platform/platform.h"
#include "run/runstate.h"

namespace {

namespace fs = std::filesystem;
using peers::addr;
using peers::findtool;
using peers::makepacket;
using peers::pktmsg;

// An echomail message of TEST.ECHO from the link 2:250/2, told apart by its subject.
pktmsg echo(const std::string& subj) {
  pktmsg m;
  m.orignet = m.destnet = 250;
  m.orignode = 2;
  m.destnode = 1;
  m.date = "12 Jan 26  09:30:00";
  m.to = "All";
  m.from = "Hub Writer";
  m.subj = subj;
  m.text = "AREA:TEST.ECHO\r\x01MSGID: 2:250/2 " + std::to_string(std::hash<std::string>{}(subj) % 99999999) +
           "\rThe text of " + subj + ".\r--- t\r * Origin: Hub (2:250/2)\rSEEN-BY: 250/1 2\r\x01PATH: 250/2\r";
  return m;
}

std::string packet(const std::vector<std::string>& subjects) {
  std::vector<pktmsg> msgs;
  for (const std::string& s : subjects) msgs.push_back(echo(s));
  return makepacket(addr("2:250/2"), addr("2:250/1"), msgs);
}

// How often each subject was stored in the echo area.
std::map<std::string, int> tossed(const fidosystem& sys) {
  std::map<std::string, int> n;
  if (!sys.exists("echo/test")) return n;
  for (const peers::msgfile& m : peers::readmsgdir(sys.path("echo/test"), true)) n[m.subj]++;
  return n;
}

std::map<std::string, int> once(const std::vector<std::string>& subjects) {
  std::map<std::string, int> n;
  for (const std::string& s : subjects) n[s] = 1;
  return n;
}

int shell(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string q(const std::string& s) { return "'" + s + "'"; }

// ---------------------------------------------------------------------------
// Bundles made by the Debian archivers.

struct maker {
  const char* tool;     // must be installed
  const char* command;  // run in the directory of the packets; {b} is the bundle's path
  const char* bundle;   // its name in the inbound
};
const maker kMakers[] = {
    {"zip", "zip -q {b} *.PKT", "0000FFFF.SU0"},
    {"zip", "zip -q -9 {b} *.PKT", "incoming.zip"},  // found by its first bytes
    {"arj", "arj a -e -y {b} *.PKT >/dev/null", "0000FFFF.mo1"},
    {"arc", "arc a {b} *.PKT >/dev/null", "0000FFFF.TU0"},
    {"zip", "zip -q -0 {b} *.PKT", "0000FFFF.SU1"},    // stored, as small bundles often are
    {"jlha", "jlha a {b} *.PKT >/dev/null", "0000FFFF.WE0"},
    {"jlha", "jlha a0 {b} *.PKT >/dev/null", "0000FFFF.WE1"},  // level-0 headers of LHA 2.x
    {"jlha", "jlha az {b} *.PKT >/dev/null", "0000FFFF.WE2"},  // -lh0-, stored
};

// A ZIP bundle as PKZIP 1.x for DOS wrote it: version 1.0 headers, DOS
// attributes, no extra fields; the members of `methods` stored (0) or, for
// a method libarchive does not unpack (6, imploded), with made-up data.
const char* kPkzipOne = R"PY(
import sys, struct, zlib
out, src = sys.argv[1], sys.argv[2:]
local, central = b'', b''
for arg in src:
    method, name, path = arg.split(':')
    data = open(path, 'rb').read()
    packed = data if method == '0' else bytes(range(256))[:len(data) // 2]
    crc = zlib.crc32(data)
    hdr = struct.pack('<IHHHHHIIIHH', 0x04034b50, 10, 0, int(method), 0x4d20, 0x5c2c, crc,
                      len(packed), len(data), len(name), 0)
    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 10, 10, 0, int(method), 0x4d20,
                           0x5c2c, crc, len(packed), len(data), len(name), 0, 0, 0, 0, 0x20,
                           len(local)) + name.encode()
    local += hdr + name.encode() + packed
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(src), len(src), len(central), len(local), 0)
open(out, 'wb').write(local + central + end)
)PY";

TEST(Unpack, PkzipOneBundles) {
  if (findtool("python3").empty()) GTEST_SKIP() << "python3 not installed";
  fidosystem sys;
  sys.writefile("p1", packet({"Stored by PKZIP 1"}));
  sys.writefile("p2", packet({"Also stored"}));
  sys.writefile("make.py", kPkzipOne);
  ASSERT_EQ(shell("python3 " + q(sys.path("make.py")) + " " + q(sys.path("in/0000FFFF.TH0")) + " 0:1A2B0001.PKT:" +
                  q(sys.path("p1")) + " 0:1A2B0002.PKT:" + q(sys.path("p2")) + " && python3 " +
                  q(sys.path("make.py")) + " " + q(sys.path("in/0000FFFF.TH1")) + " 6:1A2B0003.PKT:" + q(sys.path("p1"))),
            0);
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tossed(sys), once({"Stored by PKZIP 1", "Also stored"})) << r.out;
  // Imploding is not unpacked here: the bundle is kept, with the reason.
  EXPECT_EQ(sys.listdir("in"), std::vector<std::string>{"0000FFFF.BAD"}) << r.out;
  EXPECT_TRUE(contains(r.out, " Bundle 0000FFFF.TH1 unreadable (ZIP: member 1A2B0003.PKT: ")) << r.out;
  EXPECT_TRUE(contains(r.out, "imploded")) << r.out;
}

TEST(Unpack, BundlesOfTheRealArchivers) {
  std::string missing;
  for (const maker& mk : kMakers) {
    if (findtool(mk.tool).empty()) {
      missing += std::string(" ") + mk.tool;
      continue;
    }
    fidosystem sys;
    sys.makedir("pack");
    sys.writefile("pack/1A2B0001.PKT", packet({"One", "Two"}));
    sys.writefile("pack/1A2B0002.PKT", packet({"Three"}));
    std::string cmd = mk.command;
    cmd.replace(cmd.find("{b}"), 3, q(sys.path(std::string("in/") + mk.bundle)));
    ASSERT_EQ(shell("cd " + q(sys.path("pack")) + " && " + cmd), 0) << cmd;
    uint64_t size = fs::file_size(sys.path(std::string("in/") + mk.bundle));

    runresult r = sys.run({"-ET"});
    ASSERT_EQ(r.status, 0) << mk.bundle << r.out;
    EXPECT_EQ(tossed(sys), once({"One", "Two", "Three"})) << mk.bundle << r.out;
    EXPECT_TRUE(sys.listdir("in").empty()) << mk.bundle << sys.listdir("in")[0];
    std::string line = std::string("Unpacked ") + mk.bundle + ", " + std::to_string(size) + " bytes, 2 packets";
    EXPECT_TRUE(contains(sys.log(), line)) << sys.log();
    EXPECT_TRUE(contains(sys.log(), std::string(mk.bundle) + " held 1A2B0001.PKT 1A2B0002.PKT")) << sys.log();
    EXPECT_FALSE(contains(sys.log(), "Calling unarchiver")) << sys.log();
  }
  if (!missing.empty()) GTEST_SKIP() << "not installed:" << missing;
}

// A bundle CrashMail II packed with zip for us is unpacked and tossed.
TEST(Unpack, CrashmailBundles) {
  if (findtool("crashmail").empty() || findtool("zip").empty()) GTEST_SKIP() << "crashmail or zip not installed";
  fidosystem sys;
  peers::crashsys hub(sys.path("hub"), "2:250/2", {{"2:250/1", ""}}, {"TEST.ECHO"}, "ZIP");
  pktmsg m = echo("Through crashmail");
  m.orignode = 3;
  m.destnode = 2;
  m.text = "AREA:TEST.ECHO\rPacked by the hub.\r--- t\r * Origin: Far (2:250/3)\rSEEN-BY: 250/2 3\r\x01PATH: 250/3\r";
  peers::spill(hub.inbound() + "/00000001.pkt", makepacket(addr("2:250/3"), addr("2:250/2"), {m}));
  ASSERT_EQ(hub.toss("NOSECURITY"), 0) << hub.report();
  // The bundles its flow file for us names.
  int bundles = 0;
  std::istringstream flow(peers::slurp(hub.outbound() + "/00fa0001.flo"));
  std::string line;
  while (std::getline(flow, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty() && (line[0] == '#' || line[0] == '^')) line.erase(0, 1);
    if (line.empty()) continue;
    fs::copy_file(line, sys.path("in/" + fs::path(line).filename().string()));
    bundles++;
  }
  ASSERT_EQ(bundles, 1) << hub.report();
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tossed(sys), once({"Through crashmail"})) << r.out;
  EXPECT_TRUE(sys.listdir("in").empty()) << sys.listdir("in")[0];
}

// An archiver that fails after it has written (exit status 3 after adding
// the packet; 100 random bytes appended and exit 15, as on a full disk):
// the packet waits under its packet name, the bundle stays as it was, and
// the next run with a working zip adds the packet. The downlink then
// unpacks the one bundle and tosses every message exactly once.
TEST(Unpack, FailedArchiverLeavesABundleTheDownlinkReads) {
  if (findtool("zip").empty()) GTEST_SKIP() << "zip not installed";
  static const struct {
    const char* script;
    int status;
  } failures[] = {
      {"zip -j -q \"$1\" \"$2\"\nexit 3\n", 3},
      {"zip -j -q \"$1\" \"$2\"\nhead -c 100 /dev/urandom >> \"$1\"\nexit 15\n", 15},
  };
  const std::string areas = "Node A\n{dir}/echo/test TEST.ECHO 2:250/2 2:250/3\n";
  for (const auto& f : failures) {
    fidosystem a(fidosystem::defaultconfig() + "ARCDEF ZIP zip -j -q\n", areas);
    a.writefile("failing.sh", f.script);
    a.writefile("in/1A2B0001.PKT", packet({"First"}));
    runresult r = a.run({"-ET"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string bundle;
    for (const std::string& n : a.listdir("out"))
      if (n.rfind("0000FFFE.", 0) == 0) bundle = n;
    ASSERT_FALSE(bundle.empty()) << r.out;
    std::string made = a.readfile("out/" + bundle);

    a.writeconfig(fidosystem::defaultconfig() + "ARCDEF ZIP /bin/sh {dir}/failing.sh\n");
    a.writefile("in/1A2B0002.PKT", packet({"Second"}));
    r = a.run({"-ET"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(a.readfile("out/" + bundle), made) << f.status;
    EXPECT_TRUE(a.exists("out/00FA0003.OUX")) << r.out;
    std::string ended = "/bin/sh ended with status " + std::to_string(f.status);
    EXPECT_TRUE(contains(r.out, " " + ended + "\n Packet file renamed to 00FA0003.OUX, continuing...\n")) << r.out;
    EXPECT_TRUE(contains(a.log(), "Arc error executing \"/bin/sh ")) << a.log();
    EXPECT_TRUE(contains(a.log(), ended)) << a.log();
    std::string why;
    for (const std::string& n : a.listdir("netmail")) why += a.readfile("netmail/" + n);
    why += a.readfile("VELMARIS.WHY");
    EXPECT_TRUE(contains(why, ": " + ended + ", continuing\r")) << why;

    a.writeconfig(fidosystem::defaultconfig() + "ARCDEF ZIP zip -j -q\n");
    a.writefile("in/1A2B0003.PKT", packet({"Third"}));
    r = a.run({"-ET"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(a.exists("out/00FA0003.OUX")) << r.out;

    fidosystem b(fidosystem::defaultconfig(), "Node B\n{dir}/echo/test TEST.ECHO 2:250/1\n");
    b.writefile("in/" + bundle, a.readfile("out/" + bundle));
    b.writeconfig(b.readfile("Velmaris.Cfg").replace(b.readfile("Velmaris.Cfg").find("2:250/1"), 7, "2:250/3"));
    r = b.run({"-ET"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tossed(b), once({"First", "Second", "Third"})) << f.status << r.out;
    EXPECT_TRUE(b.listdir("in").empty()) << b.listdir("in")[0];
  }
}

// ---------------------------------------------------------------------------
// Hostile bundles.

// Writes a ZIP bundle with Python's zipfile (no code of ours): members from
// files named in a table, a symbolic link, and a member whose headers claim
// less than it unpacks to.
const char* kHostileZip = R"PY(
import sys, zipfile, struct
out, src, absy = sys.argv[1], sys.argv[2], sys.argv[3]
def data(name): return open(src + '/' + name, 'rb').read()
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('../X.PKT', data('bad'))
    z.writestr(absy, data('bad'))
    z.writestr('sub/Z.PKT', data('bad'))
    link = zipfile.ZipInfo('LINK.PKT')
    link.create_system = 3
    link.external_attr = 0o120777 << 16
    z.writestr(link, '/etc/passwd')
    dev = zipfile.ZipInfo('DEV.PKT')
    dev.create_system = 3
    dev.external_attr = 0o020644 << 16
    z.writestr(dev, '')
    z.writestr('AAAA0001.PKT', data('dup'))
    z.writestr('README.TXT', b'not mail')
    z.writestr('BOMB1.PKT', bytes(70 << 20))
    z.writestr('BOMB2.PKT', bytes(70 << 20))
    z.writestr('GOOD0001.PKT', data('good'))
    z.writestr('a long packet name.pkt', data('long'))
# BOMB2 claims 1000 bytes in both of its headers.
b = bytearray(open(out, 'rb').read())
at = b.rfind(b'PK\x05\x06')
count, cdsize, cdoff = struct.unpack_from('<HII', b, at + 10)
p = cdoff
for _ in range(count):
    n, e, c = struct.unpack_from('<HHH', b, p + 28)
    name = bytes(b[p + 46:p + 46 + n])
    if name == b'BOMB2.PKT':
        struct.pack_into('<I', b, p + 24, 1000)
        local = struct.unpack_from('<I', b, p + 42)[0]
        struct.pack_into('<I', b, local + 22, 1000)
    p += 46 + n + e + c
open(out, 'wb').write(bytes(b))
)PY";

TEST(Unpack, HostileMembersStayOut) {
  if (findtool("python3").empty()) GTEST_SKIP() << "python3 not installed";
  fidosystem sys;
  sys.makedir("src");
  sys.makedir("abs");
  sys.writefile("src/bad", packet({"Must not arrive"}));
  sys.writefile("src/dup", packet({"From the bundle"}));
  sys.writefile("src/good", packet({"Good one"}));
  sys.writefile("src/long", packet({"Long named"}));
  sys.writefile("in/AAAA0001.PKT", packet({"Already here"}));
  sys.writefile("make.py", kHostileZip);
  std::string absy = sys.path("abs/Y.PKT");
  ASSERT_EQ(shell("python3 " + q(sys.path("make.py")) + " " + q(sys.path("in/0000FFFF.FR0")) + " " +
                  q(sys.path("src")) + " " + q(absy)),
            0);

  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  // Nothing outside the inbound, no directory, no link; the packet that was
  // there is tossed as it was, the member of its name under another name.
  EXPECT_FALSE(sys.exists("X.PKT"));
  EXPECT_FALSE(fs::exists(fs::path(sys.dir()).parent_path() / "X.PKT"));
  EXPECT_FALSE(fs::exists(absy));
  EXPECT_TRUE(sys.listdir("abs").empty());
  EXPECT_EQ(tossed(sys), once({"Already here", "From the bundle", "Good one", "Long named"})) << r.out;
  EXPECT_EQ(sys.listdir("in"), std::vector<std::string>{"0000FFFF.BAD"}) << r.out;

  static const struct {
    const char* member;
    const char* why;
  } refused[] = {
      {"../X.PKT", "its name has a directory part"},
      {absy.c_str(), "its name has a directory part"},
      {"sub/Z.PKT", "its name has a directory part"},
      {"LINK.PKT", "it is a symbolic link"},
      {"DEV.PKT", "it is not a plain file"},
      {"README.TXT", "it is not a packet"},
      {"BOMB1.PKT", "it claims 73400320 bytes, more than the limit of 67108864"},
      {"BOMB2.PKT", "it unpacks to more than the limit of 67108864 bytes"},
  };
  std::string why = sys.readfile("VELMARIS.WHY");
  if (why.empty()) {
    // The reasons went to the sysop as a netmail.
    for (const std::string& n : sys.listdir("netmail")) why += sys.readfile("netmail/" + n);
  }
  for (const auto& c : refused) {
    std::string text = std::string("Member ") + std::string(c.member).substr(0, 40) + " of 0000FFFF.FR0 refused: " + c.why;
    EXPECT_TRUE(contains(r.out, " " + text + "\n")) << text << "\n" << r.out;
    EXPECT_TRUE(contains(why, " " + text + "\r")) << text << "\n" << why;
  }
  EXPECT_TRUE(contains(r.out, " Bundle 0000FFFF.FR0 renamed to 0000FFFF.BAD\n")) << r.out;
  EXPECT_TRUE(contains(sys.log(), "Unpacked 0000FFFF.FR0")) << sys.log();
  EXPECT_FALSE(contains(sys.log(), "AAAA0001.PKT held")) << sys.log();
}

// An ARJ bundle with a member that has a directory part is not handed to
// arj at all: it is kept as .BAD, and none of its members comes out.
TEST(Unpack, ToolBundlesWithHostileMembersStayShut) {
  if (findtool("arj").empty()) GTEST_SKIP() << "arj not installed";
  fidosystem sys;
  sys.makedir("pack");
  sys.makedir("pack/sub");
  sys.writefile("pack/sub/1A2B0009.PKT", packet({"From a directory"}));
  sys.writefile("pack/1A2B0001.PKT", packet({"Beside it"}));
  ASSERT_EQ(shell("cd " + q(sys.path("pack")) + " && arj a -y " + q(sys.path("in/0000FFFF.SA0")) +
                  " 1A2B0001.PKT sub/1A2B0009.PKT >/dev/null"),
            0);
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " Member sub/1A2B0009.PKT of 0000FFFF.SA0 refused: its name has a directory part\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, " Bundle 0000FFFF.SA0 unreadable (ARJ members refused), renamed to 0000FFFF.BAD\n"))
      << r.out;
  EXPECT_EQ(sys.listdir("in"), std::vector<std::string>{"0000FFFF.BAD"});
  EXPECT_TRUE(tossed(sys).empty());
}

// Bundles that cannot be read are renamed to a free .BAD name and said so;
// an archive that holds no packets and is not day-named is a file attach and
// stays; a bundle whose tool is missing stays, with the package to install.
TEST(Unpack, UnreadableBundlesAndMissingTools) {
  fidosystem sys;
  sys.writefile("in/0000FFFF.BAD", "an older bad bundle");
  sys.writefile("in/0000FFFF.MO0", "no archive at all");
  sys.writefile("in/0000FFFE.TU0", "");
  std::string zipped;
  if (!findtool("zip").empty()) {
    sys.makedir("pack");
    sys.writefile("pack/1A2B0001.PKT", packet({"Cut short"}));
    sys.writefile("pack/NODELIST.TXT", "a nodelist");
    ASSERT_EQ(shell("cd " + q(sys.path("pack")) + " && zip -q ../whole.zip 1A2B0001.PKT && zip -q " +
                    q(sys.path("in/NODELIST.ZIP")) + " NODELIST.TXT"),
              0);
    std::string whole = sys.readfile("whole.zip");
    sys.writefile("in/0000FFFF.WE0", whole.substr(0, whole.size() / 2));
  }
  bool tools = !findtool("arj").empty() && !findtool("arc").empty();
  if (tools) {
    sys.makedir("pack2");
    sys.writefile("pack2/1A2B0005.PKT", packet({"Waits for its tool"}));
    ASSERT_EQ(shell("cd " + q(sys.path("pack2")) + " && arj a -e -y " + q(sys.path("in/0000FFFD.TH0")) +
                    " 1A2B0005.PKT >/dev/null && arc a " + q(sys.path("in/0000FFFD.FR0")) + " 1A2B0005.PKT >/dev/null"),
              0);
  }
  std::string arjbundle = sys.readfile("in/0000FFFD.TH0");

  // No arj and no arc on the PATH of this run.
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", sys.path("nothing").c_str(), 1);
  runresult r = sys.run({"-ET"});
  setenv("PATH", path.c_str(), 1);
  ASSERT_EQ(r.status, 0) << r.out;

  EXPECT_TRUE(contains(r.out, " Bundle 0000FFFF.MO0 unreadable (not a known archive format), renamed to 0000FFFF.BA1\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, " Bundle 0000FFFE.TU0 unreadable (it is empty), renamed to 0000FFFE.BAD\n")) << r.out;
  EXPECT_EQ(sys.readfile("in/0000FFFF.BAD"), "an older bad bundle");
  EXPECT_EQ(sys.readfile("in/0000FFFF.BA1"), "no archive at all");
  std::string why = sys.readfile("VELMARIS.WHY");
  for (const std::string& n : sys.listdir("netmail")) why += sys.readfile("netmail/" + n);
  EXPECT_TRUE(contains(why, " Bundle 0000FFFF.MO0 unreadable: not a known archive format; renamed to 0000FFFF.BA1\r"))
      << why;
  if (!findtool("zip").empty()) {
    EXPECT_TRUE(contains(r.out, " Bundle 0000FFFF.WE0 unreadable (ZIP: ")) << r.out;
    EXPECT_TRUE(sys.exists("in/0000FFFF.BA2")) << r.out;
    EXPECT_TRUE(sys.exists("in/NODELIST.ZIP"));
  }
  if (tools) {
    EXPECT_TRUE(contains(r.out, " Bundle 0000FFFD.TH0 is ARJ: install the Debian package arj to unpack it\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, " Bundle 0000FFFD.FR0 is ARC: install the Debian package arc to unpack it\n"))
        << r.out;
    EXPECT_EQ(sys.readfile("in/0000FFFD.TH0"), arjbundle);
    EXPECT_TRUE(sys.exists("in/0000FFFD.FR0"));
    EXPECT_TRUE(contains(sys.log(), "Bundle 0000FFFD.TH0 is ARJ: install the Debian package arj to unpack it"))
        << sys.log();
  }
  EXPECT_TRUE(tossed(sys).empty());
  // With the tools back, the bundles that waited are unpacked.
  r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  if (tools) {
    std::map<std::string, int> twice{{"Waits for its tool", 2}};
    EXPECT_EQ(tossed(sys), twice) << r.out;
  }
}

// A configured UNARC still wins over the built-in unpacker.
TEST(Unpack, ConfiguredUnarcWins) {
  fidosystem sys(fidosystem::defaultconfig() + "UNARC /bin/sh -c true\n");
  sys.writefile("in/0000FFFF.MO0", "left to the unarchiver");
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(sys.log(), "Calling unarchiver for compressed mail")) << sys.log();
  EXPECT_EQ(sys.readfile("in/0000FFFF.MO0"), "left to the unarchiver");
}

// ---------------------------------------------------------------------------
// Unpacking that ended early.

// The work directories a run that ended early left behind: one whose bundle
// had been taken is finished (its packets tossed once, the bundle gone), one
// that had not got that far goes and its bundle is unpacked anew; one another
// run still holds is left alone until it is free.
TEST(Unpack, EarlierRunsAreFinished) {
  if (findtool("zip").empty()) GTEST_SKIP() << "zip not installed";
  fidosystem sys;
  sys.makedir("in/.unpack-AAAAAA");
  sys.makedir("in/.unpack-AAAAAA/x");
  sys.makedir("in/.unpack-AAAAAA/done");
  sys.writefile("in/.unpack-AAAAAA/x/1A2B0002.PKT", packet({"Taken before"}));
  sys.writefile("in/.unpack-AAAAAA/done/0000FFFF.MO0", "the bundle it came from");

  sys.makedir("pack");
  sys.writefile("pack/1A2B0003.PKT", packet({"Unpacked anew"}));
  ASSERT_EQ(shell("cd " + q(sys.path("pack")) + " && zip -q " + q(sys.path("in/0000FFFF.TU0")) + " 1A2B0003.PKT"), 0);
  sys.makedir("in/.unpack-BBBBBB");
  sys.makedir("in/.unpack-BBBBBB/x");
  sys.writefile("in/.unpack-BBBBBB/x/1A2B0003.PKT", packet({"Unpacked anew"}));

  sys.makedir("in/.unpack-CCCCCC");
  sys.makedir("in/.unpack-CCCCCC/x");
  sys.makedir("in/.unpack-CCCCCC/done");
  sys.writefile("in/.unpack-CCCCCC/x/1A2B0004.PKT", packet({"Held by another run"}));
  sys.writefile("in/.unpack-CCCCCC/done/0000FFFF.WE0", "z");
  sys.writefile("in/.unpack-CCCCCC/LOCK", "");
  int held = shareopen(sys.path("in/.unpack-CCCCCC/LOCK"), kReadWrite, kDenyAll);
  ASSERT_GE(held, 0);

  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tossed(sys), once({"Taken before", "Unpacked anew"})) << r.out;
  EXPECT_EQ(sys.listdir("in"), std::vector<std::string>{".unpack-CCCCCC"});
  EXPECT_TRUE(contains(sys.log(), "Finishing the unpacking of 0000FFFF.MO0")) << sys.log();

  fileclose(held);
  r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tossed(sys), once({"Taken before", "Unpacked anew", "Held by another run"})) << r.out;
  EXPECT_TRUE(sys.listdir("in").empty()) << sys.listdir("in")[0];
}

// The real program under strace, killed at each rename, link, delete,
// directory change and write of a run that unpacks a ZIP and an ARJ bundle
// and tosses their packets: a clean run afterwards leaves every message
// stored exactly once and the inbound empty.
TEST(Unpack, KilledAtEachStepThenRunAgain) {
  if (findtool("strace").empty() || findtool("zip").empty() || findtool("arj").empty())
    GTEST_SKIP() << "strace, zip or arj not installed";
  fidosystem sys;
  sys.makedir("pack");
  sys.writefile("pack/1A2B0001.PKT", packet({"K1", "K2"}));
  sys.writefile("pack/1A2B0002.PKT", packet({"K3"}));
  sys.writefile("pack/1A2B0003.PKT", packet({"K4", "K5"}));
  ASSERT_EQ(shell("cd " + q(sys.path("pack")) + " && zip -q ../b1.zip 1A2B0001.PKT 1A2B0002.PKT && " +
                  "arj a -e -y ../b2.arj 1A2B0003.PKT >/dev/null"),
            0);
  const std::string b1 = sys.readfile("b1.zip"), b2 = sys.readfile("b2.arj");
  for (const char* call : {"renameat2", "link", "unlink", "unlinkat", "mkdir", "rmdir", "write"}) {
    bool finished = false;
    int kills = 0;
    for (int n = 1; n < 400 && !finished; n++) {
      fs::remove_all(sys.path("in"));
      fs::remove_all(sys.path("echo"));
      sys.makedir("in");
      sys.makedir("echo");
      sys.writefile("in/0000FFFF.MO0", b1);
      sys.writefile("in/0000FFFF.TU0", b2);
      std::string inject = "inject=" + std::string(call) + ":signal=SIGKILL:when=" + std::to_string(n);
      runresult r = sys.run({"-ET"}, {"strace", "-f", "-qq", "-o", "/dev/null", "-E",
                                      "ASAN_OPTIONS=detect_leaks=0", "-e", inject});
      // A kill may also stop the arj tool alone: the run goes on and the
      // bundle waits for the next one.
      if (r.status == 0 && sys.listdir("in").empty()) {
        finished = true;
      } else {
        if (r.status != 0) {
          EXPECT_EQ(r.status, -1) << call << " " << n << r.out << r.err;
        }
        kills++;
        runresult again = sys.run({"-ET"});
        EXPECT_EQ(again.status, 0) << call << " " << n << again.out;
      }
      EXPECT_EQ(tossed(sys), once({"K1", "K2", "K3", "K4", "K5"})) << call << " " << n << r.out;
      EXPECT_TRUE(sys.listdir("in").empty()) << call << " " << n << sys.listdir("in")[0];
    }
    EXPECT_TRUE(finished) << call;
    EXPECT_GE(kills, 1) << call;
  }
}

// The sending side: A tosses a packet from its hub and bundles the mail for
// its downlink with zip, killed at each rename, delete and write; after a
// clean run the downlink unpacks the bundle and has every message once.
TEST(Unpack, ArchivingKilledAtEachStepThenRunAgain) {
  if (findtool("strace").empty() || findtool("zip").empty()) GTEST_SKIP() << "strace or zip not installed";
  const std::string areas = "Node A\n{dir}/echo/test TEST.ECHO 2:250/2 2:250/3\n";
  fidosystem a(fidosystem::defaultconfig() + "ARCDEF ZIP zip -j -q\n", areas);
  const std::string pkt = packet({"S1", "S2", "S3"});
  for (const char* call : {"renameat2", "unlink", "write"}) {
    bool finished = false;
    int kills = 0;
    for (int n = 1; n < 400 && !finished; n++) {
      for (const char* d : {"in", "out", "echo"}) {
        fs::remove_all(a.path(d));
        a.makedir(d);
      }
      a.writefile("in/1A2B0001.PKT", pkt);
      std::string inject = "inject=" + std::string(call) + ":signal=SIGKILL:when=" + std::to_string(n);
      runresult r = a.run({"-ET"}, {"strace", "-f", "-qq", "-o", "/dev/null", "-E",
                                    "ASAN_OPTIONS=detect_leaks=0", "-e", inject});
      if (r.status == 0) {
        finished = true;
      } else {
        kills++;
        runresult again = a.run({"-ET"});
        EXPECT_EQ(again.status, 0) << call << " " << n << again.out;
      }
      std::vector<std::string> bundles;
      for (const std::string& f : a.listdir("out"))
        if (f.rfind("0000FFFE.", 0) == 0 && f.size() == 12) bundles.push_back(f);
      ASSERT_EQ(bundles.size(), 1u) << call << " " << n << r.out;
      EXPECT_EQ(a.listdir("out").size(), 2u) << call << " " << n << testing::PrintToString(a.listdir("out"));
      EXPECT_FALSE(a.exists("out/00FA0003.OUX")) << call << " " << n;
      fidosystem b(fidosystem::defaultconfig(), "Node B\n{dir}/echo/test TEST.ECHO 2:250/1\n");
      std::string cfgb = b.readfile("Velmaris.Cfg");
      b.writeconfig(cfgb.replace(cfgb.find("2:250/1"), 7, "2:250/3"));
      b.writefile("in/" + bundles[0], a.readfile("out/" + bundles[0]));
      runresult rb = b.run({"-ET"});
      EXPECT_EQ(tossed(b), once({"S1", "S2", "S3"})) << call << " " << n << rb.out;
    }
    EXPECT_TRUE(finished) << call;
    EXPECT_GE(kills, 1) << call;
  }
}

// A failing write, rename or delete at any step of an unpacking leaves the
// mail where a second attempt finds it: in the end every packet is in the
// inbound exactly once and the bundle is gone.
namespace failing {
int left = 0;
int which = 0;  // 0 write, 1 rename, 2 unlink
syscalls real;
bool fires(int kind) { return which == kind && left > 0 && --left == 0; }
long write(int fd, const void* buf, size_t n) {
  if (fires(0)) return -1;
  return real.write(fd, buf, n);
}
int rename(const char* from, const char* to) {
  if (fires(1)) {
    errno = EIO;
    return -1;
  }
  return real.rename(from, to);
}
int unlink(const char* path) {
  if (fires(2)) {
    errno = EIO;
    return -1;
  }
  return real.unlink(path);
}
}  // namespace failing

// Two unpackers at once on one inbound (two runs started together): each
// bundle is taken by one of them, and every packet arrives exactly once.
TEST(UnpackInProcess, TwoAtOnceTakeEachBundleOnce) {
  if (findtool("zip").empty()) GTEST_SKIP() << "zip not installed";
  fidosystem sys;
  sys.makedir("pack");
  std::map<std::string, std::string> want;
  for (int i = 0; i < 12; i++) {
    std::vector<std::string> names;
    for (int j = 0; j < 2; j++) {
      std::string name = "1A2B" + std::to_string(1000 + i * 2 + j) + ".PKT";
      std::string bytes = packet({"P" + std::to_string(i * 2 + j)});
      sys.writefile("pack/" + name, bytes);
      want[name] = bytes;
      names.push_back(name);
    }
    ASSERT_EQ(shell("cd " + q(sys.path("pack")) + " && zip -q " + q(sys.path("in/0000FF" + std::to_string(10 + i) + ".MO0")) +
                    " " + names[0] + " " + names[1]),
              0);
  }
  resetrunstate();
  run.startdir = sys.dir();
  cfg.inbound = sys.path("in");
  testing::internal::CaptureStdout();
  pid_t child = fork();
  if (child == 0) {
    unpackinbound();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  unpackinbound();
  int st = 0;
  waitpid(child, &st, 0);
  flushdircache();
  unpackinbound();  // whatever was left to a later run
  std::string said = testing::internal::GetCapturedStdout();
  std::map<std::string, std::string> got;
  for (const std::string& f : sys.listdir("in")) got[f] = sys.readfile("in/" + f);
  EXPECT_EQ(got, want) << said;
  resetrunstate();
}

TEST(UnpackInProcess, FaultsAtEveryStepLoseAndDoubleNothing) {
  if (findtool("zip").empty()) GTEST_SKIP() << "zip not installed";
  fidosystem sys;
  sys.makedir("pack");
  std::map<std::string, std::string> pkts = {{"1A2B0001.PKT", packet({"A"})},
                                             {"1A2B0002.PKT", packet({"B"})},
                                             {"1A2B0003.PKT", packet({"C"})}};
  for (const auto& p : pkts) sys.writefile("pack/" + p.first, p.second);
  ASSERT_EQ(shell("cd " + q(sys.path("pack")) + " && zip -q ../bundle.zip *.PKT"), 0);
  std::string bundle = sys.readfile("bundle.zip");

  resetrunstate();
  run.startdir = sys.dir();
  cfg.inbound = sys.path("in");
  for (int which = 0; which < 3; which++) {
    int faults = 0;
    for (int n = 1; n < 60; n++) {
      fs::remove_all(sys.path("in"));
      sys.makedir("in");
      sys.writefile("in/0000FFFF.SA0", bundle);
      flushdircache();
      resetsyscalls();
      failing::real = ::sys;
      failing::which = which;
      failing::left = n;
      ::sys.write = failing::write;
      ::sys.rename = failing::rename;
      ::sys.unlink = failing::unlink;
      testing::internal::CaptureStdout();
      unpackinbound();
      bool fired = failing::left == 0;
      resetsyscalls();
      unpackinbound();
      std::string said = testing::internal::GetCapturedStdout();
      std::vector<std::string> names = sys.listdir("in");
      std::map<std::string, std::string> got;
      for (const std::string& f : names) got[f] = sys.readfile("in/" + f);
      EXPECT_EQ(got, pkts) << "fault " << which << " at call " << n << "\n" << said;
      if (!fired) break;
      faults++;
    }
    EXPECT_GE(faults, which == 2 ? 1 : 3) << "fault kind " << which;
  }
  resetrunstate();
}

}  // namespace
