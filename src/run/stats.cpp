// Run statistics: what the run did, on the console, in the log and in ECHOSTAT.
#include "run/stats.h"

#include "config/config.h"
#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/strutil.h"

namespace {

// True when at least one of the six activity counters is non-zero. The byte count is not looked
// at, so an area with bytes but no counter set gets no row, log line or ECHOSTAT line.
bool active(const arearec& a) {
  return a.tossed || a.sent || a.dupes || a.linked || a.purgedage || a.purgedcount;
}

const char* plural(uint32_t n) { return n == 1 ? "" : "s"; }

// A counter in its column, or blanks of the same width when it is zero.
std::string column(int width, uint32_t value) {
  // The width is a minimum: 1234567 in a column of 6 takes 7 characters and pushes the rest of the
  // row right.
  if (value) return strprintf("%*u", width, value);
  return strprintf("%*s", width, "");
}

// Takes finished text with its length, so a '%' in an area tag is never read as a format.
void conout(const std::string& s) { conwrite(s.data(), s.size()); }

// Opens ECHOSTAT for appending (creating it with its header) and writes the
// run's heading; -1 when it cannot be opened.
int openechostat() {
  std::string path = instartdir(cfg.echostat);
  // Must be tested before the open, which creates the file and would make every file look old,
  // leaving the header unwritten.
  bool fresh = !fileexists(path);
  int h = shareopen(path, kWrite, kDenyWrite, kOpenCreate | kOpenAppend);
  if (h < 0) return -1;
  fileseek(h, 0, SEEK_END);
  std::string head;
  if (fresh) head = "; Format for stats lines is\n;    <echo tag> <bytes tossed> <messages tossed>\n\n";
  struct tm now {};
  localnow(now);
  // tm_mon counts from 0 and so indexes kMonths directly; tm_year counts from 1900.
  head += strprintf("\n; %02d %s %d %02d:%02d\n", now.tm_mday, kMonths[now.tm_mon],
                    now.tm_year + 1900, now.tm_hour, now.tm_min);
  writetext(h, head.data(), head.size());
  return h;
}

}  // namespace

std::string typecode(const arearec& a) {
  switch (a.type) {
    case kPassThrough: return "### ";
    case kMsgArea: return "MSG ";
    case kHudsonArea: return "Hud ";
    case kSpitfireArea: return strprintf("!%02d ", a.board);
    case kDollarArea: return "Sqi ";
    case kSyncArea: return "Syn ";
    case kJamArea: return "JAM ";
    default: return "??? ";
  }
}

std::string arealogline(const arearec& a) {
  if (!active(a)) return "";
  std::string s = typecode(a) + strprintf("%s: ", a.tag.c_str());
  if (a.tossed) s += strprintf("%u in, ", a.tossed);
  if (a.sent) s += strprintf("%u out, ", a.sent);
  if (a.dupes) s += strprintf("%u dupes, ", a.dupes);
  if (a.linked) s += strprintf("%u linked, ", a.linked);
  uint32_t purged = a.purgedage + a.purgedcount;
  // The purge count closes the line without a comma. Without it the last separator is cut: 12
  // tossed and 3 dupes build "12 in, 3 dupes, ", which becomes "12 in, 3 dupes".
  if (purged)
    s += strprintf("%u purged", purged);
  else if (s.size() >= 2 && s.compare(s.size() - 2, 2, ", ") == 0)
    s.resize(s.size() - 2);
  return s;
}

std::string arearow(const arearec& a) {
  // The tag is both padded and cut to 14 characters, so a long one cannot shift the counters. Idle
  // areas are not filtered here; the caller does that.
  return typecode(a) + strprintf("%-14.14s", a.tag.c_str()) + column(6, a.tossed) +
         column(8, a.sent) + column(10, a.dupes) + column(7, a.linked) +
         column(7, a.purgedage) + column(8, a.purgedcount) + "\n";
}

std::string elapsedtext(long seconds) {
  // The difference of two clock readings is negative if the clock was set back during the run.
  if (seconds < 0) seconds = 0;
  long minutes = seconds / 60;
  // 3725 seconds are 62 minutes, so this gives 1:02:05; 75 seconds stay below the hour and give
  // 1:15.
  if (minutes >= 60)
    return strprintf("%ld:%02ld:%02ld", minutes / 60, minutes % 60, seconds % 60);
  return strprintf("%ld:%02ld", minutes, seconds % 60);
}

// Only reads the counters and resets none, so a second call would report the same figures again
// and append another ECHOSTAT heading.
void reportstats() {
  if (stats.processed) {
    conmsg("\n Processed %u messages in %u packets\n", stats.processed, stats.packets);
    logmsg(1, "%u messages processed", stats.processed);
  } else {
    logmsg(1, "No messages processed");
  }

  if (stats.dupes || stats.grunged || stats.forwarded || stats.bad) {
    conmsg(" Other messages processed this run:\n");
    if (stats.dupes) {
      conmsg("    Dupes: %u\n", stats.dupes);
      logmsg(1, "Found %u dupe%s", stats.dupes, plural(stats.dupes));
    }
    if (stats.grunged) {
      conmsg("    Grunged: %u\n", stats.grunged);
      logmsg(1, "%u grunged message%s skipped", stats.grunged, plural(stats.grunged));
    }
    if (stats.forwarded) {
      conmsg("    Forwarded: %u\n", stats.forwarded);
      logmsg(1, "%u message%s forwarded", stats.forwarded, plural(stats.forwarded));
    }
    if (stats.bad) {
      conmsg("    \"Bad\": %u\n", stats.bad);
      logmsg(1, "%u \"bad\" message%s", stats.bad, plural(stats.bad));
    }
  }

  if (cfg.plain) {
    conout("\n____Echo/Board________IN_____OUT_____DUPES___LINK____K/A_____K/N\n");
    // nextarea takes no argument, so the position is kept outside this loop; the body must not
    // start another walk over the areas.
    for (arearec* a = firstarea(0); a; a = nextarea())
      if (active(*a)) conout(arearow(*a));
  }

  // Stays -1 both when no ECHOSTAT is configured and when it can't be opened; the per-area log
  // lines are written either way.
  int statfile = -1;
  if (!cfg.echostat.empty()) {
    statfile = openechostat();
    if (statfile < 0) {
      std::string shown = cfg.echostat;
      conmsg(" Error: Can't open %s!!\n Stats not logged.\n", shown.c_str());
      logmsg(1, "Error: Can't open %s!!", shown.c_str());
      logmsg(1, "Stats not logged this run.");
    }
  }

  for (arearec* a = firstarea(0); a; a = nextarea()) {
    if (!active(*a)) continue;
    logmsg(2, "%s", arealogline(*a).c_str());
    // An area that only had purges, say, with no bytes counted, is logged but gets no ECHOSTAT
    // line.
    if (statfile >= 0 && a->bytes) {
      std::string line = strprintf("%s %lu %u\n", a->tag.c_str(), static_cast<unsigned long>(a->bytes),
                                   a->tossed);
      writetext(statfile, line.data(), line.size());
    }
  }
  if (statfile >= 0) fileclose(statfile);

  // Comes last so that the total includes the time spent on the report itself.
  logmsg(1, "Run complete, total time %s", elapsedtext(nowseconds() - run.starttime).c_str());
}
