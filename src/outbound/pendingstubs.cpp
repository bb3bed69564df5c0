// Temporary stand-ins for operations the packet writer and the export code
// call but whose subsystems are not written yet: routing, flow files
// and bundling. Whoever writes one of them deletes its stand-in here.
#include <string>

#include "outbound/bundle.h"
#include "outbound/flowfile.h"
#include "outbound/route.h"
#include "platform/platform.h"
#include "support/strutil.h"
#include "toss/msgrec.h"

// Routing: no route statements yet, so every address goes to itself, normally.
void routefor(netaddr&) {}
int flavorfor(const netaddr&, bool) { return kNormal; }

// Flow files: a plain BinkleyTerm flow file of the exact flavour, one path a
// line (no merging, no D'Bridge queue, no NOFLO netmail).
void attachfile(const std::string& files, const netaddr& dest, int disposition, int flavour) {
  const char letters[] = "FCHDC";
  char letter = flavour >= 0 && flavour <= 4 ? letters[flavour] : 'F';
  std::string name = strprintf("%04X%04X.%cLO", dest.net, dest.node, letter);
  int h = shareopen(name, kWrite, kDenyWrite, kOpenCreate | kOpenAppend);
  if (h < 0) return;
  const char* mark = disposition == kAttachTruncate ? "#" : disposition == kAttachDelete ? "^" : "";
  for (const std::string& w : splitwords(files)) {
    std::string line = strprintf("%s%s\r\n", mark, w.c_str());
    filewriteall(h, line.data(), line.size());
  }
  fileclose(h);
}

void requestfile(const std::string& files, const netaddr& dest, int) {
  std::string name = strprintf("%04X%04X.REQ", dest.net, dest.node);
  int h = shareopen(name, kWrite, kDenyWrite, kOpenCreate | kOpenAppend);
  if (h < 0) return;
  for (const std::string& w : splitwords(files)) {
    std::string line = w + "\r\n";
    filewriteall(h, line.data(), line.size());
  }
  fileclose(h);
}

// Bundling: packets stay as written.
void bundlepkt(std::string&, bool) {}

