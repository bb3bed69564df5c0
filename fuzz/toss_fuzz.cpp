// Fuzz target: a whole run that tosses one inbound packet into a system with
// an area in every kind of base, then forwards its netmail. The first byte
// chooses configuration options (system.h); the rest is the packet.
#include "harness.h"
#include "system.h"

void fuzz::fuzzone(const uint8_t* data, size_t size) {
  if (size == 0) return;
  makesystem(data[0]);
  put("in/00000001.PKT", std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  runvelmaris({"-ET", "-NT", "-X"});
}
