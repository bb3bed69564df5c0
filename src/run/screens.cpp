// The banner, the usage screen and the distribution terms.
#include <cctype>
#include <string>

#include "config/config.h"
#include "platform/platform.h"
#include "run/keys.h"
#include "run/log.h"
#include "run/runstate.h"
#include "run/sequence.h"
#include "support/strutil.h"
#include "support/window.h"

namespace {

constexpr const char* kNotice = "Velmaris for Linux: free software, with no warranty.";
// The banner window holds 47 characters a line.
constexpr const char* kBannerNotice = "For Linux: free software, with no warranty.";

// The screen layout: shade, banner and main window; smaller terminals get the plain console.
constexpr int kLayoutCols = 80;
constexpr int kLayoutRows = 10;
constexpr uint8_t kShade = 177;
constexpr uint8_t kLayoutAttr = 0x1F;  // bright white on blue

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

// Lines fit the main window's 71 columns.
constexpr const char* kTerms[] = {
    "\n\n Velmaris for Linux, distribution terms\n\n",
    " Velmaris is free software. You may use it, copy it, change it and\n",
    " pass it on, for any purpose and without fee, as long as these terms\n",
    " go with it.\n\n",
    " It comes WITHOUT ANY WARRANTY, not even of fitness for a purpose.\n",
    " You run it at your own risk; its makers are not liable for lost mail\n",
    " or damage.\n\n",
    " Press any key or wait 60 seconds to exit",
};

// Writes a text centred in the banner window, as "%*s%s" with half the room left over.
void centred(int win, const char* text, const char* end) {
  int pad = (winwidth(win) - static_cast<int>(std::char_traits<char>::length(text))) / 2;
  winprintf(win, "%*s%s%s", pad > 0 ? pad : 0, "", text, end);
}

// The text-window console: shaded screen, banner and main window. false when
// the terminal is too small for the layout (nothing is drawn then).
bool windowlayout() {
  int cols, rows;
  screensize(cols, rows);
  if (cols < kLayoutCols || rows < kLayoutRows) return false;
  if (winfill(kShade, kLayoutAttr) < 0) return false;
  int banner = winopen(17, 2, 63, 3, kLayoutAttr, kWinShadow);
  std::string title = strprintf("Velmaris, version %s", kVersion);
  centred(banner, title.c_str(), "\n");
  centred(banner, kBannerNotice, "");  // the last row: a line end would scroll the title away
  int main = winopen(5, 6, 75, screenrows() - 2, kLayoutAttr, kWinShadow);
  if (main < 0) {
    dosscreen(true);
    return false;
  }
  setconwindow(main);
  return true;
}

}  // namespace

void showbanner() {
  if (!cfg.plain && !windowlayout()) cfg.plain = true;
  if (!cfg.plain) {
    conmsg(" Using configuration file %s\n", strupper(cfg.configname).c_str());
    return;
  }
  conmsg("\n\nVelmaris, version %s\n", kVersion);
  conmsg("%s\n\n", kNotice);
  conmsg("Using configuration file %s\n", strupper(cfg.configname).c_str());
}

void usagescreen() {
  bool windows = !cfg.plain && conwindow() >= 0;
  if (windows && !stdinisterminal()) {
    // No key can come, so the wait would end at once and take the screen
    // away unread: the usage is shown on the plain console instead.
    dosscreen(true);
    setconwindow(-1);
    cfg.plain = true;
    windows = false;
  }
  if (windows) winclear(conwindow());
  for (const char* line : kUsage) conmsg("%s", line);
  int key = timedkey(30);
  if (key == 'L' || key == 'l') {
    if (windows) winclear(conwindow());
    for (const char* line : kTerms) conmsg("%s", line);
    timedkey(60);
  }
  if (windows) {
    dosscreen(true);  // the screen as it was before the run
  } else {
    // The plain console has no window to restore: end the prompt's line instead.
    conmsg("\n");
  }
}
