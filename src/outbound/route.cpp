// Route statements: keeping them, matching address lists, and the look-ups
// for route targets, flavours and archivers; re-addressing outbound packets.
#include "outbound/route.h"

#include <cctype>
#include <cstring>

#include "config/config.h"
#include "outbound/bundle.h"
#include "outbound/pktpwd.h"
#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/bfile.h"
#include "support/bytes.h"
#include "support/strutil.h"
#include "toss/msgrec.h"
#include "toss/pkt.h"

// Keeps the configuration's routing lines in `routes`, which storerouteinfo must fill before the
// look-ups can find anything. The look-ups scan it in file order and stop at the first statement
// that decides, so moving a line can change the result. Address lists all go through matchaddr,
// which tests word by word with matchword. reroutepkt applies routefor to a packet header on disk
// and rewrites that header when the destination changed. pntaddr does not use the statements: it
// works from a file name and the current directory.
routestate routes;

namespace {

constexpr size_t kCfgLine = 1020;  // characters of a configuration line read

constexpr const char* kRouteWords[] = {"ROUTE",  "ARCDEF",    "USE",    "CRASH",  "DIRECT",
                                       "HOLD",   "IMMEDIATE", "NORMAL", "NOROUTE"};

uint16_t primaryzone() { return ownaddrs.count > 0 ? ownaddrs.address[0].zone : 0; }

bool isdigitch(char c) { return c >= '0' && c <= '9'; }

// Stops at the first character that is not a digit and gives 0 when there is none, which matchword
// takes as "part not given". Values wrap at 16 bits: 65537 becomes 1.
uint16_t readnum(const std::string& s, size_t from = 0) {
  uint16_t v = 0;
  for (size_t i = from; i < s.size() && isdigitch(s[i]); i++)
    v = static_cast<uint16_t>(v * 10 + (s[i] - '0'));
  return v;
}

// The flavour of a flavour word or keyword's first letter.
int flavourletter(const std::string& w) {
  switch (w.empty() ? 0 : std::toupper(static_cast<unsigned char>(w[0]))) {
    case 'C': return kCrash;
    case 'H': return kHold;
    case 'D': return kDirect;
    case 'I': return kImmediate;
    default: return kNormal;
  }
}

bool isflavourkw(const std::string& kw) {
  return strieq(kw, "IMMEDIATE") || strieq(kw, "CRASH") || strieq(kw, "HOLD") ||
         strieq(kw, "DIRECT") || strieq(kw, "NORMAL");
}

// Index of the target word of a ROUTE statement (after an optional flavour
// word), or 0 when it has none.
size_t routetarget(const routestmt& s, bool& flavoured) {
  flavoured = false;
  if (s.words.size() < 2) return 0;
  const std::string& w = s.words[1];
  if (!isdigitch(w[0]) && std::toupper(static_cast<unsigned char>(w[0])) != 'A') {
    flavoured = true;
    return s.words.size() > 2 ? 2 : 0;
  }
  return 1;
}

// One word of an address list against the address, with the running default
// address carried from word to word.
bool matchword(const netaddr& a, uint16_t zone, const std::string& word, netaddr& cur,
               bool namedpoints) {
  // Tells whether the address itself is a point of an own node; a word that gives just the node
  // does not cover such a point.
  bool ownpoint = a.point != 0 && bossindex(a) != 0;
  // A wildcard covers the points of the own nodes unless they must be named,
  // also when the address is a point's fakenet form.
  netaddr pointform = a;
  fakenet2addr(pointform);
  bool served = pointform.point != 0 && bossindex(pointform) != 0;
  bool wild = !(namedpoints && served);
  if (strieq(word, "ALL")) return wild;
  std::string rest = word;
  size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    if (istarts(rest, "ALL")) return wild;
    uint16_t z = readnum(rest);
    // Parts a word gives are stored in `cur` even when the match then fails, because later words
    // build on them. After "2:5020/1", the word "7" means 2:5020/7.
    if (z) cur.zone = z;
    if (zone != cur.zone) return false;
    rest = rest.substr(colon + 1);
    // A new zone drops the net carried from earlier words, so the old net cannot be compared with
    // an address of the new zone.
    cur.net = 0;
  } else if (cur.zone && cur.zone != zone) {
    return false;
  }
  size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    if (istarts(rest, "ALL")) return wild;
    uint16_t n = readnum(rest);
    if (n) cur.net = n;
    if (a.net != cur.net) return false;
    rest = rest.substr(slash + 1);
  } else if (cur.net && cur.net != a.net) {
    return false;
  }
  if (istarts(rest, "ALL")) return wild;
  uint16_t node = readnum(rest);
  // A word such as ".3" has no node number and keeps the node carried so far.
  if (node) cur.node = node;
  if (a.node != cur.node) return false;
  size_t dot = rest.find('.');
  if (dot != std::string::npos) {
    std::string p = rest.substr(dot + 1);
    if (istarts(p, "ALL")) return wild;
    return readnum(p) == a.point;
  }
  // Without a point in the word, the node and the points of other systems' nodes match; points of
  // own nodes do not.
  return a.point == 0 || !ownpoint;
}

void fixzone(netaddr& a) {
  if (a.zone == 0) a.zone = primaryzone();
}

}  // namespace

void resetroutes() { routes = routestate{}; }

void storerouteinfo() {
  // Cleared first, so that a second call replaces the statements and does not add to them.
  routes = routestate{};
  forgetpktpwds();  // the file is read anew: its passwords too
  bfile* f = bopen(instartdir(cfg.configname), "rR");
  if (!f) {
    conmsg(" Error: configuration file vanished!\n\n");
    logmsg(1, "Error: Config file vanished!");
    vexit(1);
  }
  bsetbuf(f, 4096);
  char line[kCfgLine + 1];
  while (bgets(f, line, sizeof line)) {
    std::string text = stripcomment(line);
    std::vector<std::string> words = splitwords(text);
    if (words.empty()) continue;
    bool known = false;
    for (const char* kw : kRouteWords) known = known || strieq(words[0], kw);
    if (!known) continue;
    size_t b = 0, e = text.size();
    while (b < e && isblankch(text[b])) b++;
    while (e > b && isblankch(text[e - 1])) e--;
    // The text is kept beside the words because arcdefcmd needs the command line with its original
    // spacing.
    routes.stmts.push_back(routestmt{text.substr(b, e - b), words});
  }
  bclose(f);
}

void readroutes() { storerouteinfo(); }

bool matchaddr(const netaddr& a, const std::vector<std::string>& words, size_t first,
               bool firstonly, bool namedpoints) {
  // Zone 0 counts as the primary zone here, so callers may pass an address without one.
  uint16_t zone = a.zone ? a.zone : primaryzone();
  netaddr cur;
  if (ownaddrs.count > 0) {
    // The list starts from the primary address without its point, so a first word "7" means node 7
    // of the own net.
    cur = ownaddrs.address[0];
    cur.point = 0;
  }
  for (size_t i = first; i < words.size(); i++) {
    if (matchword(a, zone, words[i], cur, namedpoints)) return true;
    if (firstonly) break;
  }
  return false;
}

void routefor(netaddr& a) {
  for (const routestmt& s : routes.stmts) {
    const std::string& kw = s.words[0];
    if (strieq(kw, "ROUTE")) {
      bool flavoured;
      size_t t = routetarget(s, flavoured);
      if (t == 0) continue;
      netaddr target = parseaddr(s.words[t].c_str());
      if (target.net == 0 && target.node == 0) continue;  // no address to route to
      // Mail for the points this system serves goes elsewhere only when a
      // statement names them: a wildcard would take it from the boss they poll.
      if (matchaddr(a, s.words, t, false, true)) {
        a = target;
        break;
      }
    } else if (strieq(kw, "NOROUTE") || strieq(kw, "CRASH") || strieq(kw, "HOLD") ||
               strieq(kw, "DIRECT")) {
      // A match here ends the scan with the address unchanged, so such a line shields its
      // addresses from ROUTE lines below it. NORMAL and IMMEDIATE lines do not end it.
      if (s.words.size() > 1 && matchaddr(a, s.words, 1, false)) break;
    }
  }
  fixzone(a);
}

int flavorfor(const netaddr& a, bool targetonly) {
  for (const routestmt& s : routes.stmts) {
    const std::string& kw = s.words[0];
    if (isflavourkw(kw)) {
      // A flavour keyword alone on its line applies to every address that gets this far.
      if (s.words.size() == 1 || matchaddr(a, s.words, 1, false)) return flavourletter(kw);
    } else if (strieq(kw, "ROUTE")) {
      bool flavoured;
      size_t t = routetarget(s, flavoured);
      // A ROUTE without a flavour word says nothing about flavour, and the scan goes on.
      if (!flavoured || t == 0) continue;
      if (matchaddr(a, s.words, t, targetonly)) return flavourletter(s.words[1]);
    }
  }
  return kNormal;
}

std::string arcdefcmd(const std::string& name) {
  if (strieq(name, "NoArc")) return "";
  const routestmt* first = nullptr;
  const routestmt* found = nullptr;
  for (const routestmt& s : routes.stmts) {
    if (!strieq(s.words[0], "ARCDEF")) continue;
    if (!first) first = &s;
    if (s.words.size() > 1 && strieq(s.words[1], name)) {
      found = &s;
      break;
    }
  }
  if (!found) found = first;
  if (!found || found->words.size() < 2) return "";
  // The command line is the rest after the name, from its first non-blank.
  const std::string& t = found->text;
  size_t i = 0;
  // Skips the keyword and the name: "ARCDEF ZIP zip -j" leaves "zip -j".
  for (int w = 0; w < 2; w++) {
    while (i < t.size() && isblankch(t[i])) i++;
    while (i < t.size() && !isblankch(t[i])) i++;
  }
  while (i < t.size() && isblankch(t[i])) i++;
  std::string cmd = t.substr(i);
  while (!cmd.empty() && isblankch(cmd.back())) cmd.pop_back();
  return cmd;
}

std::string archiverfor(const netaddr& a) {
  std::string name;
  for (const routestmt& s : routes.stmts) {
    if (strieq(s.words[0], "USE") && s.words.size() > 2 && matchaddr(a, s.words, 2, false)) {
      name = s.words[1];
      break;
    }
  }
  // With no matching USE line the name is still empty, and arcdefcmd falls back to the first
  // ARCDEF.
  return arcdefcmd(name);
}

bool reroutepkt(const std::string& name, netaddr& before, netaddr& after) {
  int h = shareopen(name, kReadWrite, kDenyWrite, kOpenNoFollow);
  if (h < 0) return false;
  uint8_t hdr[kPktHdrSize];
  if (fileread(h, hdr, sizeof hdr) != static_cast<long>(sizeof hdr)) {
    fileclose(h);
    return false;
  }
  netaddr dest;
  dest.zone = get16(hdr + pkthdroff::kDestZone);
  dest.net = get16(hdr + pkthdroff::kDestNet);
  dest.node = get16(hdr + pkthdroff::kDestNode);
  dest.point = get16(hdr + pkthdroff::kDestPoint);
  addr2fakenet(dest);
  // Copied after the fakenet conversion, so that conversion alone does not count as a change and
  // cause a write.
  netaddr orig = dest;
  size_t dot = name.rfind('.');
  bool leftover = dot != std::string::npos && strieq(name.substr(dot), ".PKT");
  if (!leftover) routefor(dest);
  // Both sides get their zone before the comparison; otherwise a header with zone 0 would look
  // rerouted once routefor had filled the zone in.
  fixzone(orig);
  fixzone(dest);
  before = orig;
  after = dest;
  bool ok = true;
  if (!addreq(orig, dest)) {
    put16(hdr + pkthdroff::kDestZone, dest.zone);
    put16(hdr + pkthdroff::kDestNet, dest.net);
    put16(hdr + pkthdroff::kDestNode, dest.node);
    put16(hdr + pkthdroff::kDestPoint, dest.point);
    // The new destination's password, or none: the old one is not for its eyes.
    setpktpwd(dest, hdr + pkthdroff::kPassword);
    // The read left the position behind the header, so it goes back to the start to overwrite it
    // in place.
    ok = fileseek(h, 0, SEEK_SET) == 0 && filewriteall(h, hdr, sizeof hdr);
    if (ok) {
      std::string text = "Routing " + addrtext(orig) + " " + "to " + addrtext(dest);
      conmsg(" %s\n", text.c_str());
      logmsg(2, "%s", text.c_str());
    }
  }
  // A failed close also gives false, though `before` and `after` are already set by then.
  if (!fileclose(h)) ok = false;
  return ok;
}

netaddr pntaddr(const std::string& name) {
  std::string here = droptrailsep(currentdir());
  std::string last = pathbase(here);
  auto hexfield = [](const std::string& s, size_t from, size_t n) {
    // The start is held within the string because substr throws beyond its end; a short name
    // yields an empty field.
    return static_cast<uint32_t>(hexzone(s.substr(from < s.size() ? from : s.size(), n)));
  };
  auto zoneof = [](const std::string& dir) -> uint16_t {
    size_t dot = dir.rfind('.');
    if (dot == std::string::npos) return primaryzone();
    return static_cast<uint16_t>(hexzone(dir.substr(dot + 1, 3)));
  };
  netaddr a;
  size_t dot = last.rfind('.');
  // In a .PNT directory the directory name holds net and node and the file name the point; the
  // zone comes from the parent's extension. In "OUT.002/13880064.PNT", file "00000003.OUT" is
  // 2:5000/100.3, since hexadecimal 1388 is 5000 and 64 is 100.
  if (dot != std::string::npos && strieq(last.substr(dot), ".PNT")) {
    a.net = static_cast<uint16_t>(hexfield(last, 0, 4));
    a.node = static_cast<uint16_t>(hexfield(last, 4, 4));
    a.point = static_cast<uint16_t>(hexfield(name, 0, 8));
    a.zone = zoneof(pathbase(pathdir(here)));
  } else {
    a.net = static_cast<uint16_t>(hexfield(name, 0, 4));
    a.node = static_cast<uint16_t>(hexfield(name, 4, 4));
    // Outside a .PNT directory the current directory's own extension gives the zone, or the
    // primary zone when it has none.
    a.zone = zoneof(last);
  }
  return a;
}
