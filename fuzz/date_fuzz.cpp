// Fuzz target: message date texts. A date this system writes must read back
// as the same second (UTC here; two-digit years cover 1970 to 2069).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "harness.h"
#include "support/bytes.h"
#include "toss/pkt.h"

void fuzz::fuzzone(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  uint32_t t = parsedate(text.c_str());
  std::string again = makedate(t);
  if (t < 3155760000u && parsedate(again.c_str()) != t) std::abort();
  if (size >= 12) {
    datevalue(static_cast<int16_t>(get16(data)), static_cast<int16_t>(get16(data + 2)),
              static_cast<int16_t>(get16(data + 4)), static_cast<int16_t>(get16(data + 6)),
              static_cast<int16_t>(get16(data + 8)), static_cast<int16_t>(get16(data + 10)));
  }
}
