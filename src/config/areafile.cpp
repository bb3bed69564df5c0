// The area file reader: area lines, the /AND, /FROM, /ORG, /GATE and /BRIDGE
// control lines, and the origin-line table.
#include <new>
#include <string>
#include <vector>

#include "config/addr.h"
#include "config/areas.h"
#include "config/config.h"
#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/bfile.h"
#include "support/strutil.h"

namespace {

constexpr size_t kAreaLine = 1020;  // a line of at most 1019 characters
constexpr size_t kOriginText = 65;  // longest origin line
constexpr const char* kDefaultOrigin = "Default origin line appended by Velmaris";

// What the lines read so far leave for the lines that follow.
struct areareader {
  int lineno = 0;            // number of the current line, from 1
  std::string line;          // the current line without its comment, for messages
  uint32_t frommask = 0;     // origin-address mask of /FROM
  int orgindex = 0;          // origin-line index of /ORG
  bool bridgein = false;     // /BRIDGE IN
  bool bridgeout = false;    // /BRIDGE OUT
  std::string lasttag;       // tag of the area stored last
  uint32_t lasthash = 0;     // its hash, 0 = none stored yet
  uint32_t pendingand = 0;   // /AND partner for the next area stored
  uint32_t pendinggate = 0;  // /GATE partner for the next area stored
  bool partners = false;     // some area was given a partner
};

bool iscontrolword(const std::string& w) {
  return strieq(w, "/AND") || strieq(w, "/FROM") || strieq(w, "/ORG") || strieq(w, "/GATE") ||
         strieq(w, "/BRIDGE");
}

// A *.MSG directory: a drive and directory, or a native path.
bool ismsgdir(const std::string& w) {
  if (iscontrolword(w)) return false;
  if (w.size() >= 2 && w[1] == ':') return true;
  return w[0] == '/' || w.compare(0, 2, "./") == 0 || w.compare(0, 3, "../") == 0;
}

bool isdigitch(char c) { return c >= '0' && c <= '9'; }

// An own address in a /GATE line: digits and ':' '/' '.' only.
bool isaddrword(const std::string& w) {
  for (char c : w)
    if (!isdigitch(c) && c != ':' && c != '/' && c != '.') return false;
  return !w.empty();
}

// The decimal number at the start of s (0 without digits), held below overflow.
int leadingnumber(const char* s) {
  long v = 0;
  while (isdigitch(*s)) {
    v = v * 10 + (*s++ - '0');
    if (v > 999999999) v = 999999999;
  }
  return static_cast<int>(v);
}

netaddr primary() { return ownaddrs.address[0]; }

void nonsense(const areareader& rd) {
  if (rd.lineno <= 1) return;  // the first line traditionally holds the origin line
  conmsg(" Nonsense in areafile? \"%.55s\"\n", rd.line.c_str());
  logmsg(1, "Nonsense in areafile? \"%.30s\"", rd.line.c_str());
}

// Stores the area of an area line whose tag is known; the words from `first`
// on are its links.
void storeline(areareader& rd, int type, int hudsonbase, int board, const std::string& tag,
               const char* path, uint32_t origmask, const std::vector<std::string>& words,
               size_t first) {
  if (strieq(tag, "NETMAIL")) {
    conmsg(" \"Netmail\" area found in AREAS.BBS, ignored.\n");
    return;
  }
  size_t count = first < words.size() ? words.size() - first : 0;
  if (count > static_cast<size_t>(kMaxLinks)) {
    conmsg(" Too many links for area %s, only %d used\n", tag.c_str(), kMaxLinks);
    logmsg(1, "Too many links for area %s, only %d used", tag.c_str(), kMaxLinks);
    count = kMaxLinks;
  }
  std::vector<netaddr> links;
  try {
    links.reserve(count);
  } catch (const std::bad_alloc&) {
    conmsg(" Error: Out of memory in storeareafile()!\n");
    logmsg(1, "Error: Out of memory in storeareafile()!");
    vexit(2);
  }
  netaddr running = primary();
  for (size_t i = 0; i < count; i++) {
    parseaddrrel(running, words[first + i].c_str());
    netaddr link = running;
    if (link.zone == 0) link.zone = primary().zone;
    if (cfg.zonepure && !links.empty() && link.zone != links[0].zone) {
      conmsg("Error: can't send an area to multiple zones when ZONEPURE is active!\n");
      logmsg(1, "Error: areas can be sent to only one zone with ZONEPURE");
      vexit(3);
    }
    links.push_back(link);
  }
  arearec* a = storeareafile(type, hudsonbase, board, tag, path, origmask, rd.orgindex,
                             rd.pendingand, rd.pendinggate);
  a->bridgein = rd.bridgein;
  a->bridgeout = rd.bridgeout;
  a->links = std::move(links);
  if (rd.pendingand != 0 || rd.pendinggate != 0) rd.partners = true;
  rd.pendingand = 0;
  rd.pendinggate = 0;
  rd.lasttag = tag;
  rd.lasthash = a->taghash;
}

// An area line from words[first] on: the base word, the tag (or `fixedtag`,
// when given, and every following word is a link), the links.
void arealine(areareader& rd, const std::vector<std::string>& words, size_t first,
              const std::string* fixedtag) {
  if (first >= words.size()) return;
  const std::string& w = words[first];
  int type = kPassThrough;
  int hudsonbase = 0;
  int board = 0;
  std::string path;
  bool haspath = false;
  if (strieq(w, "P") || w[0] == '#') {
    type = kPassThrough;
  } else if (ismsgdir(w)) {
    type = kMsgArea;
    // The jobs work in other directories: a relative directory is taken
    // from the start directory; messages show it as written.
    std::string shown = strupper(w);
    path = absolutepath(shown, run.startdir);
    haspath = true;
    if (!direxists(path) && !run.lookonly) {
      // Created with the letter case the sysop wrote.
      if (!makedir(absolutepath(w, run.startdir))) {
        conmsg(" Error: Can't create directory %s!\n", shown.c_str());
        logmsg(1, "Error: Can't create dir %s", shown.c_str());
        vexit(1);
      }
      conmsg(" Created message directory %s\n", shown.c_str());
      logmsg(1, "Created msg dir %s", shown.c_str());
    }
  } else if (isdigitch(w[0])) {
    type = kHudsonArea;
    if (!cfg.hudson) {
      conmsg(" Error: can't use Hudson-bases without a MSGDIR!\n");
      logmsg(1, "Error: MSGDIR needed for Hudson base!");
      vexit(1);
    }
    board = leadingnumber(w.c_str());
    if (board < 1 || board > kMaxBoards) {
      conmsg(" Error: Hudson area number %d is out of range (1-200)\n\"%.78s\"", board,
             rd.line.c_str());
      logmsg(1, "Error: Hudson area number %d is out of range (1-200)", board);
      vexit(1);
    }
    size_t at = w.find('@');
    if (at != std::string::npos && at + 1 < w.size()) {
      hudsonbase = hudsondir(w.substr(at + 1));
    } else if (hudsonbases.empty() && !cfg.msgdir.empty()) {
      hudsondir(cfg.msgdir);  // the MSGDIR base is entry 0
    }
  } else if (w[0] == '!') {
    type = kSpitfireArea;
    if (cfg.sfmsgdir.empty()) {
      conmsg(" Error: You must define an SFMSGDIR to use SPITFIRE areas!\n");
      logmsg(1, "Error: SFMSGDIR directory needed!");
      vexit(1);
    }
    board = leadingnumber(w.c_str() + 1);
  } else if (w[0] == '$') {
    type = kDollarArea;
    path = w.substr(1);
    haspath = true;
  } else if (w[0] == '=') {
    // A JAM base: its path without an extension, taken from the start
    // directory when relative; its directory is made as *.MSG ones are.
    type = kJamArea;
    if (w.size() < 2) {
      nonsense(rd);
      return;
    }
    path = absolutepath(w.substr(1), run.startdir);
    haspath = true;
    std::string dir = pathdir(path);
    if (!dir.empty() && !direxists(dir) && !run.lookonly) {
      std::string shown = strupper(pathdir(w.substr(1)));
      if (!makedir(dir)) {
        conmsg(" Error: Can't create directory %s!\n", shown.c_str());
        logmsg(1, "Error: Can't create dir %s", shown.c_str());
        vexit(1);
      }
      conmsg(" Created message directory %s\n", shown.c_str());
      logmsg(1, "Created msg dir %s", shown.c_str());
    }
  } else if (w[0] == '%') {
    type = kSyncArea;
    if (cfg.syncdir.empty()) {
      conmsg(" Error: you must define a SYNCDIR to use the Synchronet format!\n");
      logmsg(1, "Error: SYNCDIR needed!");
      vexit(1);
    }
    path = w.substr(1);
    haspath = true;
  } else {
    nonsense(rd);
    return;
  }
  const char* p = haspath ? path.c_str() : nullptr;
  if (fixedtag != nullptr) {
    storeline(rd, type, hudsonbase, board, *fixedtag, p, rd.frommask, words, first + 1);
  } else if (first + 1 < words.size()) {
    storeline(rd, type, hudsonbase, board, words[first + 1], p, rd.frommask, words, first + 2);
  } else {
    nonsense(rd);  // no tag
  }
}

void fromline(areareader& rd, const std::vector<std::string>& words) {
  uint32_t mask = 0;
  for (size_t i = 1; i < words.size(); i++) {
    netaddr a = primary();
    parseaddrrel(a, words[i].c_str());
    int idx = isouraddr(a);
    if (idx == 0) {
      conmsg(" Error: address in /FROM line is not one of ours!\n");
      logmsg(1, "Error: address in /FROM line is not one of ours");
      vexit(1);
    }
    mask |= 1u << (idx - 1);
  }
  rd.frommask = mask;
}

void orgline(areareader& rd, const std::vector<std::string>& words) {
  std::string text = restafter(rd.line, words[0]);
  if (text.size() > kOriginText) text.resize(kOriginText);
  for (size_t i = 0; i < originlines.size(); i++) {
    if (originlines[i] == text) {
      rd.orgindex = static_cast<int>(i);
      return;
    }
  }
  if (originlines.size() >= static_cast<size_t>(kMaxOrigins)) return;
  originlines.push_back(text);
  rd.orgindex = static_cast<int>(originlines.size() - 1);
}

void bridgeline(areareader& rd, const std::vector<std::string>& words) {
  rd.bridgein = false;
  rd.bridgeout = false;
  for (size_t i = 1; i < words.size(); i++) {
    if (strieq(words[i], "IN")) {
      rd.bridgein = true;
    } else if (strieq(words[i], "OUT")) {
      rd.bridgeout = true;
    } else {
      conmsg(" Unknown /BRIDGE option \"%s\"\n", words[i].c_str());
      logmsg(1, "Unknown /BRIDGE option \"%s\" in areafile", words[i].c_str());
    }
  }
}

void andline(areareader& rd, const std::vector<std::string>& words) {
  if (rd.lasthash == 0) return;
  if (rd.pendingand != 0) {
    conmsg(" Error: You cannot use multiple /ANDs for the same echo\n");
    logmsg(1, "Error: Cannot use multiple /ANDs for the same echo");
    vexit(1);
  }
  rd.pendingand = rd.lasthash;
  std::string tag = "&" + rd.lasttag;
  arealine(rd, words, 1, &tag);
}

void gateline(areareader& rd, const std::vector<std::string>& words) {
  if (rd.lasthash == 0) return;
  uint32_t mask = 0;
  bool own = false;
  size_t i = 1;
  for (; i < words.size() && isaddrword(words[i]); i++) {
    netaddr a = primary();
    parseaddrrel(a, words[i].c_str());
    int idx = isouraddr(a);
    if (idx == 0) {
      std::string at = addrtext(a);
      conmsg(" Error: origin address %s in /GATE line is not one of ours!\n", at.c_str());
      logmsg(1, "Error: origin address %s in /GATE line is not one of ours", at.c_str());
      vexit(1);
    }
    mask |= 1u << (idx - 1);
    own = true;
  }
  if (i >= words.size()) {
    nonsense(rd);  // no tag
    return;
  }
  rd.pendinggate = rd.lasthash;
  storeline(rd, kPassThrough, 0, 0, words[i], nullptr, own ? mask : rd.frommask, words, i + 1);
  rd.pendinggate = 0;  // a /GATE line that made no area leaves no partner behind
}

// Makes every /AND and /GATE partner link mutual.
void linkpartners() {
  for (arearec* a = firstarea(0); a != nullptr; a = nextarea()) {
    uint32_t self = a->taghash;
    uint32_t andhash = a->andhash;
    uint32_t gatehash = a->gatehash;
    if (andhash != 0) {
      if (arearec* b = findhash(andhash)) b->andhash = self;
    }
    if (gatehash != 0) {
      if (arearec* b = findhash(gatehash)) b->gatehash = self;
    }
  }
}

}  // namespace

void readareafile() {
  if (originlines.empty()) originlines.push_back(cfg.system.empty() ? kDefaultOrigin : cfg.system);
  std::string name = cfg.areafile.empty() ? "AREAS.BBS" : cfg.areafile;
  bool entered = !run.startdir.empty();
  if (entered) enterdir(run.startdir);
  bfile* f = bopen(name, "rR");
  if (f == nullptr) {
    conmsg(" Error: could not find %s!\n\n", strupper(name).c_str());
    vexit(3);
  }
  bsetbuf(f, 4096);

  if (!cfg.maildir.empty())
    storeareafile(kMsgArea, 0, 0, "Netmail", cfg.maildir.c_str(), 0, 0, 0, 0);
  if (cfg.hudson && cfg.netboard != 0) {
    if (hudsonbases.empty() && !cfg.msgdir.empty()) hudsondir(cfg.msgdir);
    storeareafile(kHudsonArea, 0, cfg.netboard, "Netmail", nullptr, 0, 0, 0, 0);
  }
  if (cfg.spitfire && cfg.sfnetboard != 0)
    storeareafile(kSpitfireArea, 0, cfg.sfnetboard, "Netmail", nullptr, 0, 0, 0, 0);
  if (!cfg.jamnetmail.empty())
    storeareafile(kJamArea, 0, 0, "Netmail", cfg.jamnetmail.c_str(), 0, 0, 0, 0);

  areareader rd;
  char buf[kAreaLine];
  while (bgets(f, buf, sizeof buf) != 0) {
    rd.lineno++;
    rd.line = stripcomment(buf);
    while (!rd.line.empty() && isblankch(rd.line.back())) rd.line.pop_back();
    std::vector<std::string> words = splitwords(rd.line);
    if (words.empty()) continue;
    const std::string& w = words[0];
    if (strieq(w, "/AND")) {
      andline(rd, words);
    } else if (strieq(w, "/FROM")) {
      fromline(rd, words);
    } else if (strieq(w, "/ORG")) {
      orgline(rd, words);
    } else if (strieq(w, "/GATE")) {
      gateline(rd, words);
    } else if (strieq(w, "/BRIDGE")) {
      bridgeline(rd, words);
    } else {
      arealine(rd, words, 0, nullptr);
    }
  }
  bclose(f);
  if (entered) leavedir();
  finishareas();
  if (rd.partners) linkpartners();
}
