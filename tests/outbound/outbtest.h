// A small outbound set-up for the packet writer and export tests: a temporary
// directory with OUTBOUND inside, own address 1:100/1, the work buffers, and
// a way to read the packets written back.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/addr.h"
#include "config/config.h"
#include "outbound/export.h"
#include "outbound/packmsg.h"
#include "platform/platform.h"
#include "run/runstate.h"
#include "toss/msgrec.h"
#include "toss/pkt.h"

// One packed message as it stands in a packet file.
struct packedmsg {
  std::string fixed;  // the 14-byte fixed part
  std::string date, to, from, subj, text;
};

// The messages of a packet file's bytes after its header; `endmark` tells
// whether the last one is followed by exactly the two-byte zero and nothing else.
inline std::vector<packedmsg> splitpacket(const std::string& bytes, bool* endmark = nullptr) {
  std::vector<packedmsg> out;
  size_t p = kPktHdrSize;
  auto zstr = [&](std::string& s) {
    size_t e = bytes.find('\0', p);
    if (e == std::string::npos) e = bytes.size();
    s = bytes.substr(p, e - p);
    p = e + 1;
  };
  while (p + 2 <= bytes.size() && (bytes[p] != 0 || bytes[p + 1] != 0)) {
    if (p + kPktMsgSize > bytes.size()) break;
    packedmsg m;
    m.fixed = bytes.substr(p, kPktMsgSize);
    p += kPktMsgSize;
    zstr(m.date);
    zstr(m.to);
    zstr(m.from);
    zstr(m.subj);
    zstr(m.text);
    out.push_back(m);
  }
  if (endmark) *endmark = p + 2 == bytes.size() && bytes[p] == 0 && bytes[p + 1] == 0;
  return out;
}

class outbfixture : public ::testing::Test {
 protected:
  std::string root;

  void SetUp() override {
    resetrunstate();
    resetoutbound();
    resetsyscalls();
    std::string tmpl = (std::filesystem::temp_directory_path() / "outb-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    ASSERT_TRUE(changedir(root));
    run.startdir = root;
    cfg.configname = "Velmaris.Cfg";
    cfg.outbound = root + "/OUTBOUND";
    cfg.sysop = "Test Sysop";
    addownaddr("1:100/1", false);
    ASSERT_TRUE(allocbuffers());
    pack.busywaitms = 300;
    pack.busypollms = 10;
  }

  void TearDown() override {
    resetsyscalls();
    while (dirdepth() > 0) leavedir();
    changedir("/");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    resetrunstate();
    resetoutbound();
  }

  void own(const char* words) {
    ownaddrs = ownaddrtable{};
    std::istringstream in(words);
    std::string w;
    while (in >> w) addownaddr(w.c_str(), false);
  }

  void settext(const std::string& body, const std::string& kludges = "",
               const std::string& tail = "") {
    std::memcpy(pktbuf, body.data(), body.size());
    pktbuf[body.size()] = 0;
    std::memcpy(kludgebuf, kludges.data(), kludges.size());
    kludgebuf[kludges.size()] = 0;
    std::memcpy(seenbuf, tail.data(), tail.size());
    seenbuf[tail.size()] = 0;
    msg.text = pktbuf;
    msg.kludges = kludgebuf;
    msg.seenby = seenbuf;
    msg.textlen = static_cast<uint16_t>(body.size());
  }

  // A netmail written on this system (or, with `outside`, read from a packet).
  void netmail(const char* from, const char* to, const std::string& body = "Hello\r",
               bool outside = false) {
    msg = msgrec{};
    msg.orig = parseaddr(from);
    msg.dest = parseaddr(to);
    msg.from = "Test Sysop";
    msg.to = "Some One";
    msg.subj = "Subject";
    msg.date = "05 Mar 93  14:07:59";
    msg.fromoutside = outside;
    settext(body);
  }

  void echomail(const char* tag, const char* to, const std::string& body = "Hello\r") {
    netmail("1:100/1", to, body);
    msg.area = tag;
    msg.to = "All";
  }

  std::string path(const std::string& rel) const { return root + "/" + rel; }
  bool exists(const std::string& rel) const { return std::filesystem::exists(path(rel)); }
  std::string readfile(const std::string& rel) const {
    std::ifstream f(path(rel), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  void writefile(const std::string& rel, const std::string& bytes) const {
    std::ofstream f(path(rel), std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  std::vector<std::string> listdir(const std::string& rel) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path(rel), ec))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};
