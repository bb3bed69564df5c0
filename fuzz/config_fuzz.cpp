// Fuzz target: the configuration file. Start-up reads it (with the blocks
// and FORWARD statements, the checks, the routes and the area file that it
// names) and the run ends; no job runs. Names in it are taken in the scratch
// directory, which holds the directories of the small system.
#include <string>

#include "config/config.h"
#include "harness.h"
#include "run/options.h"
#include "run/runstate.h"
#include "run/setup.h"
#include "system.h"

void fuzz::fuzzone(const uint8_t* data, size_t size) {
  makesystem(0);
  put("Velmaris.Cfg", std::string(reinterpret_cast<const char*>(data), size));
  const char* argv[] = {"velmaris", "-X"};
  guarded([&] {
    parseargs(2, argv);
    setup();
    vexit(0);
  });
}
