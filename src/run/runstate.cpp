// The run values, the run counters, the exit path and the reset of all run state.
#include "run/runstate.h"

#include <cstdlib>

#include "config/addr.h"
#include "config/areas.h"
#include "config/config.h"
#include "outbound/bundle.h"
#include "outbound/packmsg.h"
#include "outbound/route.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/keys.h"
#include "run/log.h"
#include "run/setup.h"
#include "toss/msgrec.h"

// Holds the state that the parts of a run share, and its common way out. A job that must end early
// calls vexit, which runs shutdown first once setup is complete and then hands over to exithook or
// the process exit. Writers register callbacks that letgobeforewait calls before the run blocks.
runstate run;
runcounters stats;

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void (*exithook)(int status) = nullptr;
namespace {
constexpr int kWaitHooks = 4;  // the writers that hold locks across messages
void (*beforewait[kWaitHooks])() = {};
}  // namespace

void addbeforewait(void (*letgo)()) {
  // Slots fill from the front and are not emptied again, so the first null slot shows that letgo
  // is not registered yet.
  for (auto& f : beforewait) {
    if (f == letgo) return;
    if (!f) {
      f = letgo;
      return;
    }
  }
}

void letgobeforewait() {
  for (auto f : beforewait)
    if (f) f();
}

void vexit(int status) {
  // shutdown sets shutdowndone at its start, so a vexit called while it runs does not enter it a
  // second time.
  if (run.setupdone && !run.shutdowndone) shutdown();
  if (exithook) exithook(status);
  std::exit(status);
}

std::string instartdir(const std::string& name) {
  if (name.empty() || run.startdir.empty()) return name;
  if (name[0] == '/' || name[0] == '\\') return name;
  if (name.size() >= 2 && name[1] == ':') return name;
  return pathjoin(run.startdir, name);
}

// exithook and the registered wait callbacks outlast this reset.
void resetrunstate() {
  closelog();
  closehudson();
  closespitfire();
  closesync();
  closejam();
  resetkeys();
  freebuffers();
  msg = msgrec{};
  pktdef = pktdefaults{};
  cleardrivemaps();
  setlowernames(false);
  clearbreakflag();
  resetsyscalls();
  flushdircache();
  resetoutbound();
  resetroutes();
  resetbundles();
  cfg = cfgstate{};
  ownaddrs = ownaddrtable{};
  resetareas();
  run = runstate{};
  stats = runcounters{};
}
