// Symbolic links where other systems write are never followed: links named
// like mail in the inbound are deleted unread, a link in place of an outbound
// packet is not written through. A toss that stops because a write failed
// says which file and why, ends with status 2, and the next run, once the
// obstacle is gone, delivers every message once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/e2e.h"
#include "common/mailcount.h"

namespace {

const char* const kAreas =
    "Velmaris test system\n"
    "{dir}/echo/test TEST.ECHO 2:250/2 2:250/3\n";

TEST(InboundLinks, LinksNamedLikeMailAreDeletedUnread) {
  fidosystem fsys(fidosystem::defaultconfig(), kAreas);
  fsys.makedir("outside");
  fsys.writefile("in/00000001.PKT", mailcount::echopacket(1, 2));
  const std::string other = mailcount::echopacket(3, 2);
  fsys.writefile("outside/other.pkt", other);
  fsys.writefile("outside/bundle", "PK\x03\x04 a bundle elsewhere");
  fsys.writefile("outside/notes", "notes");
  static const struct {
    const char* name;
    const char* target;
    bool deleted;
  } links[] = {
      {"00000002.PKT", "outside/other.pkt", true},   // another system's packet
      {"00000003.pkt", "outside/other.pkt", true},   // any letter case
      {"0000FFFE.MO0", "outside/bundle", true},      // a bundle
      {"0000FFFE.fr1", "outside/bundle", true},
      {"00000004.PKT", "nowhere/at/all", true},      // dangling
      {"README.TXT", "outside/notes", false},        // not named like mail
  };
  for (const auto& l : links)
    ASSERT_EQ(symlink(fsys.path(l.target).c_str(), fsys.path(std::string("in/") + l.name).c_str()), 0);
  runresult r = fsys.run({"-ET"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::string why;
  EXPECT_TRUE(mailcount::eachonce(mailcount::msgsubjects(fsys, "echo/test"), 2, why)) << why;
  for (const auto& l : links) {
    EXPECT_EQ(std::filesystem::is_symlink(fsys.path(std::string("in/") + l.name)), !l.deleted)
        << l.name;
    EXPECT_EQ(contains(fsys.log(), std::string("Symbolic link ") + l.name + " deleted from inbound"),
              l.deleted)
        << l.name << "\n" << fsys.log();
  }
  EXPECT_EQ(fsys.listdir("in"), std::vector<std::string>{"README.TXT"});
  EXPECT_EQ(fsys.readfile("outside/other.pkt"), other);
  EXPECT_EQ(fsys.readfile("outside/bundle"), "PK\x03\x04 a bundle elsewhere");
  EXPECT_EQ(fsys.listdir("outside"), (std::vector<std::string>{"bundle", "notes", "other.pkt"}));
}

TEST(TossWriteFailure, StopsWithStatus2NamingFileAndCauseThenTheNextRunDeliversOnce) {
  static const struct {
    const char* what;
    const char* cause;
  } cases[] = {
      {"a directory where the packet goes", "access denied"},
      {"a symbolic link where the packet goes", "symbolic link"},
  };
  for (const auto& c : cases) {
    std::string w = c.what;
    SCOPED_TRACE(w);
    fidosystem fsys(fidosystem::defaultconfig(), kAreas);
    fsys.writefile("in/00000001.PKT", mailcount::echopacket(1, 3));
    fsys.writefile("victim", "not a packet");
    if (w.find("directory") != std::string::npos) {
      fsys.makedir("out/00FA0003.OUT");
    } else {
      ASSERT_EQ(symlink(fsys.path("victim").c_str(), fsys.path("out/00FA0003.OUT").c_str()), 0);
    }
    runresult r = fsys.run({"-ET"});
    EXPECT_EQ(r.status, 2) << r.out;
    std::string line = " Error accessing " + fsys.path("out/00FA0003.OUT") + " (" + c.cause + ")!";
    EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
    EXPECT_TRUE(contains(fsys.log(), "Error accessing " + fsys.path("out/00FA0003.OUT")))
        << fsys.log();
    EXPECT_TRUE(contains(r.out, "packet 00000001.PKT kept for a later run")) << r.out;
    EXPECT_EQ(fsys.readfile("victim"), "not a packet");

    // The obstacle goes; the next run finishes the packet, nothing twice.
    std::error_code ec;
    std::filesystem::remove(fsys.path("out/00FA0003.OUT"), ec);
    runresult again = fsys.run({"-ET"});
    EXPECT_EQ(again.status, 0) << again.out;
    std::string why;
    EXPECT_TRUE(mailcount::eachonce(mailcount::msgsubjects(fsys, "echo/test"), 3, why)) << why;
    bool ends = false;
    EXPECT_TRUE(mailcount::eachonce(
        mailcount::pktsubjects(fsys.readfile("out/00FA0003.OUT"), &ends), 3, why))
        << why;
    EXPECT_TRUE(ends);
    EXPECT_TRUE(fsys.listdir("in").empty());
  }
}

}  // namespace
