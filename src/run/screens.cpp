// The banner, the usage screen and the distribution terms.
#include <cctype>

#include "config/config.h"
#include "run/keys.h"
#include "run/log.h"
#include "run/runstate.h"
#include "run/sequence.h"
#include "support/strutil.h"

namespace {

constexpr const char* kNotice = "Velmaris for Linux: free software, with no warranty.";

constexpr const char* kUsage[] = {
    " Syntax: VELMARIS [config file] [options]\n\n Options available:\n",
    "     -NS         Scan for outbound netmail\n",
    "     -NT         Toss netmail from *.MSG to alternate format\n",
    "     -ES         Scan for outbound echomail\n",
    "     -ET         Toss inbound echomail packets\n",
    "     -MS (file)  Turn (file) into a netmail message to SysOp\n",
    "     -ALL        Turn on SCANALL for this run only (see docs)\n",
    "     -S (tag)    Run one Schedule, identified by tag\n",
    " Hudson-base maintenance options:\n",
    "     -L          Subject-link messages\n",
    "     -P          Purge and pack message base\n",
    "     -PO         Purge (without packing!) message base\n",
    "     -I          Rebuild index files\n",
    "     -R          Renumber message base\n",
    "\n Press 'L' for license info; any other key or wait 30 seconds to exit",
};

constexpr const char* kTerms[] = {
    "\n\n Velmaris for Linux, distribution terms\n\n",
    " Velmaris is free software. You may use it, copy it, change it and pass it\n",
    " on, for any purpose and without fee, as long as these terms go with it.\n\n",
    " It comes WITHOUT ANY WARRANTY, not even of fitness for a purpose. You run\n",
    " it at your own risk; its makers are not liable for lost mail or damage.\n\n",
    " Press any key or wait 60 seconds to exit",
};

}  // namespace

void showbanner() {
  conmsg("\n\nVelmaris, version %s\n", kVersion);
  conmsg("%s\n\n", kNotice);
  conmsg("Using configuration file %s\n", strupper(cfg.configname).c_str());
}

void usagescreen() {
  for (const char* line : kUsage) conmsg("%s", line);
  int key = timedkey(30);
  if (key == 'L' || key == 'l') {
    for (const char* line : kTerms) conmsg("%s", line);
    timedkey(60);
  }
  // The plain console has no window to restore: end the prompt's line instead.
  conmsg("\n");
}
