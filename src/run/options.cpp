// Command-line options, compared in a fixed order as the DOS program did.
#include "run/options.h"

#include <cctype>

#include "config/config.h"
#include "platform/platform.h"
#include "support/strutil.h"

namespace {

// A number written right after the first three characters ("-ES20"), or 0.
int trailingnumber(const std::string& a) {
  // The digits must start at the fourth character, so a bare "-ES" and "-ESX" both give 0.
  if (a.size() < 4 || !isdigit(static_cast<unsigned char>(a[3]))) return 0;
  long n = 0;
  for (size_t i = 3; i < a.size() && isdigit(static_cast<unsigned char>(a[i])); i++) {
    n = n * 10 + (a[i] - '0');
    // Capping inside the loop keeps n from overflowing however many digits follow: "-ES700000"
    // reaches 70000, is cut to 65535, grows to 655350 and is cut to 65535 again.
    if (n > 65535) n = 65535;
  }
  return static_cast<int>(n);
}

}  // namespace

// A lone "/" passes as well, so parseargs treats it as an option that matches nothing and not as a
// configuration name. A second slash or a dot makes the argument a path.
bool isslashoption(const std::string& arg) {
  if (arg.empty() || arg[0] != '/') return false;
  for (size_t i = 1; i < arg.size(); i++)
    if (!isalnum(static_cast<unsigned char>(arg[i]))) return false;
  return true;
}

bool parseargs(int argc, const char* const* argv) {
  // Batch runs, cron and pipes get plain text whatever the command line says.
  if (!stdoutisterminal()) cfg.plain = true;
  if (argc < 2) return false;
  int first = 1;
  std::string a1 = argv[1];
  // Only the first argument can name the configuration file; a later one without a dash is an
  // unknown option.
  if (!a1.empty() && a1[0] != '-' && !isslashoption(a1)) {
    cfg.configname = a1;
    first = 2;
  }

  // An unknown argument clears ok but does not stop the loop, so an -X further on still selects
  // plain text before the usage screen is drawn.
  bool ok = true;
  for (int i = first; i < argc; i++) {
    std::string a = argv[i];
    if (!a.empty() && a[0] == '/') a[0] = '-';

    if (strieq(a, "-A")) {
      cfg.tossecho = cfg.scanecho = cfg.tossnet = cfg.scannet = true;
    } else if (strieq(a, "-L")) {
      cfg.linkafter = true;
    } else if (strieq(a, "-D")) {
      cfg.diag = true;
    } else if (strieq(a, "-Q")) {
      cfg.quiet = true;
    } else if (strieq(a, "-MS")) {
      if (i + 1 < argc) {
        // The file name is consumed here, so the loop does not read it as an option.
        std::string f = argv[++i];
        if (f.size() > kMaxMsFile) ok = false;  // the name would not fit
        else cfg.msfile = f;
      }
    } else if (istarts(a, "-ES")) {
      cfg.scanecho = true;
      cfg.scanecholimit = trailingnumber(a);
    } else if (strieq(a, "-ET")) {
      cfg.tossecho = true;
    } else if (istarts(a, "-NS")) {
      cfg.scannet = true;
      cfg.scannetlimit = trailingnumber(a);
    } else if (strieq(a, "-NT")) {
      cfg.tossnet = true;
    } else if (strieq(a, "-PO")) {
      cfg.purgeonly = true;
    } else if (strieq(a, "-P")) {
      cfg.purgepack = true;
    } else if (strieq(a, "-R")) {
      cfg.renumber = true;
      cfg.linkafter = true;
    } else if (strieq(a, "-ALL")) {
      cfg.scanall = true;
    } else if (istarts(a, "-S")) {
      // The tag may be attached or follow as the next argument: "-Sdaily" and "-S daily" both give
      // "daily".
      std::string tag;
      if (a.size() == 2) {
        if (i + 1 < argc) tag = argv[++i];
      } else {
        tag = a.substr(2);
      }
      cfg.schedtag = tag.substr(0, kMaxSchedTag);
    } else if (strieq(a, "-I")) {
      cfg.rebuildindex = true;
    } else if (strieq(a, "-X")) {
      cfg.plain = true;
    } else {
      ok = false;
    }
  }
  return ok;
}
