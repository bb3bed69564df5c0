// Duplicate detection through whole runs: copies caught whatever their
// SEEN-BY, PATH and control lines, the signature files with their exact
// bytes, SIGKEEP trimming, and runs that are killed or broken off and resumed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "config/config.h"
#include "run/runstate.h"
#include "toss/dupes.h"
#include "toss/pkt.h"
#include "toss/tosstest.h"

namespace {

using tosstest::pm;

// The leading \r ends the last line of the body. The tail stays in the signature, so sigof()
// hashes it with the body, while the SEEN-BY and PATH lines that echo() puts after it stay out.
constexpr const char* kTail = "\r--- test\r * Origin: elsewhere (2:250/2)\r";

// CRC-32 as the signature uses it, worked bit by bit.
uint32_t refcrc(const std::string& s, uint32_t crc = 0xFFFFFFFFu) {
  for (unsigned char c : s) {
    crc ^= c;
    for (int i = 0; i < 8; i++) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
  }
  // The register is returned without a final complement, so a result can be passed back as crc and
  // the hash goes on over the next string, as sigof() does.
  return crc;
}

// Only body and kTail count for the signature. The kludges before them and the seen lines after
// them can be varied to build copies that must still be caught.
pm echo(const std::string& body, const std::string& area = "TEST.ECHO",
        const std::string& kludges = "\x01MSGID: 2:250/2 1234abcd\r",
        const std::string& seen = "SEEN-BY: 250/2\r\x01PATH: 250/2\r") {
  pm m;
  m.text = "AREA:" + area + "\r" + kludges + body + kTail + seen;
  return m;
}

// The signature of echo(body) with the default names and date.
uint32_t sigof(const std::string& body, const std::string& to = "ALL",
               const std::string& date = "05 Mar 93  14:07") {
  // The order is body, to-name, date, each step starting from the CRC of the one before. The
  // caller gives the name in upper case and the date without its seconds, because nothing is
  // normalised here.
  return refcrc(date, refcrc(to, refcrc(body + kTail)));
}

// The sum of the default from- and to-name ("Joe Sysop", "All") and a subject:
// each letter and digit, upper-cased, less 64, times its position from 1.
uint32_t refsum(const std::string& subj) {
  // The position starts again at 1 for each string, and a skipped character still takes up its
  // place: "All" gives 1*1 + 12*2 + 12*3 = 61, and the second S of "Joe Sysop" counts at position
  // 5. The sum is signed because digits lie below 64: '1' is 49 - 64 = -15.
  int v = 0;
  for (const std::string& t : {std::string("Joe Sysop"), std::string("All"), subj})
    for (size_t i = 0; i < t.size(); i++)
      if (std::isalnum(static_cast<unsigned char>(t[i])))
        v += (std::toupper(static_cast<unsigned char>(t[i])) - 64) * static_cast<int>(i + 1);
  // The conversion to unsigned wraps a negative sum, and the mask keeps its low 16 bits, the width
  // stored in a .SIG record.
  return static_cast<uint32_t>(v) & 0xFFFF;
}

// Lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// The reverse of le32(). There is no range check, so at + 3 must lie within s; callers assert the
// file's size first. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended
// into the higher bits.
uint32_t rd32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::string packet(const std::vector<pm>& msgs) {
  std::string p = tosstest::header();
  for (const pm& m : msgs) p += tosstest::packed(m);
  return p + tosstest::kEnd;
}

// The extra lines go last and must each end with their own newline.
std::string dupecfg(const std::string& extra = "") {
  return fidosystem::defaultconfig() + "SIGDIR {dir}/sig\nDUPES {dir}/dupes\n" + extra;
}

// The tags are chosen for their signature files: TEST.ECHO and FIDO.NEWS fall into the letter
// buckets P-T and F-J, while 123TEST starts with a digit and its file lies directly in the
// signature directory.
const char* kAreas =
    "Velmaris test system\n"
    "{dir}/echo/test TEST.ECHO 2:250/2\n"
    "{dir}/echo/fido FIDO.NEWS 2:250/2\n"
    "{dir}/echo/t123 123TEST 2:250/2\n";

// For systems set up with kAreas. The buckets below sig, such as F-J, are left out on purpose,
// since the run has to make them itself.
void makedirs(const fidosystem& sys) {
  for (const char* d : {"sig", "dupes", "echo/test", "echo/fido", "echo/t123"}) sys.makedir(d);
}

// The message files of a *.MSG directory, without 1.MSG.
std::vector<std::string> msgfiles(const fidosystem& sys, const std::string& dir) {
  std::vector<std::string> v;
  for (const std::string& n : sys.listdir(dir))
    if (n != "1.MSG") v.push_back(n);
  return v;
}

// The first body line of each message of a directory (control lines and
// AREA: passed over).
std::multiset<std::string> bodies(const fidosystem& sys, const std::string& dir) {
  // A multiset, so a message tossed twice shows up as two entries and the order of the files in
  // the directory does not matter.
  std::multiset<std::string> out;
  for (const std::string& n : msgfiles(sys, dir)) {
    std::string s = sys.readfile(dir + "/" + n);
    // The text of a *.MSG file starts after its fixed header of 190 bytes.
    size_t at = 190;
    while (at < s.size() && (s[at] == '\x01' || s.compare(at, 5, "AREA:") == 0))
      at = s.find('\r', at) + 1;
    // A message without a body line is entered as an empty string, so it still spoils a comparison
    // instead of vanishing.
    out.insert(at < s.size() ? s.substr(at, s.find('\r', at) - at) : "");
  }
  return out;
}

// Bad copies: every n.MSG of the directory counts.
size_t copies(const fidosystem& sys, const std::string& dir) { return sys.listdir(dir).size(); }

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// A tag is upper-cased, characters other than letters and digits become '!', and the name is cut
// to 8 characters. FIDO.NEWS and FIDO.NEWSX therefore share one file. The first letter picks the
// bucket; tags starting with anything else get none. The sum method changes the extension from DUP
// to SIG.
TEST(Dupes, SignatureFileNames) {
  static const struct {
    const char* tag;
    bool sum;
    const char* file;
  } cases[] = {
      {"FIDO.NEWS", false, "SIG/F-J/FIDO!NEW.DUP"},
      {"FIDO.NEWSX", false, "SIG/F-J/FIDO!NEW.DUP"},  // the first 8 characters only
      {"123TEST", false, "SIG/123TEST.DUP"},
      {"_NEW-ONE", false, "SIG/!NEW!ONE.DUP"},
      {"ALPHA", false, "SIG/A-E/ALPHA.DUP"},
      {"e", false, "SIG/A-E/E.DUP"},
      {"J", false, "SIG/F-J/J.DUP"},
      {"K", false, "SIG/K-O/K.DUP"},
      {"TEST.ECHO", true, "SIG/P-T/TEST!ECH.SIG"},
      {"U", false, "SIG/U-Z/U.DUP"},
      {"Z\x8e", false, "SIG/U-Z/Z!.DUP"},
  };
  for (const auto& c : cases) {
    // cfg is global, so the reset comes before the settings of each case, and once more after the
    // loop to leave nothing behind for later tests in the same process.
    resetrunstate();
    cfg.sigdir = "SIG";
    cfg.olddupe = c.sum;
    EXPECT_EQ(dupefile(c.tag, false), c.file) << c.tag;
  }
  resetrunstate();
}

TEST(Dupes, CopiesAreCaughtWhateverTheirSeenbyPathAndControlLines) {
  fidosystem sys(dupecfg(), kAreas);
  makedirs(sys);
  pm net;
  net.to = "Test Sysop";
  net.text = "\x01INTL 2:250/1 2:250/2\rsame netmail twice\r";
  // The first three differ only in control lines, SEEN-BY and PATH, so the second and third are
  // copies of the first. The netmail goes in twice to show that it is not checked.
  std::vector<pm> msgs = {
      echo("hello", "FIDO.NEWS"),
      echo("hello", "FIDO.NEWS", "\x01MSGID: 2:250/2 1234abcd\r", "SEEN-BY: 250/2 3 4\r\x01PATH: 250/3 2\r"),
      echo("hello", "FIDO.NEWS", "\x01MSGID: 2:250/9 99\r\x01PID: other\r"),
      echo("other", "FIDO.NEWS"),
      echo("third", "123TEST"),
      net,
      net,
  };
  sys.writefile("in/00000001.PKT", packet(msgs));
  runresult r = sys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(count(r.out, " Duplicate message from 250/2 for area FIDO.NEWS\n"), 2u) << r.out;
  EXPECT_TRUE(contains(r.out, "    Dupes: 2\n")) << r.out;
  EXPECT_TRUE(contains(sys.log(), "FIDO.NEWS: 2 in, 2 dupes")) << sys.log();
  EXPECT_EQ(bodies(sys, "echo/fido"), (std::multiset<std::string>{"hello", "other"}));
  EXPECT_EQ(msgfiles(sys, "echo/t123").size(), 1u);
  EXPECT_EQ(copies(sys, "dupes"), 2u);
  size_t netmails = 0;
  for (const std::string& n : sys.listdir("netmail"))
    netmails += contains(sys.readfile("netmail/" + n), "same netmail twice");
  EXPECT_EQ(netmails, 2u) << "netmail is never taken for a duplicate";

  // One record of 4 bytes for each message tossed, in order of arrival. The two copies of "hello"
  // add no record.
  std::string fido = le32(sigof("hello")) + le32(sigof("other"));
  std::string t123 = le32(sigof("third"));
  EXPECT_EQ(sys.readfile("sig/F-J/FIDO!NEW.DUP"), fido);
  EXPECT_EQ(sys.readfile("sig/123TEST.DUP"), t123);

  // The signatures hold in the next run; the files stay as they are.
  sys.writefile("in/00000002.PKT", packet({msgs[0], msgs[3], msgs[4]}));
  runresult again = sys.run({"-ET"});
  EXPECT_TRUE(contains(again.out, "    Dupes: 3\n")) << again.out;
  EXPECT_EQ(msgfiles(sys, "echo/fido").size(), 2u);
  // The 2 copies of the first run plus one for each of the 3 messages sent again.
  EXPECT_EQ(copies(sys, "dupes"), 5u);
  EXPECT_EQ(sys.readfile("sig/F-J/FIDO!NEW.DUP"), fido);
  EXPECT_EQ(sys.readfile("sig/123TEST.DUP"), t123);
}

// The CRC method looks at body, to-name and date down to the minute, but not at the subject. The
// sum method looks at names, subject and the date with its seconds, but not at the body. Several
// cases therefore give opposite answers under the two methods.
TEST(Dupes, WhatMakesTwoMessagesTheSame) {
  static const struct {
    const char* name;
    bool summethod;
    // Takes the first message by value, so each case changes one thing in a copy and leaves the
    // original as it was. For example "Subjekt" differs from "Subject" by (11 - 3) * 6 = 48 in the
    // sum.
    pm (*second)(pm);
    bool dupe;
  } cases[] = {
      {"seconds differ", false, [](pm m) { m.date = "05 Mar 93  14:07:01"; return m; }, true},
      {"to-name case and trailing blanks", false, [](pm m) { m.to = "aLL  "; return m; }, true},
      {"minutes differ", false, [](pm m) { m.date = "05 Mar 93  14:08:59"; return m; }, false},
      {"body differs", false, [](pm m) { m.text = echo("hellO").text; return m; }, false},
      {"subject differs", false, [](pm m) { m.subj = "Other"; return m; }, true},
      {"sum: body differs", true, [](pm m) { m.text = echo("hellO").text; return m; }, true},
      {"sum: blanks in the subject", true, [](pm m) { m.subj = "  Subject  "; return m; }, true},
      {"sum: subject differs", true, [](pm m) { m.subj = "Subjekt"; return m; }, false},
      {"sum: date differs", true, [](pm m) { m.date = "05 Mar 93  14:07:58"; return m; }, false},
  };
  for (const auto& c : cases) {
    // A new system for each case, as signatures left from the case before would turn its first
    // message into a duplicate.
    fidosystem sys(dupecfg(c.summethod ? "OLDDUPE\n" : ""));
    sys.makedir("sig");
    sys.makedir("dupes");
    sys.makedir("echo/test");
    pm first = echo("hello");
    sys.writefile("in/00000001.PKT", packet({first, c.second(first)}));
    runresult r = sys.run({"-ET"});
    EXPECT_EQ(msgfiles(sys, "echo/test").size(), c.dupe ? 1u : 2u) << c.name << "\n" << r.out;
    EXPECT_EQ(copies(sys, "dupes"), c.dupe ? 1u : 0u) << c.name;
  }
}

TEST(Dupes, DiagnosticsShowTheSignatureSteps) {
  fidosystem sys(dupecfg());
  sys.makedir("sig");
  sys.makedir("dupes");
  sys.makedir("echo/test");
  pm m = echo("diag");
  // The trailing blank and the small letters must be gone before the name is hashed, hence "SOME
  // ONE" below.
  m.to = "Some One ";
  sys.writefile("in/00000001.PKT", packet({m}));
  runresult r = sys.run({"-ET", "-D"});
  // Each value goes on from the one before, so a wrong first CRC also makes the other two wrong;
  // the printed line shows at which step they part.
  uint32_t body = refcrc(std::string("diag") + kTail);
  uint32_t to = refcrc("SOME ONE", body);
  uint32_t date = refcrc("05 Mar 93  14:07", to);
  char want[64];
  std::snprintf(want, sizeof want, "CRC=%08X, %08X, %08X\n", body, to, date);
  EXPECT_TRUE(contains(r.out, want)) << want << "\n" << r.out;
}

// With the CRC method a full file loses its 10 oldest records before the new one is added: at 100
// records the 101st message leaves 90 + 1 = 91, and at the minimum of 50 the 51st leaves 40 + 1 =
// 41.
TEST(Dupes, SigkeepTrimsTheFiles) {
  static const struct {
    const char* extra;
    int messages;
    size_t records;  // in the file after the run
    bool warned;
  } cases[] = {
      {"SIGKEEP 100\n", 101, 91, false},             // the 10 oldest dropped
      {"SIGKEEP 100\nOLDDUPE\n", 90, 50, false},     // the 90th shortens to the newest 50
      {"SIGKEEP 10\n", 51, 41, true},                // raised to 50
      {"SIGKEEP\n", 51, 41, true},
  };
  for (const auto& c : cases) {
    fidosystem sys(dupecfg(c.extra));
    sys.makedir("sig");
    sys.makedir("dupes");
    sys.makedir("echo/test");
    std::vector<pm> msgs;
    for (int i = 1; i <= c.messages; i++) {
      msgs.push_back(echo("message " + std::to_string(i)));
      // The sum method ignores the body, so the subject must differ too, or every message after
      // the first would be a duplicate.
      msgs.back().subj = "Subject " + std::to_string(i);
    }
    sys.writefile("in/00000001.PKT", packet(msgs));
    runresult r = sys.run({"-ET"});
    EXPECT_EQ(r.status, 0) << c.extra << r.out;
    EXPECT_EQ(contains(r.out, "SIGKEEP"), c.warned) << c.extra << r.out;
    EXPECT_EQ(msgfiles(sys, "echo/test").size(), static_cast<size_t>(c.messages)) << c.extra;
    bool sum = contains(c.extra, "OLDDUPE");
    std::string file = sys.readfile(sum ? "sig/P-T/TEST!ECH.SIG" : "sig/P-T/TEST!ECH.DUP");
    // A .SIG record is a 2-byte sum followed by a 4-byte date; a .DUP record is the 4-byte CRC
    // alone.
    size_t rs = sum ? 6 : 4;
    ASSERT_EQ(file.size(), c.records * rs) << c.extra;
    if (c.records == 0) continue;
    // Oldest first, ending with the last message.
    int firstkept = c.messages - static_cast<int>(c.records) + 1;
    // For 101 messages and 91 records the first one kept is 101 - 91 + 1 = 11, so messages 1 to 10
    // are gone.
    if (!sum) {
      EXPECT_EQ(rd32(file, 0), sigof("message " + std::to_string(firstkept))) << c.extra;
      EXPECT_EQ(rd32(file, file.size() - 4), sigof("message " + std::to_string(c.messages)));
    } else {
      // The four bytes read at a record's start hold the sum and the first half of the date; the
      // mask cuts the date off.
      auto sumat = [&](size_t i) { return rd32(file, i * 6) & 0xFFFF; };
      uint32_t date = parsedate("05 Mar 93  14:07:59");
      EXPECT_EQ(sumat(0), refsum("Subject " + std::to_string(firstkept))) << c.extra;
      EXPECT_EQ(sumat(c.records - 1), refsum("Subject " + std::to_string(c.messages)));
      EXPECT_EQ(rd32(file, 2), date);
      EXPECT_EQ(rd32(file, file.size() - 4), date);
    }
  }
}

TEST(Dupes, OpeningAnAreaReadsItsNewestSignatures) {
  fidosystem sys(dupecfg("SIGKEEP 100\n"));
  sys.makedir("sig/P-T");
  sys.makedir("dupes");
  sys.makedir("echo/test");
  std::string seed;
  for (int i = 0; i < 150; i++) seed += le32(sigof("seed " + std::to_string(i)));
  seed += "\x01\x02";  // the piece of a record a killed run may leave
  sys.writefile("sig/P-T/TEST!ECH.DUP", seed);
  // Seed 149 is among the newest 100 and is caught. Seed 10 lies before them, so it counts as new
  // and is tossed.
  sys.writefile("in/00000001.PKT", packet({echo("seed 149"), echo("seed 10")}));
  runresult r = sys.run({"-ET"});
  EXPECT_EQ(bodies(sys, "echo/test"), (std::multiset<std::string>{"seed 10"})) << r.out;
  EXPECT_EQ(copies(sys, "dupes"), 1u);
  // Newest 100 read (50..149); the 101st drops 10: 60..149 and "seed 10".
  std::string file = sys.readfile("sig/P-T/TEST!ECH.DUP");
  // The rewritten file holds 90 old records and the new one. The 50 records that were not read and
  // the 2 stray bytes are gone from it as well.
  ASSERT_EQ(file.size(), 91u * 4);
  EXPECT_EQ(rd32(file, 0), sigof("seed 60"));
  EXPECT_EQ(rd32(file, 90 * 4), sigof("seed 10"));
}

TEST(Dupes, AnUnwritableSignatureFileIsReportedOnce) {
  fidosystem sys(dupecfg());
  sys.makedir("sig");
  sys.makedir("dupes");
  sys.makedir("echo/test");
  // A plain file with the bucket's name keeps the directory from being made, so the signature file
  // below it cannot be opened.
  sys.writefile("sig/P-T", "a file where the bucket should be");
  sys.writefile("in/00000001.PKT", packet({echo("one"), echo("two")}));
  runresult r = sys.run({"-ET"});
  EXPECT_EQ(count(r.out, " Error: can't open dupe file "), 1u) << r.out;
  EXPECT_TRUE(contains(sys.log(), "Can't open dupe file ")) << sys.log();
  // Both messages are still tossed: without a signature file the check fails, but no mail is held
  // back.
  EXPECT_EQ(msgfiles(sys, "echo/test").size(), 2u);
}

// Runs velmaris -ET -D with a terminal as standard input, pressing a key at
// each message's diagnostic stop until the `stopat`th, where it sends `sig`.
runresult interrupted(const fidosystem& sys, int stopat, int sig) {
  runresult r;
  // O_NOCTTY keeps the test process itself from taking the new terminal as its controlling one.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
  // ptsname() returns a static buffer, so the name is copied before the fork.
  std::string slave = ptsname(master);
  int out[2];
  if (pipe(out) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    // As leader of a new session the child has no controlling terminal, and on Linux the open()
    // that follows makes the slave its own.
    setsid();
    int in = open(slave.c_str(), O_RDWR);
    int null = open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0 || chdir(sys.dir().c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(null, 2);
    close(out[0]);
    close(out[1]);
    close(master);
    // A pending alarm survives execl(), so a child that hangs ends by itself even if the parent is
    // gone.
    alarm(120);
    execl(VELMARIS_BIN, VELMARIS_BIN, "-ET", "-D", static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the parent held the write end open, read() would never report the end of the output
  // after the child exits.
  close(out[1]);
  int stops = 0;
  bool signalled = false;
  char buf[4096];
  for (;;) {
    struct pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) {  // a run that hangs fails the test instead of the suite
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
    // The count runs over all output so far, because "origin=" may be split between two reads or
    // appear several times in one. stops is the number already answered. With stopat 3 the first
    // two get a key and the third the signal, after which no more keys are sent.
    for (size_t c = count(r.out, "origin="); !signalled && stops < static_cast<int>(c);) {
      stops++;
      if (stops == stopat) {
        kill(pid, sig);
        signalled = true;
      } else if (write(master, " ", 1) != 1) {
        break;
      }
    }
  }
  close(out[0]);
  int st = 0;
  // The child is reaped before the master is closed, since closing it would hang up the terminal
  // of a run still shutting down.
  waitpid(pid, &st, 0);
  close(master);
  // A child ended by a signal has no exit code and is given as -1, the value the SIGKILL case
  // expects.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(Dupes, InterruptedRunsNeitherTossTwiceNorLose) {
  static const struct {
    int sig;
    int status;          // of the interrupted run
    bool resumerecord;   // left for the next run
    size_t dupes;        // copies the next run finds again
  } cases[] = {
      {SIGKILL, -1, false, 0},  // no shutdown: the toss journal resumes at the unfinished message
      {SIGINT, 6, true, 0},     // the break ends the run at the next message
  };
  for (const auto& c : cases) {
    fidosystem sys(dupecfg());
    sys.makedir("sig");
    sys.makedir("dupes");
    sys.makedir("echo/test");
    std::vector<pm> msgs;
    std::multiset<std::string> all;
    for (int i = 1; i <= 5; i++) {
      msgs.push_back(echo("message " + std::to_string(i)));
      all.insert("message " + std::to_string(i));
    }
    sys.writefile("in/00000001.PKT", packet(msgs));
    // The signal arrives at the stop of the third of five messages, so the next run has finished
    // mail behind it and unfinished mail ahead.
    runresult first = interrupted(sys, 3, c.sig);
    EXPECT_EQ(first.status, c.status) << strsignal(c.sig) << "\n" << first.out;
    EXPECT_EQ(sys.exists("in/VELMARIS.MAX"), c.resumerecord) << strsignal(c.sig);
    EXPECT_TRUE(sys.exists("in/00000001.PKT"));
    if (c.sig == SIGINT) {
      EXPECT_TRUE(contains(first.out, " *** BREAK DETECTED ***")) << first.out;
    }

    runresult next = sys.run({"-ET"});
    EXPECT_EQ(next.status, 0) << next.out;
    // Equal multisets mean that each message is there exactly once over both runs.
    EXPECT_EQ(bodies(sys, "echo/test"), all) << strsignal(c.sig) << "\n" << first.out << next.out;
    // A message would land here if its signature had been saved by the broken run but the message
    // itself were tossed again.
    EXPECT_EQ(copies(sys, "dupes"), c.dupes) << strsignal(c.sig);
    EXPECT_FALSE(sys.exists("in/00000001.PKT"));
  }
}

TEST(Dupes, AMessageKeptForAnotherTryIsNotItsOwnDuplicate) {
  fidosystem sys(dupecfg(), "Velmaris test system\n"
                            "{dir}/echo/test TEST.ECHO 2:250/2\n"
                            "{dir}/echo/other OTHER.ECHO 2:250/2\n");
  sys.makedir("sig");
  sys.makedir("dupes");
  sys.makedir("echo/test");
  sys.makedir("echo/other");
  // With the highest number taken, "second" cannot be stored, while the messages before and after
  // it go to another area.
  sys.writefile("echo/other/65535.MSG", "no number is free above this one");
  sys.writefile("in/00000001.PKT",
                packet({echo("first"), echo("second", "OTHER.ECHO"), echo("third")}));
  runresult r = sys.run({"-ET"});
  ASSERT_TRUE(sys.exists("in/VELMARIS.MAX")) << r.out;

  sys.removefile("echo/other/65535.MSG");
  runresult again = sys.run({"-ET"});
  EXPECT_EQ(bodies(sys, "echo/other"), (std::multiset<std::string>{"second"})) << again.out;
  EXPECT_EQ(bodies(sys, "echo/test"), (std::multiset<std::string>{"first", "third"}));
  // If the failed try had left its signature behind, the second run would have moved "second" here
  // as a copy.
  EXPECT_TRUE(msgfiles(sys, "dupes").empty()) << again.out;
}

}  // namespace

// More areas than are held at once take turns message by message: rings are
// given back and read again, trimmed ones rewritten, and every copy is still
// caught and every file holds what one area at a time would have left.
TEST(Dupes, AreasTakingTurnsAreHeldAndGivenBack) {
  constexpr int kAreasUsed = static_cast<int>(kMaxRings) + 8;
  std::string areas = "Velmaris test system\n";
  std::vector<std::string> tags;
  for (int a = 0; a < kAreasUsed; a++) {
    tags.push_back("A" + std::to_string(100 + a));
    areas += "{dir}/echo/a" + std::to_string(a) + " " + tags.back() + " 2:250/2\n";
  }
  fidosystem sys(dupecfg("SIGKEEP 50\n"), areas);
  sys.makedir("sig");
  sys.makedir("dupes");
  for (int a = 0; a < kAreasUsed; a++) sys.makedir("echo/a" + std::to_string(a));
  // Area 0 gets 55 messages among the others' (its 51st drops 10 records);
  // the second packet brings a copy of each area's first message.
  std::vector<pm> first, second;
  constexpr int kOthers = kAreasUsed - 1 > 55 ? kAreasUsed - 1 : 55;
  for (int i = 0; i < kOthers; i++) {
    if (i < 55) first.push_back(echo("zero " + std::to_string(i), tags[0]));
    first.push_back(echo("other " + std::to_string(i), tags[1 + i % (kAreasUsed - 1)]));
  }
  for (int a = 0; a < kAreasUsed; a++)
    second.push_back(echo(a == 0 ? "zero 0" : "other " + std::to_string(a - 1), tags[a]));
  second.push_back(echo("zero 20", tags[0]));  // still held after the trim
  sys.writefile("in/00000001.PKT", packet(first));
  sys.writefile("in/00000002.PKT", packet(second));
  runresult r = sys.run({"-ET"});
  EXPECT_EQ(r.status, 0) << r.out;
  // "zero 0" was dropped by the trim and is stored again; the others are copies.
  EXPECT_EQ(copies(sys, "dupes"), static_cast<size_t>(kAreasUsed)) << r.out;
  std::multiset<std::string> zero = bodies(sys, "echo/a0");
  EXPECT_EQ(zero.count("zero 0"), 2u);
  EXPECT_EQ(zero.size(), 56u);
  std::string file = sys.readfile("sig/A-E/A100.DUP");
  ASSERT_EQ(file.size(), 46u * 4);
  EXPECT_EQ(rd32(file, 0), sigof("zero 10"));
  EXPECT_EQ(rd32(file, 44 * 4), sigof("zero 54"));
  EXPECT_EQ(rd32(file, 45 * 4), sigof("zero 0"));
  for (int a = 1; a < kAreasUsed; a++) {
    std::string f = sys.readfile("sig/A-E/A" + std::to_string(100 + a) + ".DUP");
    size_t want = 0;
    for (int i = 0; i < kOthers; i++) want += 1 + i % (kAreasUsed - 1) == a;
    EXPECT_EQ(f.size(), want * 4) << tags[a];
  }
}

// The ring's look-up after records were dropped from it, for an area whose
// messages come one after another and for areas that take turns.
TEST(Dupes, DroppedSignaturesAreForgottenKeptOnesCaught) {
  // In the first two cases the file holds 11..60 after the 60 messages and is full again. The copy
  // of the dropped one is new, so adding it drops 11..20. That makes 10 and 21 the numbers right
  // at the edges of what is forgotten and what is kept.
  static const struct {
    const char* extra;
    int messages;
    int dropped, kept;  // a copy of each comes after the messages
    bool mixed;         // FIDO.NEWS messages between the TEST.ECHO ones
  } cases[] = {
      {"SIGKEEP 50\n", 60, 5, 30, false},  // the 51st drops 1..10, the copy of 5 11..20
      {"SIGKEEP 50\n", 60, 10, 21, true},
      {"SIGKEEP 100\nOLDDUPE\n", 95, 40, 41, false},  // the 90th keeps 41..90
  };
  for (const auto& c : cases) {
    fidosystem sys(dupecfg(c.extra), kAreas);
    makedirs(sys);
    // Both body and subject carry the number, so that the same messages are distinct under the CRC
    // and the sum method.
    auto numbered = [](int i) {
      pm m = echo("message " + std::to_string(i));
      m.subj = "Subject " + std::to_string(i);
      return m;
    };
    std::vector<pm> msgs;
    for (int i = 1; i <= c.messages; i++) {
      msgs.push_back(numbered(i));
      if (!c.mixed) continue;
      // These go to a signature file of their own, so they must not push out or hide any record of
      // TEST.ECHO.
      msgs.push_back(echo("other " + std::to_string(i), "FIDO.NEWS"));
      msgs.back().subj = "Other " + std::to_string(i);
    }
    // The dropped one has to come first: its record causes the second trimming, and the two copies
    // after it are then looked up in the shortened ring.
    msgs.push_back(numbered(c.dropped));
    msgs.push_back(numbered(c.kept));
    msgs.push_back(numbered(c.messages));
    sys.writefile("in/00000001.PKT", packet(msgs));
    runresult r = sys.run({"-ET"});
    ASSERT_EQ(r.status, 0) << c.extra << r.out;
    std::multiset<std::string> got = bodies(sys, "echo/test");
    EXPECT_EQ(got.size(), static_cast<size_t>(c.messages) + 1) << c.extra << c.mixed;
    EXPECT_EQ(got.count("message " + std::to_string(c.dropped)), 2u) << c.extra << c.mixed;
    EXPECT_EQ(got.count("message " + std::to_string(c.kept)), 1u) << c.extra << c.mixed;
    // The copy of the kept message and that of the newest one; the dropped one was tossed a second
    // time instead.
    EXPECT_EQ(copies(sys, "dupes"), 2u) << c.extra << c.mixed;
  }
}

// The look-up of a held ring against a plain list of what the ring must hold,
// record by record: signatures drawn from a few values, so that a ring holds
// some several times, many share their place in the index, and the oldest
// are dropped ten at a time again and again.
TEST(Dupes, TheRingLookUpAgreesWithTheRingRecordByRecord) {
  for (uint32_t spread : {40u, 90u, 4000u}) {
    resetrunstate();
    tosstest::scratch dir;
    cfg.sigdir = dir.dir;
    cfg.dupecheck = true;
    cfg.sigkeep = 60;
    cfg.quiet = true;
    loaddupes();
    std::vector<uint32_t> model;  // the ring, oldest first
    uint32_t seed = 12345;
    for (int i = 0; i < 3000; i++) {
      seed = seed * 1103515245u + 12345u;
      uint32_t crc = (seed >> 8) % spread * 0x10001u;  // values alike in their low bits
      msg.area = i % 3 ? "TEST.ECHO" : "OTHER.AREA";
      msg.sigcrc = crc;
      bool want = false;
      if (msg.area == "TEST.ECHO")
        for (uint32_t m : model) want |= m == crc;
      if (msg.area == "TEST.ECHO") {
        ASSERT_EQ(isdupe(), want) << "spread " << spread << " record " << i;
        if (want && seed % 4) continue;  // most copies are not recorded, some are
        if (model.size() >= 60) model.erase(model.begin(), model.begin() + 10);
        model.push_back(crc);
      } else if (isdupe()) {
        continue;
      }
      adddupe();
    }
    savedupes();
    resetrunstate();
  }
}
