// Packed messages and packets built byte by byte for the reader and SEEN-BY
// tests, and a scratch directory to hold them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/addr.h"

namespace tosstest {

inline void le16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// One packed message as another program writes it.
struct pm {
  uint16_t type = 2;
  netaddr orig{2, 250, 2, 0};
  netaddr dest{2, 250, 1, 0};
  uint16_t attr = 0;
  uint16_t cost = 0;
  std::string date = "05 Mar 93  14:07:59";
  std::string to = "All";
  std::string from = "Joe Sysop";
  std::string subj = "Subject";
  std::string text = "Hello\r";
};

// type, orig node, dest node, orig net, dest net, attribute, cost; then the
// five strings, each with its NUL.
inline std::string packed(const pm& m) {
  std::string out;
  le16(out, m.type);
  le16(out, m.orig.node);
  le16(out, m.dest.node);
  le16(out, m.orig.net);
  le16(out, m.dest.net);
  le16(out, m.attr);
  le16(out, m.cost);
  for (const std::string* s : {&m.date, &m.to, &m.from, &m.subj, &m.text}) {
    out += *s;
    out.push_back('\0');
  }
  return out;
}

// A 2+ packet header from 2:250/2 to 2:250/1.
inline std::string header() {
  std::string h;
  le16(h, 2);    // orig node
  le16(h, 1);    // dest node
  for (int i = 0; i < 7; i++) le16(h, 0);
  le16(h, 2);    // type
  le16(h, 250);  // orig net
  le16(h, 250);  // dest net
  h += std::string(1, '\xfe') + std::string(1, '\0') + std::string(8, '\0');
  le16(h, 2);
  le16(h, 2);
  le16(h, 0);
  le16(h, 0x0100);
  h += std::string(2, '\0');
  le16(h, 1);
  le16(h, 2);
  le16(h, 2);
  le16(h, 0);
  le16(h, 0);
  h += std::string(4, '\0');
  return h;
}

inline const std::string kEnd("\0\0", 2);

struct scratch {
  std::string dir;
  scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tosstest-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
  }
  ~scratch() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::string p = dir + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

}  // namespace tosstest
