// The JAM scanner: messages of JAM areas that are not marked sent (written by
// a reader, a BBS or an NNTP gateway) are exported as echomail, and those of
// the JAMNETMAIL base as netmail; each is marked sent afterwards, or deleted
// when it is kill-sent netmail.
//
// Where a scan of a base stopped is kept in the base's own last-read file
// (.jlr), as the record of a user of our own (kScannerName): the highest
// message number below which everything is exported or was never to be. Mail
// that could not be exported holds the mark, so that the next scan tries it
// again. A mark that the base no longer fits (a base packed or rebuilt by
// another program) is dropped and the base scanned from its start.
#include <cstring>
#include <string>
#include <vector>

#include "config/addr.h"
#include "config/areas.h"
#include "config/config.h"
#include "msgbase/jam/jam.h"
#include "msgbase/jam/writejam.h"
#include "outbound/export.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/log.h"
#include "support/strutil.h"
#include "toss/msgrec.h"
#include "toss/pkt.h"
#include "toss/seenby.h"
#include "toss/storemsg.h"

namespace {

constexpr const char* kScannerName = "Velmaris scanner";
constexpr size_t kMaxTo = 35;
constexpr size_t kMaxFrom = 35;
constexpr size_t kMaxSubj = 71;
// Text taken from a message: the tear and origin lines must fit behind it in
// the work buffer.
constexpr size_t kMaxScanText = kReadWindow;

// What the scan needs of an area, kept apart from the area table, whose
// records may be reloaded while messages are exported.
struct areaid {
  std::string tag;
  std::string path;
  uint32_t hash = 0;
  bool bridgeout = false;
  bool netarea = false;
};

arearec* refetch(const areaid& id) {
  arearec* a = findhash(id.hash);
  if (a && a->type == kJamArea && a->tag == id.tag && a->path == id.path) return a;
  for (a = firstarea(kJamArea); a; a = nextarea())
    if (a->tag == id.tag && a->path == id.path) return a;
  return nullptr;
}

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

uint32_t scannercrc() { return jamcrc(kScannerName); }

// The highest message number of the base, counted wide: a base another
// program made may start at 0 (an empty one then ends at -1) or run past the
// top of 32 bits, where no number is left.
int64_t highest(const jambase& b) {
  int64_t h = static_cast<int64_t>(b.hdr.basemsgnum) + jamcount(b) - 1;
  return h > 0xFFFFFFFF ? 0xFFFFFFFF : h;
}

// The mark of the last scan; basemsgnum - 1 when there is none that fits.
int64_t readmark(jambase& b) {
  int64_t none = static_cast<int64_t>(b.hdr.basemsgnum) - 1;
  jamlastread r;
  if (jamreadlast(b, scannercrc(), r) != jamresult::kOk) return none;
  if (r.highread < none || r.highread > highest(b)) return none;
  return r.highread;
}

void writemark(const areaid& id, uint32_t mark) {
  jambase* b = openjambase(id.path);
  if (!b) return;
  jamlastread r;
  r.usercrc = scannercrc();
  r.lastread = r.highread = mark;
  jamlockorexit(*b);
  if (!jamwritelast(*b, r)) {
    std::string name = jamfilename(id.path, ".jlr");
    std::string why = syserror();
    conmsg(" Error writing %s in area %s (%s)!\n", name.c_str(), id.tag.c_str(), why.c_str());
    logmsg(1, "Error writing %s in area %s: %s", name.c_str(), id.tag.c_str(), why.c_str());
  }
  jamunlock(*b);
}

// The message's control lines as the body of a packed message carries them.
std::string controllines(const jammsghdr& h) {
  static const struct {
    uint16_t id;
    const char* name;
  } kinds[] = {{kJamSubMsgId, "MSGID: "}, {kJamSubReplyId, "REPLY: "}, {kJamSubPid, "PID: "},
               {kJamSubFlags, "FLAGS "},  {kJamSubTzUtc, "TZUTC: "},   {kJamSubFtsKludge, ""}};
  std::string out;
  for (const jamsubfield& s : h.subs)
    for (const auto& k : kinds)
      if (s.loid == k.id && !s.data.empty()) out += std::string("\x01") + k.name + s.data + "\r";
  return out;
}

// The body with CR line ends (a reader may have written LF or CR LF).
std::string crtext(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\0') break;
    if (c == '\n') {
      if (i > 0 && text[i - 1] == '\r') continue;
      c = '\r';
    }
    out += c;
  }
  return out;
}

void setflags(const jammsghdr& h) {
  msg.flagsa = 0;
  msg.flagsb = 0;
  if (h.attr & kJamPrivate) msg.flagsa |= kFlagPrivate;
  if (h.attr & kJamFileAttach) msg.flagsa |= kFlagFile;
  if (h.attr & kJamKillSent) msg.flagsa |= kFlagKillSent;
  if (h.attr & kJamLocal) msg.flagsb |= kFlagLocal;
  if (h.attr & kJamFileRequest) msg.flagsb |= kFlagFileReq;
  if (h.attr & kJamKillFile) msg.flagsb |= kFlagKillFile;
  if (h.attr & kJamTruncFile) msg.flagsb |= kFlagTruncFile;
  if (h.attr & kJamCrash) setflavour(kCrash);
  else if (h.attr & kJamImmediate) setflavour(kImmediate);
  else if (h.attr & kJamDirect) setflavour(kDirect);
  else if (h.attr & kJamHold) setflavour(kHold);
}

// An address subfield; `fallback` when it is missing or names no system.
netaddr fieldaddr(const jammsghdr& h, uint16_t id, const netaddr& fallback) {
  const std::string* s = jamfield(h, id);
  if (!s || s->empty()) return fallback;
  netaddr a = parseaddr(s->c_str());
  if (a.net == 0 && a.node == 0) return fallback;
  if (a.zone == 0) a.zone = fallback.zone;
  return a;
}

// The current message from a header and its text; false when a netmail has
// no addressee.
bool loadmsg(const areaid& id, const jammsghdr& h, const std::string& text, bool& cutshort) {
  netaddr own = ownaddrs.count > 0 ? ownaddrs.address[0] : netaddr{};
  msg.pktorig = msg.pktdest = own;
  msg.orig = fieldaddr(h, kJamSubOAddress, own);
  if (id.netarea) {
    const std::string* d = jamfield(h, kJamSubDAddress);
    if (!d || d->empty()) return false;
    msg.dest = fieldaddr(h, kJamSubDAddress, own);
    msg.area.clear();
  } else {
    msg.dest = own;
    // An /AND partner carries the echo under "&" and the echo's tag.
    msg.area = id.tag.size() > 1 && id.tag[0] == '&' ? id.tag.substr(1) : id.tag;
  }
  const std::string* from = jamfield(h, kJamSubSender);
  const std::string* to = jamfield(h, kJamSubReceiver);
  const std::string* subj = jamfield(h, kJamSubSubject);
  msg.from = cut(from ? *from : std::string(), kMaxFrom);
  msg.to = cut(to ? *to : std::string("All"), kMaxTo);
  msg.subj = cut(subj ? *subj : std::string(), kMaxSubj);
  msg.datevalue = unixtime(h.datewritten ? h.datewritten : h.dateprocessed);
  msg.date = makedate(msg.datevalue);
  setflags(h);
  msg.skip = false;
  // Only mail written here sends or requests files of this system: the
  // tosser stores mail from elsewhere without the Local attribute.
  msg.fromoutside = !(h.attr & kJamLocal);

  std::string body = controllines(h) + crtext(text);
  if (!body.empty() && body.back() != '\r') body += '\r';
  for (const jamsubfield& s : h.subs)
    if (s.loid == kJamSubSeenBy) body += "SEEN-BY: " + s.data + "\r";
  for (const jamsubfield& s : h.subs)
    if (s.loid == kJamSubPath) body += "\x01PATH: " + s.data + "\r";
  cutshort = body.size() > kMaxScanText;
  if (cutshort) body.resize(kMaxScanText);
  setscannedbody(body);
  return true;
}

// Marks message `num` sent, or deletes it; false when it is no longer the
// message that was exported (its header at `hdroff`) or cannot be written.
// The index position is the message's number: jamnntpd's 64-bit build
// writes another MessageNumber into the headers of what it posts.
bool marksent(const areaid& id, uint32_t num, uint32_t hdroff, bool kill) {
  jambase* b = openjambase(id.path);
  if (!b) return false;
  jamlockorexit(*b);
  jamidx ix;
  jammsghdr h;
  bool ok = jamreadbase(*b) == jamresult::kOk && jamreadidx(*b, num, ix) == jamresult::kOk &&
            ix.hdroffset == hdroff && jamreadhdrat(*b, ix.hdroffset, h) == jamresult::kOk &&
            !(h.attr & kJamDeleted);
  if (ok) {
    h.attr |= kJamSent;
    if (kill) {
      h.attr |= kJamDeleted;
      if (b->hdr.activemsgs > 0) b->hdr.activemsgs--;
    }
    b->hdr.modcounter++;
    ok = jamupdatehdr(*b, ix.hdroffset, h) && jamwritebase(*b);
  }
  jamunlock(*b);
  if (!ok) {
    std::string name = jamfilename(id.path, ".jhr");
    conmsg(" Error writing %s in area %s (%s)!\n", name.c_str(), id.tag.c_str(), syserror());
    logmsg(1, "Error writing %s in area %s: %s", name.c_str(), id.tag.c_str(), syserror());
  }
  return ok;
}

// What became of one message.
enum class msgresult { kPassed, kDone, kHold };

msgresult exportnet(const areaid& id, uint32_t num, uint32_t hdroff) {
  splitmsg("");
  conmsg(" Msg #%u (NETMAIL) -- ", num);
  std::string to = addrtext(msg.dest);
  if (!exportnetmsg(refetch(id))) {
    conmsg("not sent, message kept\n");
    logmsg(1, "Msg #%u (NETMAIL) not exported, left unsent", num);
    return msgresult::kHold;
  }
  logmsg(3, "Msg #%u (NETMAIL) to %s exported", num, to.c_str());
  bool kill = ((msg.flagsa & kFlagKillSent) || cfg.killsent) && !cfg.keepnetmail;
  if (!marksent(id, num, hdroff, kill)) return msgresult::kHold;
  conmsg(kill ? "kill-sent, original deleted\n" : "marked as sent\n");
  return msgresult::kDone;
}

msgresult exportecho(const areaid& id, uint32_t num, uint32_t hdroff) {
  arearec* a = refetch(id);
  if (!a) return msgresult::kHold;
  splitmsg(msg.area.c_str());
  if ((msg.flagsb & kFlagLocal) && !hasprocessed()) {
    a = refetch(id);
    if (!a) return msgresult::kHold;
    tearorigin(a);
    msg.textlen = static_cast<uint16_t>(std::strlen(msg.text));
    msg.readoff = 0;
  }
  conmsg(" Area %s #%u -- ", id.tag.c_str(), num);
  a = refetch(id);
  if (!a) return msgresult::kHold;
  bool somewhere = !a->links.empty() || a->gatehash != 0;
  int sent = exportechomsg(a);
  if (id.bridgeout) {
    logmsg(3, "Area %s #%u exported", id.tag.c_str(), num);
    conmsg("\n");
    return msgresult::kDone;
  }
  if (sent == 0 && somewhere) {
    conmsg("-- not sent, message kept\n");
    logmsg(1, "Area %s #%u not exported, left unsent", id.tag.c_str(), num);
    return msgresult::kHold;
  }
  logmsg(3, "Area %s #%u exported", id.tag.c_str(), num);
  if (!marksent(id, num, hdroff, false)) return msgresult::kHold;
  conmsg("-- marked as sent\n");
  return msgresult::kDone;
}

msgresult scanmsg(const areaid& id, uint32_t num) {
  jambase* b = openjambase(id.path);
  if (!b) return msgresult::kHold;
  jamidx ix;
  jammsghdr h;
  jamresult r = jamreadidx(*b, num, ix);
  if (r == jamresult::kOk && ix.hdroffset == kJamNone) return msgresult::kPassed;
  if (r == jamresult::kOk) r = jamreadhdrat(*b, ix.hdroffset, h);
  std::string text;
  if (r == jamresult::kOk && !(h.attr & (kJamDeleted | kJamSent))) r = jamreadtext(*b, h, text);
  if (r != jamresult::kOk) {
    std::string name = jamfilename(id.path, ".jhr");
    conmsg(" Msg #%u of JAM base %s is %s, left for the next scan\n", num, name.c_str(), jamresulttext(r));
    logmsg(1, "Msg #%u of JAM base %s %s, left for the next scan", num, name.c_str(), jamresulttext(r));
    return msgresult::kHold;
  }
  if (h.attr & (kJamDeleted | kJamSent)) return msgresult::kPassed;
  bool cutshort = false;
  if (!loadmsg(id, h, text, cutshort)) {
    logmsg(1, "Msg #%u of JAM base %s has no destination address, skipped", num, id.path.c_str());
    return msgresult::kPassed;
  }
  if (id.netarea && isouraddr(msg.dest)) return msgresult::kPassed;
  if (cutshort) {
    conmsg(" Area %s #%u is longer than 50,000 bytes, exported cut to its first 50,000\n", id.tag.c_str(), num);
    logmsg(1, "Area %s #%u longer than 50,000 bytes, exported cut", id.tag.c_str(), num);
  }
  return id.netarea ? exportnet(id, num, ix.hdroffset) : exportecho(id, num, ix.hdroffset);
}

void scanarea(const areaid& id) {
  // A base that is not there yet holds nothing to send; the scan does not make it.
  if (!fileexists(jamfilename(id.path, ".jhr"))) return;
  jambase* b = openjambase(id.path);
  if (!b || jamreadbase(*b) != jamresult::kOk) {
    conmsg(" Could not access area %s -- skipped...\n", id.tag.c_str());
    logmsg(1, "Couldn't access area %s -- skipped", id.tag.c_str());
    return;
  }
  int64_t mark = readmark(*b);
  int64_t high = highest(*b);
  if (high <= mark) return;
  conmsg(" Scanning JAM area %s...\n", id.tag.c_str());
  int64_t newmark = mark;
  bool held = false;
  for (int64_t n = mark + 1; n <= high; n++) {
    if (scanmsg(id, static_cast<uint32_t>(n)) == msgresult::kHold) held = true;
    if (!held) newmark = n;
  }
  if (!id.bridgeout && newmark != mark) writemark(id, static_cast<uint32_t>(newmark));
}

}  // namespace

void scanjam(bool net, bool echo) {
  std::vector<areaid> ids;
  for (arearec* a = firstarea(kJamArea); a; a = nextarea()) {
    bool netarea = strieq(a->tag, "Netmail");
    if (netarea ? (!net || cfg.nonetpack) : !echo) continue;
    ids.push_back(areaid{a->tag, a->path, a->taghash, a->bridgeout, netarea});
  }
  if (ids.empty()) return;
  conmsg(" Scanning JAM message areas for unsent messages...\n");
  for (const areaid& id : ids) scanarea(id);
}
