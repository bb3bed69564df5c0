// CRC-32 of texts (signatures, journal notes, tag hashes): the table-sliced
// computation against known values and the one-byte-at-a-time definition.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/strutil.h"

namespace {

// The definition, bit by bit: reflected 0xEDB88320, no final inversion.
uint32_t bitcrc(const std::string& s, uint32_t crc = 0xFFFFFFFFu) {
  for (unsigned char c : s) {
    crc ^= c;
    for (int k = 0; k < 8; k++) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return crc;
}

TEST(TextCrc, KnownValues) {
  static const struct {
    std::string text;
    uint32_t want;
  } cases[] = {
      {"", 0xFFFFFFFFu},
      // The check value of CRC-32 is 0xCBF43926 after the final inversion.
      {"123456789", ~0xCBF43926u},
      {"a", ~0xE8B7BE43u},
      {"The quick brown fox jumps over the lazy dog", ~0x414FA339u},
      {std::string(1, '\0'), ~0xD202EF8Du},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textcrc(c.text), c.want) << c.text;
    EXPECT_EQ(bitcrc(c.text), c.want) << c.text;
  }
}

TEST(TextCrc, EveryLengthAlignmentAndSplitGivesTheDefinition) {
  std::string all;
  // Past the lengths folded 64 bytes at a time, with every remainder.
  for (int i = 0; i < 3000; i++) all += static_cast<char>((i * 151 + 7 + i / 256) & 0xFF);
  for (size_t start = 0; start < 9; start++) {
    for (size_t n = 0; start + n <= all.size(); n += (n < 40 ? 1 : n < 400 ? 7 : 37)) {
      std::string s = all.substr(start, n);
      ASSERT_EQ(textcrc(s.data(), s.size()), bitcrc(s)) << "start " << start << " length " << n;
      // Continued over two pieces, as the signature is over body, name and date.
      size_t cut = n / 3;
      uint32_t first = textcrc(s.data(), cut);
      ASSERT_EQ(textcrc(s.data() + cut, n - cut, first), bitcrc(s)) << "cut " << cut;
    }
  }
}

}  // namespace
