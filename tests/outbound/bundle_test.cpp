// Mail bundles: names, the choice of bundle, the flow file, routing into the
// target's bundle or packet, busy destinations, failed archivers; whole runs
// with the real archivers and the unarchiver.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/e2e.h"
#include "outbound/bundle.h"
#include "outbound/flowfile.h"
#include "outbound/outbtest.h"
#include "outbound/route.h"
#include "support/bytes.h"
#include "support/strutil.h"
#include "toss/badmsg.h"

namespace {

// A packet from `orig` to `dest` with one echomail message whose text is `text`.
std::string packetbytes(const char* orig, const char* dest, const std::string& text,
                        const char* area = "TEST.ECHO") {
  // The header comes from the program's own makepkthdr and encodepkthdr, while the message after
  // it is put together by hand.
  netaddr o = parseaddr(orig), d = parseaddr(dest);
  pkthdr h = makepkthdr(o, d, "", 0);
  uint8_t raw[kPktHdrSize];
  encodepkthdr(h, raw);
  std::string p(reinterpret_cast<char*>(raw), kPktHdrSize);
  // Fields that are not set below stay zero. The five that are set are the message type 2, the
  // origin and destination nodes, and the origin and destination nets.
  uint8_t m[kPktMsgSize] = {};
  put16(m + 0, 2);
  put16(m + 2, o.node);
  put16(m + 4, d.node);
  put16(m + 6, o.net);
  put16(m + 8, d.net);
  p.append(reinterpret_cast<char*>(m), sizeof m);
  p += std::string("12 Jan 26  09:20:00") + '\0' + "All" + '\0' + "Hub Operator" + '\0' + "Hi" + '\0';
  p += std::string("AREA:") + area + "\r\x01MSGID: " + orig + " 4a1b0001\r" + text +
       "\r--- test\r * Origin: The hub (" + orig + ")\rSEEN-BY: 250/1 2\r\x01PATH: 250/2\r";
  // This NUL ends the message text. The two zero bytes added after it are the end mark of the
  // packet, so a result always ends in three zero bytes.
  p += '\0';
  return p + std::string(2, '\0');
}

// Asks the shell for the program with its output discarded; exit status 0 means it was found.
// Tests use this to skip archivers that are not installed.
bool onpath(const char* prog) {
  std::string cmd = std::string("command -v ") + prog + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class OutbBundle : public outbfixture {
 protected:
  void SetUp() override {
    outbfixture::SetUp();
    own("2:250/1");
    cfg.outbound = root + "/out";
    cfg.arcdef = true;
    run.weekday = 1;  // a Monday: day code MO
    std::filesystem::create_directories(path("out"));
    // An archiver that only appends the packet to the bundle file.
    writefile("fakearc.sh", "cat \"$2\" >> \"$1\"\n");
    routecfg("");
  }
  // Rewrites the whole configuration file, so statements of an earlier call do not carry over. The
  // FAKE archiver is defined first each time, and storerouteinfo then takes the new statements in.
  void routecfg(const std::string& text) {
    writefile("Velmaris.Cfg", "ARCDEF FAKE /bin/sh " + root + "/fakearc.sh\n" + text);
    storerouteinfo();
  }
  // Returns what archive() printed. It also checks after each run that the directory stack is
  // empty and the current directory is the test root again, since archiving works in other
  // directories.
  std::string runarchive() {
    testing::internal::CaptureStdout();
    archive();
    EXPECT_EQ(dirdepth(), 0);
    EXPECT_EQ(currentdir(), root);
    return testing::internal::GetCapturedStdout();
  }
};

// A base name is two four-digit hex numbers, own net minus target net and own node minus target
// node, modulo 65536. For 1:234/7 that is 0 and 5 - 7 = -2, giving 0000FFFE; for 1:100/5 it is 234
// - 100 = 0x86 and 0. A point counts from the own point, 0 - 2 = FFFE. Zone 2 uses the own address
// of that zone, and zone 3, which has none, uses the first address: 5 - 6 = FFFF.
TEST_F(OutbBundle, BaseNames) {
  own("1:234/5 2:20/1");
  static const struct {
    const char* dest;
    const char* want;
  } cases[] = {
      {"1:234/7", "0000FFFE"}, {"1:100/5", "00860000"}, {"1:234/5.2", "0000FFFE"},
      {"2:20/3", "0000FFFE"},  {"3:234/6", "0000FFFF"}, {"1:234/4", "00000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(bundlebase(parseaddr(c.dest)), c.want) << c.dest;
  EXPECT_EQ(hexzone("00a"), 10u);
  // Conversion stops at the first character that is no hex digit, so only 1f is read, which is 31.
  EXPECT_EQ(hexzone("1fZ9"), 31u);
  EXPECT_EQ(daycode(0), "Su");
  EXPECT_EQ(daycode(6), "Sa");
}

// An empty bundle is deleted and the next number is taken. ARCSIZE counts units of 1024 bytes:
// with 2, a bundle of 2048 bytes is full and one of 2047 still takes the packet, and 0 sets no
// limit. When MO0 to MO9 are all full the name moves on to TU0. With TULMA another day's bundle is
// not continued, the highest existing suffix counts, MO9 is followed by MOA, and MOZ wraps to MO0.
TEST_F(OutbBundle, ChoosesTheBundle) {
  static const struct {
    const char* existing;  // NAME:size words
    bool tulma;
    uint32_t arcsize;
    const char* want;      // bundle the packet went into
    bool announced;        // a new bundle, so the flow file names it
    const char* gone;      // a bundle deleted on the way ("" none)
  } cases[] = {
      {"", false, 0, "0000FFFE.MO0", true, ""},
      {"0000FFFE.MO0:100", false, 0, "0000FFFE.MO0", false, ""},
      {"0000FFFE.MO0:0", false, 0, "0000FFFE.MO1", true, "0000FFFE.MO0"},
      {"0000FFFE.MO0:2048", false, 2, "0000FFFE.MO1", true, ""},
      {"0000FFFE.MO0:2047", false, 2, "0000FFFE.MO0", false, ""},
      {"0000FFFE.SU3:0", false, 0, "0000FFFE.MO0", true, "0000FFFE.SU3"},
      {"0000FFFE.SU3:100", false, 0, "0000FFFE.SU3", false, ""},
      {"0000FFFE.SU3:100 0000fffe.mo0:50", false, 0, "0000fffe.mo0", false, ""},
      {"0000FFFE.MO0:3000 0000FFFE.MO1:3000 0000FFFE.MO2:3000 0000FFFE.MO3:3000 "
       "0000FFFE.MO4:3000 0000FFFE.MO5:3000 0000FFFE.MO6:3000 0000FFFE.MO7:3000 "
       "0000FFFE.MO8:3000 0000FFFE.MO9:3000",
       false, 2, "0000FFFE.TU0", true, ""},
      {"0000FFFE.SU3:100", true, 0, "0000FFFE.MO0", true, ""},
      {"0000FFFE.MO9:3000 0000FFFE.MO4:3000", true, 2, "0000FFFE.MOA", true, ""},
      {"0000FFFE.MO9:3000 0000FFFE.MO4:3000", true, 0, "0000FFFE.MO9", false, ""},
      {"0000FFFE.MOZ:3000", true, 2, "0000FFFE.MO0", true, ""},
  };
  std::string pkt = packetbytes("2:250/1", "2:250/3", "Hello");
  for (const auto& c : cases) {
    std::string label = std::string(c.existing) + (c.tulma ? " TULMA" : "") + " ARCSIZE " +
                        std::to_string(c.arcsize);
    std::filesystem::remove_all(path("out"));
    std::filesystem::create_directories(path("out"));
    // The files were changed directly on disk, so what is remembered of the directory must be
    // dropped before the next run looks for bundles.
    flushdircache();
    // Each word is a file name and a size, so 0000FFFE.MO0:2048 makes a bundle of 2048 filler
    // bytes.
    for (const std::string& w : splitwords(c.existing)) {
      size_t colon = w.find(':');
      writefile("out/" + w.substr(0, colon), std::string(std::stoul(w.substr(colon + 1)), 'x'));
    }
    cfg.tulma = c.tulma;
    cfg.arcsize = c.arcsize;
    // The packet's name carries the destination in hex: 00FA is net 250 and 0003 is node 3.
    writefile("out/00FA0003.OUX", pkt);
    // Taken before the run, so that the old contents and the appended packet can be told apart. A
    // bundle that does not exist yet has to count as 0 bytes here.
    size_t before = readfile(std::string("out/") + c.want).size();
    std::string said = runarchive();
    EXPECT_EQ(readfile(std::string("out/") + c.want).size(), before + pkt.size()) << label << said;
    EXPECT_EQ(readfile(std::string("out/") + c.want).substr(before), pkt) << label;
    // The # tells the mailer to cut the file to zero length once it is sent, which is how empty
    // bundles like those in the table come about. A bundle that was already there is not announced
    // again, so in those cases the flow file has to read as empty.
    EXPECT_EQ(readfile("out/00FA0003.FLO"),
              c.announced ? "#" + root + "/out/" + c.want + "\r\n" : "") << label;
    if (*c.gone) {
      EXPECT_FALSE(exists(std::string("out/") + c.gone)) << label;
    }
    // Collects packets and busy flags that should be gone. The text after the check is built only
    // when it fails, so left[0] is not touched on an empty list.
    std::vector<std::string> left;
    for (const std::string& n : listdir("out"))
      if (n.find(".OUX") != std::string::npos || n.find(".PKT") != std::string::npos ||
          n.find(".bsy") != std::string::npos)
        left.push_back(n);
    EXPECT_TRUE(left.empty()) << label << ": " << left[0];
    EXPECT_TRUE(contains(said, " Looking for zone 2 packets...\n")) << said;
    EXPECT_TRUE(contains(said, "\n\nArchiving packet for 2:250/3... (")) << said;
  }
}

// Routed packets go into the bundle of their target, in the directory where
// the mailer looks for the target's files.
TEST_F(OutbBundle, RoutesIntoTheTargetsBundle) {
  // The second address matters for the route into zone 3: the bundle name there counts from
  // 3:30/9, and 9 - 1 gives 00000008. Targets in zone 2 count from 2:250/1, so 2:250/6 gives 1 - 6
  // = FFFB.
  own("2:250/1 3:30/9");
  routecfg("ROUTE 2:250/2 2:250/3\nROUTE 3:30/1 2:250/4\nROUTE 2:250/1.2 2:250/5\n"
           "ROUTE 2:250/6 2:250/1.3\n");
  // The zone 3 target has its files in out.003, named 001E0001 for 30/1. The point target has them
  // in the .pnt directory of its boss node, where the flow file is named by the point number
  // alone. The last row goes the other way, from a point's directory to a node in the main one.
  static const struct {
    const char* file;  // packet below the test directory
    const char* dest;
    const char* bundle;
    const char* flow;
    const char* hdrdest;
  } cases[] = {
      {"out/00FA0003.OUX", "2:250/3", "out/0000FFFF.MO0", "out/00FA0002.FLO", "2:250/2"},
      {"out/00FA0004.OUX", "2:250/4", "out.003/00000008.MO0", "out.003/001E0001.FLO", "3:30/1"},
      {"out/00FA0005.OUX", "2:250/5", "out/00fa0001.pnt/0000FFFE.MO0",
       "out/00fa0001.pnt/00000002.FLO", "2:250/1.2"},
      {"out/00fa0001.pnt/00000003.OUX", "2:250/1.3", "out/0000FFFB.MO0", "out/00FA0006.FLO",
       "2:250/6"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path("out"));
    std::filesystem::remove_all(path("out.003"));
    // This creates out as well, and gives the last row a place for its packet.
    std::filesystem::create_directories(path("out/00fa0001.pnt"));
    flushdircache();
    std::string pkt = packetbytes("2:250/1", c.dest, "Routed");
    writefile(c.file, pkt);
    std::string said = runarchive();
    std::string b = readfile(c.bundle);
    // Must stop the test on a mismatch, because the header fields are read from fixed offsets in
    // this string below.
    ASSERT_EQ(b.size(), pkt.size()) << c.file << said;
    netaddr d;
    const uint8_t* h = reinterpret_cast<const uint8_t*>(b.data());
    // The packet header must now name the route's target instead of the address the packet was
    // made for. Zone, net, node and point lie at offsets 48, 22, 2 and 52.
    d.zone = get16(h + 48);
    d.net = get16(h + 22);
    d.node = get16(h + 2);
    d.point = get16(h + 52);
    EXPECT_TRUE(addreq(d, parseaddr(c.hdrdest))) << c.file << " " << addrtextfull(d);
    // Only the header is readdressed; the messages behind it go through byte for byte.
    EXPECT_EQ(b.substr(kPktHdrSize), pkt.substr(kPktHdrSize)) << c.file;
    EXPECT_EQ(readfile(c.flow), "#" + path(c.bundle) + "\r\n") << c.file;
    EXPECT_FALSE(exists(c.file)) << c.file;
    EXPECT_TRUE(contains(said, " Routing ")) << said;
  }
}

// Without an archiver for the target, the packet joins the target's packet.
TEST_F(OutbBundle, NoArcJoinsThePacket) {
  // The target's extension follows its mail status: OUT normally, HUT for HOLD and CUT for CRASH.
  // The routed row joins the packet of 2:250/2. In the last row the name 12345678.PKT says nothing
  // about the destination, which can only come from the packet header.
  static const struct {
    const char* statements;
    const char* file;
    const char* target;
    bool existing;
  } cases[] = {
      {"USE NoArc 2:250/3\n", "out/00FA0003.OUX", "out/00FA0003.OUT", false},
      {"USE NoArc 2:250/3\n", "out/00FA0003.OUX", "out/00FA0003.OUT", true},
      {"USE NoArc 2:250/3\nHOLD 2:250/3\n", "out/00FA0003.OUX", "out/00FA0003.HUT", true},
      {"USE NoArc 2:250/2\nROUTE 2:250/2 2:250/3\n", "out/00FA0003.OUX", "out/00FA0002.OUT", true},
      {"USE NoArc 2:250/3\nCRASH 2:250/3\n", "out/12345678.PKT", "out/00FA0003.CUT", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path("out"));
    std::filesystem::create_directories(path("out"));
    flushdircache();
    routecfg(c.statements);
    // The packet already there is the target's own.
    std::string first = packetbytes("2:250/1", strieq(c.target, "out/00FA0002.OUT") ? "2:250/2" : "2:250/3", "First");
    std::string second = packetbytes("2:250/1", "2:250/3", "Second");
    if (c.existing) writefile(c.target, first);
    writefile(c.file, second);
    std::string said = runarchive();
    std::string got = readfile(c.target);
    // Joining drops the two-byte end mark of the first packet and the header of the second. That
    // leaves one header, both messages and a single end mark.
    std::string want = c.existing ? first.substr(0, first.size() - 2) + second.substr(kPktHdrSize)
                                  : second;
    EXPECT_EQ(got.substr(kPktHdrSize), want.substr(kPktHdrSize)) << c.statements << said;
    // When a packet was already there, its own header has to survive the join; otherwise the new
    // packet's header is kept. Only the first 26 bytes are compared.
    EXPECT_EQ(got.substr(0, 26), (c.existing ? first : second).substr(0, 26)) << c.statements;
    bool endmark = false;
    // Parsing the result again shows that the joined messages are still separated properly and
    // that the end mark is found.
    EXPECT_EQ(splitpacket(got, &endmark).size(), c.existing ? 2u : 1u) << c.statements;
    EXPECT_TRUE(endmark) << c.statements;
    EXPECT_FALSE(exists(c.file)) << c.statements;
    // The target packet is the only file left, so neither a bundle nor a flow file nor a busy flag
    // remains.
    EXPECT_EQ(listdir("out").size(), 1u) << c.statements;
  }
}

// A destination whose busy flag another program holds is left alone, and
// the flag stays.
TEST_F(OutbBundle, BusyDestinationKeepsItsPacket) {
  // The flag's name is in lower case and the packet's in upper case, so the match must not depend
  // on case.
  writefile("out/00fa0003.bsy", "");
  writefile("out/00FA0003.OUX", packetbytes("2:250/1", "2:250/3", "Wait"));
  writefile("out/00FA0004.OUT", packetbytes("2:250/1", "2:250/4", "Sending"));
  writefile("out/00fa0004.bsy", "");
  std::string said = runarchive();
  EXPECT_TRUE(contains(said, " 250/3 is \"busy\", packet not archived\n")) << said;
  EXPECT_TRUE(contains(said, " 250/4 is \"busy\", packet not archived\n")) << said;
  std::vector<std::string> names = listdir("out");
  // The four files are the two flags, the untouched OUT packet and the waiting packet, which no
  // longer has its OUX name.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_TRUE(exists("out/00fa0003.bsy"));
  EXPECT_TRUE(exists("out/00fa0004.bsy"));
  EXPECT_TRUE(exists("out/00FA0004.OUT"));
  EXPECT_EQ(readfile("out/00FA0004.OUT"), packetbytes("2:250/1", "2:250/4", "Sending"));
  std::string kept;
  // The waiting packet was given a new name of eight characters plus .PKT that the test cannot
  // know beforehand, so it is found by its shape.
  for (const std::string& n : names)
    if (n.size() == 12 && n.substr(8) == ".PKT") kept = n;
  ASSERT_FALSE(kept.empty()) << names[0] << " " << names[1];
  // The next run, with the flag gone, bundles it.
  removefile(path("out/00fa0003.bsy"));
  said = runarchive();
  EXPECT_FALSE(exists("out/" + kept));
  EXPECT_TRUE(exists("out/0000FFFE.MO0"));
}

// An archiver that fails, by its bundle not growing or by its exit status,
// leaves the packet under its packet name and the bundle as it was; the next
// run with a working archiver bundles the packet.
TEST_F(OutbBundle, FailedArchiverKeepsThePacket) {
  // This one does append the packet properly but ends with status 3, so growth alone must not
  // count as success. The other script damages the bundle with random bytes before it fails.
  writefile("grow3.sh", "cat \"$2\" >> \"$1\"\nexit 3\n");
  writefile("garbage15.sh", "head -c 100 /dev/urandom >> \"$1\"\nexit 15\n");
  // /bin/true is the opposite case: it ends with status 0 but adds nothing, so no status is named
  // in the messages and only the missing growth gives the failure away.
  static const struct {
    const char* arcdef;
    const char* bundle;   // the bundle there before the run ("" none)
    const char* status;   // the text that names the archiver's status ("" none)
    bool missing;         // the program cannot be started
  } cases[] = {
      {"ARCDEF NONE /bin/true\n", "", "", false},
      {"ARCDEF GONE /nonexistent/pkzip -a\n", "", ": /nonexistent/pkzip ended with status 127",
       true},
      {"ARCDEF GROW /bin/sh {dir}/grow3.sh\n", "", ": /bin/sh ended with status 3", false},
      {"ARCDEF GROW /bin/sh {dir}/grow3.sh\n", "0000FFFE.MO0", ": /bin/sh ended with status 3",
       false},
      {"ARCDEF JUNK /bin/sh {dir}/garbage15.sh\n", "0000FFFE.MO0",
       ": /bin/sh ended with status 15", false},
  };
  for (const auto& c : cases) {
    std::string arcdef = c.arcdef;
    if (arcdef.find("{dir}") != std::string::npos) arcdef.replace(arcdef.find("{dir}"), 5, root);
    std::filesystem::remove_all(path("out"));
    std::filesystem::create_directories(path("out"));
    // The reasons file is checked from its very first line below, so text from an earlier case
    // must not be in it.
    removefile(path(kWhyFile));
    flushdircache();
    writefile("Velmaris.Cfg", arcdef);
    storerouteinfo();
    std::string pkt = packetbytes("2:250/1", "2:250/3", "Hello");
    writefile("out/00FA0003.OUX", pkt);
    std::string old = "an older bundle, already announced";
    // The complete listing expected after the failure, in sorted order; a bundle goes in front
    // because 0000 sorts before 00FA. Comparing the whole list also shows that no new bundle,
    // backup, flow file or busy flag stays behind.
    std::vector<std::string> want{"00FA0003.OUX"};
    if (*c.bundle) {
      writefile(std::string("out/") + c.bundle, old);
      want.insert(want.begin(), c.bundle);
    }
    std::string said = runarchive();
    EXPECT_EQ(listdir("out"), want) << arcdef << said;
    EXPECT_EQ(readfile("out/00FA0003.OUX"), pkt) << arcdef;
    if (*c.bundle) {
      EXPECT_EQ(readfile(std::string("out/") + c.bundle), old) << arcdef;
    }
    // Word 0 is ARCDEF, word 1 the archiver's name and word 2 the program, which is what the
    // messages quote.
    std::string cmd = splitwords(arcdef)[2];
    // In the reasons file the status follows directly after the closing quote of the command. On
    // the screen it has a line of its own, so the leading colon and space are skipped there: ":
    // /bin/sh ended with status 3" becomes " /bin/sh ended with status 3" on a new line.
    std::string what = std::string("\"") + c.status;
    std::string shown = *c.status ? std::string("\n ") + (c.status + 2) : "";
    EXPECT_TRUE(contains(said, " Archiving error executing \"" + cmd)) << said;
    EXPECT_TRUE(contains(said, shown + "\n Packet file renamed to 00FA0003.OUX, continuing...\n"))
        << said;
    EXPECT_EQ(contains(said, "/nonexistent/pkzip: invalid EXE or COM file, or file not found; "
                             "trying via DOS\n"),
              c.missing)
        << said;
    std::string why = readfile(kWhyFile);
    // Searching backwards from position 0 can only match at the start, so this tests that the file
    // begins with the heading and this failure.
    EXPECT_EQ(why.rfind("Reasons for bad messages:\r\r Archiving error executing \"" + cmd, 0), 0u)
        << why;
    EXPECT_TRUE(contains(why, what + ", continuing\r")) << why;

    // With the archiver mended, the packet is bundled.
    routecfg("");
    said = runarchive();
    EXPECT_FALSE(exists("out/00FA0003.OUX")) << arcdef << said;
    std::string made = readfile("out/0000FFFE.MO0");
    if (*c.bundle) {
      // The archiver appends to the bundle it was given back unharmed.
      EXPECT_EQ(made, old + pkt) << arcdef << said;
    } else {
      EXPECT_EQ(made, pkt) << arcdef << said;
      // The failed run announced nothing, so the flow file gets its entry only now that the bundle
      // really exists.
      EXPECT_EQ(readfile("out/00FA0003.FLO"), "#" + root + "/out/0000FFFE.MO0\r\n");
    }
  }
}

// A run that ended while the archiver worked left its note beside the
// bundle. With the packet still there, the bundle goes back to what the note
// says and the packet goes in again; without it, only the note goes.
TEST_F(OutbBundle, InterruptedArchiverRunIsSettled) {
  std::string pkt = packetbytes("2:250/1", "2:250/3", "Hello");
  std::string later = packetbytes("2:250/1", "2:250/3", "A later one");
  // A note is named after the bundle, then the packet, then its kind. SAV holds a copy of the
  // earlier bundle, while NEW is empty and says there was no bundle before. If the packet is gone,
  // the archiver's work had been completed, so the bundle is kept as it stands.
  static const struct {
    const char* note;
    bool packet;         // the packet of the note is still there
    const char* before;  // the bundle before the run ("" none)
    const char* want;    // the bundle afterwards, before the new packet
  } cases[] = {
      {"0000FFFE.MO0.01020304.PKT.SAV", true, "half written over", "as it was"},
      {"0000FFFE.MO0.01020304.PKT.SAV", false, "complete", "complete"},
      {"0000FFFE.MO0.01020304.PKT.NEW", true, "new and unannounced", ""},
      {"0000FFFE.MO0.01020304.PKT.NEW", false, "new, announced", "new, announced"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path("out"));
    std::filesystem::create_directories(path("out"));
    flushdircache();
    // The bundle name, the packet name and the two dots take 12 + 1 + 12 + 1 = 26 characters, so
    // the kind starts at index 26.
    writefile(std::string("out/") + c.note, std::string(c.note).substr(26) == "SAV" ? "as it was" : "");
    writefile("out/0000FFFE.MO0", c.before);
    if (c.packet) writefile("out/01020304.PKT", pkt);
    writefile("out/05060708.PKT", later);
    std::string said = runarchive();
    EXPECT_EQ(contains(said, " Bundle 0000FFFE.MO0 put back as it was before an interrupted archiver run\n"),
              c.packet)
        << c.note << said;
    std::vector<std::string> names = listdir("out");
    EXPECT_FALSE(exists(std::string("out/") + c.note)) << c.note;
    // The packets went in once, into the bundle as it was put back.
    std::string want = std::string(c.want) + (c.packet ? pkt : "") + later;
    // Comparing the whole content catches a packet added twice, leftovers of the interrupted run
    // and a wrong order. In the first row it must be "as it was", then the noted packet, then the
    // later one.
    EXPECT_EQ(readfile("out/0000FFFE.MO0"), want) << c.note << said;
    EXPECT_FALSE(exists("out/01020304.PKT")) << c.note;
    EXPECT_FALSE(exists("out/05060708.PKT")) << c.note;
  }
}

// Names found in the outbound never reach a command line unless they are plain.
TEST_F(OutbBundle, OddPacketNamesPassedOver) {
  // If a shell ever saw either name, it would create a file called PWNED, which is what the checks
  // below look for.
  writefile("out/$(touch PWNED).PKT", packetbytes("2:250/1", "2:250/3", "Odd"));
  writefile("out/a;touch PWNED;.PKT", packetbytes("2:250/1", "2:250/3", "Odd"));
  std::string said = runarchive();
  EXPECT_TRUE(contains(said, " Packet name a;touch PWNED;.PKT not plain, passed over\n")) << said;
  // Both directories are checked because a command could have been run from either. The two odd
  // packets must also still be there, neither renamed nor bundled.
  EXPECT_FALSE(exists("PWNED"));
  EXPECT_FALSE(exists("out/PWNED"));
  EXPECT_EQ(listdir("out").size(), 2u);
}

TEST_F(OutbBundle, WorkDirectory) {
  std::filesystem::create_directories(path("work"));
  cfg.workdir = root + "/work/";
  std::string pkt = packetbytes("2:250/1", "2:250/3", "Hello");
  // One packet has the name the program itself gives to work packets for 2:250/3, the other an
  // unrelated name. Both have to leave the work directory for their bundles; node 7 gives 1 - 7 =
  // FFFA.
  writefile("work/" + workpktname(parseaddr("2:250/3")), pkt);
  writefile("work/11111111.PKT", packetbytes("2:250/1", "2:250/7", "Left"));
  std::string said = runarchive();
  EXPECT_TRUE(contains(said, " Scanning work directory...\n")) << said;
  EXPECT_TRUE(listdir("work").empty()) << listdir("work")[0];
  EXPECT_EQ(readfile("out/0000FFFE.MO0"), pkt);
  EXPECT_EQ(readfile("out/0000FFFA.MO0"), packetbytes("2:250/1", "2:250/7", "Left"));
  EXPECT_EQ(readfile("out/00FA0003.FLO"), "#" + root + "/out/0000FFFE.MO0\r\n");
  EXPECT_TRUE(exists("out/00FA0007.FLO"));
}

TEST_F(OutbBundle, RunUniquePacketNames) {
  std::vector<std::string> names;
  for (int i = 0; i < 3; i++) {
    std::string n = "P" + std::to_string(i) + ".OUX";
    writefile("out/" + n, "x");
    // The name is passed without a directory, so the renaming takes place in the current one.
    // uniquepkt also puts the new name into n, which is why n can be stored and looked up
    // afterwards.
    changedir(path("out"));
    ASSERT_TRUE(uniquepkt(n));
    changedir(root);
    names.push_back(n);
  }
  EXPECT_NE(names[0], names[1]);
  EXPECT_NE(names[1], names[2]);
  for (const std::string& n : names) {
    EXPECT_EQ(n.size(), 12u) << n;
    EXPECT_TRUE(exists("out/" + n)) << n;
  }
}

// ---------------------------------------------------------------------------
// Whole runs with the real archivers.

struct realarc {
  // Serves both as the program to look for on the path and as the archiver's name in the ARCDEF
  // statement.
  const char* prog;
  const char* arcdef;   // the archiver's command line
  const char* extract;  // shell command that unpacks {bundle} into the current directory
};
// The bundle and packet names are not given here, because the program adds them to the command.
// The extract commands overwrite without asking, so that no test run waits for an answer.
const realarc kArchivers[] = {
    {"zip", "zip -j -q", "unzip -o -q {bundle}"},
    {"arj", "arj a -e -y", "arj e -y {bundle} >/dev/null"},
    {"arc", "arc a", "arc x {bundle} >/dev/null"},
};

// The area has two links. Mail arriving from 2:250/2 is therefore passed on to 2:250/3 alone, and
// one bundle with one flow file is expected.
const char* kTwoLinks = "Velmaris test system\n{dir}/echo/test TEST.ECHO 2:250/2 2:250/3\n";

TEST(OutbBundleRun, RealArchiversMakeTheBundle) {
  // Archivers that are not installed are gathered here and reported at the end, so that one
  // missing program does not keep the others from being tested.
  std::string missing;
  for (const realarc& a : kArchivers) {
    if (!onpath(a.prog)) {
      missing += std::string(" ") + a.prog;
      continue;
    }
    fidosystem sys(fidosystem::defaultconfig() + "ARCDEF " + a.prog + " " + a.arcdef + "\n",
                   kTwoLinks);
    sys.writefile("in/12345678.PKT", packetbytes("2:250/2", "2:250/1", "Real bundle"));
    runresult r = sys.run({"-ET"});
    ASSERT_EQ(r.status, 0) << a.prog << r.out;
    std::string bundle;
    // The extension depends on the weekday of the run, so the bundle is found by its base name, 1
    // - 3 = FFFE for node 3.
    for (const std::string& n : sys.listdir("out"))
      if (n.rfind("0000FFFE.", 0) == 0) bundle = n;
    ASSERT_FALSE(bundle.empty()) << a.prog << r.out;
    EXPECT_EQ(bundle.size(), 12u);
    EXPECT_EQ(sys.listdir("out"), (std::vector<std::string>{bundle, "00FA0003.FLO"})) << a.prog;
    EXPECT_EQ(sys.readfile("out/00FA0003.FLO"), "#" + sys.path("out/" + bundle) + "\r\n");
    EXPECT_TRUE(contains(r.out, "Archiving packet for 2:250/3...")) << r.out;

    // Unpacking into an empty directory makes it possible to check that the bundle holds exactly
    // one file.
    sys.makedir("unpacked");
    std::string cmd = std::string("cd ") + sys.path("unpacked") + " && " + a.extract;
    cmd.replace(cmd.find("{bundle}"), 8, sys.path("out/" + bundle));
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<std::string> inside = sys.listdir("unpacked");
    ASSERT_EQ(inside.size(), 1u) << a.prog;
    EXPECT_EQ(strupper(inside[0]).substr(8), ".PKT") << inside[0];
    std::string pkt = sys.readfile("unpacked/" + inside[0]);
    ASSERT_GT(pkt.size(), kPktHdrSize) << a.prog;
    const uint8_t* h = reinterpret_cast<const uint8_t*>(pkt.data());
    // The packet inside must be addressed to 250/3, although the one that came in was addressed to
    // 250/1.
    EXPECT_EQ(get16(h + 2), 3u);
    EXPECT_EQ(get16(h + 22), 250u);
    EXPECT_TRUE(contains(pkt, "Real bundle")) << a.prog;

    // A second run adds to the same bundle, and the flow file stays as it was.
    sys.writefile("in/12345679.PKT", packetbytes("2:250/2", "2:250/1", "Second one"));
    // A real archiver compresses, so the new size cannot be predicted; the test only asks that the
    // bundle has grown.
    uint64_t before = sys.readfile("out/" + bundle).size();
    r = sys.run({"-ET"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_GT(sys.readfile("out/" + bundle).size(), before) << a.prog;
    EXPECT_EQ(sys.readfile("out/00FA0003.FLO"), "#" + sys.path("out/" + bundle) + "\r\n");
    EXPECT_EQ(sys.listdir("out").size(), 2u) << a.prog << r.out;
  }
  if (!missing.empty()) GTEST_SKIP() << "not installed:" << missing;
}

TEST(OutbBundleRun, UnarchiverUnpacksInboundBundles) {
  if (!onpath("zip") || !onpath("unzip")) GTEST_SKIP() << "zip and unzip not installed";
  fidosystem sys(fidosystem::defaultconfig() + "UNARC unzip -o -qq *.SU0\n");
  sys.makedir("pack");
  sys.writefile("pack/1A2B3C4D.PKT", packetbytes("2:250/2", "2:250/1", "From a bundle"));
  // zip runs inside the pack directory so that the packet is stored under its bare name, and
  // unpacking puts it straight into the directory where the unarchiver works.
  std::string cmd = "cd " + sys.path("pack") + " && zip -q " + sys.path("in/0000FFFF.SU0") +
                    " 1A2B3C4D.PKT";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(sys.log(), "Calling unarchiver for compressed mail")) << sys.log();
  bool found = false;
  // The test does not assume a file name for the tossed message, so every file in the area is
  // searched for its text.
  for (const std::string& n : sys.listdir("echo/test"))
    if (contains(sys.readfile("echo/test/" + n), "From a bundle")) found = true;
  EXPECT_TRUE(found) << r.out;
}

// No name from the inbound goes into a command line, so an odd bundle name
// cannot make a command do anything else: not with the built-in unpacker,
// not with a configured unarchiver.
TEST(OutbBundleRun, InboundNamesStayOutOfCommands) {
  // The empty string leaves the built-in unpacker in charge. With the second value a harmless
  // command is called in its place, and the log must show that it really was called.
  for (const char* unarc : {"", "UNARC /bin/true -f\n"}) {
    fidosystem sys(fidosystem::defaultconfig() + unarc);
    sys.writefile("in/$(touch PWNED).MO0", "x");
    sys.writefile("in/a;touch PWNED;b.TU0", "x");
    runresult r = sys.run({"-ET"});
    EXPECT_EQ(r.status, 0) << r.out;
    if (*unarc) {
      EXPECT_TRUE(contains(sys.log(), "Calling unarchiver for compressed mail")) << sys.log();
    } else {
      EXPECT_TRUE(contains(r.out, " Bundle a;touch PWNED;b.TU0 unreadable (not a known archive format)"))
          << r.out;
    }
    EXPECT_FALSE(sys.exists("PWNED"));
    EXPECT_FALSE(sys.exists("in/PWNED"));
  }
}

TEST(OutbBundleRun, NofloAttachesByNetmail) {
  if (!onpath("zip")) GTEST_SKIP() << "zip not installed";
  // With NOFLO the bundle is still made, but a netmail message with the file attached announces it
  // instead of a flow file.
  fidosystem sys(fidosystem::defaultconfig() + "ARCDEF ZIP zip -j -q\nNOFLO\n", kTwoLinks);
  sys.writefile("in/12345678.PKT", packetbytes("2:250/2", "2:250/1", "By netmail"));
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string bundle;
  for (const std::string& n : sys.listdir("out"))
    if (n.rfind("0000FFFE.", 0) == 0) bundle = n;
  ASSERT_FALSE(bundle.empty()) << r.out;
  EXPECT_FALSE(sys.exists("out/00FA0003.FLO"));
  std::string found;
  for (const std::string& n : sys.listdir("netmail")) {
    std::string m = sys.readfile("netmail/" + n);
    if (contains(m, bundle)) found = m;
  }
  // The fixed message header is 190 bytes long, so this makes the reads at fixed offsets below
  // stay within the string.
  ASSERT_GE(found.size(), 190u) << r.out;
  // The length of 6 takes in the NUL, so a longer name that merely begins with SysOp would not
  // pass.
  EXPECT_EQ(found.substr(36, 6), std::string("SysOp\0", 6));
  EXPECT_EQ(found.substr(72, sys.path("out/" + bundle).size()), sys.path("out/" + bundle));
  const uint8_t* h = reinterpret_cast<const uint8_t*>(found.data());
  EXPECT_EQ(get16(h + 166), 3u);  // destination node
  // The mask is 0x0001 + 0x0010 + 0x0080 + 0x0100 in the order of the names given here. Other bits
  // may be set without failing the test.
  EXPECT_EQ(get16(h + 186) & 0x0191, 0x0191);  // private, file attached, kill/sent, local
  // The literal is split after \x01 because F is a hex digit, and written together it would be
  // read as the single character \x1F.
  EXPECT_TRUE(contains(found, "\x01" "FLAGS TFS \r")) << found.substr(190);
}

}  // namespace
