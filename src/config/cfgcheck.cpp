// The checks made after the configuration file is read: required settings,
// own-address zones and the directories the run works in.
#include "config/cfgcheck.h"

#include <string>

#include "config/addr.h"
#include "config/areas.h"
#include "config/config.h"
#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/strutil.h"

namespace {

// Settles a finished configuration: it refuses one that lacks settings, then completes and tests
// what it holds. The checks run in stages, and each relies on the one before. Missing settings
// come first, then the zones of the other own addresses, then absolute directory names, and last
// the tests on those names. State is shared through cfg, ownaddrs and hudsonbases, which are
// changed in place, so later code sees the completed values. A failure leaves through vexit and
// does not return, so later stages can count on what earlier ones proved.
[[noreturn]] void fatal(const char* text) {
  conmsg("%s", text);
  vexit(1);
}

// A directory exists when we can change into it (and back).
bool testdir(const std::string& dir) {
  // The result is kept first because leavedir runs on both outcomes, pairing the two calls even
  // when the directory could not be entered.
  bool ok = enterdir(dir);
  leavedir();
  return ok;
}

struct required {
  bool failed;
  const char* message;
};

}  // namespace

void checkconfig() {
  const bool noarc = !cfg.arcdef;
  // Every condition is evaluated while the table is built, before any message is shown. The zone
  // row therefore needs its own count test, although the row above already covers an empty address
  // list.
  const required checks[] = {
      {cfg.sysop.empty(), " Error: SYSOP must be defined in config file\n\n"},
      {cfg.maildir.empty(), " Error: You must define a MAILDIR in config file\n\n"},
      {cfg.hudson && cfg.msgdir.empty(), " Error: MSGDIR must be defined for Hudson bases\n\n"},
      {cfg.spitfire && cfg.sfmsgdir.empty(),
       " Error: SFMSGDIR must be defined for Spitfire bases\n\n"},
      {cfg.inbound.empty(), " Error: INBOUND directory must be defined in config file\n\n"},
      {cfg.outbound.empty(), " Error: OUTBOUND directory must be defined in config file\n\n"},
      {ownaddrs.count == 0, " Error: You must specify at least one ADDRESS in config file\n\n"},
      {ownaddrs.count > 0 && ownaddrs.address[0].zone == 0,
       " Error: You must specify a non-zero zone in your primary address\n\n"},
      {cfg.dupecheck && cfg.sigdir.empty(), " Error: SIGDIR required for dupe-detection\n\n"},
      {(cfg.arcsize != 0 || cfg.pktsize != 0) && noarc,
       " Error: Must define archiver to use ARCSIZE/PKTSIZE\n\n"},
      {cfg.noflo && noarc,
       " Error: Must define an archiver (using ARCDEF) for NOFLO operation.\n\n"},
  };
  for (const required& c : checks)
    if (c.failed) fatal(c.message);

  // Starts at 1 because address 0 was just proved to have a zone. With a primary zone of 2, an
  // address written without a zone gets 2, and one with zone 3 keeps it.
  for (int i = 1; i < ownaddrs.count; i++)
    if (ownaddrs.address[i].zone == 0) ownaddrs.address[i].zone = ownaddrs.address[0].zone;

  // The jobs work in other directories, so relative directory names are
  // taken from the start directory once, here.
  for (std::string* d : {&cfg.maildir, &cfg.inbound, &cfg.outbound, &cfg.msgdir, &cfg.sfmsgdir,
                         &cfg.syncdir, &cfg.badmsg, &cfg.unknown, &cfg.dupes, &cfg.sigdir,
                         &cfg.workdir, &cfg.dbqueue, &cfg.jamnetmail})
    *d = absolutepath(*d, run.startdir);
  // The base table holds its directories in upper case, the MSGDIR base too.
  if (cfg.hudson && !hudsonbases.empty())
    hudsonbases[0].dir = strupper(absolutepath(hudsonbases[0].dir, run.startdir));

  if (!cfg.workdir.empty() && !testdir(cfg.workdir)) {
    conmsg(" Config Error: WORKDIR %s does not exist, creating...\n\n", cfg.workdir.c_str());
    logmsg(2, "Created WORKDIR %s...", cfg.workdir.c_str());
    // The WORKDIR keyword stores the name with a trailing backslash, which is dropped for creating
    // the directory. Success is judged by entering the directory again, not by a result of
    // makedir.
    makedir(droptrailsep(cfg.workdir));
    if (!testdir(cfg.workdir)) {
      conmsg(" Error: Can't create WORKDIR %s!\n\n", cfg.workdir.c_str());
      vexit(1);
    }
  }

  // JAMNETMAIL names a base, not a directory, so only its directory part can be tested. The table
  // below holds references, so this string must live as long as the table.
  const std::string jamnetdir = pathdir(cfg.jamnetmail);
  const struct {
    bool tested;
    const std::string& dir;
    const char* message;
  } dirs[] = {
      {true, cfg.badmsg, " Config Error: BADMSG directory does not exist\n"},
      {true, cfg.unknown, " Config Error: UNKNOWN directory does not exist\n"},
      {true, cfg.dupes, " Config Error: DUPDIR does not exist\n"},
      {cfg.hudson, cfg.msgdir, " Config Error: MSGDIR does not exist\n"},
      {cfg.spitfire, cfg.sfmsgdir, " Config Error: SFMSGDIR does not exist\n"},
      {!cfg.jamnetmail.empty(), jamnetdir, " Config Error: the directory of JAMNETMAIL does not exist\n"},
      {true, cfg.sigdir, " Config Error: SIGDIR does not exist\n"},
  };
  // An optional directory that was left empty is skipped, even in a row marked true. A row marked
  // false is skipped even when its directory is set.
  for (const auto& d : dirs)
    if (d.tested && !d.dir.empty() && !testdir(d.dir)) fatal(d.message);

  const struct {
    const std::string& dir;
    const char* message;
  } musts[] = {
      {cfg.maildir, " Config Error: MAILDIR incorrect or does not exist\n"},
      {cfg.inbound, " Config Error: INBOUND directory incorrect or does not exist\n"},
      {cfg.outbound, " Config Error: OUTBOUND directory incorrect or does not exist\n"},
  };
  // No test for empty names is needed here, since the first table already refused a missing
  // MAILDIR, INBOUND or OUTBOUND.
  for (const auto& d : musts)
    if (!testdir(d.dir)) fatal(d.message);

  if (cfg.zonepure && cfg.allseen) fatal(" Config Error: ZONEPURE cannot be used with ALLSEEN!\n");

  conmsg(" Config looks good.\n");
}
