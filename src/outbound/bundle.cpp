// Mail bundles: routing each normal-flavour packet and compressing it with an
// external archiver into its destination's bundle, announced in a flow file;
// the end-of-run walk over the outbound; running archivers and the unarchiver.
#include "outbound/bundle.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "config/config.h"
#include "outbound/flowfile.h"
#include "outbound/packmsg.h"
#include "outbound/route.h"
#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/strutil.h"
#include "support/window.h"
#include "toss/badmsg.h"
#include "toss/msgrec.h"
#include "toss/pkt.h"

bundlestate bundles;

namespace {

constexpr const char* kDayCodes[] = {"Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"};
constexpr const char* kWhyHeader = "Reasons for bad messages:\r\r";
constexpr int kNameTries = 1000;  // seconds tried forward for a free packet name

uint16_t primaryzone() { return ownaddrs.count > 0 ? ownaddrs.address[0].zone : 0; }

bool ownpoint(const netaddr& a) { return a.point != 0 && bossindex(a) != 0; }

std::string extof(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}

// Names this program hands to command lines: letters, digits and a few marks,
// so that no shell ever reads anything else into them.
bool plainname(const std::string& name) {
  if (name.empty() || name[0] == '-') return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// A packet the mailer sends as it is ("*.?UT").
bool mailerpacket(const std::string& name) {
  std::string e = extof(name);
  return e.size() == 3 && std::toupper(static_cast<unsigned char>(e[1])) == 'U' &&
         std::toupper(static_cast<unsigned char>(e[2])) == 'T';
}

int seqvalue(char c) {
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

char seqchar(int v) { return static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10); }

// The weekday (0..6) of a bundle extension's day code, or -1.
int dayofext(const std::string& ext) {
  if (ext.size() != 3) return -1;
  for (int d = 0; d < 7; d++)
    if (strieq(ext.substr(0, 2), kDayCodes[d])) return d;
  return -1;
}

// A bundle name: B, '.', a day code and a sequence character.
bool isbundle(const std::string& name) {
  std::string e = extof(name);
  return dayofext(e) >= 0 && seqvalue(e[2]) >= 0;
}

std::string bundlename(const std::string& base, int day, char seq) {
  return strupper(strprintf("%.8s.%.2s%c", base.c_str(), kDayCodes[day], seq));
}

uint64_t sizeof_(const std::string& name, bool& exists) {
  direntry e;
  exists = filestat(name, e) && !e.isdir;
  return exists ? e.size : 0;
}

// Copies a file, replacing the target; false (and no target) on any failure.
bool copyfile(const std::string& from, const std::string& to) {
  int in = shareopen(from, kRead, kDenyWrite, kOpenNoFollow);
  if (in < 0) return false;
  int out = shareopen(to, kWrite, kDenyAll, kOpenCreate | kOpenTruncate | kOpenNoFollow);
  bool ok = out >= 0;
  char buf[65536];
  long n = 0;
  while (ok && (n = fileread(in, buf, sizeof buf)) > 0)
    ok = filewriteall(out, buf, static_cast<size_t>(n));
  if (n < 0) ok = false;
  fileclose(in);
  if (out >= 0 && !fileclose(out)) ok = false;
  if (!ok && out >= 0) removefile(to);
  return ok;
}

// While an archiver works on a bundle, a note beside it names the bundle and
// the packet: "<bundle>.<packet>.SAV" holds the bundle as it was, or
// "<bundle>.<packet>.NEW" (empty) says the bundle is new. The packet is
// deleted only once it is in the bundle, and the note after it; so a note
// left by a run that ended meanwhile tells what to do: with the packet still
// there, the bundle goes back to what the note says (the packet goes in
// again); without it, the bundle is complete and only the note goes. The
// copy for a .SAV is made as "<bundle>.<packet>.CPY" and renamed once whole;
// a .CPY left behind is only deleted.
constexpr size_t kBundleName = 12;  // "%08X.%.2s%c"

std::string notename(const std::string& bundle, const std::string& pkt, bool existed) {
  return bundle + "." + pkt + (existed ? ".SAV" : ".NEW");
}

// Puts the bundle back as the note says and deletes the note.
bool putback(const std::string& bundle, const std::string& note, bool existed) {
  if (fileexists(bundle) && !removefile(bundle)) return false;
  return existed ? renamefile(note, bundle) : removefile(note);
}

// The notes of the bundles `base` ("" for every bundle) in the current
// directory. Without the destination's busy flag (`held` clear) only the
// notes whose packet is gone are deleted: nothing else is touched.
void settlenotes(const std::string& base, const std::string& pktdir, bool held = true) {
  std::vector<rawentry> all;
  if (!listentries(".", all)) return;
  for (const rawentry& e : all) {
    size_t n = e.name.size();
    if (e.kind != kEntFile || n < kBundleName + 6 || e.name[kBundleName] != '.' ||
        (!base.empty() && !strieq(e.name.substr(0, base.size() + 1), base + ".")) ||
        !isbundle(e.name.substr(0, kBundleName)))
      continue;
    std::string ext = e.name.substr(n - 4);
    if (!strieq(ext, ".SAV") && !strieq(ext, ".NEW") && !strieq(ext, ".CPY")) continue;
    std::string bundle = e.name.substr(0, kBundleName);
    std::string pkt = e.name.substr(kBundleName + 1, n - 4 - kBundleName - 1);
    bool ok;
    if (!held && fileexists(pathjoin(pktdir, pkt))) continue;
    if (strieq(ext, ".CPY")) {
      ok = removefile(e.name);  // a copy never finished: the archiver never ran
    } else if (fileexists(pathjoin(pktdir, pkt))) {
      ok = putback(bundle, e.name, strieq(ext, ".SAV"));
      if (ok) {
        conmsg(" Bundle %s put back as it was before an interrupted archiver run\n", bundle.c_str());
        logmsg(1, "Bundle %s put back as it was before an interrupted run", bundle.c_str());
      }
    } else {
      ok = removefile(e.name);
    }
    if (!ok) {
      conmsg(" Error: can't settle %s: %s\n", e.name.c_str(), syserror());
      logmsg(1, "Can't settle %s: %s", e.name.c_str(), syserror());
    }
  }
}

// One line in the reasons file of the start directory, with its header when new.
void whyline(const std::string& text) {
  std::string path = instartdir(kWhyFile);
  bool isnew = !fileexists(path);
  int h = shareopen(path, kWrite, kDenyWrite, kOpenCreate | kOpenAppend);
  if (h < 0) return;
  std::string data = (isnew ? kWhyHeader : "") + text;
  filewriteall(h, data.data(), data.size());
  fileclose(h);
}

void reportbusy(const netaddr& a) {
  std::string who = addrtext(a);
  conmsg(" %s is \"busy\", packet not archived\n", who.c_str());
  logmsg(2, "%s is busy", who.c_str());
}

// Appends the messages of packet `src` to the packet `dst` (created with the
// whole of `src` when missing). The target keeps its old end until the new
// bytes stand behind it, so a failed write leaves it as it was.
bool appendpacket(const std::string& src, const std::string& dst) {
  int in = shareopen(src, kRead, kDenyWrite, kOpenNoFollow);
  if (in < 0) return false;
  std::string bytes;
  char buf[8192];
  long n;
  while ((n = fileread(in, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
  fileclose(in);
  // A packet without its end mark is cut short: its last message would
  // swallow whatever follows it in the target.
  if (n < 0 || bytes.size() < kPktHdrSize + 2 || bytes[bytes.size() - 1] != 0 ||
      bytes[bytes.size() - 2] != 0)
    return false;
  bool existed = fileexists(dst);
  int h = shareopen(dst, kReadWrite, kDenyWrite, kOpenCreate | kOpenNoFollow);
  if (h < 0) return false;
  int64_t len = filelength(h);
  bool ok;
  if (existed && len >= static_cast<int64_t>(kPktHdrSize + 2)) {
    std::string msgs = bytes.substr(kPktHdrSize);
    ok = msgs.size() <= 2 ||
         (fileseek(h, len, SEEK_SET) == len &&
          filewriteall(h, msgs.data() + 2, msgs.size() - 2) &&
          fileseek(h, len - 2, SEEK_SET) == len - 2 && filewriteall(h, msgs.data(), 2));
    if (!ok) filetruncate(h, len);
  } else if (!existed || len == 0) {
    ok = fileseek(h, 0, SEEK_SET) == 0 && filewriteall(h, bytes.data(), bytes.size());
    if (!ok) filetruncate(h, 0);
  } else {
    ok = false;  // a stump of a packet: not ours to guess at
  }
  if (!fileclose(h)) ok = false;
  if (!ok && !existed) removefile(dst);
  return ok;
}

std::string namespath() { return instartdir(kPktNameFile); }

// The highest name time an earlier run handed out, from VELMARIS.PKN: eight
// hexadecimal digits and a line end. Anything else counts as nothing kept,
// and the clock alone gives the names.
void loadnames() {
  bundles.namesloaded = true;
  int h = shareopen(namespath(), kRead, kDenyNone);
  if (h < 0) return;
  char buf[16] = {};
  long n = fileread(h, buf, sizeof buf);
  fileclose(h);
  if (n < 9) return;
  uint32_t v = 0;
  for (int i = 0; i < 8; i++) {
    int c = std::toupper(static_cast<unsigned char>(buf[i]));
    if (!std::isxdigit(c)) return;
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
  }
  if (buf[8] != '\r' && buf[8] != '\n') return;
  bundles.lastpkttime = std::max(bundles.lastpkttime, static_cast<time_t>(v));
}

// Records `t` before a name made from it is used. Every name is at or ahead
// of the clock when it is made, and a run starting in the same second would
// make it again. The record is overwritten in place by one write of the same
// length, never truncated first: a run killed at any point leaves either the
// old or the new value, and the old one was recorded before its names too.
bool savenames(time_t t) {
  int h = shareopen(namespath(), kReadWrite, kDenyWrite, kOpenCreate | kOpenNoFollow);
  if (h < 0) return false;
  std::string line = strprintf("%08X\r\n", static_cast<uint32_t>(t));
  bool ok = filewriteat(h, line.data(), line.size(), 0);
  return fileclose(h) && ok;
}

// The next run-unique packet name: the time, one second on from the last
// used in this run or an earlier one.
std::string nextpktname() {
  if (!bundles.namesloaded) loadnames();
  time_t t = nowseconds();
  if (t <= bundles.lastpkttime) t = bundles.lastpkttime + 1;
  bundles.lastpkttime = t;
  if (!savenames(t)) bundles.unsaved = true;
  struct tm lt;
  localtm(t, lt);
  bundles.lastname =
      strprintf("%02d%02d%02d%02d.PKT", lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  return bundles.lastname;
}

// Renames `name` in `fromdir` to `want` in `todir`, or to run-unique names
// while the name there is taken; `name` receives the new name.
bool renamefree(const std::string& fromdir, std::string& name, const std::string& todir,
                std::string want) {
  std::string from = pathjoin(fromdir, name);
  for (int i = 0; i < kNameTries; i++) {
    if (renamefile(from, pathjoin(todir, want))) {
      name = want;
      return true;
    }
    if (!fileexists(pathjoin(todir, want))) return false;  // failed for another reason
    want = nextpktname();
  }
  return false;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool samedir(const std::string& a, const std::string& b) {
  return droptrailsep(a) == droptrailsep(b);
}

// The no-archiver case: the packet goes under the packet name of its route
// target and flavour, joining a packet already there.
void unpackedpkt(std::string& pktname, const std::string& dir, const netaddr& r) {
  int f = flavorfor(r, false);
  std::string src = pathjoin(dir, pktname);
  bool point = outbounddir(r) == 1;
  std::string base = point ? strprintf("%08X", r.point) : strprintf("%04X%04X", r.net, r.node);
  const char* ext = f == kCrash ? ".CUT" : f == kHold ? ".HUT" : f == kDirect ? ".DUT" : ".OUT";
  std::string target = base + ext;
  std::string here = currentdir();
  if (strieq(pathjoin(here, target), src)) {
    leavedir();
    return;
  }
  std::string flag = busyflagname(r, point);
  if (!holdflag(flag)) {
    reportbusy(r);
    leavedir();
    return;
  }
  bool done;
  if (fileexists(target)) {
    done = appendpacket(src, target) && removefile(src);
  } else {
    done = renamefile(src, target) || (appendpacket(src, target) && removefile(src));
  }
  if (done) {
    pktname = target;
  } else {
    conmsg(" Error: can't move %s to %s: %s\n", src.c_str(), target.c_str(), syserror());
    logmsg(1, "Can't move %s to %s", src.c_str(), target.c_str());
  }
  dropflag(flag);
  leavedir();
}

// Picks the bundle for this packet among those of base B in the current
// directory: its name, and whether it exists with its size.
std::string choosebundle(const std::string& base, uint64_t& before) {
  int today = run.weekday % 7;
  std::vector<direntry> found;
  std::string pattern = cfg.tulma ? strprintf("%s.%.2s?", base.c_str(), kDayCodes[today])
                                  : base + ".*";
  findfiles(".", pattern, kFindFiles, found);
  std::vector<direntry> matches;
  for (const direntry& e : found)
    if (isbundle(e.name)) matches.push_back(e);
  std::sort(matches.begin(), matches.end(),
            [](const direntry& x, const direntry& y) { return x.name < y.name; });
  before = 0;
  if (matches.empty()) return bundlename(base, today, '0');

  int highest = 0;
  const direntry* cand = nullptr;
  for (const direntry& e : matches) {
    std::string ext = extof(e.name);
    int v = seqvalue(ext[2]);
    if (cfg.tulma) {
      // The candidate is the newest bundle of the day: the highest sequence.
      if (!cand || v >= highest) cand = &e;
      highest = std::max(highest, v);
    } else {
      if (!cand || e.size < cand->size) cand = &e;
      if (dayofext(ext) == today && v <= 9) highest = std::max(highest, v);
    }
  }
  bool candgone = false;
  for (const direntry& e : matches)
    if (e.size == 0 && removefile(e.name) && &e == cand) candgone = true;

  std::string name;
  if (!candgone && !(cfg.arcsize && cand->size / 1024 >= cfg.arcsize)) {
    before = cand->size;
    return cand->name;
  }
  if (cfg.tulma) {
    name = bundlename(base, today, seqchar((highest + 1) % 36));
  } else if (highest + 1 <= 9) {
    name = bundlename(base, today, seqchar(highest + 1));
  } else {
    for (int d = 0; d < 7; d++) {
      for (int s = 0; s < 10; s++) {
        name = bundlename(base, (today + d) % 7, seqchar(s));
        if (!fileexists(name)) return name;
      }
    }
  }
  // A name chosen as new that is taken after all is added to like any bundle.
  bool exists;
  before = sizeof_(name, exists);
  return name;
}

// Steps after the packet has its run-unique name: the bundle, the archiver
// run, the flow file, and keeping the packet when the bundle did not grow.
// The packet is in `dir`, the current directory.
void archivepkt(std::string& pktname, const std::string& dir, const netaddr& r,
                const std::string& cmd) {
  bool inwork = !cfg.workdir.empty();
  bool point = outbounddir(r) == 1;
  std::string here = currentdir();
  if (!inwork && !samedir(dir, here)) {
    // The bundle is made where the mailer looks for the target's files, and
    // a packet kept back must wait there too: it moves along.
    std::string moved = pktname;
    if (!renamefree(dir, moved, here, moved)) {
      conmsg(" Error: can't move %s to %s: %s\n", pktname.c_str(), here.c_str(), syserror());
      logmsg(1, "Can't move %s to %s", pktname.c_str(), here.c_str());
      leavedir();
      return;
    }
    pktname = moved;
  }
  std::string pktdir = inwork ? dir : here;

  std::string base = bundlebase(r);
  std::string flag = busyflagname(r, point);
  if (!holdflag(flag)) {
    reportbusy(r);
    leavedir();
    return;
  }
  settlenotes(base, pktdir);
  // Empty bundles of other days have been sent: they go.
  std::vector<direntry> old;
  findfiles(".", base + ".*", kFindFiles, old);
  for (const direntry& e : old)
    if (e.size == 0 && isbundle(e.name) && dayofext(extof(e.name)) != run.weekday % 7)
      removefile(e.name);

  uint64_t before = 0;
  std::string bundle = choosebundle(base, before);
  direntry be;
  bool existed = filestat(bundle, be);
  // An archiver replaces a file of the same name in the bundle: a packet goes
  // in under a name made after the bundle last changed.
  if (existed && !(pktname == bundles.lastname && bundles.lastpkttime > be.mtime)) {
    bundles.lastpkttime = std::max(bundles.lastpkttime, be.mtime);
    std::string fresh = pktname;
    if (!renamefree(pktdir, fresh, pktdir, nextpktname())) {
      conmsg(" Error: can't rename %s: %s\n", pktname.c_str(), syserror());
      logmsg(1, "Can't rename %s: %s", pktname.c_str(), syserror());
      dropflag(flag);
      leavedir();
      return;
    }
    pktname = fresh;
  }
  // A failed archiver may leave a bundle no unpacker reads (half a member
  // over the old directory of a ZIP, say): the bundle as it was is kept
  // aside for the run and put back when the archiver fails.
  std::string note = notename(bundle, pktname, existed);
  // The copy is made whole under a name of its own first: a run killed while
  // copying must not leave a .SAV that a later run puts back over the bundle.
  std::string copy = note.substr(0, note.size() - 4) + ".CPY";
  bool noted = existed ? copyfile(bundle, copy) && renamefile(copy, note) : [&] {
    int h = shareopen(note, kWrite, kDenyNone, kOpenCreate | kOpenTruncate);
    return h >= 0 && fileclose(h);
  }();
  if (!noted) {
    conmsg(" Error: can't write %s: %s\n", note.c_str(), syserror());
    logmsg(1, "Can't write %s: %s", note.c_str(), syserror());
    removefile(copy);
    removefile(note);
    dropflag(flag);
    leavedir();
    return;
  }
  std::string pktpath = pathjoin(pktdir, pktname);
  // The archiver creates the bundle: it is given the name the bundle has or gets on disk.
  std::string line = strprintf("%s %s %s", cmd.c_str(), fsname(bundle).c_str(), fsname(pktpath).c_str());
  int status = runcmd(line, &r);
  bool exists;
  uint64_t after = sizeof_(bundle, exists);
  bool grew = false;  // the packet is in the bundle
  if (status != 0) {
  } else if (existed) {
    if (!exists) logmsg(1, "File %s disappeared!", bundle.c_str());
    grew = exists && after > before;
  } else if (exists) {
    grew = after > 0;
  } else {
    logmsg(1, "Could not locate %s, assuming arc error", bundle.c_str());
  }
  bool announced = true;
  if (grew && !existed) {
    announced = attachfile(pathjoin(here, bundle), r, kAttachTruncate, flavorfor(r, false), true);
    // A bundle that no flow file names would never be sent: it goes, and
    // the packet waits for the next run.
    grew = announced;
  }
  if (grew) {
    if (!removefile(pktpath)) {
      conmsg(" Error: can't delete %s: %s\n", pktname.c_str(), syserror());
      logmsg(1, "Can't delete %s: %s", pktname.c_str(), syserror());
    }
    removefile(note);
  } else {
    if (!putback(bundle, note, existed)) {
      conmsg(" Error: can't restore %s: %s\n", bundle.c_str(), syserror());
      logmsg(1, "Can't restore %s: %s", bundle.c_str(), syserror());
    }
  }
  if (!grew && announced) {
    std::string keep = inwork ? workpktname(r)
                       : ownpoint(r) ? strprintf("%08X.OUX", r.point)
                                     : strprintf("%04X%04X.OUX", r.net, r.node);
    if (renamefile(pktpath, pathjoin(pktdir, keep))) pktname = keep;
    // Which archiver failed, and how, when it said so by its exit status.
    std::string how;
    if (status != 0)
      how = strprintf(": %s ended with status %d", splitwords(cmd)[0].c_str(), status);
    whyline(strprintf(" Archiving error executing \"%s\"%s, continuing\r", line.c_str(),
                      how.c_str()));
    conmsg(" Archiving error executing \"%s\"\n", line.c_str());
    if (status != 0) conmsg(" %s ended with status %d\n", splitwords(cmd)[0].c_str(), status);
    conmsg(" Packet file renamed to %s, continuing...\n", pktname.c_str());
    logmsg(1, "Arc error executing \"%s\"", line.c_str());
    if (status != 0) logmsg(1, "%s ended with status %d", splitwords(cmd)[0].c_str(), status);
  }
  dropflag(flag);
  leavedir();
}

// Every file of the current directory matching `pattern` whose extension
// ends in one of `lastchars` ("" for any), in name order.
std::vector<std::string> packetsin(const char* pattern, const char* lastchars) {
  std::vector<direntry> found;
  findfiles(".", pattern, kFindFiles, found);
  std::vector<std::string> names;
  for (const direntry& e : found) {
    std::string ext = extof(e.name);
    if (*lastchars && (ext.empty() ||
                       !std::strchr(lastchars, std::toupper(static_cast<unsigned char>(ext.back())))))
      continue;
    names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void bundleall(const char* pattern, const char* lastchars) {
  for (std::string name : packetsin(pattern, lastchars)) bundlepkt(name, true);
}

// Packet names are times, and an archiver replaces a file of the same name
// in a bundle: a later run must not make a name this run has used.
// VELMARIS.PKN tells the next run where to go on; only when it could not be
// written does the run wait until its names lie in the past.
void settlenames() {
  if (!bundles.unsaved) return;
  while (bundles.lastpkttime >= nowseconds()) sleepms(50);
}

}  // namespace

bool joinpacket(const std::string& src, const std::string& dst) { return appendpacket(src, dst); }

void resetbundles() {
  dropallflags();
  bundles = bundlestate{};
}

uint32_t hexzone(const std::string& text) {
  uint32_t v = 0;
  for (char ch : text) {
    int c = std::toupper(static_cast<unsigned char>(ch));
    if (c >= '0' && c <= '9') v = v * 16 + static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F') v = v * 16 + static_cast<uint32_t>(c - 'A' + 10);
    else break;
  }
  return v;
}

std::string daycode(int weekday) { return kDayCodes[((weekday % 7) + 7) % 7]; }

std::string bundlebase(const netaddr& a) {
  if (ownpoint(a)) {
    const netaddr& boss = ownaddrs.address[bossindex(a) - 1];
    return strprintf("%08X", static_cast<uint16_t>(boss.point - a.point));
  }
  uint16_t zone = a.zone ? a.zone : primaryzone();
  netaddr own = ownaddrs.count > 0 ? ownaddrs.address[0] : netaddr{};
  for (int i = 0; i < ownaddrs.count; i++)
    if (ownaddrs.address[i].zone == zone) {
      own = ownaddrs.address[i];
      break;
    }
  return strprintf("%04X%04X", static_cast<uint16_t>(own.net - a.net),
                   static_cast<uint16_t>(own.node - a.node));
}

bool uniquepkt(std::string& name) {
  std::string here = currentdir();
  return renamefree(here, name, here, nextpktname());
}

int runcmd(const std::string& cmdline, const netaddr* dest) {
  std::vector<std::string> words = splitwords(cmdline);
  if (words.empty()) return -1;
  if (!cfg.plain) dosscreen(true);  // the program's output is seen on the plain screen
  if (dest) {
    std::string t = strprintf("\n\nArchiving packet for %s...", addrtextfull(*dest).c_str());
    t += cfg.swap ? std::string("\n") : strprintf(" (%luK free)\n", freememkb());
    conwrite(t.data(), t.size());
  }
  const std::string& prog = words[0];
  std::string ext = extof(pathbase(prog));
  if (strieq(ext, "bat") || strieq(ext, "btm")) return runshell(cmdline);
  int r = spawnprogram(cmdline);
  if (r == -1) {
    std::string t = strprintf("%s: invalid EXE or COM file, or file not found; trying via DOS\n",
                              prog.c_str());
    conwrite(t.data(), t.size());
  }
  if (r < 0) r = runshell(cmdline);
  return r;
}

void unarcmail() {
  if (!enterdir(cfg.inbound)) {
    leavedir();
    return;
  }
  runcmd(cfg.unarc.empty() ? "PolyXarc.exe -f" : cfg.unarc);
  if (!cfg.plain) dosscreen(false);
  leavedir();
}

void bundlepkt(std::string& pktname, bool fromarchive) {
  // Without an archiver nothing is bundled or moved, so a packet keeps the
  // destination its name gives the mailer.
  if (!cfg.arcdef) return;
  if (!plainname(pktname)) {
    conmsg(" Packet name %s not plain, passed over\n", pktname.c_str());
    logmsg(1, "Packet name %s not plain, passed over", pktname.c_str());
    return;
  }
  std::string dir = currentdir();
  // A packet the mailer may be sending is not touched while it is busy.
  std::string oflag;
  if (mailerpacket(pktname)) {
    oflag = lower(pktname.substr(0, pktname.size() - 4)) + ".bsy";
    if (!holdflag(oflag)) {
      reportbusy(pntaddr(pktname));
      return;
    }
  }
  netaddr o, r;
  bool ok = reroutepkt(pktname, o, r);
  std::string cmd = ok ? archiverfor(r) : "";
  if (!ok) {
  } else if (cmd.empty()) {
    if (fromarchive) unpackedpkt(pktname, dir, r);
  } else if (!strieq(extof(pktname), "PKT") && !uniquepkt(pktname)) {
    conmsg(" Error: can't rename %s: %s\n", pktname.c_str(), syserror());
    logmsg(1, "Can't rename %s: %s", pktname.c_str(), syserror());
  } else {
    if (!oflag.empty()) dropflag(oflag);  // the packet no longer has a mailer's name
    oflag.clear();
    archivepkt(pktname, dir, r, cmd);
  }
  if (!oflag.empty()) dropflag(oflag);
}

void archive() {
  std::string outb = droptrailsep(cfg.outbound);
  if (outb.find_first_of("\\/") == std::string::npos) {
    conmsg(" Outbound error in archive()!\n");
    logmsg(1, "Outbound error in archive()!");
    vexit(1);
  }
  if (!cfg.workdir.empty()) {
    if (enterdir(cfg.workdir)) {
      conmsg(" Scanning work directory...\n");
      bundleall("*.OUX", "");
      bundleall("*.PKT", "");
    }
    leavedir();
    settlenames();
    if (!cfg.plain) dosscreen(false);
    return;
  }
  std::string parent = pathdir(outb);
  std::string last = pathbase(outb);
  std::string stem = last.substr(0, last.find('.'));
  if (!enterdir(parent)) {
    leavedir();
    return;
  }
  std::vector<direntry> dirs;
  findfiles(".", stem + ".*", kFindDirs, dirs);
  std::sort(dirs.begin(), dirs.end(),
            [](const direntry& x, const direntry& y) { return x.name < y.name; });
  for (const direntry& d : dirs) {
    std::string ext = extof(d.name);
    uint16_t zone;
    if (strieq(d.name, last) || ext.empty()) {
      zone = primaryzone();
    } else {
      // Only names of zone directories: three hexadecimal digits.
      if (ext.size() != 3 || !std::all_of(ext.begin(), ext.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
          }))
        continue;
      zone = static_cast<uint16_t>(hexzone(ext));
    }
    if (zone == 0) continue;
    conmsg(" Looking for zone %d packets...\n", zone);
    if (!enterdir(d.name)) {
      leavedir();
      continue;
    }
    bundleall("*.PKT", "");
    bundleall("*.OU?", "TX");
    settlenotes("", ".", false);  // notes of destinations that had no packet now
    std::vector<direntry> points;
    findfiles(".", "*.PNT", kFindDirs, points);
    for (const direntry& p : points) {
      if (enterdir(p.name)) {
        bundleall("*.PKT", "");
        bundleall("*.OU?", "TX");
        settlenotes("", ".", false);
      }
      leavedir();
    }
    leavedir();
  }
  leavedir();
  settlenames();
  if (!cfg.plain) dosscreen(false);
}
