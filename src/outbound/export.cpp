// Mail leaving the system: the tear and origin lines of local echomail, MSGID
// lines with serials that stay unique across runs, character replacement, and
// the export of scanned netmail and echomail to packets and partner areas.
#include "outbound/export.h"

#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "msgbase/msgdir/msgdir.h"
#include "outbound/packmsg.h"
#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/strutil.h"
#include "toss/dupes.h"
#include "toss/journal.h"
#include "toss/msgrec.h"
#include "toss/seenby.h"
#include "toss/storemsg.h"

exportstate exportst;

namespace {

std::vector<char> gatebody;  // the body of the gated copy

constexpr size_t kTearCopy = 80;    // an old tear line is copied up to this length
constexpr size_t kOriginCopy = 120; // an old origin line likewise
constexpr size_t kTearMax = 35;     // the composed tear line is cut to this length

bool iseol(char c) { return c == '\r' || c == '\n'; }

bool startsnocase(std::string_view s, size_t pos, const char* keyword) {
  for (size_t i = 0; keyword[i]; i++) {
    if (pos + i >= s.size()) return false;
    if (std::toupper(static_cast<unsigned char>(s[pos + i])) !=
        std::toupper(static_cast<unsigned char>(keyword[i])))
      return false;
  }
  return true;
}

// The first line at or after `from` that begins with `keyword` (case ignored);
// std::string::npos when there is none.
size_t findline(std::string_view s, const char* keyword, size_t from = 0) {
  // The keyword is compared at line starts only; the next line start is
  // found by the library's search for CR (and LF, looked for again only
  // once passed).
  const char* d = s.data();
  size_t n = s.size(), p = from;
  if (p >= n || !*keyword) {
    for (; p < n; p++)
      if (p == 0 || iseol(d[p - 1])) return p;
    return std::string::npos;
  }
  auto find = [&](char c, size_t at) {
    const void* q = std::memchr(d + at, c, n - at);
    return q ? static_cast<size_t>(static_cast<const char*>(q) - d) : n;
  };
  size_t cr = find('\r', p), lf = find('\n', p);
  auto eolfrom = [&](size_t at) {
    if (cr < at) cr = find('\r', at);
    if (lf < at) lf = find('\n', at);
    return cr < lf ? cr : lf;
  };
  if (p > 0 && !iseol(d[p - 1])) p = eolfrom(p);
  // A line whose first byte differs from the keyword's in more than the
  // case bit cannot begin with it (the C locale folds only A-Z).
  unsigned first = static_cast<unsigned char>(keyword[0]) | 0x20u;
  while (p < n) {
    if (!iseol(d[p]) && (static_cast<unsigned char>(d[p]) | 0x20u) == first && startsnocase(s, p, keyword))
      return p;
    if (!iseol(d[p])) p = eolfrom(p);
    p++;
  }
  return std::string::npos;
}

size_t lineend(std::string_view s, size_t p) {
  while (p < s.size() && !iseol(s[p])) p++;
  return p;
}

// Past the line end at `p` (CR, LF or CR LF).
size_t pasteol(const std::string& s, size_t p) {
  if (p < s.size() && s[p] == '\r') p++;
  if (p < s.size() && s[p] == '\n') p++;
  return p;
}

std::string body() { return msg.text ? std::string(msg.text) : std::string(); }

// Room for the body: it lives in the work buffer (a text loaded at its start,
// or the packet window with room behind it).
size_t bodyroom() {
  if (!msg.text) return 0;
  if (pktbuf && msg.text >= pktbuf && msg.text < pktbuf + kWorkBufSize)
    return static_cast<size_t>(pktbuf + kWorkBufSize - msg.text);
  return std::strlen(msg.text) + 1;
}

void setbody(const std::string& s) {
  size_t room = bodyroom();
  if (room == 0) return;
  size_t n = s.size() < room ? s.size() : room - 1;
  std::memcpy(msg.text, s.data(), n);
  msg.text[n] = 0;
  msg.textlen = static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n);
}

// Appends a whole line to the kludge part when it fits.
void addkludge(const std::string& line) {
  if (!msg.kludges) {
    if (!kludgebuf) return;
    msg.kludges = kludgebuf;
    kludgebuf[0] = 0;
  }
  size_t have = std::strlen(msg.kludges);
  if (have + line.size() + 1 > kKludgeBufSize) return;
  std::memcpy(msg.kludges + have, line.data(), line.size());
  msg.kludges[have + line.size()] = 0;
}

void settail(const std::string& s) {
  if (!msg.seenby) {
    if (!seenbuf) return;
    msg.seenby = seenbuf;
  }
  size_t n = s.size() < kSeenBufSize ? s.size() : kSeenBufSize - 1;
  std::memcpy(msg.seenby, s.data(), n);
  msg.seenby[n] = 0;
}

std::string originline(const arearec* area) {
  size_t i = area ? area->orgindex : 0;
  if (i < originlines.size() && !originlines[i].empty()) return originlines[i];
  if (!originlines.empty() && !originlines[0].empty()) return originlines[0];
  return defaultorigin();
}

std::string serialpath() { return instartdir(kSerialFile); }

// The last serial an earlier run issued, from VELMARIS.MID.
void loadserial() {
  exportst.serialloaded = true;
  int h = shareopen(serialpath(), kRead, kDenyNone);
  if (h < 0) return;
  char buf[16] = {};
  long n = fileread(h, buf, sizeof buf - 1);
  fileclose(h);
  uint32_t v = 0;
  for (long i = 0; i < n && std::isxdigit(static_cast<unsigned char>(buf[i])); i++) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
  }
  if (v > exportst.lastserial) exportst.lastserial = v;
}

void saveserial() {
  int h = shareopen(serialpath(), kWrite, kDenyWrite, kOpenCreate | kOpenTruncate);
  if (h < 0) return;
  std::string line = strprintf("%08X\r\n", exportst.lastserial);
  filewriteall(h, line.data(), line.size());
  fileclose(h);
}

bool ownhidden(int i) { return (ownaddrs.hidden >> i) & 1u; }

}  // namespace

std::string defaultorigin() {
  if (!cfg.system.empty()) return cfg.system.substr(0, 65);
  return "Default origin line appended by Velmaris";
}

void tearorigin(const arearec* area) {
  if (msg.area.empty() || !msg.text) return;
  if (!area) area = findarea(msg.area);
  std::string b = body();

  const size_t none = std::string::npos;
  size_t t = none;
  for (size_t p = findline(b, "---"); p != none; p = findline(b, "---", p + 1))
    if (lineend(b, p) == p + 3) {
      t = p;
      break;
    }
  if (t == none) t = findline(b, "--- ");
  std::string tear = "--- ";
  size_t e = none, o = none;
  if (t != none) {
    size_t end = lineend(b, t);
    tear = b.substr(t, end - t < kTearCopy ? end - t : kTearCopy);
    e = pasteol(b, end);
    o = findline(b, " * Origin:", t);
  }

  if (cfg.retear == kRetearNo && (tear.size() < 1 || tear.size() > 4)) return;
  if (cfg.retear == kRetearReplace) tear = "--- ";

  std::string old = tear.size() > 3 ? tear.substr(3) : std::string();
  size_t lead = 0;
  while (lead < old.size() && old[lead] == ' ') lead++;
  old.erase(0, lead);

  std::string newtear;
  if (cfg.retear == kRetearUse) newtear = strprintf("--- %s", cfg.reteartext.c_str());
  else if (old.empty()) newtear = strprintf("--- Velmaris %s", kVersion);
  else if (old.find('/') != std::string::npos) newtear = strprintf("--- Velmaris & %s", old.c_str());
  else newtear = strprintf("--- Velmaris/%s", old.c_str());
  if (newtear.size() > kTearMax) newtear.resize(kTearMax);

  std::string origin;
  if (o != none) {
    size_t end = lineend(b, o);
    origin = b.substr(o, end - o < kOriginCopy ? end - o : kOriginCopy);
  } else {
    origin = strprintf(" * Origin: %s (%s)", originline(area).c_str(), addrtextfull(msg.orig).c_str());
  }

  if (t != none) {
    if (o != e) {
      if (o != none) b.resize(o);
      b = b.substr(0, t) + b.substr(e < b.size() ? e : b.size());
    } else {
      b.resize(t);
    }
  }
  // The new lines start a line of their own, also after a body without a
  // final line end.
  if (!b.empty() && !iseol(b.back())) b += '\r';
  b += newtear + "\r" + origin + "\r";
  setbody(b);
}

void addmsgid() {
  if (msg.kludges && findline(msg.kludges, "\x01MSGID:") != std::string::npos) return;
  if (msg.text && findline(msg.text, "\x01MSGID:") != std::string::npos) return;
  if (!exportst.serialloaded) loadserial();
  uint32_t now = static_cast<uint32_t>(nowseconds());
  uint32_t serial = now > exportst.lastserial ? now : exportst.lastserial + 1;
  exportst.lastserial = serial;
  saveserial();
  addkludge(strprintf("\x01MSGID: %s %08X\r", addrtextfull(msg.orig).c_str(), serial));
}

void stripchars() {
  if ((!cfg.striphigh && !cfg.stripctl) || !msg.text) return;
  for (char* p = msg.text; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (cfg.striphigh && c == 0x8D) *p = ' ';
    else if (cfg.striphigh && c >= 0x80) *p = cfg.striphigh;
    else if (cfg.stripctl && c >= 0x02 && c <= 0x1F && c != '\n' && c != '\r') *p = cfg.stripctl;
  }
}

bool exportnetmsg(arearec* area) {
  journalexport();
  stripchars();
  addmsgid();
  if ((msg.flagsb & kFlagLocal) && msgflavour() != kNormal && cfg.restrict_ &&
      !strieq(msg.from, cfg.sysop) && (cfg.sysopcvt.empty() || !strieq(msg.from, cfg.sysopcvt))) {
    setflavour(kNormal);
    conmsg("flavor stripped -- ");
    logmsg(1, "Flavored netmail from %s, flavor stripped", msg.from.c_str());
  }
  bool ok;
  if (cfg.nonetpack || isouraddr(msg.dest)) {
    ok = newmsgfile(findmsgarea(""));
    if (ok) conmsg("*.MSG created -- ");
  } else {
    ok = packmsg();
    if (ok) conmsg("packeted -- ");
  }
  if (ok && area) area->sent++;
  return ok;
}

int exportechomsg(arearec* area) {
  if (!area) return 0;
  journalexport();
  if (cfg.nopvtecho) msg.flagsa &= static_cast<uint8_t>(~kFlagPrivate);

  // Control lines at the top of the body join the kludge part; an AREA: line
  // there is dropped, as the packet writer puts the message's own one first.
  std::string b = body();
  size_t start = 0;
  while (start < b.size() && (startsnocase(b, start, "AREA:") || b[start] == '\x01')) {
    size_t end = lineend(b, start);
    if (b[start] == '\x01') addkludge(b.substr(start, end - start) + "\r");
    start = pasteol(b, end);
  }
  b.erase(0, start);
  size_t o = findline(b, " * Origin:");
  if (o != std::string::npos) {
    for (size_t p = o; p < b.size(); p++)
      if (startsnocase(b, p, "SEEN-BY")) {
        if (p > 0 && b[p - 1] == '\x01') p--;
        b.resize(p);
        break;
      }
  }
  setbody(b);
  stripchars();

  dupesig();
  adddupe();

  // The SEEN-BY of the copies: this system's own addresses (points in
  // fakenet form, points without one left out) and the ADDTOSEEN addresses.
  // Links are tested against the lists the scanner's splitmsg left for this
  // message, so a link named in its own SEEN-BY or PATH is not sent it again,
  // and against these addresses.
  seenbylist.clear();
  for (int i = 0; i < ownaddrs.count; i++) {
    if (ownhidden(i)) continue;
    netaddr a = ownaddrs.address[i];
    if (a.point) {
      if (!ownaddrs.fakenet[i]) continue;
      a = netaddr{a.zone, ownaddrs.fakenet[i], a.point, 0};
    }
    addseen(seenbylist, a);
  }
  pathlist.clear();
  area->sent++;

  uint8_t type = area->type;
  uint32_t andhash = area->andhash, gatehash = area->gatehash;
  addaddtoseen();
  for (int i = 0; i < seenbylist.count; i++) addseen(seenbyref, seenbylist.a[i]);
  settail("");
  int result = forwardecho(area);

  if (type == kMsgArea) {
    if (msg.kludges && findline(msg.kludges, "\x01Processed") != std::string::npos) return result;
    addkludge("\x01Processed\r");
  }
  // The scanner writes the message back to its file as it stands now: the
  // copies for the partner areas change nothing of it.
  if (andhash) {
    if (arearec* partner = findhash(andhash)) {
      savedmsg before = savemsg();
      storemsg(partner, storecopy::kToExport);
      restoremsg(before);
    }
  }
  if (gatehash) {
    if (arearec* gate = findhash(gatehash)) {
      savedmsg before = savemsg();
      result += gatemsg(gate);
      restoremsg(before);
    }
  }
  return result;
}

savedmsg savemsg() {
  savedmsg s;
  s.m = msg;
  if (msg.kludges) s.kludges = msg.kludges;
  if (msg.seenby) s.tail = msg.seenby;
  return s;
}

void restoremsg(const savedmsg& s) {
  msg = s.m;
  if (msg.kludges) {
    size_t n = s.kludges.size() < kKludgeBufSize ? s.kludges.size() : kKludgeBufSize - 1;
    std::memcpy(msg.kludges, s.kludges.data(), n);
    msg.kludges[n] = 0;
  }
  if (msg.seenby) {
    size_t n = s.tail.size() < kSeenBufSize ? s.tail.size() : kSeenBufSize - 1;
    std::memcpy(msg.seenby, s.tail.data(), n);
    msg.seenby[n] = 0;
  }
}

int gatemsg(arearec* gate) {
  if (!gate) return 0;
  conmsg("\n GATE to %s: ", gate->tag.c_str());
  msg.area = strupper(gate->tag);

  seenbylist.clear();
  seenbyref.clear();
  pathlist.clear();
  for (int i = 0; i < ownaddrs.count; i++) {
    if (ownhidden(i)) continue;
    addseen(seenbylist, ownaddrs.address[i]);
    addseen(seenbyref, ownaddrs.address[i]);
  }

  std::string b = body();
  size_t t = findline(b, "---");
  size_t o = findline(b, " * Origin:", t == std::string::npos ? 0 : t);
  if (o != std::string::npos) {
    b[o + 1] = '#';
    if (b.back() != '\r') b += '\r';
  }
  // The gate's changes go into a body of its own: the message's body may lie
  // in the packet's read window, with the next message right behind it.
  gatebody.assign(b.begin(), b.end());
  gatebody.push_back('\0');
  msg.text = gatebody.data();
  msg.textlen = static_cast<uint16_t>(b.size() > 0xFFFF ? 0xFFFF : b.size());
  msg.readoff = 0;

  netaddr gating = ownaddrs.address[0];
  for (int i = 0; i < ownaddrs.count; i++)
    if ((gate->origmask >> i) & 1u) {
      gating = ownaddrs.address[i];
      break;
    }
  settail(strprintf(" * Origin: %s (%s)\r", originline(gate).c_str(), addrtextfull(gating).c_str()));
  addseen(seenbylist, gating);
  addseen(seenbyref, gating);
  pathlist.clear();
  addseen(pathlist, gating);
  return forwardecho(gate);
}

void originaddr() {
  // Looked at where it lies: made for every stored echomail.
  if (!msg.text) return;
  std::string_view b(msg.text);
  size_t o = findline(b, " * Origin:");
  if (o == std::string::npos) return;
  size_t end = lineend(b, o);
  size_t p = end;
  while (p > o && b[p - 1] != '(') p--;
  if (p == o) p = o;
  while (p < end && !std::isdigit(static_cast<unsigned char>(b[p]))) p++;
  if (p >= end) return;
  msg.orig = parseaddr(std::string(b.substr(p, end - p)).c_str());
}
