// Spitfire boards written and read by sfboard.py, which works from the record
// layout alone, so that the tests of the base never check our codecs against
// themselves. Tests skip when python3 is missing.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/testbytes.h"

namespace sfboard {

// One message as the BBS would have entered it; texts in the stored form
// (byte 1 ends a line).
struct message {
  std::string from = "Test Sysop";
  std::string to = "All";
  std::string subj = "Test";
  std::string date = "03-05-93 14:07:59";
  std::string text = "Hello\x01";
  std::string dest;  // netmail destination field
  int sent = 0, killsent = 0, deleted = 0, priv = 0;
};

// One PTR record as dumped: the numbers as text, the strings as bytes.
using record = std::map<std::string, std::string>;

inline const std::string& script() {
  static const std::string s = VELMARIS_SOURCE_DIR "/tests/msgbase/spitfire/sfboard.py";
  return s;
}

inline bool available() { return std::system("python3 -c '' >/dev/null 2>&1") == 0; }

inline std::string shellarg(const std::string& s) { return "'" + s + "'"; }

// Every byte as a JSON code point, so that any byte survives the trip.
inline std::string jsonstr(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    char b[8];
    std::snprintf(b, sizeof b, "\\u%04x", c);
    out += b;
  }
  return out + "\"";
}

// Writes board `n` in `dir` holding `msgs`, numbered from 1.
inline void write(const std::string& dir, int n, const std::vector<message>& msgs) {
  std::string json = "[";
  for (size_t i = 0; i < msgs.size(); i++) {
    const message& m = msgs[i];
    if (i) json += ",";
    json += "{\"from\":" + jsonstr(m.from) + ",\"to\":" + jsonstr(m.to) +
            ",\"subj\":" + jsonstr(m.subj) + ",\"date\":" + jsonstr(m.date) +
            ",\"text\":" + jsonstr(m.text) + ",\"dest\":" + jsonstr(m.dest) +
            ",\"sent\":" + std::to_string(m.sent) + ",\"killsent\":" + std::to_string(m.killsent) +
            ",\"deleted\":" + std::to_string(m.deleted) + ",\"priv\":" + std::to_string(m.priv) +
            "}";
  }
  json += "]";
  std::string boardfile = dir + "/board.json";
  writebytes(boardfile, json);
  std::string cmd = "python3 " + shellarg(script()) + " write " + shellarg(dir) + " " +
                    std::to_string(n) + " " + shellarg(boardfile);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  unlink(boardfile.c_str());
}

inline std::string unhexed(const std::string& h) { return unhex(h.c_str()); }

// The PTR records of board `n` in `dir`, with their texts; the string fields
// (date, from, to, to2, subj, text) as bytes.
inline std::vector<record> dump(const std::string& dir, int n) {
  std::vector<record> out;
  std::string cmd =
      "python3 " + shellarg(script()) + " dump " + shellarg(dir) + " " + std::to_string(n);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string all;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, got);
  pclose(p);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(pos, end - pos);
    pos = end + 1;
    record r;
    size_t f = 0;
    while (f < line.size()) {
      size_t tab = line.find('\t', f);
      if (tab == std::string::npos) tab = line.size();
      std::string kv = line.substr(f, tab - f);
      f = tab + 1;
      size_t eq = kv.find('=');
      if (eq == std::string::npos) continue;
      std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
      static const char* const kTexts[] = {"date", "from", "to", "to2", "subj", "text"};
      for (const char* t : kTexts)
        if (key == t) value = unhexed(value);
      r[key] = value;
    }
    if (!r.empty()) out.push_back(r);
  }
  return out;
}

}  // namespace sfboard
