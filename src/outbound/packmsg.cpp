// The packet writer: appends the current message to the outbound packet of its
// destination, creating the packet and its zone or point directory as needed.
#include "outbound/packmsg.h"

#include <algorithm>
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

// True when `at` gives true for a line start of `text` (tried in turn).
template <class F>
bool anyline(const char* text, F at) {
  for (const char* p = text;;) {
    if (at(p)) return true;
    p += std::strcspn(p, "\r\n");
    if (!*p) return false;
    p++;
  }
}

// True when a line of `text` begins with `keyword`.
bool hasline(const char* text, const char* keyword) {
  return text && anyline(text, [&](const char* p) { return startsnocase(p, keyword); });
}

// True when the body has an "AREA:" line naming the message's own area.
bool bodyhasarea() {
  return msg.text && anyline(msg.text, [](const char* p) {
           if (!startsnocase(p, "AREA:")) return false;
           const char* t = p + 5;
           while (*t == ' ') t++;
           size_t n = 0;
           while (t[n] && t[n] != '\r' && t[n] != '\n' && t[n] != ' ') n++;
           return strieq(std::string(t, n), msg.area);
         });
}

void cutfield(std::string& s, size_t n) {
  if (s.size() > n) s.resize(n);
}

// Appends the control lines and text of the current message after its strings.
void appendbody(std::string& out) {
  bool echo = !msg.area.empty();
  out.reserve(out.size() + (msg.kludges ? std::strlen(msg.kludges) : 0) + (msg.text ? std::strlen(msg.text) : 0) +
              (msg.seenby ? std::strlen(msg.seenby) : 0) + msg.area.size() + 128);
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
// `name` in the current directory; a new packet gets a header from `orig` to
// `dest` first. With `keep` the packet stays open, and its handle, identity
// and new length go there; else it is closed.
bool writepacket(const std::string& name, const std::string& bytes, const netaddr& orig,
                 const netaddr& dest, heldpacket* keep) {
  direntry st;
  bool exists = filestat(name, st) && !st.isdir;
  if (!exists) jcreate(name);
  int h = shareopen(name, kReadWrite, kDenyWrite, kOpenCreate | kOpenNoFollow);
  if (h < 0) return false;
  fileident id;
  int64_t len = handleident(h, id) ? static_cast<int64_t>(id.size) : -1;
  if (exists) jpacket(h, len);
  bool ok;
  int64_t newlen;
  if (exists && len >= static_cast<int64_t>(kPktHdrSize + 2) && bytes.size() > 2) {
    ok = appendopen(h, len, bytes);
    newlen = len + static_cast<int64_t>(bytes.size()) - 2;
  } else {
    // No packet yet, or a stump too short to hold a header: start afresh.
    uint8_t hdr[kPktHdrSize];
    encodepkthdr(newpkthdr(orig, dest), hdr);
    std::string out(reinterpret_cast<const char*>(hdr), kPktHdrSize);
    out += bytes;
    ok = filetruncate(h, 0) && fileseek(h, 0, SEEK_SET) == 0 && filewriteall(h, out.data(), out.size());
    if (!ok) filetruncate(h, exists ? len : 0);
    newlen = static_cast<int64_t>(out.size());
  }
  if (ok && keep) {
    keep->handle = h;
    keep->dev = id.dev;
    keep->ino = id.ino;
    keep->len = newlen;
    return true;
  }
  if (!fileclose(h)) ok = false;
  if (!ok && !exists) removefile(name);
  return ok;
}

constexpr size_t kMaxHeld = 32;  // packets kept open at once while holding
// Messages held for the packets, in all: a write of this size is cheap, and
// a held message costs the next run its toss again when this one dies.
constexpr size_t kMaxPending = 256 * 1024;

heldpacket* findheld(const std::string& path) {
  for (heldpacket& p : pack.held)
    if (p.path == path) return &p;
  return nullptr;
}

// Still the file the handle has open, under its name, as long as this run
// left it? Another program may have sent, emptied or added to it meanwhile.
bool unchanged(const heldpacket& p) {
  fileident now;
  return p.len >= static_cast<int64_t>(kPktHdrSize + 2) && pathident(pathjoin(p.dir, p.name), now) &&
         now.dev == p.dev && now.ino == p.ino && now.size == static_cast<uint64_t>(p.len);
}

void reportfailure(const std::string& shown, const std::string& why) {
  conmsg("\n Error accessing %s (%s)!\n", shown.c_str(), why.c_str());
  logmsg(1, "Error accessing %s (%s)!", shown.c_str(), why.c_str());
}

// Appends `bytes` (packed messages and the new end mark) to a held packet,
// noted in the journal first. A packet changed behind our back is started
// again by its name (with the busy flag that is still ours); false with the
// cause in `why` when the write failed, the packet as it was.
bool appendheld(heldpacket& p, const std::string& bytes, std::string& why) {
  if (unchanged(p)) {
    jpacket(p.handle, p.len);
    if (appendopen(p.handle, p.len, bytes)) {
      p.len += static_cast<int64_t>(bytes.size()) - 2;
      return true;
    }
    why = syserror();
    return false;
  }
  fileclose(p.handle);
  p.handle = -1;
  bool ok = enterdir(p.dir) && writepacket(p.name, bytes, p.orig, p.dest, &p);
  if (!ok) why = syserror();
  leavedir();
  return ok;
}

// Writes the first `n` bytes of what is pending for `p`.
bool writepending(heldpacket& p, size_t n) {
  if (n == 0) return true;
  std::string why;
  bool ok;
  if (n == p.pending.size()) {
    // All of it, written from where it is (which keeps its room for the next).
    p.pending.append(2, '\0');
    ok = appendheld(p, p.pending, why);
    p.pending.clear();
    p.mark = 0;
  } else {
    std::string bytes = p.pending.substr(0, n);
    bytes.append(2, '\0');
    p.pending.erase(0, n);
    p.mark = p.mark > n ? p.mark - n : 0;
    ok = appendheld(p, bytes, why);
  }
  if (ok) return true;
  reportfailure(p.path, why);
  return false;
}

bool packheld(jheld what);

// What is pending is taken back or written: the journal holds nothing of
// ours any more.
void notdeferred() {
  for (heldpacket& p : pack.held) {
    p.pending.clear();
    p.mark = 0;
  }
  if (pack.deferred) jdeferdone(packheld);
  pack.deferred = false;
}

// Writes what is pending for every held packet (the journal's call, at a
// message boundary): the messages it belongs to are done once it stands.
bool writeallpending() {
  bool ok = true;
  for (heldpacket& p : pack.held)
    if (ok) ok = writepending(p, p.pending.size());
  if (ok) jheldwritten();
  notdeferred();
  return ok;
}

// Closes a held packet and gives its busy flag back (in its own directory,
// where the flag was taken). What is pending for it is written first; in the
// middle of a message, the current message's part on its own, so that a
// failed store of it takes back its part alone.
bool release(heldpacket& p) {
  bool ok = true;
  if (!p.pending.empty()) {
    jheldbefore(true);
    ok = writepending(p, p.mark);
    jheldbefore(false);
    ok = ok && writepending(p, p.pending.size());
    p.pending.clear();
    p.mark = 0;
    // The messages before this one are stored but not sent: the next run
    // takes them back and tosses them again.
    if (!ok) journalabort();
  }
  if (p.handle >= 0) fileclose(p.handle);
  if (!p.flag.empty()) {
    if (enterdir(p.dir)) dropflag(p.flag);
    leavedir();
  }
  return ok;
}

// The toss journal's call: at a message boundary the held messages may wait
// for more, unless they are many; the rest of the calls write them, or
// (kAllButCurrent) all but the current message's, or drop them.
bool packheld(jheld what) {
  size_t pending = 0;
  switch (what) {
    case jheld::kBoundary: {
      // A packet grown past PKTSIZE is bundled at its next message: what is
      // held for it is written now, with the messages it belongs to done,
      // so that none of them is taken back (and tossed again) once the
      // packet has gone into an archive.
      bool full = false;
      for (heldpacket& p : pack.held) {
        p.mark = p.pending.size();
        pending += p.pending.size();
        uint64_t size = static_cast<uint64_t>(p.len) + p.pending.size();
        if (cfg.pktsize && size / 1024 > cfg.pktsize) full = true;
      }
      if (pending > 0 && pending < kMaxPending && !full) return true;
      return writeallpending();
    }
    case jheld::kAll:
      return writeallpending();
    case jheld::kAllButCurrent:
      for (heldpacket& p : pack.held) p.pending.resize(p.mark);
      return writeallpending();
    case jheld::kDrop:
      notdeferred();
      return true;
  }
  return false;
}

bool releaseheld(std::string path) {
  for (size_t i = 0; i < pack.held.size(); i++) {
    if (pack.held[i].path != path) continue;
    heldpacket p = pack.held[i];
    pack.held.erase(pack.held.begin() + static_cast<long>(i));
    bool ok = release(p);
    bool any = false;
    for (const heldpacket& q : pack.held) any = any || !q.pending.empty();
    if (!any) notdeferred();
    return ok;
  }
  return true;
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
  for (heldpacket& p : held) release(p);
  notdeferred();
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

pkthdr newpkthdr() { return newpkthdr(msg.pktorig, msg.pktdest); }

pkthdr newpkthdr(const netaddr& orig, const netaddr& dest) {
  return makepkthdr(orig, dest, findpktpwd(dest), nowseconds());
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
  // handle (whether it is still the packet under its name is seen when it
  // is written); its directory is entered only for flow and request files.
  heldpacket* held = findheld(shown);
  bool entered = !held || !attachlist.empty() || !requestlist.empty();
  if (entered && !enterpktdir(inwork, shown)) return false;

  direntry st;
  if (flavour == kNormal && (held || filestat(name, st))) {
    // The size the packet has with what is held for it.
    uint64_t size = held ? static_cast<uint64_t>(held->len) + held->pending.size() : st.size;
    bool trigger = false;
    if (!cfg.workdir.empty()) {
      uint64_t freebytes = 0;
      uint32_t cluster = 0;
      if (diskfree(cfg.workdir, freebytes, cluster) && cluster > 0) {
        // What is held for the packets takes its room when it is written.
        for (const heldpacket& p : pack.held) freebytes -= std::min<uint64_t>(freebytes, p.pending.size());
        trigger = freebytes / cluster < (kLowSpace + cluster - 1) / cluster;
      }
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
  std::string bytes = encodemsghead();
  appendbody(bytes);
  bool ok;
  std::string why;  // the cause of a failure, for its report
  if (held && (pack.deferred || (pack.deferred = jdefer(packheld)))) {
    // Written with the messages that follow, when the journal asks.
    held->pending.append(bytes, 0, bytes.size() - 2);
    ok = true;
  } else if (held) {
    ok = appendheld(*held, bytes, why);
    if (!ok) releaseheld(shown);
  } else {
    ok = flag.empty() || waitflag(flag);
    if (!ok) {
      why = syserror();
      if (fileexists(flag)) why = "busy flag held";
    }
    if (ok) {
      heldpacket kept;
      kept.path = shown;
      kept.dir = currentdir();
      kept.name = name;
      kept.flag = flag;
      kept.orig = msg.pktorig;
      kept.dest = msg.pktdest;
      ok = writepacket(name, bytes, msg.pktorig, msg.pktdest, pack.holding ? &kept : nullptr);
      if (!ok) why = syserror();
      if (ok && kept.handle >= 0) {
        if (pack.held.size() >= kMaxHeld) releaseheld(pack.held.front().path);
        pack.held.push_back(kept);
      } else if (!flag.empty()) {
        dropflag(flag);
      }
    }
  }
  if (!ok) {
    reportfailure(shown, why);
  } else if (!attachlist.empty()) {
    attachfile(attachlist, msg.pktdest, kAttachLeave, msgflavour());
  } else if (!requestlist.empty()) {
    requestfile(requestlist, msg.pktdest, msgflavour());
  }
  if (entered) leavedir();
  return ok;
}
