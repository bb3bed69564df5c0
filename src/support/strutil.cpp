// Small text helpers shared by the readers: case, words, white space.
#include "support/strutil.h"

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

std::string strupper(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

bool strieq(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool strieq(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size(); i++) {
    if (b[i] == '\0' || std::toupper(static_cast<unsigned char>(a[i])) !=
                             std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return b[i] == '\0';
}

bool istarts(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && strieq(s.substr(0, prefix.size()), prefix);
}

std::vector<std::string> splitwords(const std::string& s) {
  std::vector<std::string> words;
  splitwords(s, words);
  return words;
}

void splitwords(const std::string& s, std::vector<std::string>& words) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    while (i < s.size() && isblankch(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !isblankch(s[i])) i++;
    if (i > start) {
      if (n == words.size()) words.emplace_back();
      words[n++].assign(s, start, i - start);
    }
  }
  words.resize(n);
}

std::string restafter(const std::string& line, const std::string& word) {
  size_t i = line.find(word);
  if (i == std::string::npos) return "";
  i += word.size();
  while (i < line.size() && isblankch(line[i])) i++;
  std::string rest = line.substr(i);
  while (!rest.empty() && isblankch(rest.back())) rest.pop_back();
  return rest;
}

std::string reducespace(const std::string& s) {
  std::string r;
  for (const std::string& w : splitwords(s)) {
    if (!r.empty()) r += ' ';
    r += w;
  }
  return r;
}

std::string stripcomment(const std::string& s) {
  size_t i = s.find(';');
  return i == std::string::npos ? s : s.substr(0, i);
}

std::string droptrailsep(const std::string& s) {
  if (s.size() > 1 && (s.back() == '\\' || s.back() == '/')) return s.substr(0, s.size() - 1);
  return s;
}

std::string strprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string r;
  if (n > 0) {
    r.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(r.data(), r.size(), fmt, ap2);
    r.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return r;
}

namespace {

// Slicing by 16: table k gives the CRC of a byte followed by k zero bytes, so
// sixteen bytes are folded in with sixteen look-ups and no dependency between
// them (a toss takes the CRC of every message's text).
struct crctables {
  uint32_t t[16][256];
  constexpr crctables() : t() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++)
      for (int k = 1; k < 16; k++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
};
constexpr crctables kCrc;

}  // namespace

uint32_t textcrc(const void* data, size_t n, uint32_t crc) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  const auto& t = kCrc.t;
  for (; n >= 16; n -= 16, p += 16) {
    uint32_t lo = crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    crc = t[15][lo & 0xFF] ^ t[14][(lo >> 8) & 0xFF] ^ t[13][(lo >> 16) & 0xFF] ^ t[12][lo >> 24] ^
          t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^
          t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
  }
  if (n >= 8) {
    uint32_t lo = crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    n -= 8;
    p += 8;
  }
  for (; n > 0; n--, p++) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc;
}
