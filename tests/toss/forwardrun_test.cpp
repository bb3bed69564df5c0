// Whole runs that forward echomail while tossing: each outbound packet takes
// every message of every inbound packet, ends in one end mark, and no busy
// flag of the run is left behind, also when the run ends with a failure.
#include <gtest/gtest.h>

#include "common/e2e.h"
#include "toss/tosstest.h"

namespace {

using tosstest::pm;

pm echo(const std::string& body, const std::string& area) {
  pm m;
  m.text = "AREA:" + area + "\r\x01MSGID: 2:250/2 1234abcd\r" + body +
           "\r--- test\r * Origin: elsewhere (2:250/2)\rSEEN-BY: 250/2\r\x01PATH: 250/2\r";
  return m;
}

std::string packet(const std::vector<pm>& msgs) {
  std::string p = tosstest::header();
  for (const pm& m : msgs) p += tosstest::packed(m);
  return p + tosstest::kEnd;
}

// The texts of the messages in a packet file, and whether exactly one end
// mark closes it.
std::vector<std::string> texts(const std::string& bytes, bool& oneend) {
  std::vector<std::string> out;
  size_t p = 58;
  oneend = false;
  while (p + 2 <= bytes.size() && (bytes[p] != 0 || bytes[p + 1] != 0)) {
    p += 14;
    for (int field = 0; field < 5 && p < bytes.size(); field++) {
      size_t e = bytes.find('\0', p);
      if (e == std::string::npos) return out;
      if (field == 4) out.push_back(bytes.substr(p, e - p));
      p = e + 1;
    }
  }
  oneend = p + 2 == bytes.size();
  return out;
}

bool hasflag(const fidosystem& fsys) {
  for (const std::string& d : {std::string("out"), std::string("out.003")})
    for (const std::string& n : fsys.listdir(d))
      if (n.size() > 4 && (n.substr(n.size() - 4) == ".bsy" || n.substr(n.size() - 4) == ".BSY"))
        return true;
  return false;
}

TEST(ForwardRun, OutboundPacketsTakeEveryMessageAndNoFlagStays) {
  fidosystem fsys(fidosystem::defaultconfig(),
                  "Velmaris test system\n"
                  "{dir}/echo/one ONE.ECHO 2:250/2 2:250/3 2:250/4\n"
                  "{dir}/echo/two TWO.ECHO 2:250/2 2:250/3 3:30/5\n");
  for (int p = 1; p <= 3; p++) {
    std::vector<pm> msgs;
    for (int i = 1; i <= 3; i++) {
      std::string tag = i == 2 ? "TWO.ECHO" : "ONE.ECHO";
      msgs.push_back(echo("packet " + std::to_string(p) + " message " + std::to_string(i), tag));
    }
    fsys.writefile("in/0000000" + std::to_string(p) + ".PKT", packet(msgs));
  }
  runresult r = fsys.run({"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(hasflag(fsys)) << r.out;
  static const struct {
    const char* file;
    size_t msgs;
  } packets[] = {
      {"out/00FA0003.OUT", 9},
      {"out/00FA0004.OUT", 6},
      {"out.003/001E0005.OUT", 3},
  };
  for (const auto& c : packets) {
    bool oneend = false;
    std::vector<std::string> t = texts(fsys.readfile(c.file), oneend);
    EXPECT_EQ(t.size(), c.msgs) << c.file << "\n" << r.out;
    EXPECT_TRUE(oneend) << c.file;
    // In the order tossed: inbound packets by name, messages as they stand.
    std::string last;
    for (const std::string& text : t) {
      size_t at = text.find("packet ");
      ASSERT_NE(at, std::string::npos) << c.file;
      std::string which = text.substr(at, 18);
      EXPECT_LT(last, which) << c.file;
      last = which;
    }
  }
}

// A message that cannot be stored ends the toss with its packet kept: what
// was forwarded before stands, and the flags go all the same.
TEST(ForwardRun, FailedStoreLeavesNoFlag) {
  fidosystem fsys(fidosystem::defaultconfig(),
                  "Velmaris test system\n"
                  "{dir}/echo/one ONE.ECHO 2:250/2 2:250/3\n");
  fsys.writefile("echo/one", "a file where the area directory should be");
  fsys.writefile("in/00000001.PKT", packet({echo("kept back", "ONE.ECHO")}));
  runresult r = fsys.run({"-ET"});
  EXPECT_TRUE(fsys.exists("in/00000001.PKT")) << r.out;
  EXPECT_FALSE(hasflag(fsys)) << r.out;
  bool oneend = false;
  std::vector<std::string> t = texts(fsys.readfile("out/00FA0003.OUT"), oneend);
  EXPECT_LE(t.size(), 1u);
  if (!t.empty()) {
    EXPECT_TRUE(oneend);
  }
}

}  // namespace
