// Purging JAM areas by age and number under the PurgeInfo limits (-PO marks
// the messages deleted; -P also packs the base), and finishing a pack that a
// crash interrupted.
//
// A pack writes the base's .jhr, .jdt and .jdx anew beside the old ones
// without the deleted messages, and puts the three in place in one step that
// a crash cannot split (the commit record of the Hudson rebuilds). Message
// numbers stay as they are: the base's first number moves up to the first
// message kept, and a deleted message between kept ones keeps an empty index
// record, so that reply links, last-read records and the scanner's mark still
// name the same messages.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "config/areas.h"
#include "config/config.h"
#include "config/purgeinfo.h"
#include "msgbase/hudson/maint.h"
#include "msgbase/jam/jam.h"
#include "msgbase/jam/writejam.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/bytes.h"
#include "support/strutil.h"

namespace {

constexpr uint32_t kDaySeconds = 86400;
// The temporary names of a pack, beside the base's files.
constexpr const char* kNewHdr = ".jh$";
constexpr const char* kNewTxt = ".jd$";
constexpr const char* kNewIdx = ".jx$";

struct jamlimits {
  int msgs = 0;
  int days = 0;
};

jamlimits limitsof(const purgeinfo& info, const std::string& tag) {
  jamlimits l{info.defmsgs, info.defdays};
  for (const purgerule& r : info.rules)
    if (strieq(r.word, tag)) l = jamlimits{r.msgs, r.days};
  return l;
}

struct purged {
  uint32_t byage = 0;
  uint32_t bycount = 0;
};

// The purge test, oldest message first: too old (by the time it was stored,
// or written when that is not known), or one too many. `active` is the
// area's count of messages not deleted, lowered for each one purged.
bool purgetest(jammsghdr& h, const jamlimits& lim, uint32_t today, uint32_t& active, purged& cnt) {
  if (h.attr & kJamDeleted) return false;
  uint32_t when = h.dateprocessed ? h.dateprocessed : h.datewritten;
  bool old = lim.days > 0 && today / kDaySeconds > when / kDaySeconds &&
             today / kDaySeconds - when / kDaySeconds > static_cast<uint32_t>(lim.days);
  bool many = !old && lim.msgs > 0 && active > static_cast<uint32_t>(lim.msgs);
  if (!old && !many) return false;
  h.attr |= kJamDeleted;
  if (active > 0) active--;
  (old ? cnt.byage : cnt.bycount)++;
  return true;
}

void openfailed(const std::string& path) {
  std::string name = jamfilename(path, ".jhr");
  conmsg(" Error opening message base!!\n");
  logmsg(1, "Error opening JAM base %s in purge: %s", name.c_str(), syserror());
}

// A message of the base as the pack copies it.
bool copymsg(const jambase& b, const jamidx& ix, jammsghdr& h, std::string& text) {
  return jamreadhdrat(b, ix.hdroffset, h) == jamresult::kOk && jamreadtext(b, h, text) == jamresult::kOk;
}

bool appendbytes(int h, int64_t& at, const void* p, size_t n) {
  if (!filewriteat(h, p, n, at)) return false;
  at += static_cast<int64_t>(n);
  return true;
}

// Writes the kept messages from index position `skip` on into the three new
// files. Positions, not numbers, are counted: a base another program made
// may start at 0 or end at the top of 32 bits.
bool writepacked(const jambase& b, uint32_t skip, const std::vector<bool>& keep, newfile& nh, newfile& nt,
                 newfile& nx, uint32_t& active) {
  jambasehdr bh = b.hdr;
  bh.basemsgnum = b.hdr.basemsgnum + skip;
  bh.modcounter++;
  int64_t hdrat = static_cast<int64_t>(kJamBaseHdrSize), txtat = 0, idxat = 0;
  std::vector<uint8_t> idxbuf;
  active = 0;
  for (size_t i = skip; i < keep.size(); i++) {
    jamidx ix;
    if (jamreadidx(b, b.hdr.basemsgnum + static_cast<uint32_t>(i), ix) != jamresult::kOk) return false;
    jamidx out;  // empty: the number stays taken by nothing
    if (keep[i] && ix.hdroffset != kJamNone) {
      jammsghdr h;
      std::string text;
      if (!copymsg(b, ix, h, text)) return false;
      std::string subs = encodejamsubs(h.subs);
      h.subfieldlen = static_cast<uint32_t>(subs.size());
      h.txtoffset = static_cast<uint32_t>(txtat);
      h.txtlen = static_cast<uint32_t>(text.size());
      uint8_t raw[kJamMsgHdrSize];
      encodejamhdr(h, raw);
      out.usercrc = ix.usercrc;
      out.hdroffset = static_cast<uint32_t>(hdrat);
      if (!appendbytes(nt.h, txtat, text.data(), text.size()) || !appendbytes(nh.h, hdrat, raw, sizeof raw) ||
          !appendbytes(nh.h, hdrat, subs.data(), subs.size()))
        return false;
      active++;
    }
    size_t at = idxbuf.size();
    idxbuf.resize(at + kJamIdxSize);
    encodejamidx(out, idxbuf.data() + at);
  }
  bh.activemsgs = active;
  uint8_t raw[kJamBaseHdrSize];
  encodejambase(bh, raw);
  return filewriteat(nh.h, raw, sizeof raw, 0) && appendbytes(nx.h, idxat, idxbuf.data(), idxbuf.size());
}

// Packs the base under its lock: false when it could not (reported; the
// base stays as it was, with the purge marks of `marks` not written).
bool packbase(jambase& b, const std::string& path, const std::vector<bool>& keep, uint64_t& freed) {
  uint32_t skip = 0;
  while (skip < keep.size() && !keep[skip]) skip++;
  std::string dir = pathdir(path), stem = pathbase(path);
  if (!dir.empty() && !enterdir(dir)) {
    leavedir();
    openfailed(path);
    return false;
  }
  newfile nh, nt, nx;
  std::vector<newfile*> set = {&nh, &nt, &nx};
  uint32_t active = 0;
  int64_t before = filelength(b.fhdr) + filelength(b.ftxt) + filelength(b.fidx);
  bool ok = createnew(nh, jamfilename(stem, ".jhr"), kNewHdr) && createnew(nt, jamfilename(stem, ".jdt"), kNewTxt) &&
            createnew(nx, jamfilename(stem, ".jdx"), kNewIdx) && writepacked(b, skip, keep, nh, nt, nx, active);
  int64_t after = ok ? filelength(nh.h) + filelength(nt.h) + filelength(nx.h) : 0;
  placed p = kPlacedNone;
  if (ok) p = putinplace(set);
  else dropnew(set);
  if (!dir.empty()) leavedir();
  if (p == kPlacedNone) {
    std::string name = jamfilename(path, ".jhr");
    conmsg(" Can't pack JAM base %s (%s)!\n", name.c_str(), syserror());
    logmsg(1, "Can't pack JAM base %s: %s", name.c_str(), syserror());
    return false;
  }
  freed = before > after ? static_cast<uint64_t>(before - after) : 0;
  return true;
}

struct jamarea {
  std::string tag;
  std::string path;
  uint32_t hash = 0;
};

void purgearea(const jamarea& a, const purgeinfo& info, bool pack) {
  jamlimits lim = limitsof(info, a.tag);
  if (!pack && lim.msgs == 0 && lim.days == 0) return;
  if (!fileexists(jamfilename(a.path, ".jhr"))) return;
  jambase b;
  if (jamopen(b, a.path, jamopenmode::kWrite) != jamresult::kOk) {
    openfailed(a.path);
    return;
  }
  jamlockorexit(b);
  if (jamreadbase(b) != jamresult::kOk) {
    openfailed(a.path);
    jamclose(b);
    return;
  }
  uint32_t count = jamcount(b);
  conmsg(pack ? "\n Purging/packing JAM area %s (%u messages, %u active)...\n"
              : "\n Purging JAM area %s without packing (%u messages, %u active)...\n",
         a.tag.c_str(), count, b.hdr.activemsgs);
  logmsg(2, pack ? "Purging and packing JAM area %s, %u of %u msgs active"
                 : "Purging JAM area %s, %u of %u msgs active",
         a.tag.c_str(), b.hdr.activemsgs, count);
  uint32_t today = jamtime(static_cast<uint32_t>(nowseconds()));
  uint32_t active = b.hdr.activemsgs;
  purged cnt;
  std::vector<bool> keep(count, false);
  bool failed = false;
  for (uint32_t i = 0; i < count && !failed; i++) {
    if (breakpressed()) {
      jamclose(b);
      vexit(0);
    }
    jamidx ix;
    jammsghdr h;
    uint32_t n = b.hdr.basemsgnum + i;
    if (jamreadidx(b, n, ix) != jamresult::kOk) {
      failed = true;
      break;
    }
    if (ix.hdroffset == kJamNone) continue;
    jamresult r = jamreadhdrat(b, ix.hdroffset, h);
    if (r != jamresult::kOk) {
      // A header that cannot be read is kept as it is, and the base not packed.
      std::string name = jamfilename(a.path, ".jhr");
      conmsg(" Msg #%u of JAM base %s is %s, left as it is\n", n, name.c_str(), jamresulttext(r));
      logmsg(1, "Msg #%u of JAM base %s %s, left as it is", n, name.c_str(), jamresulttext(r));
      keep[i] = true;
      pack = false;
      continue;
    }
    bool now = purgetest(h, lim, today, active, cnt);
    keep[i] = !(h.attr & kJamDeleted);
    // Without packing, a purged message is marked in its header; a pack
    // leaves it out instead.
    if (now && !pack && !jamupdatehdr(b, ix.hdroffset, h)) failed = true;
  }
  uint64_t freed = 0;
  bool packed = false;
  if (!failed && pack) {
    packed = packbase(b, a.path, keep, freed);
    if (!packed) cnt = purged{};
  } else if (!failed && cnt.byage + cnt.bycount > 0) {
    b.hdr.activemsgs = active;
    b.hdr.modcounter++;
    failed = !jamwritebase(b);
  }
  jamclose(b);
  if (failed) {
    std::string name = jamfilename(a.path, ".jhr");
    conmsg(" Error reading or writing %s!!\n", name.c_str());
    logmsg(1, "Error reading or writing %s in purge: %s", name.c_str(), syserror());
  }
  if (arearec* ar = findhash(a.hash)) {
    ar->purgedage += cnt.byage;
    ar->purgedcount += cnt.bycount;
  }
  unsigned total = cnt.byage + cnt.bycount;
  conmsg(" %u messages purged from area\n", total);
  logmsg(2, "%u messages purged from %s", total, a.tag.c_str());
  if (packed) {
    conmsg(" JAM base packed, %llu bytes freed\n", static_cast<unsigned long long>(freed));
    logmsg(2, "%llu bytes freed by pack/purge (%s)", static_cast<unsigned long long>(freed), a.tag.c_str());
  }
}

std::vector<jamarea> jamareas() {
  std::vector<jamarea> out;
  for (arearec* a = firstarea(kJamArea); a; a = nextarea()) out.push_back(jamarea{a->tag, a->path, a->taghash});
  return out;
}

}  // namespace

void purgejam(bool pack) {
  std::vector<jamarea> areas = jamareas();
  if (areas.empty()) return;
  // The writer's open bases would keep the files a pack replaces.
  closejam();
  purgeinfo info = readpurgeinfo();
  for (const jamarea& a : areas) purgearea(a, info, pack);
}

void finishjamrebuilds() {
  std::set<std::string> dirs;
  for (const jamarea& a : jamareas()) dirs.insert(pathdir(a.path));
  for (const std::string& dir : dirs) {
    std::string here = dir.empty() ? "." : dir;
    finishrebuild(here, "JAM base");
    if (fileexists(pathjoin(here, kRebuildRecord))) continue;
    // What a pack was writing when it stopped before its record.
    for (const char* ext : {kNewHdr, kNewTxt, kNewIdx}) {
      std::vector<direntry> left;
      if (!findfiles(here, std::string("*") + ext, kFindFiles, left)) continue;
      for (const direntry& e : left) removefile(pathjoin(here, e.name));
    }
  }
}
