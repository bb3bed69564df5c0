// Bad messages: the copy in the BADMSG, UNKNOWN or DUPES directory, the
// per-message records and the summary of unknown areas and duplicates in the
// reasons file.
#include "toss/badmsg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "config/addr.h"
#include "config/config.h"
#include "msgbase/msgdir/msgdir.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/strutil.h"
#include "toss/msgrec.h"
#include "toss/seenby.h"

badstate badtab;

namespace {

constexpr const char* kWhyHeader = "Reasons for bad messages:\r\r";

enum class copydir { kNone, kBad, kUnknown, kDupes };

copydir dirfor(int reason) {
  switch (reason) {
    case kBadUnknownArea:
      if (!cfg.unknown.empty()) return copydir::kUnknown;
      return cfg.badmsg.empty() ? copydir::kNone : copydir::kBad;
    case kBadDupe:
    case kBadCircular:
      return cfg.dupes.empty() ? copydir::kNone : copydir::kDupes;
    default:
      return cfg.badmsg.empty() ? copydir::kNone : copydir::kBad;
  }
}

const std::string& dirpath(copydir d) {
  return d == copydir::kUnknown ? cfg.unknown : d == copydir::kDupes ? cfg.dupes : cfg.badmsg;
}

uint16_t& dircache(copydir d) {
  return d == copydir::kUnknown ? badtab.unknownhigh
         : d == copydir::kDupes ? badtab.dupeshigh
                                : badtab.badhigh;
}

std::string reasontext(int reason) {
  switch (reason) {
    case kBadListPwd:
      return "Bad list-password\r";
    case kBadNoList:
      return "List not found\r";
    case kBadNoForward:
      return strprintf("Msg to %s, no-forward is in effect\r", addrtext(msg.dest).c_str());
    case kBadInsecure:
      return strprintf("Secure-mode violation, area \"%s\"\r", msg.area.c_str());
    case kBadRoutedEcho:
      return strprintf("Routed echomail (area %s) to %s\r", msg.area.c_str(),
                       addrtext(msg.dest).c_str());
    case kBadRubber:
      return strprintf("Looks like rubber netmail to %s!\r", addrtext(msg.dest).c_str());
    case kBadNoOrigin:
      return "Missing/invalid tear or origin line in echomail message\r";
    case kBadPassword:
      return strprintf("Echomail message (area %s) in unprotected packet!\r", msg.area.c_str());
    case kBadCircular:
      return "Circular path detected!\r";
    case kBadTooBig:
      return "Message too big\r";
    default:
      return strprintf("Undefined error (%d), please report to the author\r", reason);
  }
}

// The SEEN-BY and PATH lines of the copy: the message's own lists, sorted
// and without repeats, for all zones with the primary address.
void rebuildtail() {
  dedupeseen();
  seenbuf[0] = '\0';
  msg.seenby = seenbuf;
  writeseenby(0, ownaddrs.address[0]);
}

// Writes the copy as the next free n.MSG of the directory. Gives n, or 0
// when it could not be written (reported).
unsigned writecopy(copydir d, int reason) {
  const std::string& dir = dirpath(d);
  if (!msg.area.empty() && seenbuf) rebuildtail();
  // The header's address lines and zones are for the copy only: rubber
  // netmail goes on to be handled after its copy is kept.
  std::string kludges = kludgebuf;
  netaddr orig = msg.orig, dest = msg.dest;
  fillmsghdr();
  msgfile.hdr.attr |= kMsgSent;
  // The first free number above the last one used; a number taken meanwhile
  // is passed over, never written over.
  uint16_t& high = dircache(d);
  std::string why;
  nextmsg r = writenextmsgfile(dir, high, msg.area, why);
  std::memcpy(kludgebuf, kludges.c_str(), kludges.size() + 1);
  msg.orig = orig;
  msg.dest = dest;
  switch (r) {
    case nextmsg::kStored:
      return high;
    case nextmsg::kNoDir:
      conmsg(" Error: bad message not saved, can't enter directory %s (%s)\n", dir.c_str(),
             why.c_str());
      logmsg(1, "Bad message (reason %d) not saved, can't enter %s: %s", reason, dir.c_str(),
             why.c_str());
      return 0;
    case nextmsg::kFull:
      conmsg(" Error: bad message not saved, *.MSG directory %s is full\n", dir.c_str());
      logmsg(1, "Bad message (reason %d) not saved, %s is full", reason, dir.c_str());
      return 0;
    case nextmsg::kFailed:
      break;
  }
  // writenextmsgfile has told why; this says what it means.
  conmsg(" Error: bad message not saved in %s\n", dir.c_str());
  logmsg(1, "Bad message (reason %d) not saved in %s", reason, dir.c_str());
  return 0;
}

constexpr size_t kCopyChunk = 65536;

// The offset after the zero byte that ends the text at `at`, or the file's
// length when there is none.
int64_t textend(int fh, int64_t at) {
  std::vector<char> buf(kCopyChunk);
  int64_t pos = at;
  if (fileseek(fh, pos, SEEK_SET) != pos) return filelength(fh);
  for (;;) {
    long n = fileread(fh, buf.data(), buf.size());
    if (n <= 0) return pos;
    const void* z = std::memchr(buf.data(), 0, static_cast<size_t>(n));
    if (z) return pos + (static_cast<const char*>(z) - buf.data()) + 1;
    pos += n;
  }
}

// Writes the new file `name`: the header buffer, then the bytes of the packet
// `fh` from `from` to `to`. Nothing is left of it when any of it fails.
bool copybig(const std::string& name, int fh, int64_t from, int64_t to, bool& taken) {
  taken = false;
  int h = shareopen(name, kWrite, kDenyAll, kOpenCreate | kOpenExclusive);
  if (h < 0) {
    taken = fileexists(name);
    if (!taken) {
      std::string why = syserror();
      conmsg(" Error writing message file %s: %s\n", name.c_str(), why.c_str());
      logmsg(1, "Error writing message file %s in %s: %s", name.c_str(), currentdir().c_str(),
             why.c_str());
    }
    return false;
  }
  uint8_t hdr[kMsgHdrSize];
  encodemsgfilehdr(msgfile.hdr, hdr);
  bool ok = filewriteall(h, hdr, sizeof hdr) && fileseek(fh, from, SEEK_SET) == from;
  std::vector<char> buf(kCopyChunk);
  for (int64_t pos = from; ok && pos < to;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(to - pos, static_cast<int64_t>(buf.size())));
    long n = fileread(fh, buf.data(), want);
    ok = n > 0 && filewriteall(h, buf.data(), static_cast<size_t>(n));
    pos += n > 0 ? n : 0;
  }
  std::string why = ok ? "" : syserror();
  if (ok && filelength(h) != static_cast<int64_t>(kMsgHdrSize) + (to - from)) {
    ok = false;
    why = "file incomplete after writing";
  }
  if (!fileclose(h) && ok) {
    ok = false;
    why = syserror();
  }
  if (!ok) {
    removefile(name);
    conmsg(" Error writing message file %s: %s\n", name.c_str(), why.c_str());
    logmsg(1, "Error writing message file %s in %s: %s", name.c_str(), currentdir().c_str(),
           why.c_str());
  }
  return ok;
}

std::string whypath() { return pathjoin(run.startdir.empty() ? "." : run.startdir, kWhyFile); }

// Appends `text` to the reasons file, with its header first when the file is new.
bool appendwhy(const std::string& text, bool header) {
  std::string path = whypath();
  bool isnew = !fileexists(path);
  // A report, not mail: kept when the message it tells of is undone.
  int h = shareopen(path, kWrite, kDenyWrite, kOpenCreate | kOpenAppend);
  std::string data = (isnew && header ? kWhyHeader : "") + text;
  bool ok = h >= 0 && filewriteall(h, data.data(), data.size());
  std::string why = ok ? "" : syserror();
  if (h >= 0 && !fileclose(h) && ok) {
    ok = false;
    why = syserror();
  }
  if (!ok) {
    conmsg(" Error: can't write %s: %s\n", path.c_str(), why.c_str());
    logmsg(1, "Can't write %s: %s", path.c_str(), why.c_str());
  }
  return ok;
}

}  // namespace

bool badmsg(int reason) {
  stats.bad++;
  if (cfg.nowarn) return true;
  copydir d = dirfor(reason);
  unsigned num = 0;
  bool saved = true;
  if (d != copydir::kNone) {
    num = writecopy(d, reason);
    saved = num != 0;
  }
  if (reason == kBadUnknownArea || reason == kBadDupe) {
    countunknown(msg.area, msg.orig, reason);
    return saved;
  }
  std::string rec = d == copydir::kBad && num != 0 ? strprintf(" #%u ", num) : " Msg ";
  rec += strprintf("from %s: ", addrtext(msg.orig).c_str());
  rec += reasontext(reason);
  appendwhy(rec, true);
  return saved;
}

bool badbigmsg(int fh, int64_t textat, int64_t& end) {
  end = textend(fh, textat);
  int64_t textto = end > textat && end <= filelength(fh) ? end : textat;
  // The zero byte ends the text in the packet; a *.MSG file has none.
  if (textto > textat) {
    char last = 1;
    if (fileseek(fh, textto - 1, SEEK_SET) == textto - 1 && fileread(fh, &last, 1) == 1 && last == 0)
      textto--;
  }
  stats.bad++;
  if (cfg.nowarn) return true;
  unsigned num = 0;
  if (!cfg.badmsg.empty()) {
    if (!enterdir(cfg.badmsg)) {
      std::string why = syserror();
      leavedir();
      conmsg(" Error: bad message not saved, can't enter directory %s (%s)\n", cfg.badmsg.c_str(),
             why.c_str());
      logmsg(1, "Bad message (reason %d) not saved, can't enter %s: %s", kBadTooBig,
             cfg.badmsg.c_str(), why.c_str());
      return false;
    }
    uint16_t& high = dircache(copydir::kBad);
    if (high == 0) high = highestmsg();
    std::string kludges = kludgebuf;
    netaddr orig = msg.orig, dest = msg.dest;
    kludgebuf[0] = '\0';
    fillmsghdr();
    msgfile.hdr.attr |= kMsgSent;
    std::memcpy(kludgebuf, kludges.c_str(), kludges.size() + 1);
    msg.orig = orig;
    msg.dest = dest;
    uint32_t n = high;
    bool ok = false, taken = true;
    while (taken && ++n <= 0xFFFF)
      ok = copybig(strprintf("%u.MSG", static_cast<unsigned>(n)), fh, textat, textto, taken);
    leavedir();
    if (n > 0xFFFF || !ok) {
      conmsg(" Error: bad message not saved in %s\n", cfg.badmsg.c_str());
      logmsg(1, "Bad message (reason %d) not saved in %s", kBadTooBig, cfg.badmsg.c_str());
      return false;
    }
    high = static_cast<uint16_t>(n);
    num = static_cast<unsigned>(n);
  }
  std::string rec = num != 0 ? strprintf(" #%u ", num) : " Msg ";
  rec += strprintf("from %s: ", addrtext(msg.orig).c_str());
  rec += reasontext(kBadTooBig);
  appendwhy(rec, true);
  return true;
}

void countunknown(const std::string& tag, const netaddr& orig, int reason) {
  auto it = std::find_if(badtab.summary.begin(), badtab.summary.end(), [&](const unknownrec& r) {
    return strieq(r.tag, tag) && addreq(r.orig, orig);
  });
  if (it == badtab.summary.end()) {
    unknownrec r;
    r.tag = tag;
    r.orig = orig;
    it = badtab.summary.insert(badtab.summary.begin(), r);
  }
  // Counts stop at the top: a count that wrapped to 0 would drop its line.
  uint32_t& c = reason == kBadUnknownArea ? it->unknown : it->dupes;
  if (c != 0xFFFFFFFFu) c++;
}

void writereasons() {
  if (badtab.summary.empty()) return;
  std::string text = "\r";
  for (const unknownrec& r : badtab.summary) {
    std::string from = addrtext(r.orig), tag = strupper(r.tag);
    if (r.unknown != 0)
      text += strprintf("%lu message(s) from %s in unknown area %s\r", static_cast<unsigned long>(r.unknown),
                        from.c_str(), tag.c_str());
    if (r.dupes != 0)
      text += strprintf("%lu duplicate message(s) from %s in area %s\r",
                        static_cast<unsigned long>(r.dupes), from.c_str(), tag.c_str());
  }
  if (appendwhy(text, false)) badtab.summary.clear();
}

void resetbadmsgs() { badtab = badstate{}; }
