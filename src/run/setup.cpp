// Start-up and shutdown: what every run does before and after its jobs.
#include "run/setup.h"

#include <ctime>

#include "config/areas.h"
#include "config/config.h"
#include "outbound/flowfile.h"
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

constexpr const char* kLockFile = "VELMARIS.LCK";

uint64_t lockwaitedms = 0;  // how long this run waited for the run lock

// One run at a time per system: the run holds the lock file of its start
// directory from here to its end. A second run waits up to LOCKWAIT seconds,
// then ends without touching any base, inbound or outbound file.
void takerunlock() {
  std::string path = pathjoin(run.startdir, kLockFile);
  long holder = 0;
  lockresult r = runlock(path, holder);
  uint64_t start = monotonicms();
  if (r == kLockBusy && cfg.lockwait > 0) {
    conmsg(" Another Velmaris run holds %s, waiting up to %u seconds...\n", kLockFile,
           cfg.lockwait);
    conflush();
  }
  while (r == kLockBusy && monotonicms() - start < cfg.lockwait * 1000ull) {
    if (breakpressed()) breakexit();
    sleepms(100);
    r = runlock(path, holder);
  }
  lockwaitedms = monotonicms() - start;
  if (r == kLockTaken) return;
  if (breakpressed()) breakexit();
  std::string who = holder > 0 ? strprintf(" (process %ld)", holder) : "";
  if (r == kLockBusy) {
    conmsg(" Error: another Velmaris run%s still holds %s after %u seconds, run ended\n",
           who.c_str(), path.c_str(), cfg.lockwait);
    lognote(1, "Run ended: another run%s holds %s", who.c_str(), kLockFile);
  } else {
    std::string why = syserror();
    conmsg(" Error: can't lock %s: %s\n", path.c_str(), why.c_str());
    lognote(1, "Can't lock %s: %s", path.c_str(), why.c_str());
  }
  vexit(2);
}

// Symbolic links in the inbound are never mail: a remote system could name
// any file of this one with them (a bundle can hold links). Those named like
// packets and bundles are deleted before the unarchiver or the tosser could
// read through them (the tosser sees to a resume record that is no file).
void droplinks() {
  std::vector<std::string> links;
  if (!findlinks(cfg.inbound, "*.*", links)) return;
  for (const std::string& name : links) {
    bool mail = wildmatch("*.PKT", name);
    for (const char* pat : kBundlePatterns) mail = mail || wildmatch(pat, name);
    if (!mail) continue;
    std::string path = pathjoin(cfg.inbound, name);
    if (removefile(path)) {
      conmsg(" Symbolic link %s in the inbound deleted, not read\n", name.c_str());
      logmsg(1, "Symbolic link %s deleted from inbound", name.c_str());
    } else {
      conmsg(" Error: can't delete symbolic link %s: %s\n", path.c_str(), syserror());
      logmsg(1, "Can't delete symbolic link %s: %s", path.c_str(), syserror());
    }
  }
}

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
  // A run starting meanwhile reads the file for a moment before it waits
  // for the run lock.
  for (int i = 0; first < 0 && i < 40 && fileexists(path); i++) {
    sleepms(50);
    first = shareopen(path, kRead, kDenyAll);
  }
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
  int h = shareopen(path, kWrite, kDenyAll, kOpenCreate | kOpenTruncate | kOpenNoFollow);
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
  if (breakpressed()) breakexit();
  takerunlock();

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
  if (lockwaitedms >= 1000)
    logmsg(2, "Waited %lu seconds for another run to end",
           static_cast<unsigned long>(lockwaitedms / 1000));

  if (cfg.tossecho) droplinks();
  // Before any job touches a base or the outbound: a toss that died leaves
  // nothing half done behind.
  journalrecover();
  dropstaleflags();

  if (cfg.tossecho && !cfg.unarc.empty() && bundleswaiting()) {
    logmsg(3, "Calling unarchiver for compressed mail");
    unarcmail();
  } else if (cfg.tossecho && cfg.unarc.empty()) {
    unpackinbound();
  }
  if (cfg.tossecho) droplinks();  // links that came out of a bundle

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
  // The break handler is in place since the program started; a break during
  // start-up ends the run here, before any job.
  if (breakpressed()) breakexit();
}

void shutdown() {
  if (run.shutdowndone) return;
  run.shutdowndone = true;
  // Held Hudson and JAM records are not written now (the journal's open
  // entry has the next run toss their messages again); their locks go
  // before any wait.
  closehudson();
  dropjam();

  savedupes();

  if (!cfg.plain) dosscreen(false);

  reportstats();

  if (!run.curpkt.empty()) {
    // Messages whose changes a writer held back are tossed again from the first of them.
    run.curpktoffset = journalresumeat(run.curpktoffset);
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
  closejam();
  // Closed here rather than by the exit: the run lock's holder is gone the
  // moment the next run looks, however long the system takes to tear the
  // process down.
  journalclose();

  closeareas();

  if (!cfg.plain) dosscreen(true);

  const char* done = "\nVelmaris: run complete!\n";
  conwrite(done, std::char_traits<char>::length(done));
}
