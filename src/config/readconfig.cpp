// The configuration reader: keyword lines into the configuration state, the
// blocks other readers take later, and FORWARD statements.
#include <cstdint>
#include <string>
#include <vector>

#include "config/addr.h"
#include "config/areas.h"
#include "config/cfgcheck.h"
#include "config/config.h"
#include "msgbase/synchronet/synccfg.h"
#include "platform/platform.h"
#include "run/keys.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/bfile.h"
#include "support/strutil.h"

// Turns the configuration file into settings, one line at a time. readconfig opens the file and
// passes each line to doline, which splits it and looks its keyword up among the switches, then
// the keywords with arguments, then the ignored words. Handlers store their result at once in cfg,
// the own addresses, the Hudson base table or the drive map, so a handler that needs the primary
// address sees only what earlier lines gave. Block keywords read on from the same open file, so
// the main loop resumes after their END. Defaults that depend on a setting being absent are filled
// in after the last line, just before checkconfig.
cfgstate cfg;

namespace {

constexpr size_t kLineMax = 1020;     // keyword lines: at most 1019 characters
constexpr size_t kBlockLineMax = 250; // block lines: at most 249 characters
constexpr size_t kNameMax = 79;       // SYSOP, SYSOPCVT, FORWARD and NOTOSS texts
constexpr size_t kSystemMax = 65;     // default origin line
constexpr size_t kTearMax = 35;       // RETEAR USE text
constexpr const char* kDefaultOrigin = "Default origin line appended by Velmaris";

// One keyword line, comment removed.
struct cfgline {
  std::string text;                // the line up to its ';'
  std::vector<std::string> words;  // words[0] is the keyword
  std::string rest;                // text after the keyword and the blanks after it
  // Lets doforward cut the name straight out of text, where the offsets of its '@' and brackets
  // are counted too.
  size_t kwend = 0;                // offset just after the keyword in text

  // A missing argument reads as an empty string, so handlers can ask for word 1 without counting
  // the words first.
  std::string word(size_t i) const { return i < words.size() ? words[i] : std::string(); }
};

// Shared so that skipblock continues where the main loop stopped. It is null again once readconfig
// has closed the file.
bfile* cfgfile = nullptr;  // the configuration file while it is read

[[noreturn]] void fatal(const char* text) {
  conmsg("%s", text);
  vexit(1);
}

// Decimal digits up to the first non-digit; none give 0.
uint32_t number(const std::string& w) {
  uint32_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') break;
    // "12K" gives 1, then 12, and stops at the K; "-5" stops at once and gives 0. The arithmetic
    // is unsigned, so a value past 32 bits wraps around.
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v;
}

std::string cut(const std::string& s, size_t max) { return s.size() > max ? s.substr(0, max) : s; }

bool endswithsep(const std::string& s) {
  return !s.empty() && (s.back() == '\\' || s.back() == '/');
}

// Gives 0 as long as no own address has been added, so the result depends on where in the file the
// caller's line stands.
uint16_t primaryzone() { return ownaddrs.count > 0 ? ownaddrs.address[0].zone : 0; }

// Skips the lines of a block up to its END line; false when the file ends first.
bool skipblock() {
  char buf[kBlockLineMax];
  // Each line read here is consumed for the main loop as well, which keeps the block's contents
  // from being taken for keywords.
  while (bgets(cfgfile, buf, sizeof buf)) {
    std::vector<std::string> w = splitwords(stripcomment(buf));
    if (!w.empty() && strieq(w[0], "END")) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Keywords that only set or clear one switch; words after them are ignored.

struct switchkeyword {
  const char* name;
  // A pointer to a member of cfgstate, so one loop in doline can set whichever switch a row names.
  bool cfgstate::*field;
  bool value;
};

// Several rows write the same field, and then the last line in the file wins. NODUPE clears the
// switch that DUPES and SIGDIR set, so a SIGDIR line after NODUPE turns the check on again.
const switchkeyword kSwitches[] = {
    {"FAKEPOINTS", &cfgstate::fakepoints, true},
    {"IMPORTBOSS", &cfgstate::importboss, true},
    {"NOIMPORTBOSS", &cfgstate::importboss, false},
    {"FUZZYZONE", &cfgstate::fuzzyzone, true},
    {"USEMSGZONE", &cfgstate::usemsgzone, true},
    {"ARCDEF", &cfgstate::arcdef, true},
    {"NOMERGEFLO", &cfgstate::nomergeflo, true},
    {"TULMA", &cfgstate::tulma, true},
    {"SWAP", &cfgstate::swap, true},
    {"TOSSCAN", &cfgstate::tosscan, true},
    {"SECURE", &cfgstate::secure, true},
    {"ROUTECHO", &cfgstate::routecho, true},
    {"NOFORWARD", &cfgstate::noforward, true},
    {"NONETPACK", &cfgstate::nonetpack, true},
    {"STOPSIGN", &cfgstate::stopsign, true},
    {"CHECKPATH", &cfgstate::checkpath, true},
    {"FORCEPRIVATE", &cfgstate::forceprivate, true},
    {"IMPORTALL", &cfgstate::importall, true},
    {"NOCHECKORG", &cfgstate::nocheckorg, true},
    {"KEEPATTRS", &cfgstate::keepattrs, true},
    {"KEEPNETMAIL", &cfgstate::keepnetmail, true},
    {"NOPVTECHO", &cfgstate::nopvtecho, true},
    {"ALLSEEN", &cfgstate::allseen, true},
    {"ZONEPURE", &cfgstate::zonepure, true},
    {"SILENTFWD", &cfgstate::silentfwd, true},
    {"SHOWARRIVED", &cfgstate::showarrived, true},
    {"NOSEATBELT", &cfgstate::seatbelt, false},
    {"NODUPE", &cfgstate::dupecheck, false},
    {"NEWDUPE", &cfgstate::olddupe, false},
    {"OLDDUPE", &cfgstate::olddupe, true},
    {"SCANALL", &cfgstate::scanall, true},
    {"SCANAFTERTOSS", &cfgstate::scanaftertoss, true},
    {"KILLSENT", &cfgstate::killsent, true},
    {"FORCEKILLSENT", &cfgstate::forcekillsent, true},
    {"SEEDHWM", &cfgstate::seedhwm, true},
    {"RESTRICT", &cfgstate::restrict_, true},
    {"FIXDATES", &cfgstate::fixdates, true},
    {"QUIET", &cfgstate::quiet, true},
    {"LINK", &cfgstate::link, true},
    {"NOLINK", &cfgstate::nolink, true},
    {"NOWARN", &cfgstate::nowarn, true},
    {"NOWATCHCLOCK", &cfgstate::nowatchclock, true},
    {"SHARE", &cfgstate::share, true},
};

// Words read silently here because other readers of the file use them, and
// keywords accepted without any effect.
const char* const kIgnored[] = {
    "END",  "CRASH",   "DIRECT", "HOLD",     "IMMEDIATE", "NORMAL",
    "ROUTE", "USE",    "NOROUTE", "PKTPWD",  "GROUPDEF",  "MAXMSGS",
    "NORESEND",
};

// ---------------------------------------------------------------------------
// Keywords with arguments.

void doaddress(const cfgline& l, bool hidden) {
  // One line may list several addresses; they are added in the order written.
  for (size_t i = 1; i < l.words.size(); i++) addownaddr(l.words[i].c_str(), hidden);
}

void dobossof(const cfgline& l) {
  bool ok = l.words.size() == 2;
  // The word count is tested first, because words[1] exists only when it is 2. An argument such as
  // "12a" is refused here, although number() would read it as 12.
  if (ok)
    for (char c : l.words[1])
      if (c < '0' || c > '9') ok = false;
  if (!ok) {
    conmsg(" Error: BOSSOF must be followed by a single number, the fakenet\n");
    conmsg(" of a 2D point system. Other usage can cause strange problems.\n\n");
    logmsg(1, "Error: BOSSOF used incorrectly in config file!");
    vexit(1);
  }
  cfg.bossof = static_cast<uint16_t>(number(l.words[1]));
}

void domsgdir(const cfgline& l) {
  // Set even when the directory is missing, so that checkconfig can then report the lacking
  // MSGDIR.
  cfg.hudson = true;
  if (!cfg.msgdir.empty() || l.word(1).empty()) return;  // set once, and only by a directory
  cfg.msgdir = droptrailsep(l.word(1));
  // The MSGDIR base has to be entry 0 of the table, which readconfig emptied before the first
  // line. The name is stored as written here; checkconfig makes it absolute later.
  if (hudsonbases.empty()) {
    hudsonbasedir base;
    base.dir = strupper(cfg.msgdir);
    hudsonbases.push_back(base);
  }
}

void dosyncdir(const cfgline& l) {
  std::string dir = l.word(1);
  // "C:\BBS" and "C:\BBS\" both end up as "C:\BBS\CTRL".
  if (!endswithsep(dir)) dir += '\\';
  cfg.syncdir = dir + "CTRL";
  cfg.synchronet = true;
  // The call takes no argument, so cfg.syncdir is filled in before it. A failure ends the run
  // here, before the rest of the file is read.
  if (!readsyncmaincfg()) {
    conmsg(" Error: Can't get Synchronet data from %s\\MAIN.CFG!\n", cfg.syncdir.c_str());
    logmsg(1, "Config error: Can't get Synchronet data from %s\\MAIN.CFG", cfg.syncdir.c_str());
    vexit(1);
  }
}

void dologtype(const cfgline& l) {
  std::string w = l.word(1);
  if (strieq(w, "FD")) {
    cfg.logtype = kLogFd;
  } else {
    // Any other word, or none at all, shows the warning and still selects the BINK format.
    if (!strieq(w, "BINK")) conmsg(" Unknown LOGTYPE \"%s\", must use BINK or FD\n", w.c_str());
    cfg.logtype = kLogBink;
  }
}

void douseintl(const cfgline& l) {
  std::string w = strupper(l.word(1));
  char c = w.empty() ? '\0' : w[0];
  // Only the first letter counts, in either case: "yes" and "Y" are the same. Anything else
  // returns the setting to unset, even after an earlier line chose a value.
  cfg.useintl = c == 'Y' ? kIntlYes : c == 'N' ? kIntlNo : kIntlUnset;
}

void doaddtoseen(const cfgline& l) {
  for (size_t i = 1; i < l.words.size(); i++) {
    // The limit covers all ADDTOSEEN lines together; addresses beyond it are dropped without a
    // message.
    if (static_cast<int>(cfg.addtoseen.size()) >= kMaxAddToSeen) break;
    netaddr full = parseaddr(l.words[i].c_str());
    // Only net and node are copied into a fresh record, so a zone given in the file does not reach
    // the list.
    netaddr a;
    a.net = full.net;
    a.node = full.node;
    cfg.addtoseen.push_back(a);
  }
}

void donotouch(const cfgline& l) {
  if (l.words.size() < 2) {
    // NOTOUCH alone is a general switch; with addresses it fills the list and leaves the switch as
    // it was.
    cfg.notouchswitch = true;
    return;
  }
  for (size_t i = 1; i < l.words.size(); i++) {
    if (static_cast<int>(cfg.notouch.size()) >= kMaxNotouch) break;
    netaddr a = parseaddr(l.words[i].c_str());
    // An address without a zone takes the primary zone known so far, so an ADDRESS line further
    // down has no effect on it.
    if (a.zone == 0) a.zone = primaryzone();
    cfg.notouch.push_back(a);
  }
}

void donotoss(const cfgline& l) {
  if (static_cast<int>(cfg.notoss.size()) >= kMaxNotoss) {
    conmsg(" Config error: Only 10 NOTOSS statements allowed, extra ignored\n");
    timedkey(10);
    return;
  }
  // The whole rest of the line is one text, blanks included, and not a list of words.
  cfg.notoss.push_back(cut(reducespace(l.rest), kNameMax));
}

void doretear(const cfgline& l) {
  std::string w = l.word(1);
  // RETEAR without a word means ADD.
  if (w.empty() || strieq(w, "ADD")) {
    cfg.retear = kRetearAdd;
  } else if (strieq(w, "REPLACE")) {
    cfg.retear = kRetearReplace;
  } else if (strieq(w, "NO")) {
    cfg.retear = kRetearNo;
  } else if (strieq(w, "USE")) {
    cfg.retear = kRetearUse;
    // For "USE  My text", p starts at 3, just past the word, and the loop moves it to 5, where the
    // text begins. With nothing after USE, p equals the length and substr gives an empty text.
    size_t p = l.rest.find(w) + w.size();  // rest begins with this word
    while (p < l.rest.size() && isblankch(l.rest[p])) p++;
    cfg.reteartext = cut(l.rest.substr(p), kTearMax);
  } else {
    // The mode set before this line stays in force.
    conmsg(" Warning: Unrecognised RETEAR option \"%s\", ignored\n", w.c_str());
  }
}

char stripchar(const cfgline& l) {
  std::string w = l.word(1);
  // A blank stands in for a missing character, because 0 would mean that stripping is off. The
  // keyword alone thus replaces with blanks.
  return w.empty() ? ' ' : w[0];
}

void dolist(const cfgline& l) {
  if (static_cast<int>(cfg.lists.size()) >= kMaxLists)
    fatal(" Error: too many LISTs in config file (max 20)\n");
  cfg.lists.push_back(l.word(1));
  // Only the name is kept here. The limit is tested before the block is skipped, so a surplus LIST
  // ends the run whether or not it has an END.
  if (!skipblock()) fatal(" Error: LIST has no END!\n");
}

// Takes a name, then '@' with an address, a bracketed list of aliases, or both. "FORWARD Sysop
// @1:2/3 [Op, Boss]" makes three records, matching Sysop, Op and Boss, which all deliver to Sysop
// at 1:2/3.
void doforward(const cfgline& l) {
  if (static_cast<int>(cfg.forwards.size()) >= kMaxForwards)
    fatal(" Error: too many FORWARDs in config file\n");
  const std::string& t = l.text;
  size_t at = t.find('@');
  size_t lb = t.find('[');
  size_t rb = t.find(']');
  bool haslb = lb != std::string::npos, hasrb = rb != std::string::npos;
  // Refuses a single bracket, brackets in the wrong order, and a line with neither address nor
  // list, which would give nothing to forward.
  if (haslb != hasrb || (haslb && lb > rb) || (at == std::string::npos && !haslb)) {
    conmsg(" Error in FORWARD statement, ignored\n");
    return;
  }
  // The name ends at whichever mark comes first. A mark that was not found is npos, the largest
  // value, so it loses the comparison.
  size_t namecut = at < lb ? at : lb;
  fwdrec rec;
  rec.matchname = cut(reducespace(t.substr(l.kwend, namecut - l.kwend)), kNameMax);
  rec.toname = rec.matchname;
  if (at != std::string::npos) {
    // The address stops at the bracket only when the list follows it; with the list in front, it
    // runs to the end of the line.
    size_t addrend = haslb && lb > at ? lb : t.size();
    rec.to = parseaddr(t.substr(at + 1, addrend - at - 1).c_str());
  } else if (ownaddrs.count > 0) {
    // Without an address, mail stays on this system under the new name. This again uses the first
    // own address known at this line.
    rec.to = ownaddrs.address[0];
  }
  cfg.forwards.push_back(rec);
  if (haslb) {
    std::string inner = t.substr(lb + 1, rb - lb - 1);
    size_t p = 0;
    // With "Op, Boss", 8 characters long, the first pass ends at the comma at 2 and the second at
    // 8. Then p is 9 and the loop stops. Moving p before the empty-name test keeps "continue" from
    // repeating the same piece.
    while (p <= inner.size()) {
      size_t comma = inner.find(',', p);
      if (comma == std::string::npos) comma = inner.size();
      std::string alias = cut(reducespace(inner.substr(p, comma - p)), kNameMax);
      p = comma + 1;
      if (alias.empty()) continue;  // "[a,,b]": nothing to match
      // Tested again for each alias, since one line can add many records.
      if (static_cast<int>(cfg.forwards.size()) >= kMaxForwards)
        fatal(" Error: too many FORWARDs in config file\n");
      fwdrec r;
      r.matchname = alias;
      r.toname = rec.toname;
      r.to = rec.to;
      cfg.forwards.push_back(r);
    }
  }
  // A record that renames nobody and delivers here does nothing: drop it.
  for (size_t i = 0; i < cfg.forwards.size();) {
    const fwdrec& r = cfg.forwards[i];
    // For "FORWARD Sysop [Op]" the record for Sysop itself is dropped here, while the one for Op
    // stays because it changes the name.
    if (r.matchname == r.toname && isouraddr(r.to) != 0) {
      // The last record fills the gap, so the order of the list is not kept. The index stays where
      // it is, because the record moved in has not been tested yet.
      cfg.forwards[i] = cfg.forwards.back();
      cfg.forwards.pop_back();
    } else {
      i++;
    }
  }
}

void dodrive(const cfgline& l) {
  std::string d = l.word(1);
  // Accepts "D" or "D:". Both forms have at least one character, and the next line reads d[0] only
  // when this test passed.
  bool ok = (d.size() == 2 && d[1] == ':') || d.size() == 1;
  ok = ok && ((d[0] >= 'A' && d[0] <= 'Z') || (d[0] >= 'a' && d[0] <= 'z'));
  // More than two words means that something follows the drive. The directory is taken from the
  // text of the line, not from a single word, so it may contain blanks.
  std::string dir = l.words.size() > 2 ? restafter(l.rest, d) : std::string();
  if (!ok || dir.empty()) {
    conmsg(" Error in DRIVE statement, ignored\n");
    return;
  }
  setdrivemap(d[0], dir);
}

struct argkeyword {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything and must work
  // through cfg and the line they are given.
  void (*handle)(const cfgline& l);
};

// Handlers using word(1) stop at the first blank, while those using rest keep the text whole, as
// SYSTEM and UNARC do. Where a handler simply assigns, a repeated keyword replaces the earlier
// value.
const argkeyword kKeywords[] = {
    {"SYSOP", [](const cfgline& l) { cfg.sysop = cut(reducespace(l.rest), kNameMax); }},
    {"SYSOPCVT", [](const cfgline& l) { cfg.sysopcvt = cut(reducespace(l.rest), kNameMax); }},
    {"ADDRESS", [](const cfgline& l) { doaddress(l, false); }},
    {"AKA", [](const cfgline& l) { doaddress(l, false); }},
    {"HIDDEN", [](const cfgline& l) { doaddress(l, true); }},
    {"BOSSOF", dobossof},
    {"D'BOSS",
     [](const cfgline&) {
       cfg.dboss = true;
       // A NOIMPORTBOSS line further down can still switch this off.
       cfg.importboss = true;
     }},
    {"SYSTEM", [](const cfgline& l) { cfg.system = cut(l.rest, kSystemMax); }},
    {"MAILDIR", [](const cfgline& l) { cfg.maildir = l.word(1); }},
    {"INBOUND", [](const cfgline& l) { cfg.inbound = l.word(1); }},
    {"OUTBOUND", [](const cfgline& l) { cfg.outbound = droptrailsep(l.word(1)); }},
    {"MSGDIR", domsgdir},
    {"NETBOARD",
     [](const cfgline& l) {
       cfg.netboard = static_cast<uint16_t>(number(l.word(1)));
       // A board number alone marks Hudson as in use, which makes MSGDIR a required setting in
       // checkconfig.
       cfg.hudson = true;
     }},
    {"SFMSGDIR",
     [](const cfgline& l) {
       cfg.sfmsgdir = l.word(1);
       cfg.spitfire = true;
     }},
    {"SFNETBOARD",
     [](const cfgline& l) {
       cfg.sfnetboard = static_cast<uint16_t>(number(l.word(1)));
       cfg.spitfire = true;
     }},
    {"JAMNETMAIL", [](const cfgline& l) { cfg.jamnetmail = l.word(1); }},
    {"SYNCDIR", dosyncdir},
    {"AREAFILE", [](const cfgline& l) { cfg.areafile = l.word(1); }},
    {"BADMSG", [](const cfgline& l) { cfg.badmsg = l.word(1); }},
    {"UNKNOWN", [](const cfgline& l) { cfg.unknown = l.word(1); }},
    {"DUPES",
     [](const cfgline& l) {
       cfg.dupes = l.word(1);
       // Turning the check on makes SIGDIR required, unless a later NODUPE clears it.
       cfg.dupecheck = true;
     }},
    {"SIGDIR",
     [](const cfgline& l) {
       cfg.sigdir = l.word(1);
       cfg.dupecheck = true;
     }},
    {"WORKDIR",
     [](const cfgline& l) {
       cfg.workdir = l.word(1);
       // checkconfig removes this backslash again when it has to create the directory.
       if (!endswithsep(cfg.workdir)) cfg.workdir += '\\';
     }},
    {"TEMPFILE", [](const cfgline& l) { cfg.tempfile = l.rest; }},
    {"DBQUEUE", [](const cfgline& l) { cfg.dbqueue = droptrailsep(l.word(1)); }},
    {"ECHOSTAT", [](const cfgline& l) { cfg.echostat = l.word(1); }},
    {"LOGFILE", [](const cfgline& l) { cfg.logfile = l.word(1); }},
    {"LOGLEVEL", [](const cfgline& l) { cfg.loglevel = static_cast<int>(number(l.word(1)) & 7); }},
    {"LOGTYPE", dologtype},
    {"UNARC", [](const cfgline& l) { cfg.unarc = l.rest; }},
    {"ARCSIZE", [](const cfgline& l) { cfg.arcsize = number(l.word(1)); }},
    {"PKTSIZE", [](const cfgline& l) { cfg.pktsize = number(l.word(1)); }},
    {"THRESHOLD", [](const cfgline& l) { cfg.threshold = number(l.word(1)); }},
    {"LOCKWAIT", [](const cfgline& l) { cfg.lockwait = number(l.word(1)); }},
    {"LOWERCASE", [](const cfgline&) { setlowernames(true); }},
    {"NOFLO",
     [](const cfgline&) {
       cfg.noflo = true;
       cfg.nonetpack = true;
     }},
    {"USEINTL", douseintl},
    {"ADDTOSEEN", doaddtoseen},
    {"NOTOUCH", donotouch},
    {"NOTOSS", donotoss},
    {"FORWARD", doforward},
    {"SIGKEEP", [](const cfgline& l) { cfg.sigkeep = number(l.word(1)); }},
    {"RETEAR", doretear},
    {"STRIPHIGH", [](const cfgline& l) { cfg.striphigh = stripchar(l); }},
    {"STRIPCTL", [](const cfgline& l) { cfg.stripctl = stripchar(l); }},
    {"LIST", dolist},
    {"PURGEINFO",
     [](const cfgline&) {
       // The block is only stepped over; readpurgeinfo opens the file again for its contents.
       if (!skipblock()) fatal(" Error: PURGEINFO list has no END!\n");
     }},
    {"SCHED",
     [](const cfgline&) {
       if (!skipblock()) fatal(" Error: SCHED, AVAILABLE, or AREAFIX has no END!\n");
     }},
    {"AVAILABLE",
     [](const cfgline&) {
       if (!skipblock()) fatal(" Error: SCHED, AVAILABLE, or AREAFIX has no END!\n");
     }},
    {"AREAFIX",
     [](const cfgline&) {
       if (!skipblock()) fatal(" Error: SCHED, AVAILABLE, or AREAFIX has no END!\n");
     }},
    {"DRIVE", dodrive},
};

void doline(const std::string& raw) {
  cfgline l;
  l.text = stripcomment(raw);
  l.words = splitwords(l.text);
  // Blank lines and lines holding only a comment end here, so words[0] exists for all that
  // follows.
  if (l.words.empty()) return;
  size_t p = 0;
  while (p < l.text.size() && isblankch(l.text[p])) p++;
  // For "  LOGLEVEL  5 " the keyword starts at 2, kwend is 10 and the argument starts at 12. The
  // trailing blank is then trimmed, leaving "5" in rest.
  l.kwend = p + l.words[0].size();
  p = l.kwend;
  while (p < l.text.size() && isblankch(l.text[p])) p++;
  l.rest = l.text.substr(p);
  while (!l.rest.empty() && isblankch(l.rest.back())) l.rest.pop_back();

  const std::string& kw = l.words[0];
  for (const switchkeyword& s : kSwitches) {
    if (strieq(kw, s.name)) {
      cfg.*s.field = s.value;
      return;
    }
  }
  for (const argkeyword& k : kKeywords) {
    if (strieq(kw, k.name)) {
      k.handle(l);
      return;
    }
  }
  for (const char* name : kIgnored)
    if (strieq(kw, name)) return;
  // An unknown keyword is not fatal; reading goes on with the next line.
  conmsg(" Warning: Unrecognised command \"%s\"\n", kw.c_str());
}

bool isabsolute(const std::string& path) {
  if (path.empty()) return false;
  // A drive prefix is enough, so "C:FILE" counts as absolute and is not joined to the start
  // directory.
  return path[0] == '/' || path[0] == '\\' || (path.size() > 1 && path[1] == ':');
}

}  // namespace

void readconfig() {
  conmsg(" Reading config file %s...\n", strupper(cfg.configname).c_str());
  std::string path = cfg.configname;
  if (!isabsolute(path) && !run.startdir.empty()) path = pathjoin(run.startdir, path);
  cfgfile = bopen(fsname(path), "rR");
  // Another run started at the same moment holds the file for its SHARE
  // test an instant: that is no missing file.
  for (int i = 0; !cfgfile && i < 40 && fileexists(fsname(path)); i++) {
    // At most 40 tries of 50 ms, about two seconds in all. The loop ends at once when the file
    // does not exist, so a wrong name is reported without delay.
    sleepms(50);
    cfgfile = bopen(fsname(path), "rR");
  }
  if (!cfgfile) fatal(" Error: configuration file not found!\n\n");
  bsetbuf(cfgfile, 4096);

  // Only these settings are put back to their start values. Others keep what they hold, so a
  // switch already set on the command line, such as -Q, survives the reading.
  cfg.retear = kRetearAdd;
  cfg.dupecheck = false;
  cfg.olddupe = false;
  cfg.showarrived = false;
  cfg.seatbelt = true;
  cfg.importboss = true;
  cfg.sigkeep = 2000;
  hudsonbases.clear();

  char line[kLineMax];
  while (bgets(cfgfile, line, sizeof line)) doline(line);
  bclose(cfgfile);
  cfgfile = nullptr;

  // Filled in after the loop, so that an AREAFILE line without a name gets the default as well.
  if (cfg.areafile.empty()) cfg.areafile = "AREAS.BBS";
  if (cfg.system.empty()) cfg.system = kDefaultOrigin;
  // Has to come last: it judges the settings as a whole and needs all own addresses, whatever the
  // order of the lines.
  checkconfig();
}
