// Storing the current message into the base of an area, by its base type.
#include "toss/storemsg.h"

#include <cstring>

#include "config/config.h"
#include "msgbase/hudson/hudson.h"
#include "msgbase/jam/writejam.h"
#include "msgbase/msgdir/msgdir.h"
#include "msgbase/spitfire/spitfire.h"
#include "msgbase/synchronet/syncbase.h"
#include "outbound/export.h"
#include "support/strutil.h"
#include "toss/msgrec.h"

namespace {

constexpr const char* kProcessed = "\x01Processed\r";

bool storemsgfile(arearec* area, storecopy copy) {
  // The mark goes with this copy only, not with the partner areas' copies;
  // a message that has one already (a scanned copy) keeps that one.
  size_t len = std::strlen(kludgebuf);
  if (!hasprocessed() && len + std::strlen(kProcessed) < kKludgeBufSize)
    std::strcat(kludgebuf, kProcessed);
  uint8_t flags = msg.flagsa;
  if (!msg.area.empty() && copy == storecopy::kForwarded && !area->bridgein) msg.flagsa |= kFlagSent;
  bool ok = newmsgfile(area);
  msg.flagsa = flags;
  kludgebuf[len] = '\0';
  return ok;
}

// The netmail board of a base, as the area table holds it (or made up, so a
// store never depends on a walk another caller may be in the middle of).
arearec netboardarea(int type, uint16_t board) {
  if (type == kHudsonArea)
    if (arearec* a = findboard(0, board)) return *a;
  arearec a;
  a.type = static_cast<uint8_t>(type);
  a.board = board;
  a.tag = "Netmail";
  return a;
}

bool storenetmail() {
  bool notoss = false;
  for (const std::string& n : cfg.notoss)
    if (strieq(msg.to, n)) notoss = true;
  bool ours = isouraddr(msg.dest) != 0;
  if (ours && strieq(msg.to, "SYSOP")) msg.to = cfg.sysop;
  if (!notoss && ours && !cfg.sysopcvt.empty()) {
    if (strieq(msg.to, cfg.sysopcvt)) msg.to = cfg.sysop;
    if (strieq(msg.from, cfg.sysopcvt)) msg.from = cfg.sysop;
  }
  if (!notoss && cfg.tossnet && (cfg.netboard || cfg.sfnetboard || !cfg.jamnetmail.empty())) {
    bool ok = true;
    if (cfg.netboard && cfg.hudson) ok = writehudson(netboardarea(kHudsonArea, cfg.netboard)) && ok;
    if (cfg.sfnetboard && cfg.spitfire)
      ok = writespitfire(netboardarea(kSpitfireArea, cfg.sfnetboard)) && ok;
    if (!cfg.jamnetmail.empty()) ok = writejam(jamnetarea()) && ok;
    return ok;
  }
  return newmsgfile(findmsgarea(""));
}

}  // namespace

bool hasprocessed() {
  for (const char* p = std::strstr(kludgebuf, "\x01Processed"); p;
       p = std::strstr(p + 1, "\x01Processed"))
    if (p == kludgebuf || p[-1] == '\r') return true;
  return false;
}

bool storemsg(arearec* area, storecopy copy) {
  if (!area) return true;
  stripchars();
  if (strieq(area->tag, "Netmail")) return storenetmail();
  switch (area->type) {
    case kMsgArea:
      return storemsgfile(area, copy);
    case kHudsonArea:
      return writehudson(*area);
    case kSpitfireArea:
      return writespitfire(*area);
    case kSyncArea:
      return writesync(*area);
    case kJamArea:
      return writejam(*area, copy);
    default:
      return true;
  }
}
