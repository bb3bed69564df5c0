// Fuzz target: the one-pass tail scanner against the keyword searches it
// replaces (the same origin, SEEN-BY, ALLSEEN and PATH offsets for any text),
// and the sliced CRC-32 against the one-byte-at-a-time definition. The first
// byte chooses ALLSEEN and where the CRC is split in two.
#include <cstdlib>
#include <string>

#include "harness.h"
#include "support/strutil.h"
#include "toss/reader.h"

namespace {

tailmarks searched(const char* text, bool allseen) {
  tailmarks m;
  m.origin = textfind(text, "\n * Origin:");
  long from = m.origin < 0 ? 0 : m.origin;
  const char* t = text + from;
  long seen = textfind(t, "\nSEEN-BY:");
  if (seen < 0) seen = textfind(t, "\n\x01SEEN-BY:");
  if (seen < 0 && allseen) {
    seen = textfind(t, "\n\x01" "ALLSEEN:");
    m.allseenform = seen >= 0;
  }
  long path = textfind(t, "\n\x01PATH:");
  m.seenby = seen >= 0 ? seen + from : -1;
  m.path = path >= 0 ? path + from : -1;
  return m;
}

uint32_t bitcrc(const uint8_t* p, size_t n, uint32_t crc) {
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int k = 0; k < 8; k++) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return crc;
}

}  // namespace

void fuzz::fuzzone(const uint8_t* data, size_t size) {
  if (size == 0) return;
  bool allseen = data[0] & 1;
  size_t cut = data[0] >> 1;
  data++;
  size--;
  // The text as a message body: up to its first NUL.
  std::string text(reinterpret_cast<const char*>(data), size);
  tailmarks got = findtail(text.c_str(), allseen);
  tailmarks want = searched(text.c_str(), allseen);
  if (got.origin != want.origin || got.seenby != want.seenby || got.path != want.path ||
      got.allseenform != want.allseenform)
    std::abort();

  if (cut > size) cut = size;
  uint32_t whole = textcrc(data, size);
  if (whole != bitcrc(data, size, 0xFFFFFFFFu)) std::abort();
  if (textcrc(data + cut, size - cut, textcrc(data, cut)) != whole) std::abort();
}
