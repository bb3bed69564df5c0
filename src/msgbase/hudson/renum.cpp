// Renumbering every Hudson base from 1 in file order, with the BBS's read
// pointers moved along.
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "msgbase/hudson/hudson.h"
#include "msgbase/hudson/maint.h"
#include "msgbase/hudson/usersfiles.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/strutil.h"

namespace {

constexpr size_t kRenumChunk = 267;  // header records read at a time

uint8_t hdrchunk[kRenumChunk * kHdrSize];

struct renumfiles {
  int idx = -1;   // MSGIDX.BBS, held while the base is renumbered
  int info = -1;  // MSGINFO.BBS, when it can be opened
  int hdr = -1;   // MSGHDR.BBS
  newfile newidx, newinfo, newhdr;
  bool hasinfo = false;  // newinfo is being written
  // The BBS's pointer files rewritten alongside, each with the old file held.
  std::vector<newfile> pointers;
  std::vector<int> pointersheld;
  std::vector<newfile*> news() {
    std::vector<newfile*> v{&newidx, &newhdr};
    if (hasinfo) v.push_back(&newinfo);
    for (newfile& p : pointers) v.push_back(&p);
    return v;
  }
  void closeall() {
    for (int* h : {&idx, &info, &hdr}) {
      if (*h >= 0) fileclose(*h);
      *h = -1;
    }
    releasefiles(pointersheld);
  }
  void giveup() {
    dropnew(news());
    closeall();
  }
};

[[noreturn]] void fail(renumfiles& f, const char* con, const char* log) {
  f.giveup();
  conmsg("%s", con);
  logmsg(1, "%s", log);
  vexit(2);
}

[[noreturn]] void writefail(renumfiles& f, const char* file) {
  f.giveup();
  conmsg(" Error writing %s!!\n", file);
  logmsg(1, "Error writing %s in renum()", file);
  vexit(2);
}

// Copies a file of fixed-size records to its .NW$ file, each whole record
// changed by `fix`, a partial last one kept as it is. The old file stays open
// in `held`, denying others, until the copy is put in place with the base.
// False when the file is in use or could not be read or written.
template <typename F>
bool rewriterecords(renumfiles& f, const std::string& name, size_t size, F fix) {
  int in = shareopen(name, kRead, kDenyAll);
  newfile out;
  if (in < 0 || !createnew(out, name, ".NW$")) {
    if (in >= 0) fileclose(in);
    dropnew({&out});
    return false;
  }
  std::vector<uint8_t> buf(size * 64);
  bool ok = true;
  for (int64_t pos = 0; ok;) {
    long got = readat(in, pos, buf.data(), buf.size());
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    size_t whole = static_cast<size_t>(got) / size;
    for (size_t r = 0; r < whole; r++) fix(buf.data() + r * size);
    ok = filewriteall(out.h, buf.data(), static_cast<size_t>(got));
    pos += got;
    if (static_cast<size_t>(got) < buf.size()) break;
  }
  if (!ok) {
    fileclose(in);
    dropnew({&out});
    return false;
  }
  f.pointers.push_back(out);
  f.pointersheld.push_back(in);
  return true;
}

void remapusers(renumfiles& f, const renummap& map) {
  if (!fileexists("USERS.BBS")) return;
  bool ok = rewriterecords(f, "USERS.BBS", kUserSize, [&map](uint8_t* p) {
    userrec u;
    decodeuser(p, u);
    u.highread = map.highread(u.highread);
    encodeuser(u, p);
  });
  if (!ok) {
    conmsg(" Can't access USERS.BBS to update lastread pointers!\n");
    logmsg(1, "Can't update lastreads in USERS.BBS");
  }
}

// Moves the pointers of one pointer file of the current directory
// (Lastread.bbs or Current.bbs) along the map, into a new file put in place
// with the base; a missing file is left alone, one that cannot be rewritten
// is reported and left as it was.
void remaplastread(renumfiles& f, const std::string& name, const renummap& map) {
  if (!fileexists(name)) return;
  bool ok = rewriterecords(f, name, kLastreadSize, [&map](uint8_t* p) {
    lastreadrec r;
    decodelastread(p, r);
    for (int b = 0; b < kMaxBoards; b++) r.board[b] = map.pointer(r.board[b], b + 1);
    encodelastread(r, p);
  });
  if (!ok) {
    std::string up = strupper(name);
    conmsg(" Error accessing %s\n", up.c_str());
    logmsg(1, "Error accessing %s", up.c_str());
  }
}

}  // namespace

void renum() {
  for (size_t b = 0; b < hudsonbases.size() && !hudsonbases[b].dir.empty(); b++) {
    const std::string dir = hudsonbases[b].dir;
    enterdir(dir);
    conmsg(" Renumbering Hudson base %s...\n", dir.c_str());
    int64_t idxbytes = sizeoffile("MSGIDX.BBS");
    size_t n = idxbytes > 0 ? static_cast<size_t>(idxbytes) / kIdxSize : 0;
    if (n == 0) {
      conmsg(" Empty message base, skipped\n");
      logmsg(1, "Empty message base %s not renumbered", dir.c_str());
      leavedir();
      continue;
    }
    renumentry* map = new (std::nothrow) renumentry[n];
    uint8_t* entries = new (std::nothrow) uint8_t[n * kIdxSize];
    if (!map || !entries) {
      delete[] map;
      delete[] entries;
      conmsg(" Error: Can't allocate enough memory for %u records!\n", static_cast<unsigned>(n));
      logmsg(1, "Out of memory in renum()");
      vexit(2);
    }
    renumfiles f;
    f.idx = shareopen("MSGIDX.BBS", kReadWrite, kDenyAll);
    if (f.idx < 0 || readat(f.idx, 0, entries, n * kIdxSize) != static_cast<long>(n * kIdxSize))
      fail(f, " Can't read MSGIDX!!\n", "Can't read MSGIDX in renum()");

    // New numbers in file order; deleted entries keep theirs.
    int16_t counter = 1, low = -1, high = -1;
    for (size_t i = 0; i < n; i++) {
      msgidx e;
      decodeidx(entries + i * kIdxSize, e);
      map[i].oldnum = e.msgnum;
      map[i].newnum = -1;
      map[i].board = e.board;
      if (e.msgnum == -1) continue;
      map[i].newnum = counter;
      if (low == -1) low = counter;
      high = counter;
      e.msgnum = counter++;
      encodeidx(e, entries + i * kIdxSize);
    }
    if (!createnew(f.newidx, "MSGIDX.BBS"))
      fail(f, " Can't read MSGIDX!!\n", "Can't read MSGIDX in renum()");
    if (!filewriteall(f.newidx.h, entries, n * kIdxSize)) writefail(f, "MSGIDX.NEW");

    f.info = shareopen("MSGINFO.BBS", kReadWrite, kDenyAll);
    if (f.info >= 0) {
      uint8_t rec[kInfoSize] = {};
      long got = readat(f.info, 0, rec, sizeof rec);
      if (got >= 4 && createnew(f.newinfo, "MSGINFO.BBS")) {
        f.hasinfo = true;
        put16(rec, static_cast<uint16_t>(low));
        put16(rec + 2, static_cast<uint16_t>(high));
        if (!filewriteall(f.newinfo.h, rec, static_cast<size_t>(got))) writefail(f, "MSGINFO.NEW");
      }
    }

    f.hdr = shareopen("MSGHDR.BBS", kRead, kDenyAll);
    if (f.hdr < 0 || !createnew(f.newhdr, "MSGHDR.BBS"))
      fail(f, " Can't open MSGHDR.BBS!!\n", "Can't open MSGHDR.BBS in renum()");
    size_t recno = 0;
    for (int64_t pos = 0;;) {
      long got = readat(f.hdr, pos, hdrchunk, sizeof hdrchunk);
      if (got < 0) fail(f, " Error reading MSGHDR.BBS!!\n", "Error reading MSGHDR.BBS in renum()");
      if (got == 0) break;
      size_t whole = static_cast<size_t>(got) / kHdrSize;
      for (size_t r = 0; r < whole; r++, recno++) {
        if (recno >= n || map[recno].newnum == -1) continue;
        uint8_t* rec = hdrchunk + r * kHdrSize;
        put16(rec + kRawNum, static_cast<uint16_t>(map[recno].newnum));
        put16(rec + kRawPrev, 0);
        put16(rec + kRawNext, 0);
      }
      // A partial record at the end of the file is copied as it is.
      if (!filewriteall(f.newhdr.h, hdrchunk, static_cast<size_t>(got))) writefail(f, "MSGHDR.NEW");
      pos += got;
      if (static_cast<size_t>(got) < sizeof hdrchunk) break;
    }
    // The pointer files go in place with the base, so that no crash leaves
    // them pointing at the old numbers of a renumbered base or the reverse.
    renummap moves(std::vector<renumentry>(map, map + n));
    remaplastread(f, "Lastread.bbs", moves);
    remaplastread(f, "Current.bbs", moves);
    remapusers(f, moves);
    placed done = putinplace(f.news());
    f.closeall();
    if (done != kPlacedAll) {
      delete[] map;
      delete[] entries;
      if (done == kPlacedNone)
        conmsg(" Can't put the renumbered files in place; base left as it was!!\n");
      else
        conmsg(" Can't put all renumbered files in place; the next run finishes it!!\n");
      logmsg(1, "Can't replace the files of %s in renum()", dir.c_str());
      vexit(2);
    }
    delete[] map;
    delete[] entries;
    leavedir();
  }
}
