// Fuzz target: the area file. A whole run reads it with the small system's
// configuration and tosses a packet with mail for the system's usual areas
// through whatever areas it defines.
#include <string>

#include "harness.h"
#include "system.h"

void fuzz::fuzzone(const uint8_t* data, size_t size) {
  makesystem(0);
  put("AREAS.BBS", std::string(reinterpret_cast<const char*>(data), size));
  put("in/00000001.PKT", smallpacket());
  runvelmaris({"-ET", "-X"});
}
