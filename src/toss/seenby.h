// SEEN-BY and PATH: taking a message text apart, the lists of systems that
// have seen it, and the lines written for forwarded and stored copies.
#pragma once

#include <cstdint>

#include "config/addr.h"
#include "config/areas.h"

constexpr int kMaxSeen = 299;  // entries of seenbylist and of pathlist

struct addrlist {
  int count = 0;
  netaddr a[kMaxSeen];
  void clear() { count = 0; }
  void add(const netaddr& x) {  // a full list drops the entry
    if (count < kMaxSeen) a[count++] = x;
  }
};

extern addrlist seenbylist;  // working list (forwardecho adds the links)
extern addrlist seenbyref;     // as splitmsg left it: what "already seen" is tested against
extern addrlist pathlist;    // PATH entries; the zone is not used

inline void addseen(addrlist& list, const netaddr& x) { list.add(x); }

// Adds the ADDTOSEEN addresses to seenbylist, in the order configured.
void addaddtoseen();

// Takes the current message text apart: area tag (the given one, or from the
// text when `tag` is null), control lines into kludgebuf, SEEN-BY and PATH
// into their lists; the body is left at msg.text without them.
void splitmsg(const char* tag);

// Sorts seenbylist by zone, net, node, point (zone order) or by net, node,
// zone, point.
void sortseen(bool zoneorder);
// Sorts seenbylist in zone order and drops entries equal to the one before.
void dedupeseen();

// Appends SEEN-BY (ALLSEEN when `zonefilter` is -1) and PATH lines to seenbuf,
// for one zone or (0) all zones; `own` is the PATH's own entry.
void writeseenby(int zonefilter, const netaddr& own);

// True when `a` stands in the reference copy of the SEEN-BY or in the PATH.
bool alreadyseen(const netaddr& a);

// The own address the message carries into `zone` for an area's origin mask.
netaddr originfor(uint32_t origmask, uint16_t zone);

// Writes the current echomail to every link of `area` that has not seen it;
// leaves seenbuf holding the lines for the locally stored copy. Gives 1 when
// at least one link was written to.
int forwardecho(arearec* area);
// Set by forwardecho when the message could not be written for some link.
extern bool forwardfailed;
