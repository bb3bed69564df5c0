// A Hudson base in a temporary directory and a current message to write into it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/testbytes.h"
#include "config/areas.h"
#include "config/config.h"
#include "msgbase/hudson/hudson.h"
#include "msgbase/hudson/hudsonread.h"
#include "platform/platform.h"
#include "run/runstate.h"
#include "toss/msgrec.h"

namespace hudsontest {

inline std::string hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < bytes.size(); i++) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[i]));
    out += b;
    out += (i % 16 == 15) ? '\n' : ' ';
  }
  return out;
}

// Seconds for a local date and time.
inline uint32_t localsecs(int year, int mon, int day, int hour, int min, int sec) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  t.tm_isdst = -1;
  return static_cast<uint32_t>(makelocal(t));
}

// Resets the run, makes an empty base (base index 0) and one Hudson area on
// board 7, and points the current message at buffers of its own.
class basefixture : public ::testing::Test {
 protected:
  void SetUp() override {
    closehudson();
    resetrunstate();
    std::string tmpl = (std::filesystem::temp_directory_path() / "hudson-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    for (const char* f : {"MSGHDR.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS", "MSGTXT.BBS"})
      writebytes(file(f), "");
    writebytes(file("MSGINFO.BBS"), std::string(kInfoSize, '\0'));
    hudsonbasedir b;
    b.dir = dir;
    hudsonbases.push_back(b);
    area.type = kHudsonArea;
    area.hudsonbase = 0;
    area.board = 7;
    area.tag = "TEST.ECHO";
    run.sharemode = true;
    run.yearday = 64;
    setmessage("Body text\r");
  }
  void TearDown() override {
    closehudson();
    std::filesystem::remove_all(dir);
  }

  std::string file(const char* name) const { return dir + "/" + name; }

  // An echomail message with the given body and no control lines or tail.
  void setmessage(const std::string& body) {
    msg = msgrec{};
    kludges[0] = seen[0] = 0;
    std::snprintf(text, sizeof text, "%s", body.c_str());
    msg.kludges = kludges;
    msg.text = text;
    msg.seenby = seen;
    msg.area = "TEST.ECHO";
    msg.from = "Joe Sender";
    msg.to = "All";
    msg.subj = "Hello";
    msg.orig = {2, 250, 3, 0};
    msg.dest = {2, 250, 1, 0};
    msg.datevalue = localsecs(1993, 3, 5, 14, 7, 59);
  }
  void setkludges(const std::string& s) { std::snprintf(kludges, sizeof kludges, "%s", s.c_str()); }
  void settail(const std::string& s) { std::snprintf(seen, sizeof seen, "%s", s.c_str()); }

  hudsonimage load() {
    hudsonimage img;
    std::string why;
    EXPECT_TRUE(loadbase(dir, img, why)) << why;
    return img;
  }

  std::string dir;
  arearec area;
  char kludges[kKludgeBufSize];
  char text[kWorkBufSize];
  char seen[kSeenBufSize];
};

}  // namespace hudsontest
