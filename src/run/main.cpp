// Velmaris: one run of a FidoNet mail processor, from the command line to the exit status.
#include "config/config.h"
#include "platform/platform.h"
#include "run/keys.h"
#include "run/options.h"
#include "run/runstate.h"
#include "run/sequence.h"
#include "run/setup.h"

int main(int argc, char** argv) {
  conbuffer();
  bool go = parseargs(argc, argv);
  keyboardinit();
  addidle(defaultidle);
  showbanner();
  if (!go) {
    usagescreen();
    vexit(0);
  }
  setup();
  runjobs();
  vexit(0);
}
