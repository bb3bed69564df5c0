// SEEN-BY and PATH: splitting a message text, the seen-by and path lists,
// and the lines written for each zone a message is forwarded into.
#include "toss/seenby.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "outbound/export.h"
#include "outbound/packmsg.h"
#include "run/keys.h"
#include "run/log.h"
#include "support/strutil.h"
#include "toss/msgrec.h"
#include "toss/reader.h"

addrlist seenbylist;
addrlist seenbyref;
bool forwardfailed = false;
addrlist pathlist;

void addaddtoseen() {
  for (const netaddr& a : cfg.addtoseen) seenbylist.add(a);
}

namespace {

constexpr size_t kTagMax = 32;
constexpr size_t kSeenLineMax = 65;  // a line longer than this is ended
constexpr size_t kTagLine = 250;

// Decimal numbers appended to a line: SEEN-BY and PATH lines hold hundreds
// of them per message, too many for a printf call each.
void putnum(std::string& s, unsigned v) {
  char b[10];
  size_t n = sizeof b;
  do {
    b[--n] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  s.append(b + n, sizeof b - n);
}

// "net/node", and with `zone` "zone:net/node".
void putaddr(std::string& s, unsigned net, unsigned node) {
  putnum(s, net);
  s += '/';
  putnum(s, node);
}
void putaddr(std::string& s, unsigned zone, unsigned net, unsigned node) {
  putnum(s, zone);
  s += ':';
  putaddr(s, net, node);
}

uint16_t primaryzone() { return ownaddrs.count > 0 ? ownaddrs.address[0].zone : 0; }

// Leading decimal digits of `p`, after blanks; none gives 0.
uint16_t number(const char* p) {
  while (*p == ' ' || *p == '\t') p++;
  unsigned v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > 0xFFFF) v = 0xFFFF;
    p++;
  }
  return static_cast<uint16_t>(v);
}

// The words of a line, kept between messages for their room.
std::vector<std::string> words;

void settag(const std::string& rest) {
  std::vector<std::string>& w = words;
  splitwords(rest, w);
  msg.area = w.empty() ? std::string() : strupper(w[0]).substr(0, kTagMax);
}

// Appends a line and a CR to a 2,048-byte buffer; a line that does not fit is dropped.
void appendline(char* buf, size_t size, const std::string& line) {
  size_t used = std::strlen(buf);
  if (used + line.size() + 2 > size) return;
  std::memcpy(buf + used, line.data(), line.size());
  buf[used + line.size()] = '\r';
  buf[used + line.size() + 1] = '\0';
}

void appendseen(const std::string& line) { appendline(seenbuf, kSeenBufSize, line); }

// An INTL word: zone, net and node; the point stays.
void intladdr(netaddr& a, const std::string& word) {
  netaddr n = parseaddr(word.c_str());
  a.zone = n.zone;
  a.net = n.net;
  a.node = n.node;
}

bool zoneless(const netaddr& x, const netaddr& y) {
  if (x.zone != y.zone) return x.zone < y.zone;
  if (x.net != y.net) return x.net < y.net;
  if (x.node != y.node) return x.node < y.node;
  return x.point < y.point;
}

bool netless(const netaddr& x, const netaddr& y) {
  if (x.net != y.net) return x.net < y.net;
  if (x.node != y.node) return x.node < y.node;
  if (x.zone != y.zone) return x.zone < y.zone;
  return x.point < y.point;
}

bool samepath(const netaddr& x, const netaddr& y) {
  return x.net == y.net && x.node == y.node && x.point == y.point;
}

// One PATH word: "net/node[.point]" or "node[.point]" with the net carried over.
netaddr pathentry(const std::string& w, uint16_t lastnet) {
  netaddr e;
  e.net = lastnet;
  size_t slash = w.find('/');
  const char* p = w.c_str();
  if (slash != std::string::npos) {
    e.net = number(p);
    p = w.c_str() + slash + 1;
  }
  e.node = number(p);
  size_t dot = w.find('.', slash == std::string::npos ? 0 : slash);
  e.point = dot != std::string::npos ? number(w.c_str() + dot + 1) : 0;
  return e;
}

// The next line of the text from the line reader's position, whole however
// long it is: the line reader hands long lines out in pieces, and a piece
// would cut an address in two.
bool wholeline(std::string& out) {
  const char* t = msg.text;
  size_t len = msg.textlen;
  size_t off = msg.readoff;
  while (off < len && (t[off] == '\r' || t[off] == '\n')) off++;
  if (off >= len || t[off] == '\0') {
    msg.readoff = static_cast<uint16_t>(off);
    return false;
  }
  size_t e = off;
  while (e < len && t[e] != '\0' && t[e] != '\r' && t[e] != '\n') e++;
  out.assign(t + off, e - off);
  msg.readoff = static_cast<uint16_t>(e < len && t[e] != '\0' ? e + 1 : e);
  return true;
}

void readseenby(long at, bool allseenform) {
  netaddr running = msg.orig;
  if (running.zone == 0) running.zone = primaryzone();
  msg.readoff = static_cast<uint16_t>(at);
  std::string line;
  std::vector<std::string>& w = words;
  while (wholeline(line)) {
    splitwords(line, w);
    if (w.empty()) break;
    bool seen = strieq(w[0], "SEEN-BY:") || strieq(w[0], "\x01SEEN-BY:") ||
                (allseenform && strieq(w[0], "\x01" "ALLSEEN:"));
    if (!seen) break;
    for (size_t i = 1; i < w.size(); i++) {
      parseaddrrel(running, w[i].c_str());
      seenbylist.add(running);
    }
  }
}

void readpath(long at) {
  msg.readoff = static_cast<uint16_t>(at);
  std::string line;
  uint16_t lastnet = 0;
  std::vector<std::string>& w = words;
  while (wholeline(line)) {
    splitwords(line, w);
    if (w.empty() || w[0].size() < 2 || !strieq(w[0].substr(1), "PATH:")) break;
    for (size_t i = 1; i < w.size(); i++) {
      netaddr e = pathentry(w[i], lastnet);
      lastnet = e.net;
      pathlist.add(e);
    }
  }
}

}  // namespace

namespace {

// One piece of the text as the line reader hands it out: CR and LF skipped,
// then up to kMaxLine characters; a CR, LF or NUL that ends it is consumed.
bool nextpiece(const char* t, size_t len, size_t& off, size_t& start, size_t& n) {
  while (off < len && (t[off] == '\r' || t[off] == '\n')) off++;
  if (off >= len) return false;
  start = off;
  n = 0;
  while (off < len && n < kMaxLine) {
    char c = t[off];
    if (c == '\r' || c == '\n' || c == '\0') {
      off++;
      break;
    }
    n++;
    off++;
  }
  return true;
}

bool startsarea(const char* p, size_t n) {
  static const char kArea[] = "AREA:";
  if (n < 5) return false;
  for (size_t i = 0; i < 5; i++)
    if (std::toupper(static_cast<unsigned char>(p[i])) != kArea[i]) return false;
  return true;
}

}  // namespace

void splitmsg(const char* tag) {
  msg.hasorigin = false;
  if (msg.text == nullptr) return;
  size_t full = std::strlen(msg.text);
  msg.textlen = static_cast<uint16_t>(full > 0xFFFF ? 0xFFFF : full);
  msg.readoff = 0;
  kludgebuf[0] = '\0';
  seenbuf[0] = '\0';
  msg.kludges = kludgebuf;
  msg.seenby = seenbuf;
  if (tag != nullptr)
    msg.area = std::string(tag).substr(0, kTagMax);
  else
    msg.area.clear();

  // The control lines at the top, in one pass: AREA: lines (with or without
  // ^A) give the tag, and the body starts after the line before the first
  // line that is neither, so empty lines in front of it stay in the body.
  // Whether the message is netmail is known only after the last of them, so
  // the ^A lines are taken afterwards, in their order.
  const char* t = msg.text;
  size_t len = msg.textlen;
  size_t off = 0, body = 0, start = 0, n = 0;
  struct piece {
    size_t start, n;
  };
  static std::vector<piece> kludges;  // kept between messages for its room
  kludges.clear();
  for (;;) {
    size_t before = off;
    if (!nextpiece(t, len, off, start, n)) {
      body = off;
      break;
    }
    const char* p = t + start;
    bool kludge = n > 0 && p[0] == '\x01';
    if (!kludge && !startsarea(p, n)) {
      body = before;
      break;
    }
    if (tag == nullptr && (!kludge || startsarea(p + 1, n - 1))) {
      std::string line(p, n < kTagLine ? n : kTagLine);
      settag(line.substr(kludge ? 6 : 5));
    }
    if (kludge) kludges.push_back(piece{start, n});
  }

  bool netmail = msg.area.empty();
  size_t used = 0;
  for (const piece& k : kludges) {
    const char* p = t + k.start;
    if (netmail && k.n >= 5) {
      // INTL gives every netmail its zones (FTS-4001); whether it is ours or
      // in transit is decided from the addresses it gives.
      if (std::memcmp(p, "\x01" "FMPT", 5) == 0) {
        msg.orig.point = number(std::string(p, k.n).c_str() + 5);
        continue;
      }
      if (std::memcmp(p, "\x01TOPT", 5) == 0) {
        msg.dest.point = number(std::string(p, k.n).c_str() + 5);
        continue;
      }
      if (std::memcmp(p, "\x01INTL", 5) == 0) {
        std::vector<std::string> w = splitwords(std::string(p + 5, k.n - 5));
        if (w.size() >= 1) intladdr(msg.dest, w[0]);
        if (w.size() >= 2) intladdr(msg.orig, w[1]);
      }
    }
    // A line that does not fit is dropped.
    if (used + k.n + 2 <= kKludgeBufSize) {
      std::memcpy(kludgebuf + used, p, k.n);
      kludgebuf[used + k.n] = '\r';
      used += k.n + 1;
      kludgebuf[used] = '\0';
    }
  }
  msg.text += body;
  msg.textlen = static_cast<uint16_t>(msg.textlen - body);
  msg.readoff = 0;

  seenbylist.clear();
  pathlist.clear();
  seenbyref.clear();
  if (netmail) return;

  // SEEN-BY and PATH lines after the origin line.
  tailmarks tail = findtail(msg.text, cfg.allseen);
  long origin = tail.origin;
  long seen = tail.seenby;
  bool allseenform = tail.allseenform;
  long path = tail.path;
  msg.hasorigin = origin >= 0;
  if (cfg.diag) {
    conmsg("origin=%d, msg.seenby=%d, allseen=%d\n", static_cast<int>(origin),
           static_cast<int>(seen), allseenform ? 1 : 0);
    waitkey();
  }

  if (seen >= 0) readseenby(seen, allseenform);

  uint16_t purezone = 0;
  if (cfg.zonepure) {
    arearec* area = findarea(msg.area);
    if (area != nullptr && !area->links.empty()) {
      purezone = area->links[0].zone;
      msg.orig.zone = purezone;
      msg.dest.zone = purezone;
    }
  }
  netaddr o = msg.orig;
  if (o.zone == 0) o.zone = primaryzone();
  addr2fakenet(o);
  seenbylist.add(o);
  for (int i = 0; i < ownaddrs.count; i++) {
    if (ownaddrs.hidden & (1u << i)) continue;
    netaddr a = ownaddrs.address[i];
    if (purezone != 0 && a.zone != purezone) continue;
    if (a.point != 0 && ownaddrs.fakenet[i] != 0) a = netaddr{a.zone, ownaddrs.fakenet[i], a.point, 0};
    seenbylist.add(a);
  }
  addaddtoseen();
  if (purezone != 0)
    for (int i = 0; i < seenbylist.count; i++) seenbylist.a[i].zone = purezone;
  seenbyref = seenbylist;

  if (path >= 0) readpath(path);

  // The body ends before the first of the SEEN-BY and PATH lines, with one CR.
  long cut = seen;
  if (path >= 0 && (cut < 0 || path < cut)) cut = path;
  if (cut >= 0) {
    size_t e = static_cast<size_t>(cut);
    while (e > 0 && (msg.text[e - 1] == '\r' || msg.text[e - 1] == '\n')) e--;
    msg.text[e] = '\r';
    msg.text[e + 1] = '\0';
    msg.textlen = static_cast<uint16_t>(e + 1);
  }
  msg.readoff = 0;
}

void sortseen(bool zoneorder) {
  std::stable_sort(seenbylist.a, seenbylist.a + seenbylist.count, zoneorder ? zoneless : netless);
}

void writeseenby(int zonefilter, const netaddr& own) {
  sortseen(zonefilter != 0);
  std::string line;
  if (zonefilter == -1) {
    netaddr prev;
    for (int i = 0; i < seenbylist.count; i++) {
      const netaddr& e = seenbylist.a[i];
      if (line.empty()) {
        line = "\x01" "ALLSEEN: ";
        putaddr(line, e.zone, e.net, e.node);
      } else if (e.zone != prev.zone) {
        putaddr(line, e.zone, e.net, e.node);
      } else if (e.net != prev.net) {
        putaddr(line, e.net, e.node);
      } else if (e.node != prev.node) {
        putnum(line, e.node);
      }
      if (e.point) {
        line += '.';
        putnum(line, e.point);
      }
      line += ' ';
      prev = e;
      if (line.size() > kSeenLineMax) {
        appendseen(line);
        line.clear();
      }
    }
  } else {
    uint16_t lastnet = 0;
    for (int i = 0; i < seenbylist.count; i++) {
      const netaddr& e = seenbylist.a[i];
      if (e.point != 0) continue;
      if (e.zone != 0 && zonefilter != 0 && e.zone != zonefilter) continue;
      if (cfg.bossof != 0 && e.net == cfg.bossof) continue;
      if (line.empty()) {
        line = "SEEN-BY: ";
        putaddr(line, e.net, e.node);
      } else if (e.net == lastnet) {
        line += ' ';
        putnum(line, e.node);
      } else {
        line += ' ';
        putaddr(line, e.net, e.node);
      }
      lastnet = e.net;
      if (line.size() > kSeenLineMax) {
        appendseen(line);
        line.clear();
      }
    }
  }
  if (!line.empty()) appendseen(line);

  // A point of ours at the head of the PATH appears in fakenet form, or not at all.
  if (!cfg.dboss && pathlist.count > 0 && pathlist.a[0].point != 0) {
    netaddr& first = pathlist.a[0];
    for (int i = 0; i < ownaddrs.count; i++) {
      if (ownaddrs.address[i].net != first.net || ownaddrs.address[i].node != first.node) continue;
      if (ownaddrs.fakenet[i] != 0) {
        first = netaddr{0, ownaddrs.fakenet[i], first.point, 0};
      } else {
        std::memmove(pathlist.a, pathlist.a + 1, sizeof(netaddr) * (pathlist.count - 1));
        pathlist.count--;
      }
      break;
    }
  }
  // A PATH that already ends with this system (a gated copy starts with the
  // gating address) does not get it twice, or the next system's circular-path
  // check would refuse the message.
  netaddr self{0, own.net, own.node, own.point};
  bool endsown = pathlist.count > 0 && samepath(pathlist.a[pathlist.count - 1], self);
  bool added = !endsown && pathlist.count < kMaxSeen;
  if (added) pathlist.add(self);

  // Nodes of the same net as the entry written before them are written alone.
  line = "\x01PATH:";
  bool firstofline = true;
  uint16_t lastnet = 0;
  for (int i = 0; i < pathlist.count; i++) {
    const netaddr& e = pathlist.a[i];
    if (e.point != 0 && !cfg.dboss) continue;
    line += ' ';
    if (!firstofline && e.net == lastnet)
      putnum(line, e.node);
    else
      putaddr(line, e.net, e.node);
    if (cfg.dboss && e.point != 0) {
      line += '.';
      putnum(line, e.point);
    }
    lastnet = e.net;
    firstofline = false;
    if (line.size() > kSeenLineMax) {
      appendseen(line);
      line = "\x01PATH:";
      firstofline = true;
    }
  }
  if (!firstofline) appendseen(line);
  if (added) pathlist.count--;
}

bool alreadyseen(const netaddr& a) {
  for (int i = 0; i < seenbyref.count; i++)
    if (seenbyref.a[i].zone == a.zone && samepath(seenbyref.a[i], a)) return true;
  for (int i = 0; i < pathlist.count; i++)
    if (samepath(pathlist.a[i], a)) return true;
  return false;
}

netaddr originfor(uint32_t origmask, uint16_t zone) {
  auto inmask = [origmask](int i) { return origmask == 0 || (origmask & (1u << i)) != 0; };
  for (int i = 0; i < ownaddrs.count; i++)
    if (inmask(i) && ownaddrs.address[i].zone == zone) return ownaddrs.address[i];
  for (int i = 0; i < ownaddrs.count; i++)
    if (inmask(i)) return ownaddrs.address[i];
  return ownaddrs.count > 0 ? ownaddrs.address[0] : netaddr{};
}

void dedupeseen() {
  sortseen(true);
  seenbylist.count = static_cast<int>(
      std::unique(seenbylist.a, seenbylist.a + seenbylist.count, addreq) - seenbylist.a);
}

int forwardecho(arearec* area) {
  forwardfailed = false;
  if (area == nullptr) return 0;
  size_t base = std::strlen(seenbuf);
  if (area->links.empty()) return 0;

  for (const netaddr& l : area->links) seenbylist.add(l);
  dedupeseen();

  int written = 0;
  bool first = true;
  bool msgidadded = false;
  uint16_t zone = 0;
  netaddr own = ownaddrs.count > 0 ? ownaddrs.address[0] : netaddr{};
  bool shown = false;
  netaddr lastshown;
  for (const netaddr& link : area->links) {
    if (first || link.zone != zone) {
      first = false;
      zone = link.zone;
      own = originfor(area->origmask, link.zone);
      seenbuf[base] = '\0';
      if ((msg.flagsb & kFlagLocal) && !msgidadded) {
        msg.orig = own;
        addmsgid();
        msgidadded = true;
      }
      writeseenby(cfg.allseen ? 0 : link.zone, own);
    }
    if (alreadyseen(link)) continue;
    if (!cfg.quiet) {
      std::string s;
      if (!shown || link.zone != lastshown.zone)
        s = strprintf("%u:%u/%u", link.zone, link.net, link.node);
      else if (link.net != lastshown.net)
        s = strprintf("%u/%u", link.net, link.node);
      else
        s = strprintf("%u", link.node);
      s += link.point ? strprintf(".%u ", link.point) : std::string(" ");
      conmsg("%s", s.c_str());
      shown = true;
      lastshown = link;
    }
    // The packet writer may turn addresses into fakenet forms: each link starts afresh.
    msg.orig = own;
    msg.dest = link;
    if (packmsg())
      written = 1;
    else
      forwardfailed = true;
  }
  msg.orig = own;
  if (cfg.allseen) {
    seenbuf[base] = '\0';
    writeseenby(-1, own);
  } else if (!cfg.zonepure) {
    seenbuf[base] = '\0';
    writeseenby(0, own);
  }
  return written;
}
