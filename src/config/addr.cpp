// FidoNet 4D addresses: reading and writing their text forms, and the table
// of the system's own addresses with fakenet numbers and hidden marks.
#include "config/addr.h"

#include <cstring>

#include "config/config.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/strutil.h"

// Parses and prints FidoNet addresses and matches them against the system's own address table,
// which addownaddr fills in configuration order. Lookups scan that table from entry 0 and stop at
// the first match, so order decides between similar entries. Fakenet numbers stored beside the
// addresses let the two conversion functions swap a point address for its net/node form and back.
ownaddrtable ownaddrs;

namespace {

bool isdigitch(char c) { return c >= '0' && c <= '9'; }

// Decimal digits up to the first non-digit; no digits give 0. The value wraps
// to 16 bits as the DOS program's unsigned fields did.
uint16_t readnum(const char* s) {
  uint16_t v = 0;
  while (isdigitch(*s)) v = static_cast<uint16_t>(v * 10 + (*s++ - '0'));
  return v;
}

uint16_t primaryzone() { return ownaddrs.count > 0 ? ownaddrs.address[0].zone : 0; }

}  // namespace

// Parts missing from the text stay 0: "2:280/464.3" gives all four fields, while "464" gives only
// a node.
netaddr parseaddr(const char* text) {
  netaddr a;
  const char* p = text;
  if (const char* colon = std::strchr(p, ':')) {
    a.zone = readnum(p);
    p = colon + 1;
  }
  if (const char* slash = std::strchr(p, '/')) {
    a.net = readnum(p);
    p = slash + 1;
  }
  a.node = readnum(p);
  while (isdigitch(*p)) p++;
  if (*p == '.') a.point = readnum(p + 1);
  return a;
}

// Missing zone, net and node carry over from the previous address, but the point is reset each
// time. After "2:280/464", the word "465" gives 2:280/465 and then ".3" gives 2:280/465.3.
void parseaddrrel(netaddr& running, const char* text) {
  const char* p = text;
  if (const char* colon = std::strchr(p, ':')) {
    running.zone = readnum(p);
    p = colon + 1;
  }
  if (const char* slash = std::strchr(p, '/')) {
    running.net = readnum(p);
    p = slash + 1;
  }
  if (isdigitch(*p)) running.node = readnum(p);
  const char* stop = std::strchr(p, '.');
  running.point = stop ? readnum(stop + 1) : 0;
}

std::string addrtext(const netaddr& a) {
  std::string s;
  // With an empty table primaryzone gives 0, so each nonzero zone is printed.
  if (a.zone != 0 && a.zone != primaryzone()) s = strprintf("%u:", a.zone);
  s += strprintf("%u/%u", a.net, a.node);
  if (a.point != 0) s += strprintf(".%u", a.point);
  return s;
}

std::string addrtextfull(const netaddr& a) {
  // Made for every stored message: without printf.
  std::string s;
  if (a.zone != 0) s = std::to_string(a.zone) + ':';
  s += std::to_string(a.net);
  s += '/';
  s += std::to_string(a.node);
  if (a.point != 0) {
    s += '.';
    s += std::to_string(a.point);
  }
  return s;
}

bool addreq(const netaddr& a, const netaddr& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

int isouraddr(const netaddr& a) {
  int n = ownaddrs.count;
  if (cfg.fuzzyzone) {
    // The zone need only belong to some own address, not to the one matched: with 2:280/464 and
    // 1:100/5 configured, 1:280/464 matches the first.
    bool zoneknown = a.zone == 0;
    for (int i = 0; i < n && !zoneknown; i++)
      if (ownaddrs.address[i].zone == a.zone) zoneknown = true;
    if (!zoneknown) return 0;
    for (int i = 0; i < n; i++) {
      const netaddr& o = ownaddrs.address[i];
      if (o.net == a.net && o.node == a.node && o.point == a.point) return i + 1;
    }
    return 0;
  }
  for (int i = 0; i < n; i++) {
    const netaddr& o = ownaddrs.address[i];
    if ((a.zone == 0 || a.zone == o.zone) && a.net == o.net && a.node == o.node &&
        a.point == o.point)
      return i + 1;
    // The point's own address in its fakenet form: net = fakenet, node = point.
    if (ownaddrs.fakenet[i] != 0 && a.net == ownaddrs.fakenet[i] && a.node == o.point)
      return i + 1;
  }
  return 0;
}

// Index of the own address that a is a point under, or 0 when a is itself a node.
int bossindex(const netaddr& a) {
  if (a.point == 0) return 0;
  netaddr boss = a;
  boss.point = 0;
  return isouraddr(boss);
}

void fakenet2addr(netaddr& a) {
  for (int i = 0; i < ownaddrs.count; i++) {
    if (ownaddrs.fakenet[i] != 0 && ownaddrs.fakenet[i] == a.net) {
      const netaddr& o = ownaddrs.address[i];
      // The node must be saved as the point before it is overwritten: with fakenet 30123 on
      // 2:280/464, 30123/7 becomes 2:280/464.7.
      a.point = a.node;
      a.zone = o.zone;
      a.net = o.net;
      a.node = o.node;
      return;
    }
  }
}

// Reverse of fakenet2addr; nodes, and points whose boss has no fakenet, are left unchanged.
void addr2fakenet(netaddr& a) {
  if (a.point == 0) return;
  for (int i = 0; i < ownaddrs.count; i++) {
    const netaddr& o = ownaddrs.address[i];
    if (o.net == a.net && o.node == a.node && (a.zone == 0 || a.zone == o.zone) &&
        ownaddrs.fakenet[i] != 0) {
      a.zone = o.zone;
      a.net = ownaddrs.fakenet[i];
      a.node = a.point;
      a.point = 0;
      return;
    }
  }
}

void addownaddr(const char* word, bool hidden) {
  if (ownaddrs.count >= kMaxOwnAddrs) {
    conmsg(" Error: too many addresses in config file (max %d)\n\n", kMaxOwnAddrs);
    vexit(1);
  }
  std::string w = word;
  uint16_t fakenet = 0;
  // Z:N/F.K/P: K is the fakenet; "K/" is dropped so that Z:N/F.P remains.
  size_t stop = w.find('.');
  if (stop != std::string::npos) {
    size_t slash = w.find('/', stop + 1);
    if (slash != std::string::npos) {
      fakenet = readnum(w.c_str() + stop + 1);
      // Removes the fakenet digits and their slash: "2:280/464.30123/7" becomes "2:280/464.7".
      w.erase(stop + 1, slash - stop);
    }
  }
  int i = ownaddrs.count++;
  ownaddrs.address[i] = parseaddr(w.c_str());
  ownaddrs.fakenet[i] = fakenet;
  // The table limit of 32 keeps i within the bits of the mask.
  if (hidden) ownaddrs.hidden |= 1u << i;
}
