// A Spitfire base directory in a temporary place, a current message to write
// into it, and readers for the board files the tests look at.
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
#include "config/addr.h"
#include "config/areas.h"
#include "config/config.h"
#include "msgbase/spitfire/spitfire.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/runstate.h"
#include "toss/msgrec.h"

namespace sftest {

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

// The records of one board as they lie in its files.
struct board {
  std::vector<sfptr> ptrs;
  std::vector<sfidx> idx;
  std::string dat;  // the DAT file as it is
  size_t ptrbytes = 0, idxbytes = 0;

  // The stored text of a PTR record: its DAT records' counted bytes.
  std::string text(const sfptr& r) const {
    std::string s;
    for (size_t i = r.first; i < size_t{r.first} + r.count; i++) {
      if ((i + 1) * kSfDatSize > dat.size()) break;
      s += decodedat(reinterpret_cast<const uint8_t*>(dat.data()) + i * kSfDatSize);
    }
    return s;
  }
};

inline board loadboard(const std::string& dir, int n) {
  board b;
  char name[32];
  std::snprintf(name, sizeof name, "/SFMSG%02d.", n);
  std::string ptr = readbytes(dir + name + "PTR");
  std::string idx = readbytes(dir + name + "IDX");
  b.dat = readbytes(dir + name + "DAT");
  b.ptrbytes = ptr.size();
  b.idxbytes = idx.size();
  for (size_t off = 0; off + kSfPtrSize <= ptr.size(); off += kSfPtrSize) {
    b.ptrs.emplace_back();
    decodeptr(reinterpret_cast<const uint8_t*>(ptr.data()) + off, b.ptrs.back());
  }
  for (size_t off = 0; off + kSfIdxSize <= idx.size(); off += kSfIdxSize) {
    b.idx.emplace_back();
    decodesfidx(reinterpret_cast<const uint8_t*>(idx.data()) + off, b.idx.back());
  }
  return b;
}

// One message of a board built for a test, written with the codecs.
struct sfmsg {
  std::string text = "Hello\x01";  // stored form
  std::string from = "Test Sysop";
  std::string to = "All";
  std::string subj = "Test";
  std::string date = "03-05-93 14:07:59";
  std::string dest;  // netmail destination field
  uint8_t sent = 0, killsent = 0, deleted = 0, priv = 0;
};

// The three files of board `n` in `dir` holding `msgs`, numbered from 1.
inline void writeboard(const std::string& dir, int n, const std::vector<sfmsg>& msgs) {
  std::string ptr, idx, dat;
  for (size_t i = 0; i < msgs.size(); i++) {
    const sfmsg& m = msgs[i];
    sfptr r;
    r.date = m.date;
    r.from = m.from;
    r.to = r.to2 = m.to;
    r.subj = m.subj;
    r.sent = m.sent;
    r.killsent = m.killsent;
    r.deleted = m.deleted;
    r.priv = m.priv;
    r.first = static_cast<uint16_t>(dat.size() / kSfDatSize);
    for (size_t at = 0; at < m.text.size(); at += kSfDatChars) {
      uint8_t b[kSfDatSize];
      encodedat(m.text.data() + at, std::min(kSfDatChars, m.text.size() - at), b);
      dat.append(reinterpret_cast<char*>(b), kSfDatSize);
      r.count++;
    }
    r.board = static_cast<uint16_t>(n);
    r.msgnum = r.msgnum2 = static_cast<uint32_t>(i + 1);
    r.dest = m.dest;
    uint8_t p[kSfPtrSize] = {};
    encodeptr(r, p);
    ptr.append(reinterpret_cast<char*>(p), kSfPtrSize);
    sfidx x;
    x.msgnum = x.msgnum2 = r.msgnum;
    uint8_t q[kSfIdxSize];
    encodesfidx(x, q);
    idx.append(reinterpret_cast<char*>(q), kSfIdxSize);
  }
  char name[32];
  std::snprintf(name, sizeof name, "/SFMSG%02d.", n);
  writebytes(dir + name + "PTR", ptr);
  writebytes(dir + name + "IDX", idx);
  writebytes(dir + name + "DAT", dat);
}

// Resets the run, makes an empty SFMSGDIR and a Spitfire area on board 5,
// own address 2:250/1, and points the current message at its own buffers.
class sffixture : public ::testing::Test {
 protected:
  void SetUp() override {
    closespitfire();
    resetrunstate();
    std::string tmpl = (std::filesystem::temp_directory_path() / "spitfire-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    cfg.sfmsgdir = dir;
    cfg.spitfire = true;
    cfg.sysop = "Test Sysop";
    addownaddr("2:250/1", false);
    run.sharemode = true;
    run.starttime = nowseconds();
    area.type = kSpitfireArea;
    area.board = 5;
    area.tag = "SF.ECHO";
    setmessage("Body text\r");
  }
  void TearDown() override {
    closespitfire();
    resetsyscalls();
    std::filesystem::remove_all(dir);
  }

  std::string file(const std::string& name) const { return dir + "/" + name; }
  board load(int n = 5) const { return loadboard(dir, n); }

  // An echomail message with the given body and no control lines or tail.
  void setmessage(const std::string& body) {
    msg = msgrec{};
    kludges[0] = seen[0] = 0;
    std::snprintf(text, sizeof text, "%s", body.c_str());
    msg.kludges = kludges;
    msg.text = text;
    msg.seenby = seen;
    msg.area = "SF.ECHO";
    msg.from = "Joe Sender";
    msg.to = "All";
    msg.subj = "Hello";
    msg.orig = {2, 250, 3, 0};
    msg.dest = {2, 250, 1, 0};
    msg.datevalue = localsecs(1993, 3, 5, 14, 7, 59);
  }

  std::string dir;
  arearec area;
  char kludges[kKludgeBufSize];
  char text[kWorkBufSize];
  char seen[kSeenBufSize];
};

}  // namespace sftest
