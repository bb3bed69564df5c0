// The packet writer: appends the current message to the outbound packet of its
// destination, creating the packet and its zone or point directory as needed.
#include "outbound/packmsg.h"

#include <cctype>
#include <cstring>

#include "config/config.h"
#include "outbound/bundle.h"
#include "outbound/flowfile.h"
#include "outbound/pktpwd.h"
#include "outbound/route.h"
#include "outbound/export.h"
#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/strutil.h"
#include "toss/journal.h"
#include "toss/msgrec.h"

packstate pack;

namespace {

constexpr uint64_t kLowSpace = 51200;  // WORKDIR drive: bundle early below this
constexpr size_t kMaxTo = kNameField - 1;
constexpr size_t kMaxSubj = kSubjField - 1;
constexpr size_t kMaxDate = kDateField - 1;

uint16_t primaryzone() { return ownaddrs.count > 0 ? ownaddrs.address[0].zone : 0; }

bool issep(char c) { return c == '/' || c == '\\'; }

// OUTBOUND for another zone: the extension of the last component cut, the
// zone appended as three hex digits.
std::string zonebase(const std::string& outbound, uint16_t zone, bool upper) {
  std::string base = outbound;
  size_t start = 0;
  for (size_t i = 0; i < base.size(); i++)
    if (issep(base[i])) start = i + 1;
  size_t dot = base.find('.', start);
  if (dot != std::string::npos && dot > start) base.erase(dot);
  return base + strprintf(upper ? ".%03X" : ".%03x", zone);
}

// Makes a directory exist, with the texts of the outbound directories.
void needdir(const std::string& path, const std::string& shown, bool point) {
  if (direxists(path)) return;
  if (!makedir(path)) {
    conmsg(" Error: can't create directory %s\n", shown.c_str());
    logmsg(1, "Can't create dir %s", shown.c_str());
    vexit(2);
  }
  if (point) {
    conmsg(" Created point outbound directory %s\n", shown.c_str());
    logmsg(1, "Created point outbound %s", shown.c_str());
  } else {
    conmsg(" Created zone outbound directory %s\n", shown.c_str());
    logmsg(1, "Created zone outbound %s", shown.c_str());
  }
}

// The file name part of a path (after the last '\', '/' or drive colon).
std::string filepart(const std::string& path) {
  size_t cut = 0;
  for (size_t i = 0; i < path.size(); i++)
    if (issep(path[i]) || path[i] == ':') cut = i + 1;
  return path.substr(cut);
}

// A file-attach or file-request message leaves with a real flavour, so that
// the mailer calls: routing decides, direct when that says normal.
void attachflavour() {
  if (msgflavour() != kNormal) return;
  int f = flavorfor(msg.dest, false);
  setflavour(f == kNormal ? kDirect : f);
}

// Letter case ignored, as the message texts are compared everywhere.
bool startsnocase(const char* p, const char* keyword) {
  for (; *keyword; p++, keyword++)
    if (!*p || std::toupper(static_cast<unsigned char>(*p)) !=
                   std::toupper(static_cast<unsigned char>(*keyword)))
      return false;
  return true;
}

bool atlinestart(const char* text, const char* p) { return p == text || p[-1] == '\r' || p[-1] == '\n'; }

// True when a line of `text` begins with `keyword`.
bool hasline(const char* text, const char* keyword) {
  if (!text) return false;
  for (const char* p = text; *p; p++)
    if (atlinestart(text, p) && startsnocase(p, keyword)) return true;
  return false;
}

// True when the body has an "AREA:" line naming the message's own area.
bool bodyhasarea() {
  if (!msg.text) return false;
  for (const char* p = msg.text; *p; p++) {
    if (!atlinestart(msg.text, p) || !startsnocase(p, "AREA:")) continue;
    const char* t = p + 5;
    while (*t == ' ') t++;
    size_t n = 0;
    while (t[n] && t[n] != '\r' && t[n] != '\n' && t[n] != ' ') n++;
    if (strieq(std::string(t, n), msg.area)) return true;
  }
  return false;
}

void cutfield(std::string& s, size_t n) {
  if (s.size() > n) s.resize(n);
}

// The control lines and text of the current message after its strings.
std::string msgbody() {
  std::string out;
  bool echo = !msg.area.empty();
  if (echo && !bodyhasarea()) out += strprintf("AREA:%s\r", msg.area.c_str());
  if (!echo) {
    if (msg.dest.point) out += strprintf("\x01TOPT %d\r", msg.dest.point);
    if (msg.orig.point) out += strprintf("\x01" "FMPT %d\r", msg.orig.point);
    // Netmail between zones carries them in an INTL line, and with USEINTL Y
    // every netmail does. INTL names nodes (FTS-4001): the points travel in
    // TOPT and FMPT. A line the message brought along is kept instead.
    netaddr d = msg.dest, o = msg.orig;
    if (!d.zone) d.zone = primaryzone();
    if (!o.zone) o.zone = primaryzone();
    if (!hasline(msg.kludges, "\x01INTL") && (cfg.useintl == kIntlYes || d.zone != o.zone))
      out += strprintf("\x01INTL %u:%u/%u %u:%u/%u\r", d.zone, d.net, d.node, o.zone, o.net, o.node);
  }
  if (msg.kludges) out += msg.kludges;
  if (msg.text) out += msg.text;
  if (needsbreak(msg.text, msg.seenby)) out += '\r';
  if (msg.seenby) out += msg.seenby;
  if (!echo) {
    struct tm t;
    localnow(t);
    std::string when = strprintf("%02d%s%02d %02d:%02d %s", t.tm_mday, kMonths[t.tm_mon % 12],
                                 t.tm_year % 100, t.tm_hour, t.tm_min, zonename().c_str());
    cutfield(when, 80);
    std::string via = strprintf("\x01Via Velmaris at %s on ", addrtext(ownaddrs.address[0]).c_str());
    out += strprintf("%s%s\r", via.c_str(), when.c_str());
  }
  out.append(3, '\0');  // the text's NUL and the packet's end mark
  return out;
}

// Appends to the open packet `h` of `len` bytes, which ends in its end mark.
// A failed write leaves the packet as it was: the bytes after the old end mark
// go first, past the old end of the file, and only when they stand does the
// old end mark give way to the message's first two bytes. Giving the file its
// old length back then needs no write, unless the end mark was partly
// overwritten already.
bool appendopen(int h, int64_t len, const std::string& bytes) {
  if (fileseek(h, len, SEEK_SET) == len && filewriteall(h, bytes.data() + 2, bytes.size() - 2)) {
    if (fileseek(h, len - 2, SEEK_SET) != len - 2) {
      filetruncate(h, len);
      return false;
    }
    if (filewriteall(h, bytes.data(), 2)) return true;
    filetruncate(h, len);
    if (fileseek(h, len - 2, SEEK_SET) == len - 2) filewriteall(h, "\0\0", 2);
    return false;
  }
  filetruncate(h, len);
  return false;
}

// Appends `bytes` (a packed message and the new end mark) to the packet
// `name` in the current directory; a new packet gets its header first. With
// `keep` the packet stays open and its handle goes there; else it is closed.
bool writepacket(const std::string& name, const std::string& bytes, int* keep) {
  direntry st;
  bool exists = filestat(name, st) && !st.isdir;
  if (!exists) jcreate(name);
  int h = shareopen(name, kReadWrite, kDenyWrite, kOpenCreate | kOpenNoFollow);
  if (h < 0) return false;
  int64_t len = filelength(h);
  if (exists) jpacket(h, len);
  bool ok;
  if (exists && len >= static_cast<int64_t>(kPktHdrSize + 2) && bytes.size() > 2) {
    ok = appendopen(h, len, bytes);
  } else {
    // No packet yet, or a stump too short to hold a header: start afresh.
    uint8_t hdr[kPktHdrSize];
    encodepkthdr(newpkthdr(), hdr);
    std::string out(reinterpret_cast<const char*>(hdr), kPktHdrSize);
    out += bytes;
    ok = filetruncate(h, 0) && fileseek(h, 0, SEEK_SET) == 0 && filewriteall(h, out.data(), out.size());
    if (!ok) filetruncate(h, exists ? len : 0);
  }
  if (ok && keep) {
    *keep = h;
    return true;
  }
  if (!fileclose(h)) ok = false;
  if (!ok && !exists) removefile(name);
  return ok;
}

constexpr size_t kMaxHeld = 32;  // packets kept open at once while holding

heldpacket* findheld(const std::string& path) {
  for (heldpacket& p : pack.held)
    if (p.path == path) return &p;
  return nullptr;
}

// Closes a held packet and gives its busy flag back (in its own directory,
// where the flag was taken).
void release(const heldpacket& p) {
  fileclose(p.handle);
  if (p.flag.empty()) return;
  if (enterdir(p.dir)) dropflag(p.flag);
  leavedir();
}

void releaseheld(std::string path) {
  for (size_t i = 0; i < pack.held.size(); i++) {
    if (pack.held[i].path != path) continue;
    heldpacket p = pack.held[i];
    pack.held.erase(pack.held.begin() + static_cast<long>(i));
    release(p);
    return;
  }
}

// The directory of the packet: WORKDIR or the destination's outbound
// directory, entered (the caller leaves it).
bool enterpktdir(bool inwork, const std::string& shown) {
  if (!inwork) {
    outbounddir(msg.pktdest);
    return true;
  }
  if (enterdir(cfg.workdir)) return true;
  std::string why = syserror();
  leavedir();
  conmsg("\n Error accessing %s (%s)!\n", shown.c_str(), why.c_str());
  logmsg(1, "Error accessing %s (%s)!", shown.c_str(), why.c_str());
  return false;
}

}  // namespace

void packflush() {
  std::vector<heldpacket> held;
  held.swap(pack.held);
  for (const heldpacket& p : held) release(p);
}

void packhold(bool on) {
  if (!on) packflush();
  pack.holding = on;
}

void resetoutbound() {
  packflush();
  forgetpktpwds();
  pack = packstate{};
  exportst = exportstate{};
}

netaddr pickaka(const netaddr& dest) {
  netaddr aka = ownaddrs.address[0];
  if (dest.point) {
    for (int i = 0; i < ownaddrs.count; i++)
      if (ownaddrs.address[i].net == dest.net && ownaddrs.address[i].node == dest.node)
        return ownaddrs.address[i];
  }
  if (dest.zone != 0 && dest.zone != primaryzone()) {
    for (int i = 0; i < ownaddrs.count; i++)
      if (ownaddrs.address[i].zone == dest.zone) return ownaddrs.address[i];
  }
  return aka;
}

std::string workpktname(const netaddr& a) {
  std::string text = strprintf("%u:%u/%u.%u", a.zone, a.net, a.node, a.point);
  return strprintf("%08X.OUX", textcrc(text));
}

std::string outboundpath(const netaddr& a, bool display) {
  std::string base = droptrailsep(cfg.outbound);
  if (a.zone != 0 && a.zone != primaryzone()) base = zonebase(base, a.zone, display);
  if (a.point != 0 && bossindex(a) != 0)
    base = pathjoin(base, strprintf(display ? "%04X%04X.PNT" : "%04x%04x.pnt", a.net, a.node));
  return base;
}

int outbounddir(const netaddr& a) {
  netaddr node = a;
  node.point = 0;
  needdir(outboundpath(node), outboundpath(node, true), false);
  bool point = a.point != 0 && bossindex(a) != 0;
  if (point) needdir(outboundpath(a), outboundpath(a, true), true);
  if (!enterdir(outboundpath(a))) {
    std::string shown = outboundpath(a, true);
    conmsg(" Error: can't create directory %s\n", shown.c_str());
    logmsg(1, "Can't create dir %s", shown.c_str());
    vexit(2);
  }
  return point ? 1 : 0;
}

pkthdr newpkthdr() {
  return makepkthdr(msg.pktorig, msg.pktdest, findpktpwd(msg.pktdest), nowseconds());
}

std::string outpktname(const netaddr& pktdest, bool pointdir, int flavour) {
  std::string name = pointdir ? strprintf("%08X", pktdest.point)
                              : strprintf("%04X%04X", pktdest.net, pktdest.node);
  const char* ext = cfg.arcdef ? ".OUX" : ".OUT";
  if (!cfg.noflo) {
    if (flavour == kCrash) ext = ".CUT";
    else if (flavour == kHold) ext = ".HUT";
    else if (flavour == kDirect) ext = ".DUT";
  }
  return name + ext;
}

std::string busyflagname(const netaddr& pktdest, bool pointdir) {
  return pointdir ? strprintf("%08x.bsy", pktdest.point)
                  : strprintf("%04x%04x.bsy", pktdest.net, pktdest.node);
}

bool packmsg() {
  bool echo = !msg.area.empty();
  fakenet2addr(msg.dest);
  fakenet2addr(msg.orig);
  msg.pktdest = msg.dest;
  msg.pktorig = pickaka(msg.pktdest);
  addr2fakenet(msg.pktdest);
  addr2fakenet(msg.pktorig);

  bool ournode = false;
  for (int i = 0; i < ownaddrs.count; i++)
    if (ownaddrs.address[i].net == msg.dest.net && ownaddrs.address[i].node == msg.dest.node)
      ournode = true;
  if (echo || ournode) {
    addr2fakenet(msg.dest);
    addr2fakenet(msg.orig);
  }

  bool fromus = isouraddr(msg.orig) != 0;
  if (!cfg.sysopcvt.empty() && fromus) {
    if (strieq(msg.to, cfg.sysop)) msg.to = cfg.sysopcvt;
    if (strieq(msg.from, cfg.sysop)) msg.from = cfg.sysopcvt;
  }
  cutfield(msg.to, kMaxTo);
  cutfield(msg.from, kMaxTo);
  cutfield(msg.subj, kMaxSubj);
  cutfield(msg.date, kMaxDate);

  // Files are sent or requested only for netmail this system wrote itself;
  // mail from outside keeps its flags and travels on.
  std::string attachlist, requestlist;
  if (!echo && fromus && !msg.fromoutside) {
    if (msg.flagsa & kFlagFile) {
      conmsg("file(s) attached -- ");
      attachlist = msg.subj;
      attachflavour();
      std::string names;
      for (const std::string& w : splitwords(attachlist)) {
        if (!names.empty()) names += ' ';
        names += filepart(w);
      }
      msg.subj = names;
      cutfield(msg.subj, kMaxSubj);
    } else if (msg.flagsb & kFlagFileReq) {
      conmsg("file-request -- ");
      requestlist = msg.subj;
      attachflavour();
    }
  }

  int flavour = msgflavour();
  bool inwork = !cfg.workdir.empty() && flavour == kNormal && cfg.arcdef;
  std::string name, shown;
  bool pointdir = false;
  if (inwork) {
    name = workpktname(msg.pktdest);
    shown = pathjoin(cfg.workdir, name);
  } else {
    pointdir = msg.pktdest.point != 0 && bossindex(msg.pktdest) != 0;
    name = outpktname(msg.pktdest, pointdir, flavour);
    shown = pathjoin(outboundpath(msg.pktdest, true), name);
  }

  // A packet held open from the message before is written through its
  // handle; its directory is entered only for flow and request files.
  heldpacket* held = findheld(shown);
  int64_t heldlen = held ? filelength(held->handle) : -1;
  if (held) {
    // Still the packet under its name, as long as it was left?
    direntry now;
    if (heldlen < static_cast<int64_t>(kPktHdrSize + 2) ||
        !filestat(pathjoin(held->dir, held->name), now) ||
        now.size != static_cast<uint64_t>(heldlen)) {
      releaseheld(shown);  // changed behind our back: start again by name
      held = nullptr;
    }
  }
  bool entered = !held || !attachlist.empty() || !requestlist.empty();
  if (entered && !enterpktdir(inwork, shown)) return false;

  direntry st;
  if (flavour == kNormal && (held || filestat(name, st))) {
    uint64_t size = held ? static_cast<uint64_t>(heldlen) : st.size;
    bool trigger = false;
    if (!cfg.workdir.empty()) {
      uint64_t freebytes = 0;
      uint32_t cluster = 0;
      if (diskfree(cfg.workdir, freebytes, cluster) && cluster > 0)
        trigger = freebytes / cluster < (kLowSpace + cluster - 1) / cluster;
    }
    if (cfg.pktsize && size / 1024 > cfg.pktsize) trigger = true;
    if (trigger) {
      // Bundling takes packets away: none stays open or flagged across it.
      packflush();
      held = nullptr;
      if (!entered && !enterpktdir(inwork, shown)) return false;
      entered = true;
      std::string handed = name;  // the message starts a new packet under the old name
      bundlepkt(handed, false);
    }
  }

  // A packet the mailer sends as it is must not change under it: hold the
  // destination's busy flag while writing.
  std::string flag;
  if (!inwork && name.size() > 4 && !strieq(name.substr(name.size() - 4), ".OUX"))
    flag = busyflagname(msg.pktdest, pointdir);
  std::string bytes = encodemsghead() + msgbody();
  bool ok;
  std::string why;  // the cause of a failure, for its report
  if (held) {
    jpacket(held->handle, heldlen);
    ok = appendopen(held->handle, heldlen, bytes);
    if (!ok) {
      why = syserror();
      releaseheld(shown);
    }
  } else {
    ok = flag.empty() || waitflag(flag);
    if (!ok) {
      why = syserror();
      if (fileexists(flag)) why = "busy flag held";
    }
    if (ok) {
      int h = -1;
      ok = writepacket(name, bytes, pack.holding ? &h : nullptr);
      if (!ok) why = syserror();
      if (h >= 0) {
        if (pack.held.size() >= kMaxHeld) releaseheld(pack.held.front().path);
        pack.held.push_back(heldpacket{shown, currentdir(), name, flag, h});
      } else if (!flag.empty()) {
        dropflag(flag);
      }
    }
  }
  if (!ok) {
    conmsg("\n Error accessing %s (%s)!\n", shown.c_str(), why.c_str());
    logmsg(1, "Error accessing %s (%s)!", shown.c_str(), why.c_str());
  } else if (!attachlist.empty()) {
    attachfile(attachlist, msg.pktdest, kAttachLeave, msgflavour());
  } else if (!requestlist.empty()) {
    requestfile(requestlist, msg.pktdest, msgflavour());
  }
  if (entered) leavedir();
  return ok;
}
