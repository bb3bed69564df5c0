// Start-up and shutdown: what every run does before and after its jobs.
#include "run/setup.h"

#include <ctime>

#include "config/areas.h"
#include "config/config.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/keys.h"
#include "run/log.h"
#include "run/runstate.h"
#include "run/stats.h"
#include "support/bytes.h"
#include "support/strutil.h"
#include "support/window.h"
#include "toss/journal.h"
#include "toss/msgrec.h"

namespace {

// Day-named extensions of compressed mail bundles.
constexpr const char* kBundlePatterns[] = {"*.Mo?", "*.Tu?", "*.We?", "*.Th?",
                                           "*.Fr?", "*.Sa?", "*.Su?"};

bool bundleswaiting() {
  for (const char* pat : kBundlePatterns) {
    std::vector<direntry> found;
    if (findfiles(cfg.inbound, pat, kFindFiles, found) && !found.empty()) return true;
  }
  return false;
}

}  // namespace

bool detectshare(const std::string& path, bool& loaded) {
  int first = shareopen(path, kRead, kDenyAll);
  if (first < 0) return false;
  int second = shareopen(path, kRead, kDenyAll);
  loaded = second < 0;
  if (second >= 0) fileclose(second);
  fileclose(first);
  return true;
}

void encoderesume(uint8_t* p, const std::string& pktname, uint32_t offset) {
  putzstr(p + kResumeName, kResumeNameWidth, pktname);
  put32(p + kResumeOffset, offset);
}

void decoderesume(const uint8_t* p, std::string& pktname, uint32_t& offset) {
  pktname = getzstr(p + kResumeName, kResumeNameWidth);
  offset = get32(p + kResumeOffset);
}

bool writeresume() {
  uint8_t rec[kResumeSize];
  encoderesume(rec, run.curpkt, run.curpktoffset);
  std::string path = pathjoin(cfg.inbound, kResumeFile);
  int h = shareopen(path, kWrite, kDenyAll, kOpenCreate | kOpenTruncate);
  if (h < 0) return false;
  bool ok = filewriteall(h, rec, sizeof rec);
  return fileclose(h) && ok;
}

void setup() {
  run.startdir = currentdir();

  struct tm now {};
  localnow(now);
  run.yearday = now.tm_yday + 1;
  run.weekday = now.tm_wday;
  run.arrivedline = strprintf("\x01" "Arrived %02d %s %02d\r", now.tm_mday, kMonths[now.tm_mon],
                              now.tm_year % 100);
  // External programs need no preparation here: they run with posix_spawn.

  readconfig();

  bool loaded = false;
  if (!detectshare(instartdir(cfg.configname), loaded)) {
    conmsg(" SHARE-detection error!\n");
    vexit(2);
  }
  run.sharemode = loaded;

  openlog();
  if (run.sharemode)
    conmsg(" DOS SHARE detected, using SHARE calls for message base files\n");
  else
    conmsg(" SHARE not detected, using non-SHARE mode\n");
  if (logisopen())
    conmsg(" Using logfile %s with log level %d\n", strupper(cfg.logfile).c_str(), cfg.loglevel);
  if (cfg.quiet) conmsg(" Operating in \"Quiet\" mode\n");
  conmsg("\n");

  run.starttime = nowseconds();
  localnow(now);
  logmsg(1, "Begin Velmaris %s, %02d %s %d", kVersion, now.tm_mday, kMonths[now.tm_mon],
         now.tm_year + 1900);

  // Before any job touches a base or the outbound: a toss that died leaves
  // nothing half done behind.
  journalrecover();

  if (cfg.tossecho && !cfg.unarc.empty() && bundleswaiting()) {
    logmsg(3, "Calling unarchiver for compressed mail");
    unarcmail();
  } else if (cfg.tossecho && cfg.unarc.empty()) {
    unpackinbound();
  }

  if (!allocbuffers()) {
    conmsg(" Internal error: could not allocate enough work RAM.\n\n");
    logmsg(1, "Out of memory in setup()!");
    vexit(3);
  }

  conmsg(" Digesting areafile...\n");
  readareafile();

  loaddupes();

  conmsg(" Digesting routing information...\n");
  readroutes();

  run.setupdone = true;
  installbreak();
}

void shutdown() {
  if (run.shutdowndone) return;
  run.shutdowndone = true;

  savedupes();

  if (!cfg.plain) dosscreen(false);

  reportstats();

  if (!run.curpkt.empty()) {
    conmsg("\n Abnormal exit! Critical information saved in VELMARIS.MAX...\n");
    if (!writeresume())
      conmsg(" Error: can't write %s: %s\n", pathjoin(cfg.inbound, kResumeFile).c_str(),
             syserror());
  }

  escpause();  // a pending Escape is taken; the answer changes nothing now

  if (!cfg.plain) {
    dosscreen(false);
    if (run.warning) {
      conmsg("\n Press any key (or wait 90 seconds) to exit.");
      flushkeys();
      timedkey(90);
    } else {
      conmsg(" Velmaris: run complete!\n");
      if (!cfg.nowatchclock) {
        flushkeys();
        timedkey(2);
      }
    }
  }

  closelog();

  if (cfg.spitfire) closespitfire();
  if (cfg.hudson) closehudson();
  if (cfg.synchronet) closesync();

  closeareas();

  if (!cfg.plain) dosscreen(true);

  const char* done = "\nVelmaris: run complete!\n";
  conwrite(done, std::char_traits<char>::length(done));
}
