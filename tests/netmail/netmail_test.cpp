// The netmail directory jobs run through the velmaris binary: forwarding by
// name and alias, list-sending, the toss into the Hudson netmail board with
// NOTOSS, KILLSENT, STOPSIGN and KEEPNETMAIL, and files turned into netmail
// to the sysop (-MS and the reasons file).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "config/areas.h"
#include "config/config.h"
#include "msgbase/hudson/hudson.h"
#include "msgbase/hudson/hudsonread.h"
#include "msgbase/msgdir/msgdir.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/runstate.h"
#include "support/bytes.h"
#include "support/strutil.h"
#include "toss/msgrec.h"

namespace {

// The defaults describe mail from 250/9 to the sysop of this system, 250/1, with no attribute set.
// The tables below name just the fields that differ, and designated initializers must follow the
// order of declaration here.
struct msgspec {
  std::string from = "Joe Remote";
  std::string to = "Test Sysop";
  std::string subj = "Hello";
  uint16_t orignet = 250, orignode = 9, destnet = 250, destnode = 1;
  uint16_t attr = 0;
  std::string text = "Body line\r";
};

// A *.MSG file written from the header layout.
std::string msgbytes(const msgspec& m) {
  // The header is 190 bytes, zeroed first so that each text field ends in a zero. Nothing is cut
  // to fit: from and to must stay below 36 bytes and subj below 72, or they run into the next
  // field.
  std::string h(190, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(h.data());
  std::memcpy(p + 0, m.from.data(), m.from.size());
  std::memcpy(p + 36, m.to.data(), m.to.size());
  std::memcpy(p + 72, m.subj.data(), m.subj.size());
  std::memcpy(p + 144, "05 Mar 93  14:07:59", 19);
  // The order on disk is uneven: destination before origin for the nodes, but origin before
  // destination for the nets.
  put16(p + 166, m.destnode);
  put16(p + 168, m.orignode);
  put16(p + 172, m.orignet);
  put16(p + 174, m.destnet);
  put16(p + 186, m.attr);
  return h + m.text;
}

struct msgfileview {
  msgfilehdr hdr;
  std::string text;  // everything after the header
};

msgfileview viewmsg(const std::string& bytes) {
  msgfileview v;
  // A file too short for a header gives an empty view, which then fails the comparisons of its
  // caller instead of being read past its end.
  if (bytes.size() < 190) return v;
  decodemsgfilehdr(reinterpret_cast<const uint8_t*>(bytes.data()), v.hdr);
  v.text = bytes.substr(190);
  return v;
}

// The *.MSG files of the netmail directory other than `except`, in number order.
std::vector<msgfileview> netfiles(const fidosystem& fido,
                                  const std::vector<std::string>& except = {}) {
  // Goes by number from 1 to 99, not by directory order, so copies come back in the order they
  // were numbered. The list test relies on this to match copies with members.
  std::vector<msgfileview> out;
  for (int n = 1; n < 100; n++) {
    std::string name = std::to_string(n) + ".MSG";
    bool skip = false;
    for (const std::string& e : except) skip = skip || e == name;
    if (!skip && fido.exists("netmail/" + name))
      out.push_back(viewmsg(fido.readfile("netmail/" + name)));
  }
  return out;
}

std::string config(const std::string& extra) { return fidosystem::defaultconfig() + extra; }

}  // namespace

TEST(NetmailForward, ByNameAndAlias) {
  // An alias matches in any letter case and with runs of blanks taken as one. The console line
  // shows the matching name as the FORWARD line spells it, while the note keeps the name as the
  // sender wrote it: "Joe   U" is reported as "Joe U".
  static const struct {
    const char* name;
    const char* extra;  // configuration lines
    msgspec m;
    bool forwarded;
    const char* matched;  // the FORWARD name in the console line
    const char* note;     // "" with SILENTFWD
  } cases[] = {
      {"main name",
       "",
       {.to = "Joe User"},
       true,
       "Joe User",
       "Message originally to Joe User, forwarded at 250/1 by Velmaris\r\r"},
      {"alias, other case",
       "",
       {.to = "JOSEPH"},
       true,
       "Joseph",
       "Message originally to JOSEPH, forwarded at 250/1 by Velmaris\r\r"},
      {"alias with blanks collapsed",
       "",
       {.to = "Joe   U"},
       true,
       "Joe U",
       "Message originally to Joe   U, forwarded at 250/1 by Velmaris\r\r"},
      {"silent", "SILENTFWD\n", {.to = "Joe User"}, true, "Joe User", ""},
      {"sysop, no entry", "", {.to = "Test Sysop"}, false, "", ""},
      {"not for this system", "", {.to = "Joe User", .destnode = 9}, false, "", ""},
      {"echomail text",
       "",
       {.to = "Joe User", .text = "AREA:TEST.ECHO\rBody line\r"},
       false,
       "",
       ""},
  };
  for (const auto& c : cases) {
    fidosystem fido(config(std::string("FORWARD Joe User @2:250/5 [Joseph, Joe U]\n") + c.extra));
    std::string original = msgbytes(c.m);
    fido.writefile("netmail/2.MSG", original);
    runresult r = fido.run({"-NT"});
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, " Scanning netmail messages...\n")) << c.name << r.out;
    // 2.MSG is left out, so an original that was kept is not counted as a copy.
    std::vector<msgfileview> copies = netfiles(fido, {"2.MSG"});
    if (!c.forwarded) {
      // Mail that is not forwarded must stay the same to the byte, attributes included.
      EXPECT_EQ(fido.readfile("netmail/2.MSG"), original) << c.name;
      EXPECT_TRUE(copies.empty()) << c.name;
      EXPECT_FALSE(contains(r.out, "forwarding")) << c.name << r.out;
      continue;
    }
    EXPECT_FALSE(fido.exists("netmail/2.MSG")) << c.name;
    EXPECT_TRUE(
        contains(r.out, std::string(" Message 2.MSG is for ") + c.matched + " -- forwarding\n"))
        << c.name << r.out;
    EXPECT_TRUE(contains(fido.log(), std::string("Message 2.MSG forwarded for ") + c.matched))
        << c.name;
    ASSERT_EQ(copies.size(), 1u) << c.name;
    const msgfileview& v = copies[0];
    // The copy is addressed to the main name even when an alias matched, so JOSEPH also becomes
    // Joe User.
    EXPECT_EQ(v.hdr.to, "Joe User") << c.name;
    EXPECT_EQ(v.hdr.from, "Joe Remote") << c.name;
    EXPECT_EQ(v.hdr.subj, "Hello") << c.name;
    EXPECT_EQ(v.hdr.destnet, 250) << c.name;
    // Only the destination changes, to node 5 from the FORWARD line; the origin stays 250/9, so a
    // reply still reaches the sender.
    EXPECT_EQ(v.hdr.destnode, 5) << c.name;
    EXPECT_EQ(v.hdr.orignet, 250) << c.name;
    EXPECT_EQ(v.hdr.orignode, 9) << c.name;
    EXPECT_EQ(v.text, std::string(c.note) + "Body line\r") << c.name;
  }
}

namespace {

// Friends has a password, Open has none. Bob Jones has no address and so gets his copy at this
// system, 250/1, with the blanks in his name collapsed. The line with the semicolon adds no
// member, and the keywords and the blank after Carl's @ show what spelling is accepted.
constexpr const char* kLists =
    "LIST Friends secret\n"
    "Ann Smith @2:250/7\n"
    "  Bob   Jones\n"
    "; Old Member @2:250/8\n"
    "END\n"
    "List Open\n"
    "Carl @ 1:100/2\n"
    "end\n";

}  // namespace

TEST(NetmailList, SendsToMembersOrRefuses) {
  struct member {
    const char* name;
    uint16_t net, node;
    const char* intl;  // the INTL line a copy to another zone carries, "" for none
  };
  // An empty members list means the message is refused. why is filled just where a BADMSG
  // directory is set, since without one the message is ignored and no reason comes back.
  static const struct {
    const char* name;
    const char* to;
    bool badmsgdir;
    std::vector<member> members;  // empty: refused, original kept
    const char* says;             // console lines after the "list-sent" line
    const char* logs;             // a log text, "" for none
    const char* why;              // the record of the reasons file, "" for none
  } cases[] = {
      {"password, lower case list",
       "List friends secret",
       true,
       {{"Ann Smith", 250, 7, ""}, {"Bob Jones", 250, 1, ""}},
       "    -- List password checks out\n"
       "    -- Forwarding to Ann Smith at 250/7\n"
       "    -- Forwarding to Bob Jones at 250/1\n"
       "    -- Original deleted.\n",
       "",
       ""},
      {"password in other case",
       "LIST FRIENDS SECRET",
       true,
       {{"Ann Smith", 250, 7, ""}, {"Bob Jones", 250, 1, ""}},
       "    -- List password checks out\n",
       "",
       ""},
      {"no password, other zone",
       "List open",
       true,
       {{"Carl", 100, 2, "\x01INTL 1:100/2 2:250/9\r"}},
       "    -- Forwarding to Carl at 1:100/2\n    -- Original deleted.\n",
       "",
       ""},
      {"wrong password",
       "List friends guess",
       true,
       {},
       "    -- List-sent message had bad password! -- put in BADMSG directory\n",
       "List-sent message had bad password!",
       " #1 from 250/9: Bad list-password\r"},
      {"password missing",
       "List friends",
       true,
       {},
       "    -- List-sent message had bad password! -- put in BADMSG directory\n",
       "List-sent message had bad password!",
       " #1 from 250/9: Bad list-password\r"},
      {"password given to an open list",
       "List open secret",
       true,
       {},
       "    -- List-sent message had bad password! -- put in BADMSG directory\n",
       "List-sent message had bad password!",
       " #1 from 250/9: Bad list-password\r"},
      {"wrong password, no BADMSG",
       "List friends guess",
       false,
       {},
       "    -- List-sent message had bad password! -- ignored\n",
       "List-sent message had bad password!",
       ""},
      {"unknown list",
       "List nobody",
       true,
       {},
       "    -- Can't find list!!!\n",
       "Unknown list name nobody",
       " #1 from 250/9: List not found\r"},
  };
  for (const auto& c : cases) {
    std::string extra = kLists;
    if (c.badmsgdir) extra += "BADMSG {dir}/bad\n";
    fidosystem fido(config(extra));
    // Made in each case, even where BADMSG is not configured, so that the directory can be listed
    // afterwards and shown to be empty.
    fido.makedir("bad");
    msgspec m;
    m.to = c.to;
    std::string original = msgbytes(m);
    fido.writefile("netmail/2.MSG", original);
    runresult r = fido.run({"-NT"});
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out;
    std::string listname = c.to;
    // The list name starts after "List " at 5 and ends at the next blank: in "List friends secret"
    // that is at 12, which gives 7 characters. Without a second blank find returns npos, and
    // substr then takes the rest of the string.
    listname = strupper(listname.substr(5, listname.find(' ', 5) - 5));
    // For a refused message the reason must follow this line directly; for an accepted one the
    // text in says is looked for on its own below.
    EXPECT_TRUE(contains(r.out, " Message 2.MSG is list-sent to list " + listname + " -- \n" +
                                    (c.members.empty() ? c.says : "")))
        << c.name << "\n"
        << r.out;
    EXPECT_TRUE(contains(r.out, c.says)) << c.name << "\n" << r.out;
    if (*c.logs) {
      EXPECT_TRUE(contains(fido.log(), c.logs)) << c.name << "\n" << fido.log();
    }

    // The reasons file comes back as an Auto-Message; the rest are copies.
    std::vector<msgfileview> copies, reasons;
    // Copies keep the sender of the original, Joe Remote, so the sender Velmaris tells the reasons
    // message apart.
    for (const msgfileview& v : netfiles(fido, {"2.MSG"}))
      (v.hdr.from == "Velmaris" ? reasons : copies).push_back(v);
    EXPECT_EQ(reasons.size(), *c.why ? 1u : 0u) << c.name;
    if (!reasons.empty()) {
      EXPECT_TRUE(contains(reasons[0].text, c.why)) << c.name << "\n" << reasons[0].text;
    }
    // A refused message is put into BADMSG once for each recorded reason, while the original also
    // stays in the netmail directory.
    EXPECT_EQ(fido.listdir("bad").size(), *c.why ? 1u : 0u) << c.name;
    if (c.members.empty()) {
      EXPECT_EQ(fido.readfile("netmail/2.MSG"), original) << c.name;
      EXPECT_TRUE(copies.empty()) << c.name;
      continue;
    }
    EXPECT_FALSE(fido.exists("netmail/2.MSG")) << c.name;
    // The loop indexes members by the position of the copy, so the numbers must agree before it
    // starts.
    ASSERT_EQ(copies.size(), c.members.size()) << c.name;
    for (size_t i = 0; i < copies.size(); i++) {
      const msgfileview& v = copies[i];
      EXPECT_EQ(v.hdr.to, c.members[i].name) << c.name;
      EXPECT_EQ(v.hdr.destnet, c.members[i].net) << c.name;
      EXPECT_EQ(v.hdr.destnode, c.members[i].node) << c.name;
      // For a member in another zone the INTL line comes first, ahead of the note, because the
      // header fields compared above hold only net and node: Carl's zone 1 is found nowhere else.
      // The note names the list but not the password.
      EXPECT_EQ(v.text, c.members[i].intl + ("Message originally to List " + listname +
                                             ", forwarded at 250/1 by Velmaris\r\rBody line\r"))
          << c.name;
      // The original was number 2, so copy i is file i + 3. The whole file is searched, header
      // included, because the password came in the addressee field; capitals make the search find
      // it in any letter case.
      std::string raw = fido.readfile("netmail/" + std::to_string(i + 3) + ".MSG");
      EXPECT_FALSE(contains(strupper(raw), "SECRET")) << c.name << ": a copy names the password";
    }
  }
}

namespace {

// Single bits of the attribute word, to be joined with |.
constexpr uint16_t kSent = 0x0008, kLocal = 0x0100, kFile = 0x0010, kFileReq = 0x0800;

// NETBOARD 1 is the board where stored mail is looked for. The FORWARD line must not act in these
// tests, as none of their messages is to Joe User; it gives the toss a chance to forward by name
// where it should not.
std::string hudsonconfig(const std::string& extra) {
  return config("MSGDIR {dir}/hudson\nNETBOARD 1\nFORWARD Joe User @2:250/5\n" + extra);
}

}  // namespace

TEST(NetmailToss, WhatBecomesOfEachMessage) {
  // kMarkedSent means the file stays but its header gains the sent bit; kKept means it is
  // unchanged to the byte.
  enum fate { kKept, kMarkedSent, kDeleted };
  // Mail to 2:250/5 is in transit. It is packed under STOPSIGN alone or with KEEPNETMAIL, which
  // decides whether the original is deleted or marked as sent. Without STOPSIGN, or when the mail
  // is local, it stays as unsent. The NOTOSS name matches in any case and with blanks collapsed.
  static const struct {
    const char* name;
    const char* extra;
    msgspec m;
    const char* says;  // after " Scanning 2.MSG -- from ... to ... -- "
    fate file;
    bool inboard;  // stored in the Hudson netmail board
    bool packed;   // in the outbound packet for 2:250/5
  } cases[] = {
      {"for the sysop", "", {}, "tossed and deleted\n", kDeleted, true, false},
      {"NOTOSS name",
       "NOTOSS Robot   Name\n",
       {.to = "robot name"},
       "for \"robot name\", not tossed\n",
       kKept,
       false,
       false},
      {"sent", "", {.destnode = 5, .attr = kSent}, "already sent, ignored\n", kKept, false, false},
      {"sent, KILLSENT",
       "KILLSENT\n",
       {.destnode = 5, .attr = kSent},
       "already sent, now deleted\n",
       kDeleted,
       false,
       false},
      {"in transit", "", {.destnode = 5}, "unsent\n", kKept, false, false},
      {"in transit, STOPSIGN", "STOPSIGN\n", {.destnode = 5}, "forwarded\n", kDeleted, false, true},
      {"in transit, STOPSIGN and KEEPNETMAIL",
       "STOPSIGN\nKEEPNETMAIL\n",
       {.destnode = 5},
       "forwarded, copy kept\n",
       kMarkedSent,
       false,
       true},
      {"local, STOPSIGN",
       "STOPSIGN\n",
       {.orignode = 1, .destnode = 5, .attr = kLocal},
       "unsent\n",
       kKept,
       false,
       false},
  };
  for (const auto& c : cases) {
    fidosystem fido(hudsonconfig(c.extra));
    fido.makedir("hudson");
    std::string original = msgbytes(c.m);
    fido.writefile("netmail/2.MSG", original);
    runresult r = fido.run({"-NT"});
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out;
    // The numbers come from the spec, so the first row reads "from 250/9 to 250/1".
    std::string line = " Scanning 2.MSG -- from 250/" + std::to_string(c.m.orignode) + " to 250/" +
                       std::to_string(c.m.destnode) + " -- " + c.says;
    EXPECT_TRUE(contains(r.out, line)) << c.name << "\n" << r.out;
    EXPECT_FALSE(contains(r.out, "forwarding")) << c.name << "\n" << r.out;

    std::string now = fido.readfile("netmail/2.MSG");
    switch (c.file) {
      case kKept:
        EXPECT_EQ(now, original) << c.name;
        break;
      case kDeleted:
        EXPECT_FALSE(fido.exists("netmail/2.MSG")) << c.name;
        break;
      case kMarkedSent:
        // Marking a message as sent must not change its length; the bit is added to whatever
        // attributes it had.
        ASSERT_EQ(now.size(), original.size()) << c.name;
        EXPECT_EQ(viewmsg(now).hdr.attr, c.m.attr | kSent) << c.name;
        break;
    }
    // 00FA0005 is net 250 and node 5 in hex. The check works both ways: a message that stays must
    // not leave a packet either.
    EXPECT_EQ(fido.exists("out/00FA0005.OUT"), c.packed) << c.name;

    hudsonimage img;
    std::string why;
    // The base must load in every case, even when nothing was stored, so a run has to leave a
    // readable empty base as well.
    ASSERT_TRUE(loadbase(fido.path("hudson"), img, why)) << c.name << ": " << why;
    // Stops the test on a wrong count, because hdrs[0] is read next.
    ASSERT_EQ(img.hdrs.size(), c.inboard ? 1u : 0u) << c.name;
    if (c.inboard) {
      EXPECT_EQ(img.hdrs[0].to, "Test Sysop") << c.name;
      EXPECT_EQ(img.hdrs[0].board, 1) << c.name;
      EXPECT_TRUE(contains(msgtext(img, img.hdrs[0]), "Body line")) << c.name;
    }

    if (c.file == kMarkedSent) {  // the next run finds it sent
      // Without the sent bit, KEEPNETMAIL would have the message packed again on each run.
      runresult again = fido.run({"-NT"});
      EXPECT_TRUE(
          contains(again.out, " Scanning 2.MSG -- from 250/9 to 250/5 -- already sent, ignored\n"))
          << c.name << "\n"
          << again.out;
    }
  }
}

TEST(NetmailToss, EmptyDirectory) {
  fidosystem fido(hudsonconfig(""));
  fido.makedir("hudson");
  runresult r = fido.run({"-NT"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " Netmail directory is empty\n")) << r.out;
  // The scanning line is printed only when there is something to scan, so an empty directory gives
  // the one line and a log entry.
  EXPECT_FALSE(contains(r.out, " Scanning netmail messages...\n")) << r.out;
  EXPECT_TRUE(contains(fido.log(), "Netmail directory empty")) << fido.log();
}

// Mail from elsewhere never has files of this system sent or requested: its
// forwarded copies lose their file flags, and packing it attaches nothing.
TEST(NetmailFiles, OnlyMailWrittenHereSendsFiles) {
  // Each row asks for both a file attach and a file request. The flags survive only when the
  // origin is this system and the local bit is set; either one alone can simply be written into
  // mail that arrives from outside.
  static const struct {
    const char* name;
    uint16_t orignode, attr;
    bool keepsfiles;
  } cases[] = {
      {"from elsewhere", 9, kFile | kFileReq, false},
      {"own origin, not local", 1, kFile | kFileReq, false},
      {"local, other origin", 9, kLocal | kFile | kFileReq, false},
      {"written here", 1, kLocal | kFile | kFileReq, true},
  };
  for (const auto& c : cases) {
    fidosystem fido(config("FORWARD Joe User @2:250/5\n"));
    fido.writefile("secret.txt", "not for you\n");
    msgspec m;
    m.to = "Joe User";
    // The subject of a file attach names the file, here a real one on this system, so the flags
    // are all that decides whether it would be sent.
    m.subj = fido.path("secret.txt");
    m.orignode = c.orignode;
    m.attr = c.attr;
    // The literal is split after \x01 because a hex escape takes every hex digit that follows:
    // joined, the F of FLAGS would become part of it.
    m.text =
        "\x01"
        "FLAGS ATT DIR KFS TFS FRQ\rBody line\r";
    fido.writefile("netmail/2.MSG", msgbytes(m));
    runresult r = fido.run({"-NT"});
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out;
    // The original is not left out here: it is deleted once forwarded, so the copy must be the
    // only file.
    std::vector<msgfileview> copies = netfiles(fido);
    ASSERT_EQ(copies.size(), 1u) << c.name << "\n" << r.out;
    const msgfileview& v = copies[0];
    EXPECT_EQ((v.hdr.attr & (kFile | kFileReq)) != 0, c.keepsfiles) << c.name;
    // ATT goes with the attribute bits, but DIR stays, so single words are taken out of the FLAGS
    // line and not the line as a whole.
    EXPECT_EQ(contains(v.text, "ATT"), c.keepsfiles) << c.name << "\n" << v.text;
    EXPECT_TRUE(contains(v.text, "DIR")) << c.name << "\n" << v.text;
  }

  // Packed under STOPSIGN, a message from elsewhere naming a local file as
  // its attach goes out without it.
  fidosystem fido(hudsonconfig("STOPSIGN\n"));
  fido.makedir("hudson");
  fido.writefile("secret.txt", "not for you\n");
  msgspec m;
  // The origin is this system's own address but the local bit is missing, so the message still
  // counts as coming from elsewhere.
  m.orignode = 1;
  m.destnode = 5;
  m.attr = kFile;
  m.subj = fido.path("secret.txt");
  fido.writefile("netmail/2.MSG", msgbytes(m));
  runresult r = fido.run({"-NT"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "forwarded\n")) << r.out;
  // The message itself is packed, while its file is neither attached nor removed.
  EXPECT_FALSE(contains(r.out, "attached")) << r.out;
  EXPECT_TRUE(fido.exists("out/00FA0005.OUT"));
  EXPECT_TRUE(fido.exists("secret.txt"));
}

TEST(NetmailFromFile, FileBecomesAutoMessage) {
  // The text is cut at 50,000 bytes, so the last row keeps 50,000 of 60,000. An empty file still
  // gives a message, with no text.
  static const struct {
    const char* name;
    size_t size;     // bytes of the file
    size_t textlen;  // bytes of the message text
  } cases[] = {
      {"small", 300, 300},
      {"empty", 0, 0},
      {"cut at 50,000", 60000, 50000},
  };
  for (const auto& c : cases) {
    fidosystem fido;
    std::string bytes;
    // The running alphabet makes a lost, doubled or shifted byte show up when the text is
    // compared; one repeated letter would hide it.
    for (size_t i = 0; i < c.size; i++) bytes += static_cast<char>('a' + i % 26);
    fido.writefile("report.txt", bytes);
    runresult r = fido.run({"-MS", "report.txt"});
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out;
    // Messages show the file name in capitals although the file on disk is in lower case.
    EXPECT_TRUE(
        contains(r.out, " File \"REPORT.TXT\" is now a netmail message to SysOp (deleted)\n"))
        << c.name << "\n"
        << r.out;
    EXPECT_TRUE(contains(fido.log(), "File -> netmail: REPORT.TXT")) << c.name;
    // The source is deleted once the message is written, also when its text was cut, so the bytes
    // past 50,000 are gone with it.
    EXPECT_FALSE(fido.exists("report.txt")) << c.name;
    std::vector<msgfileview> got = netfiles(fido);
    ASSERT_EQ(got.size(), 1u) << c.name;
    const msgfileview& v = got[0];
    EXPECT_EQ(v.hdr.from, "Velmaris") << c.name;
    EXPECT_EQ(v.hdr.to, "Test Sysop") << c.name;
    EXPECT_EQ(v.hdr.subj, "Auto-Message") << c.name;
    EXPECT_EQ(v.hdr.attr, 0x0101) << c.name;  // private, local
    EXPECT_EQ(v.hdr.orignet, 250) << c.name;
    EXPECT_EQ(v.hdr.orignode, 1) << c.name;
    EXPECT_EQ(v.hdr.destnet, 250) << c.name;
    EXPECT_EQ(v.hdr.destnode, 1) << c.name;
    // The text is the file's bytes alone, with no note or line added before or after.
    EXPECT_EQ(v.text, bytes.substr(0, c.textlen)) << c.name;
  }
}

TEST(NetmailFromFile, MissingFileLetsTheRunGoOn) {
  fidosystem fido(config("FORWARD Joe User @2:250/5\n"));
  msgspec m;
  m.to = "Joe User";
  fido.writefile("netmail/2.MSG", msgbytes(m));
  // Two jobs in one command line: the failure of the first must neither stop the second nor change
  // the exit status of 0.
  runresult r = fido.run({"-MS", "nothere.txt", "-NT"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " Error: Can't access file \"NOTHERE.TXT\"\n")) << r.out;
  EXPECT_TRUE(contains(fido.log(), "Can't access NOTHERE.TXT, can't make netmail of it"))
      << fido.log();
  // The forwarded message shows that -NT really ran after the error.
  EXPECT_TRUE(contains(r.out, " Message 2.MSG is for Joe User -- forwarding\n")) << r.out;
}

TEST(NetmailFromFile, ReasonsFileGoesToTheSysop) {
  // NOWARN stops the message to the sysop but not the removal of the file, so old reasons do not
  // pile up.
  for (bool nowarn : {false, true}) {
    fidosystem fido(config(nowarn ? "NOWARN\n" : ""));
    fido.writefile("Velmaris.Why",
                   "Reasons for bad messages:\r\r Msg from 250/9: List not found\r");
    // The configuration file is the only argument and no job is asked for; the reasons file is
    // dealt with all the same.
    runresult r = fido.run({"Velmaris.Cfg"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fido.exists("Velmaris.Why")) << nowarn;
    std::vector<msgfileview> got = netfiles(fido);
    ASSERT_EQ(got.size(), nowarn ? 0u : 1u) << nowarn;
    if (nowarn) continue;
    EXPECT_EQ(got[0].hdr.from, "Velmaris");
    EXPECT_EQ(got[0].hdr.to, "Test Sysop");
    EXPECT_EQ(got[0].hdr.subj, "Auto-Message");
    // The text goes over unchanged, with its CR line ends and the blank line.
    EXPECT_EQ(got[0].text, "Reasons for bad messages:\r\r Msg from 250/9: List not found\r");
  }
}

// In-process: every write fails, so no message can be written; each job must
// say so and leave its source as it was.
namespace {

// Takes the place of sys.write and fails as a full disk does, with -1 and errno set to ENOSPC.
long nowrite(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}

}  // namespace

TEST(NetmailInProcess, FailedWritesKeepTheSource) {
  // Each row names the job to call directly, in this process, as a write can be made to fail only
  // from inside it. The lambda captures nothing, so it converts to the plain function pointer that
  // job needs.
  static const struct {
    const char* name;
    const char* extra;
    msgspec m;
    void (*job)();
    const char* says;
  } cases[] = {
      {"forward",
       "",
       {.to = "Joe User"},
       scannetmail,
       " Message 2.MSG is for Joe User -- not forwarded, message kept\n"},
      {"list", "", {.to = "List open"}, scannetmail, "    -- Original kept: 1 copy not written.\n"},
      {"STOPSIGN", "STOPSIGN\n", {.destnode = 5}, tossnetdir, "not forwarded, message kept\n"},
      {"Hudson board",
       "MSGDIR {dir}/hudson\nNETBOARD 1\n",
       {},
       tossnetdir,
       "message not stored!\nnot tossed, message kept\n"},
      {"file to netmail",
       "",
       {},
       [] { filetonetmail("report.txt"); },
       " Error: file \"REPORT.TXT\" not stored as netmail, file kept\n"},
  };
  for (const auto& c : cases) {
    fidosystem fido(config(std::string("FORWARD Joe User @2:250/5\n"
                                       "LIST Open\nCarl @2:250/7\nEND\n") +
                           c.extra));
    std::string original = msgbytes(c.m);
    // Both sources are written in each case, so a job is also shown to leave alone the file it has
    // no business with.
    fido.writefile("netmail/2.MSG", original);
    fido.writefile("report.txt", "report\n");
    fido.makedir("hudson");

    // The state is global to the process, so it is cleared before the case and again after it;
    // otherwise settings of one case would reach the next.
    resetrunstate();
    // The current directory must be that of the case before the configuration and the area file
    // are read.
    ASSERT_TRUE(changedir(fido.dir()));
    run.startdir = fido.dir();
    testing::internal::CaptureStdout();
    readconfig();
    readareafile();
    ASSERT_TRUE(allocbuffers());
    if (cfg.hudson) {
      // The base must be made while writes still work; after the switch below this would fail and
      // the job would never get as far as storing a message.
      ASSERT_EQ(checkbase(), 0);  // makes the empty base
    }
    // Switched on after all setup and off right after the job, so that only the writes of the job
    // itself fail.
    sys.write = nowrite;
    c.job();
    resetsyscalls();
    std::string out = testing::internal::GetCapturedStdout();
    // Leaves the directory of the case before its fido object goes out of scope.
    changedir("/");
    resetrunstate();

    EXPECT_TRUE(contains(out, c.says)) << c.name << "\n" << out;
    EXPECT_EQ(fido.readfile("netmail/2.MSG"), original) << c.name;
    EXPECT_EQ(fido.readfile("report.txt"), "report\n") << c.name;
    // The list must be exactly the original: a message file that was created but could not be
    // filled has to be removed again.
    EXPECT_EQ(fido.listdir("netmail"), std::vector<std::string>{"2.MSG"}) << c.name;
    EXPECT_TRUE(fido.listdir("out").empty()) << c.name;
    hudsonimage img;
    std::string why;
    // Only one row sets up a Hudson base, so a failed load is no error here; where one loads, it
    // must hold no message.
    if (loadbase(fido.path("hudson"), img, why)) {
      EXPECT_TRUE(img.hdrs.empty()) << c.name;
    }
  }
}
