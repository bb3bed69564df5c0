// Rebuilding MSGIDX.BBS, MSGTOIDX.BBS and MSGINFO.BBS of every Hudson base
// from its headers.
#include <cstdio>
#include <vector>

#include "msgbase/hudson/hudson.h"
#include "msgbase/hudson/maint.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/log.h"
#include "run/runstate.h"

namespace {

constexpr size_t kIndexChunk = 267;  // header records read at a time

uint8_t hdrchunk[kIndexChunk * kHdrSize];

struct indexfiles {
  int hdr = -1;             // MSGHDR.BBS
  std::vector<int> guards;  // MSGIDX.BBS, MSGTOIDX.BBS, MSGINFO.BBS held while rebuilt
  indexbuild build;
  newfile newhdr;  // MSGHDR.NEW, once a header needs repairing
  std::vector<newfile*> news() {
    std::vector<newfile*> v = build.news();
    if (newhdr.h >= 0) v.push_back(&newhdr);
    return v;
  }
  void closeall() {
    if (hdr >= 0) fileclose(hdr);
    hdr = -1;
    releasefiles(guards);
  }
  void giveup() {
    dropnew(news());
    closeall();
  }
};

[[noreturn]] void cantopen(indexfiles& f, const std::string& dir) {
  f.giveup();
  conmsg(" Oops! Can't open files for re-indexing!!\n");
  logmsg(1, "Can't open %s files in reindex()", dir.c_str());
  vexit(3);
}

[[noreturn]] void failed(indexfiles& f, const char* what, const char* file) {
  f.giveup();
  conmsg(" Error %s %s!!\n", what, file);
  logmsg(1, "Error %s %s in reindex()", what, file);
  vexit(3);
}

// Starts MSGHDR.NEW with the records before `upto`, as they are.
bool starthdr(indexfiles& f, int64_t upto) {
  if (!createnew(f.newhdr, "MSGHDR.BBS")) return false;
  std::vector<uint8_t> buf(sizeof hdrchunk);
  for (int64_t pos = 0; pos < upto;) {
    size_t want = static_cast<size_t>(upto - pos < static_cast<int64_t>(buf.size())
                                          ? upto - pos
                                          : static_cast<int64_t>(buf.size()));
    long got = readat(f.hdr, pos, buf.data(), want);
    if (got != static_cast<long>(want) || !filewriteall(f.newhdr.h, buf.data(), want)) return false;
    pos += got;
  }
  return true;
}

}  // namespace

// The index files are built beside the old ones and put in place together
// with MSGHDR.BBS when a header had its board repaired.
void reindex() {
  for (size_t b = 0; b < hudsonbases.size() && !hudsonbases[b].dir.empty(); b++) {
    const std::string dir = hudsonbases[b].dir;
    enterdir(dir);
    conmsg("\n Re-indexing %s...\n", dir.c_str());
    indexfiles f;
    f.hdr = shareopen("MSGHDR.BBS", kReadWrite, kDenyAll);
    if (f.hdr < 0) cantopen(f, dir);
    if (!holdfiles({"MSGIDX.BBS", "MSGTOIDX.BBS", "MSGINFO.BBS"}, f.guards)) cantopen(f, dir);
    if (!f.build.begin()) cantopen(f, dir);

    for (int64_t pos = 0;;) {
      long got = readat(f.hdr, pos, hdrchunk, sizeof hdrchunk);
      if (got < 0) failed(f, "reading", "MSGHDR.BBS");
      size_t n = static_cast<size_t>(got) / kHdrSize;
      for (size_t r = 0; r < n; r++) {
        bool repaired = false;
        if (const char* bad = f.build.add(hdrchunk + r * kHdrSize, repaired))
          failed(f, "writing", bad);
        if (repaired && f.newhdr.h < 0 && !starthdr(f, pos)) failed(f, "writing", "MSGHDR.NEW");
      }
      // A partial record at the end of the file is kept as it is.
      if (f.newhdr.h >= 0 && !filewriteall(f.newhdr.h, hdrchunk, static_cast<size_t>(got)))
        failed(f, "writing", "MSGHDR.NEW");
      pos += got;
      if (n < kIndexChunk) break;
    }
    if (const char* bad = f.build.finish()) failed(f, "writing", bad);
    placed done = putinplace(f.news());
    f.closeall();
    if (done != kPlacedAll) {
      if (done == kPlacedNone)
        conmsg(" Can't put the new index files in place; index left as it was!!\n");
      else
        conmsg(" Can't put all new index files in place; the next run finishes it!!\n");
      logmsg(1, "Can't replace the index files of %s in reindex()", dir.c_str());
      vexit(3);
    }
    leavedir();
  }
}
