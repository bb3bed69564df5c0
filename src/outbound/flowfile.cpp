// Flow files, request files, D'Bridge queue entries and file-attach netmail;
// the busy flags held while they change.
#include "outbound/flowfile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "msgbase/msgdir/msgdir.h"
#include "outbound/packmsg.h"
#include "outbound/route.h"
#include "platform/platform.h"
#include "run/keys.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/strutil.h"
#include "toss/msgrec.h"
#include "toss/pkt.h"

flagstate busyflags;

namespace {

bool ownpoint(const netaddr& a) { return a.point != 0 && bossindex(a) != 0; }

std::string flagpath(const std::string& name) { return pathjoin(currentdir(), name); }

// Appends text lines (each already ending in CR LF) to a file, creating it.
bool appendlines(const std::string& name, const std::string& lines) {
  int h = shareopen(name, kWrite, kDenyWrite, kOpenCreate | kOpenAppend | kOpenNoFollow);
  bool ok = h >= 0 && filewriteall(h, lines.data(), lines.size());
  std::string why = ok ? "" : syserror();
  if (h >= 0 && !fileclose(h) && ok) {
    ok = false;
    why = syserror();
  }
  if (!ok) {
    conmsg(" Error: can't write %s: %s\n", name.c_str(), why.c_str());
    logmsg(1, "Can't write %s: %s", name.c_str(), why.c_str());
  }
  return ok;
}

// A path for a mailer: native and absolute, relative ones taken in the start directory.
std::string mailerpath(const std::string& path) {
  std::string p = fsname(path);
  if (p.empty() || p[0] == '/') return p;
  return pathjoin(run.startdir.empty() ? currentdir() : run.startdir, p);
}

char queueflavour(int flavour) {
  switch (flavour) {
    case kCrash: return 'C';
    case kHold: return 'H';
    case kImmediate: return 'I';
    default: return 'N';
  }
}

// The text after the last directory separator.
std::string lastpart(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool queuelines(const netaddr& dest, const std::string& lines) {
  if (!enterdir(cfg.dbqueue)) {
    std::string why = syserror();
    leavedir();
    conmsg(" Error: can't enter %s: %s\n", cfg.dbqueue.c_str(), why.c_str());
    logmsg(1, "Can't enter %s: %s", cfg.dbqueue.c_str(), why.c_str());
    return false;
  }
  bool ok = appendlines(queuename(dest), lines);
  leavedir();
  return ok;
}

// The file-attach netmail to the destination's sysop. The current message is
// set aside meanwhile and comes back unchanged.
bool attachnetmail(const std::string& files, const netaddr& dest, int disposition, int flavour) {
  if (!kludgebuf) return false;
  static char empty[1] = "";
  msgrec saved = msg;
  std::string savedkludges = kludgebuf;
  uint32_t now = static_cast<uint32_t>(nowseconds());
  msg = msgrec{};
  msg.to = "SysOp";
  msg.from = cfg.sysop.substr(0, kNameField - 1);
  msg.subj = files.substr(0, kSubjField - 1);
  msg.datevalue = now;
  msg.date = makedate(now).substr(0, kDateField - 1);
  msg.dest = msg.pktdest = dest;
  msg.orig = msg.pktorig = ownaddrs.address[0];
  kludgebuf[0] = '\0';
  msg.kludges = kludgebuf;
  msg.text = empty;
  msg.seenby = empty;
  msg.flagsa = kFlagPrivate | kFlagFile | kFlagKillSent;
  setflavour(flavour);
  msg.flagsb = kFlagLocal;
  if (disposition == kAttachTruncate) msg.flagsb |= kFlagTruncFile;
  if (disposition == kAttachDelete) msg.flagsb |= kFlagKillFile;
  bool ok = newmsgfile(findmsgarea(""));
  msg = saved;
  std::memcpy(kludgebuf, savedkludges.c_str(), savedkludges.size() + 1);
  return ok;
}

// The flow file to append to: an existing one of any flavour (the exact
// flavour first) unless NOMERGEFLO, else the one of the flavour.
std::string chooseflow(const netaddr& dest, int flavour) {
  std::string exact = flowname(dest, flowletter(flavour));
  if (cfg.nomergeflo) return exact;
  std::vector<direntry> found;
  if (!findfiles(".", flowname(dest, '?'), kFindFiles, found) || found.empty()) return exact;
  for (const direntry& e : found)
    if (strieq(e.name, exact)) return e.name;
  std::sort(found.begin(), found.end(),
            [](const direntry& x, const direntry& y) { return x.name < y.name; });
  return found[0].name;
}

// The words of `files` that may go into a flow, request or queue file. A word
// that begins with a character the mailer reads as a control mark (truncate,
// delete, comment, ...) would not name the file: it is left out and reported.
std::vector<std::string> fileswords(const std::string& files, const netaddr& dest) {
  std::vector<std::string> keep;
  for (const std::string& w : splitwords(files)) {
    if (std::strchr("#^~;!@-", w[0]) == nullptr) {
      keep.push_back(w);
      continue;
    }
    std::string who = addrtext(dest);
    conmsg(" Error: file name %s for %s begins with a control character, left out\n", w.c_str(),
           who.c_str());
    logmsg(1, "File name %s for %s begins with a control character, left out", w.c_str(),
           who.c_str());
  }
  return keep;
}

}  // namespace

// Takes a flag, waiting a while when another program holds it. A break
// ends the wait and the run, as it ends the other timed waits.
bool waitflag(const std::string& name) {
  uint64_t start = monotonicms();
  for (;;) {
    if (holdflag(name)) return true;
    if (!fileexists(name)) {
      // Gone between the two looks (its holder let go just then): one more
      // try. Not there after it either, it cannot be made at all.
      if (holdflag(name)) return true;
      if (!fileexists(name)) return false;
    }
    if (monotonicms() - start >= pack.busywaitms) return false;
    if (breakpressed()) breakexit();
    letgobeforewait();
    sleepms(pack.busypollms);
  }
}

void reportbusy(const netaddr& dest, const std::string& file) {
  std::string who = addrtext(dest);
  conmsg(" Error: %s is busy, can't write %s\n", who.c_str(), file.c_str());
  logmsg(1, "%s busy, can't write %s", who.c_str(), file.c_str());
}

std::string base36(unsigned v) {
  const char* digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  do {
    out.insert(out.begin(), digits[v % 36]);
    v /= 36;
  } while (v);
  while (out.size() < 3) out.insert(out.begin(), '0');
  return out;
}

std::string queuename(const netaddr& dest) {
  if (ownpoint(dest)) return "Q-POINT." + base36(dest.point);
  uint16_t zone = dest.zone ? dest.zone : ownaddrs.address[0].zone;
  return "Q-" + base36(zone) + base36(dest.net) + "." + base36(dest.node);
}

char flowletter(int flavour) {
  switch (flavour) {
    case kCrash:
    case kImmediate: return 'C';
    case kHold: return 'H';
    case kDirect: return 'D';
    default: return 'F';
  }
}

std::string flowname(const netaddr& dest, char letter) {
  if (ownpoint(dest)) return strprintf("%08X.%cLO", dest.point, letter);
  return strprintf("%04X%04X.%cLO", dest.net, dest.node, letter);
}

bool holdflag(const std::string& name) {
  std::string path = flagpath(name);
  for (heldflag& f : busyflags.held)
    if (f.path == path) {
      f.count++;
      return true;
    }
  if (!createflag(name)) {
    // A flag whose process no longer runs holds nothing: it goes.
    long pid = 0;
    if (!fileexists(name) || !dropstaleflag(name, pid)) return false;
    conmsg("\n Busy flag %s of process %ld, which no longer runs, deleted\n", path.c_str(), pid);
    // The log line keeps to its width with the flag's own directory only.
    std::string shortname = pathjoin(pathbase(pathdir(path)), pathbase(path));
    logmsg(1, "Deleted stale busy flag %s of process %ld", shortname.c_str(), pid);
    if (!createflag(name)) return false;
  }
  static bool registered = false;
  if (!registered) {
    // A run that ends early still leaves no flag of its own behind.
    registered = std::atexit(dropallflags) == 0;
  }
  busyflags.held.push_back(heldflag{path, 1});
  return true;
}

namespace {

void dropstalein(const std::string& dir) {
  std::vector<direntry> flags;
  if (!findfiles(dir, "*.bsy", kFindFiles, flags)) return;
  for (const direntry& f : flags) {
    std::string path = pathjoin(dir, f.name);
    long pid = 0;
    if (!dropstaleflag(path, pid)) continue;
    conmsg(" Busy flag %s of process %ld, which no longer runs, deleted\n", path.c_str(), pid);
    // The log line keeps to its width with the flag's own directory only.
    std::string shortname = pathjoin(pathbase(pathdir(path)), pathbase(path));
    logmsg(1, "Deleted stale busy flag %s of process %ld", shortname.c_str(), pid);
  }
}

}  // namespace

void dropstaleflags() {
  if (cfg.outbound.empty()) return;
  std::string out = fsname(droptrailsep(cfg.outbound));
  std::string parent = pathdir(out), base = pathbase(out);
  if (parent.empty()) parent = ".";
  std::vector<direntry> dirs;
  // OUTBOUND itself and its zone directories (OUTBOUND.00a ...).
  findfiles(parent, "*", kFindDirs, dirs);
  for (const direntry& d : dirs) {
    bool zone = d.name.size() == base.size() + 4 && strieq(d.name.substr(0, base.size() + 1), base + ".");
    if (!strieq(d.name, base) && !zone) continue;
    std::string dir = pathjoin(parent, d.name);
    dropstalein(dir);
    std::vector<direntry> points;
    findfiles(dir, "*.pnt", kFindDirs, points);
    for (const direntry& p : points) dropstalein(pathjoin(dir, p.name));
  }
}

void dropflag(const std::string& name) {
  std::string path = flagpath(name);
  for (size_t i = 0; i < busyflags.held.size(); i++) {
    if (busyflags.held[i].path != path) continue;
    if (--busyflags.held[i].count == 0) {
      removefile(path);
      busyflags.held.erase(busyflags.held.begin() + static_cast<long>(i));
    }
    return;
  }
}

void dropallflags() {
  for (const heldflag& f : busyflags.held) removefile(f.path);
  busyflags.held.clear();
}

bool attachfile(const std::string& files, const netaddr& dest, int disposition, int flavour,
                bool flagheld) {
  std::vector<std::string> words = fileswords(files, dest);
  if (words.empty()) return splitwords(files).empty();
  if (cfg.noflo) {
    std::string kept;
    for (const std::string& w : words) kept += (kept.empty() ? "" : " ") + w;
    return attachnetmail(kept, dest, disposition, flavour);
  }
  if (!cfg.dbqueue.empty()) {
    // One line per file, with the path the mailer can open.
    std::string lines;
    for (const std::string& w : words) {
      std::string p = mailerpath(w);
      lines += strprintf("%c T %s %s\r\n", queueflavour(flavour), p.c_str(), lastpart(p).c_str());
    }
    return queuelines(dest, lines);
  }
  const char* mark = disposition == kAttachTruncate ? "#" : disposition == kAttachDelete ? "^" : "";
  std::string lines;
  for (const std::string& w : words) lines += strprintf("%s%s\r\n", mark, mailerpath(w).c_str());
  std::string flag = busyflagname(dest, ownpoint(dest));
  std::string name = chooseflow(dest, flavour);
  if (!flagheld && !waitflag(flag)) {
    reportbusy(dest, name);
    return false;
  }
  bool ok = appendlines(name, lines);
  if (!flagheld) dropflag(flag);
  return ok;
}

bool requestfile(const std::string& files, const netaddr& dest, int flavour) {
  std::vector<std::string> words = fileswords(files, dest);
  if (words.empty()) return splitwords(files).empty();
  if (!cfg.dbqueue.empty()) {
    std::string lines;
    for (const std::string& w : words)
      lines += strprintf("%c F %s\r\n", queueflavour(flavour), w.c_str());
    return lines.empty() || queuelines(dest, lines);
  }
  std::string lines;
  for (const std::string& w : words) lines += w + "\r\n";
  bool point = ownpoint(dest);
  // In a point directory the request file is named by the point, like its flow file.
  std::string req = point ? strprintf("%08X.REQ", dest.point)
                          : strprintf("%04X%04X.REQ", dest.net, dest.node);
  std::string flag = busyflagname(dest, point);
  if (!waitflag(flag)) {
    reportbusy(dest, req);
    return false;
  }
  bool ok = appendlines(req, lines);
  if (ok) {
    if (flavour == kNormal) flavour = flavorfor(dest, true);
    std::string flow = flowname(dest, flowletter(flavour));
    if (!fileexists(flow)) {
      // An empty flow file makes the mailer call the destination.
      int h = shareopen(flow, kWrite, kDenyWrite, kOpenCreate | kOpenNoFollow);
      if (h < 0 || !fileclose(h)) {
        conmsg(" Error: can't write %s: %s\n", flow.c_str(), syserror());
        logmsg(1, "Can't write %s: %s", flow.c_str(), syserror());
      }
    }
  }
  dropflag(flag);
  return ok;
}
