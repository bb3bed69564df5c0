// Echomail packets with numbered messages, and readers that count what a run
// left in a *.MSG area and in outbound packets, written from the FTS-0001
// layouts and sharing nothing with the program's codecs.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/e2e.h"
#include "toss/tosstest.h"

namespace mailcount {

// A packet from 2:250/2 to 2:250/1 with echomail "Message <first>" ...
// "Message <first + count - 1>" for `area`.
inline std::string echopacket(int first, int count, const std::string& area = "TEST.ECHO") {
  std::string p = tosstest::header();
  for (int i = first; i < first + count; i++) {
    tosstest::pm m;
    m.subj = "Message " + std::to_string(i);
    m.text = "AREA:" + area + "\r\x01MSGID: 2:250/2 " + std::to_string(10000 + i) +
             "\rText of message " + std::to_string(i) +
             "\r--- test\r * Origin: elsewhere (2:250/2)\rSEEN-BY: 250/2\r\x01PATH: 250/2\r";
    p += tosstest::packed(m);
  }
  return p + tosstest::kEnd;
}

// Subjects of the packed messages of a packet file; `ends` tells whether one
// end mark closes it exactly.
inline std::vector<std::string> pktsubjects(const std::string& bytes, bool* ends = nullptr) {
  std::vector<std::string> out;
  size_t p = 58;
  if (ends) *ends = false;
  while (p + 2 <= bytes.size() && (bytes[p] != 0 || bytes[p + 1] != 0)) {
    p += 14;
    for (int field = 0; field < 5; field++) {
      size_t e = bytes.find('\0', p);
      if (e == std::string::npos) return out;
      if (field == 3) out.push_back(bytes.substr(p, e - p));
      p = e + 1;
    }
  }
  if (ends) *ends = p + 2 == bytes.size();
  return out;
}

// Subjects of the *.MSG files of a directory (the 72-byte field at offset 72),
// without the high-water mark that echomail areas keep in 1.MSG.
inline std::vector<std::string> msgsubjects(const fidosystem& fsys, const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : fsys.listdir(dir)) {
    if (n.size() < 5 || (n.substr(n.size() - 4) != ".MSG" && n.substr(n.size() - 4) != ".msg"))
      continue;
    std::string b = fsys.readfile(dir + "/" + n);
    if (b.size() < 190) {
      out.push_back("<short file " + n + ">");
      continue;
    }
    std::string subj = b.substr(72, 72);
    subj = subj.substr(0, subj.find('\0'));
    if (n == "1.MSG" && subj == "High water mark") continue;
    out.push_back(subj);
  }
  return out;
}

// How often each subject occurs.
inline std::map<std::string, int> tally(const std::vector<std::string>& v) {
  std::map<std::string, int> m;
  for (const std::string& s : v) m[s]++;
  return m;
}

// True when the subjects are exactly "Message 1" .. "Message n", each once;
// `why` tells what is missing or doubled.
inline bool eachonce(const std::vector<std::string>& v, int n, std::string& why) {
  std::map<std::string, int> m = tally(v);
  why.clear();
  for (int i = 1; i <= n; i++) {
    std::string s = "Message " + std::to_string(i);
    int c = m.count(s) ? m[s] : 0;
    if (c != 1) why += s + " x" + std::to_string(c) + "; ";
    m.erase(s);
  }
  for (const auto& e : m) why += "unexpected " + e.first + " x" + std::to_string(e.second) + "; ";
  return why.empty();
}

}  // namespace mailcount
