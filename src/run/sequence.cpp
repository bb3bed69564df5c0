// The jobs of a run in their fixed order.
#include "run/sequence.h"

#include "config/config.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/runstate.h"
#include "toss/journal.h"

namespace {

// Runs the configured jobs one after another, chosen mostly by flags in cfg. Base maintenance
// comes first, then scanning, tossing and netmail, with archive and the schedule at the end. A
// failed Hudson check leaves through vexit, so no later job runs.
constexpr const char* kReasonsFile = "Velmaris.Why";

void hudsonmaintenance() {
  finishrebuilds();
  if (cfg.rebuildindex) reindex();
  // Renumbering without a purge comes before the check and clears its flag, so it causes neither
  // the renum below nor linkmsgs in runjobs. With a purge the flag stays set, and both run
  // afterwards.
  if (cfg.renumber && !cfg.purgepack && !cfg.purgeonly) {
    renum();
    cfg.renumber = false;
  }
  if (checkbase() != 0) vexit(5);
  if (cfg.purgepack) {
    packbase();
    reindex();
  } else if (cfg.purgeonly) {
    purgeonly();
    reindex();
  }
  if (cfg.renumber) renum();
}

}  // namespace

void runjobs() {
  finishjamrebuilds();
  if (cfg.hudson) hudsonmaintenance();
  if (cfg.purgepack || cfg.purgeonly) purgejam(cfg.purgepack);

  if (!cfg.msfile.empty()) filetonetmail(cfg.msfile);

  if (cfg.scanecho || cfg.scannet) {
    if (cfg.hudson) scan4mail(cfg.scannet, cfg.scanecho);
    if (cfg.spitfire) scanspitfire(cfg.scannet, cfg.scanecho);
    if (cfg.synchronet) scansync(cfg.scannet, cfg.scanecho);
    scanmsgareas(cfg.scannet, cfg.scanecho);
    scanjam(cfg.scannet, cfg.scanecho);
    journalexportdone();
  }

  if (cfg.tossecho) {
    rescanunknown();
    tosspkts();
    if (cfg.scanaftertoss) scanmsgareas(false, true);
    journalexportdone();
  }

  if (cfg.tossnet) {
    scannetmail();
    journalexportdone();
    // Mail for this system goes into whichever netmail board there is.
    if (cfg.hudson || (cfg.spitfire && cfg.sfnetboard) || !cfg.jamnetmail.empty()) tossnetdir();
  }

  writereasons();

  // The existence test needs the full path, while filetonetmail takes the name relative to the
  // start directory.
  std::string why = pathjoin(run.startdir, kReasonsFile);
  if (fileexists(why)) {
    if (cfg.nowarn)
      removefile(why);
    else
      filetonetmail(kReasonsFile);
  }

  if (cfg.hudson) {
    if (cfg.linkafter || cfg.renumber || cfg.link) linkmsgs();
    closehudson();
  }

  archive();

  if (!cfg.schedtag.empty() && !cfg.noflo) runsched(cfg.schedtag);
}
