// Velmaris: one run of a FidoNet mail processor, from the command line to the exit status.
#include "config/config.h"
#include "platform/platform.h"
#include "run/keys.h"
#include "run/options.h"
#include "run/runstate.h"
#include "run/sequence.h"
#include "run/setup.h"

int main(int argc, char** argv) {
  // From the first instruction on, Ctrl-C, SIGTERM, a hang-up or a closed
  // output pipe only set the break flag: every wait ends at it, and the
  // program ends through exit, which gives the terminal back as it was.
  installbreak();
  conbuffer();
  bool go = parseargs(argc, argv);
  keyboardinit();
  addidle(defaultidle);
  showbanner();
  if (!go) {
    usagescreen();
    vexit(breakpressed() ? 6 : 0);
  }
  setup();
  runjobs();
  vexit(run.endstatus);
}
