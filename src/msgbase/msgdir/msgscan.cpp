// The scan of the *.MSG areas for unsent mail, and the re-toss of the
// UNKNOWN directory once the areas of its messages exist.
#include <cstring>
#include <string>
#include <vector>

#include "config/addr.h"
#include "config/areas.h"
#include "config/config.h"
#include "msgbase/msgdir/msgdir.h"
#include "outbound/export.h"
#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/strutil.h"
#include "toss/badmsg.h"
#include "toss/dupes.h"
#include "toss/journal.h"
#include "toss/msgrec.h"
#include "toss/seenby.h"
#include "toss/storemsg.h"

namespace {

// What the scan needs of an area, kept apart from the area table, whose
// records may be reloaded while messages are exported.
struct areaid {
  std::string tag;
  std::string path;
  uint32_t hash = 0;
  bool bridgeout = false;
};

std::vector<areaid> msgareas() {
  std::vector<areaid> ids;
  for (arearec* a = firstarea(kMsgArea); a; a = nextarea())
    ids.push_back(areaid{a->tag, a->path, a->taghash, a->bridgeout});
  return ids;
}

// The area's record, fetched again.
arearec* refetch(const areaid& id) {
  arearec* a = findhash(id.hash);
  if (a && a->type == kMsgArea && a->tag == id.tag && a->path == id.path) return a;
  for (a = firstarea(kMsgArea); a; a = nextarea())
    if (a->tag == id.tag && a->path == id.path) return a;
  return nullptr;
}

// The first message number an echomail scan looks at: one above the mark in
// 1.MSG, but at least 2. The mark is a signed 16-bit number, so 32767 and
// above start at 2 again.
uint32_t firstecho() {
  uint16_t mark = 0;
  if (!fileexists("1.MSG")) {
    if (cfg.seedhwm) writehwm(1);
    return 2;
  }
  if (!readhwm(mark)) return 2;
  int16_t next = static_cast<int16_t>(static_cast<int16_t>(mark) + 1);
  return next < 2 ? 2 : static_cast<uint32_t>(next);
}

// Two entries of the PATH list equal in net, node and point.
bool circularpath() {
  for (int i = 0; i < pathlist.count; i++)
    for (int j = i + 1; j < pathlist.count; j++)
      if (pathlist.a[i].net == pathlist.a[j].net && pathlist.a[i].node == pathlist.a[j].node &&
          pathlist.a[i].point == pathlist.a[j].point)
        return true;
  return false;
}

void unreadable(const std::string& name, const std::string& where) {
  if (msgfile.truncated) {
    conmsg(" %s - damaged message header, skipped\n", name.c_str());
    logmsg(1, "Damaged message %s in %s skipped", name.c_str(), where.c_str());
  } else {
    conmsg(" %s - can't open, left for the next scan\n", name.c_str());
    logmsg(1, "Can't open message %s in %s", name.c_str(), where.c_str());
  }
}

void scanarea(const areaid& id, bool netarea) {
  arearec* a = refetch(id);
  if (!a) return;
  if (!enterdir(id.path)) {
    leavedir();
    return;
  }
  if (a->basework == 0) a->basework = highestmsg();
  if (a->basework == 0) {
    leavedir();
    return;
  }
  uint32_t first = netarea ? 1 : firstecho();
  uint32_t mark = 0;  // with an unopenable file: the mark stays below it
  conmsg(" Scanning *.MSG area %s...\n", id.tag.c_str());
  for (uint32_t n = first;; n++) {
    a = refetch(id);
    if (!a || n > a->basework) break;
    std::string name = strprintf("%u.MSG", static_cast<unsigned>(n));
    if (!fileexists(name)) continue;
    if (!readmsgfile(name)) {
      unreadable(name, id.tag);
      if (!msgfile.truncated && mark == 0) mark = n - 1;
      continue;
    }
    // An /AND partner carries the echo of its area under a tag of its own
    // ("&" and the echo's tag); the mail it sends goes under the echo's tag.
    msg.area = netarea ? "" : id.tag.size() > 1 && id.tag[0] == '&' ? id.tag.substr(1) : id.tag;
    splitmsg(msg.area.c_str());
    // Sent echomail went to the area's links when it was tossed; a message
    // processed before (a copy from a partner area, a bridged area scanned
    // again) has its tear and origin lines already.
    if (netarea) {
      if (isouraddr(msg.dest) || (msg.flagsa & kFlagSent)) continue;
    } else if (msg.flagsa & kFlagSent) {
      continue;
    } else if ((msg.flagsb & kFlagLocal) && !hasprocessed()) {
      tearorigin(a);
    }
    conmsg(" %s - ", name.c_str());
    if (!netarea) {
      msgfilehdr asread = msgfile.hdr;
      if (exportechomsg(a)) {
        logmsg(3, "Area %s: %s exported", id.tag.c_str(), name.c_str());
        // A copy stored into another *.MSG area refilled the header buffer.
        msgfile.hdr = asread;
        writemsgfile(name, "");
      } else {
        conmsg("already seen by everyone");
      }
    } else {
      std::string to = addrtext(msg.dest);
      conmsg("to %s - ", to.c_str());
      logmsg(3, "Netmail %s to %s exported", name.c_str(), to.c_str());
      if (!exportnetmsg(a)) {
        conmsg("not sent, message kept");
      } else if (((msg.flagsa & kFlagKillSent) || cfg.killsent) && !cfg.keepnetmail) {
        conmsg(" kill-sent, message deleted");
        jsavepath(name);
        removefile(name);
      } else {
        marksent(name);
      }
    }
    conmsg("\n");
  }
  a = refetch(id);
  if (!netarea && !id.bridgeout && a) writehwm(mark ? static_cast<uint16_t>(mark) : a->basework);
  leavedir();
}

}  // namespace

void scanmsgareas(bool netmail, bool echomail) {
  for (const areaid& id : msgareas()) {
    bool netarea = strieq(id.tag, "Netmail");
    if (netarea ? (!netmail || cfg.nonetpack) : !echomail) continue;
    scanarea(id, netarea);
  }
}

void rescanunknown() {
  if (cfg.unknown.empty()) return;
  if (!enterdir(cfg.unknown)) {
    leavedir();
    return;
  }
  uint16_t high = highestmsg();
  if (high == 0) {
    leavedir();
    return;
  }
  conmsg(" Scanning UNKNOWN directory for previously unknown areas...\n");
  for (uint32_t n = 1; n <= high; n++) {
    std::string name = strprintf("%u.MSG", static_cast<unsigned>(n));
    if (!fileexists(name)) continue;
    if (!readmsgfile(name)) {
      unreadable(name, cfg.unknown);
      continue;
    }
    splitmsg(nullptr);
    dupesig();
    // Stored, forwarded and taken out of the directory once, killed or not.
    journalexport();
    conmsg(" %s - %s - ", name.c_str(), msg.area.c_str());
    arearec* a = msg.area.empty() ? nullptr : findarea(msg.area);
    if (!a) {
      conmsg("still unknown\n");
      continue;
    }
    if (cfg.checkpath && circularpath()) {
      conmsg(" circular path detected! Bad msg created!\n");
      logmsg(1, "Msg from %s, circular path detected", addrtext(msg.orig).c_str());
      badmsg(kBadCircular);
      jsavepath(name);
      removefile(name);
      continue;
    }
    if (cfg.dupecheck && isdupe()) {
      conmsg(" Duplicate message from %s for area %s\n", addrtext(msg.orig).c_str(),
             msg.area.c_str());
      stats.dupes++;
      a->dupes++;
      badmsg(kBadDupe);
      jsavepath(name);
      removefile(name);
      continue;
    }
    uint32_t hash = a->taghash;
    seenbuf[0] = 0;
    forwardecho(a);
    a = findhash(hash);
    if (!a || !storemsg(a)) {
      conmsg("not stored, message kept\n");
      continue;
    }
    // Registered only once stored, so that a message kept for another try is
    // not taken for a duplicate of itself.
    adddupe();
    a = findhash(hash);
    a->tossed++;
    uint32_t andhash = a->andhash;
    if (andhash) {
      arearec* b = findhash(andhash);
      if (b) {
        b->tossed++;
        storemsg(b, storecopy::kToExport);
      }
    }
    jsavepath(name);
    removefile(name);
    conmsg("tossed\n");
  }
  journalexportdone();
  leavedir();
}
