// Little-endian field access over byte buffers, and bounded string fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// A NUL-terminated field of `width` bytes: reads stop at the NUL or at the
// field's end, so a field without its NUL never reads past the record.
inline std::string getzstr(const uint8_t* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n] != 0) n++;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Writes a string into a field of `width` bytes, cut to width-1 and zero-padded.
inline void putzstr(uint8_t* p, size_t width, const std::string& s) {
  std::memset(p, 0, width);
  size_t n = s.size() < width ? s.size() : width - 1;
  std::memcpy(p, s.data(), n);
}

// Length-prefixed string field of `width` bytes (one length byte + width-1 characters);
// a length byte larger than the field is clamped to it.
inline std::string getlpstr(const uint8_t* p, size_t width) {
  size_t n = p[0];
  if (n > width - 1) n = width - 1;
  return std::string(reinterpret_cast<const char*>(p + 1), n);
}

inline void putlpstr(uint8_t* p, size_t width, const std::string& s) {
  std::memset(p, 0, width);
  size_t n = s.size() < width - 1 ? s.size() : width - 1;
  p[0] = static_cast<uint8_t>(n);
  std::memcpy(p + 1, s.data(), n);
}
