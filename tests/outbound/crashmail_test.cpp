// An independent tosser (CrashMail II) reads the packets we write: a scanned
// echomail and a netmail for 2:250/1 are tossed with nothing bad and nothing
// left in its inbound. Skipped where crashmail is not installed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/areas.h"
#include "outbound/outbtest.h"
#include "support/strutil.h"

namespace {

using ExportPeer = outbfixture;

// Counts messages by extension in either case and leaves out 1.msg, which by custom holds an
// area's high-water mark instead of a message. A directory that cannot be opened counts as 0,
// because the error goes into ec instead of being thrown.
size_t msgfiles(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename();
    if (name.size() > 4 && strieq(name.substr(name.size() - 4), ".msg") && name != "1.msg") n++;
  }
  return n;
}

TEST_F(ExportPeer, CrashmailTossesOurPacketsCleanly) {
  if (std::system("command -v crashmail >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "crashmail is not installed";

  own("2:250/2");
  originlines = {"Velmaris test"};
  arearec* area = newarea();
  area->tag = "TEST.ECHO";
  area->taghash = taghash("TEST.ECHO");
  area->links.push_back(parseaddr("2:250/1"));
  finishareas();
  area = findarea("TEST.ECHO");
  ASSERT_NE(area, nullptr);

  echomail("TEST.ECHO", "2:250/1", "Hello from Velmaris\r");
  msg.orig = parseaddr("2:250/2");
  msg.flagsb |= kFlagLocal;
  // The origin line has to be in the text before the export writes it to the packet.
  tearorigin(area);
  testing::internal::CaptureStdout();
  EXPECT_EQ(exportechomsg(area), 1);
  netmail("2:250/2", "2:250/1", "A netmail\r");
  msg.to = "Checker Sysop";
  msg.flagsb |= kFlagLocal;
  arearec net;
  EXPECT_TRUE(exportnetmsg(&net));
  testing::internal::GetCapturedStdout();

  const std::string w = root + "/cm";
  for (const char* d : {"inb", "outb", "tmp", "pkt", "msg/netmail", "msg/bad", "msg/test"})
    std::filesystem::create_directories(w + "/" + d);
  // 00FA0001 is net 250, node 1 in hex; the copy gets the .pkt extension under which a tosser
  // looks for packets.
  std::filesystem::copy_file(path("OUTBOUND/00FA0001.OUT"), w + "/inb/00FA0001.pkt");
  // The roles are swapped here: crashmail is 2:250/1 and knows our side, 2:250/2, as its node.
  // Refused mail and, by DUPEMODE BAD, duplicates go to the BAD area, so a count of 0 there shows
  // that both messages were accepted.
  std::ofstream prefs(w + "/crashmail.prefs");
  prefs << "SYSOP \"Checker Sysop\"\n"
        << "LOGFILE \"" << w << "/cm.log\"\nLOGLEVEL 3\n"
        << "DUPEFILE \"" << w << "/cm.dupes\" 1000\nDUPEMODE BAD\nDEFAULTZONE 2\n"
        << "INBOUND \"" << w << "/inb\"\nOUTBOUND \"" << w << "/outb\"\n"
        << "TEMPDIR \"" << w << "/tmp\"\nCREATEPKTDIR \"" << w << "/tmp\"\n"
        << "PACKETDIR \"" << w << "/pkt\"\nSTATSFILE \"" << w << "/cm.stats\"\n"
        << "AKA 2:250/1\nDOMAIN \"fidonet\"\n"
        << "NODE 2:250/2 \"\" \"\" PACKNETMAIL\n"
        << "NETMAIL \"NETMAIL\" 2:250/1 MSG \"" << w << "/msg/netmail\"\n"
        << "AREA \"BAD\" 2:250/1 MSG \"" << w << "/msg/bad\"\n"
        << "AREA \"TEST.ECHO\" 2:250/1 MSG \"" << w << "/msg/test\"\n"
        << "EXPORT 2:250/2\n";
  // Closing flushes the settings to disk; crashmail is a separate process and could otherwise read
  // a partial file.
  prefs.close();
  std::string cmd = "crashmail SETTINGS " + w + "/crashmail.prefs TOSS >" + w + "/cm.out 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << readfile("cm/cm.out");
  std::string log = readfile("cm/cm.log");
  EXPECT_EQ(msgfiles(w + "/msg/test"), 1u) << log;
  EXPECT_EQ(msgfiles(w + "/msg/netmail"), 1u) << log;
  EXPECT_EQ(msgfiles(w + "/msg/bad"), 0u) << log;
  EXPECT_TRUE(std::filesystem::is_empty(w + "/inb")) << log;
}

}  // namespace
