// Small text helpers shared by the readers: case, words, white space.
#include "support/strutil.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

std::string strupper(const std::string& s) {
  std::string r = s;
  // The cast matters: toupper is undefined for negative char values, which bytes above 127 can be.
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

// The length test comes first, so a short s is simply false; an empty prefix matches everything.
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

// Finds the first occurrence of word, case-sensitively and even inside a longer word, and returns
// what follows, trimmed at both ends; "" when it is absent.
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

// Cuts at the first ';' wherever it stands; quotes give no protection.
std::string stripcomment(const std::string& s) {
  size_t i = s.find(';');
  return i == std::string::npos ? s : s.substr(0, i);
}

std::string droptrailsep(const std::string& s) {
  // Removes one separator at most, and a lone "/" stays, as it names the root.
  if (s.size() > 1 && (s.back() == '\\' || s.back() == '/')) return s.substr(0, s.size() - 1);
  return s;
}

std::string strprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first vsnprintf, which only measures, uses up ap; the second pass needs its own copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string r;
  if (n > 0) {
    // One byte extra for the NUL that vsnprintf writes, cut off again afterwards.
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

#if defined(__x86_64__)
// Long runs (a batch of message texts noted in the journal, a large body)
// are folded 64 bytes at a time with carry-less multiplication, where the
// processor has it: the constants are those of the reflected polynomial
// (x^(4*128+32) mod P and so on, then a Barrett reduction to 32 bits).
// `n` is at least 64 and a multiple of 16; the register goes in and comes
// out as the table computation keeps it.
#define VELMARIS_FOLD __attribute__((target("pclmul,sse4.1")))
VELMARIS_FOLD inline __m128i load16(const unsigned char* q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}
// x times the constants (its halves moved 512 or 128 bits on), plus the next bytes.
VELMARIS_FOLD inline __m128i fold16(__m128i x, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

VELMARIS_FOLD uint32_t foldcrc(const unsigned char* p, size_t n, uint32_t crc) {
  alignas(16) static const uint64_t k1k2[2] = {0x0154442bd4u, 0x01c6e41596u};
  alignas(16) static const uint64_t k3k4[2] = {0x01751997d0u, 0x00ccaa009eu};
  alignas(16) static const uint64_t k5k0[2] = {0x0163cd6124u, 0};
  alignas(16) static const uint64_t poly[2] = {0x01db710641u, 0x01f7011641u};
  __m128i x1 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load16(p + 16), x3 = load16(p + 32), x4 = load16(p + 48);
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  p += 64;
  n -= 64;
  for (; n >= 64; n -= 64, p += 64) {
    x1 = fold16(x1, k, load16(p));
    x2 = fold16(x2, k, load16(p + 16));
    x3 = fold16(x3, k, load16(p + 32));
    x4 = fold16(x4, k, load16(p + 48));
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = fold16(x1, k, x2);
  x1 = fold16(x1, k, x3);
  x1 = fold16(x1, k, x4);
  for (; n >= 16; n -= 16, p += 16) x1 = fold16(x1, k, load16(p));
  // 128 bits to 64, to 32, and the Barrett reduction.
  __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x00), x2);
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x10), mask);
  x2 = _mm_clmulepi64_si128(x2, k, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

#undef VELMARIS_FOLD

bool canfold() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return yes;
}
#endif

}  // namespace

uint32_t textcrc(const void* data, size_t n, uint32_t crc) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  if (n >= 256 && canfold()) {
    size_t whole = n & ~size_t{15};
    crc = foldcrc(p, whole, crc);
    p += whole;
    n -= whole;
  }
#endif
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
