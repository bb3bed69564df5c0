// Rebuilding MSGIDX.BBS, MSGTOIDX.BBS and MSGINFO.BBS of every Hudson base
// from its headers.
#include <cstdio>
#include <cstring>
#include <vector>

#include "msgbase/hudson/hudson.h"
#include "msgbase/hudson/maint.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/log.h"
#include "run/runstate.h"

namespace {

constexpr size_t kIndexChunk = 267;   // header records read at a time
constexpr int kInvalidBoardTo = 200;  // where messages with a board out of range go

uint8_t hdrchunk[kIndexChunk * kHdrSize];

struct indexfiles {
  int hdr = -1;                  // MSGHDR.BBS, read and repaired in place
  int guards[3] = {-1, -1, -1};  // MSGIDX.BBS, MSGTOIDX.BBS, MSGINFO.BBS held while rebuilt
  newfile idx, toidx, info;
  std::vector<newfile*> news() { return {&idx, &toidx, &info}; }
  void closeall() {
    if (hdr >= 0) fileclose(hdr);
    hdr = -1;
    for (int& g : guards) {
      if (g >= 0) fileclose(g);
      g = -1;
    }
  }
  void giveup() {
    closeall();
    dropnew(news());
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

// Indexes one header record; a board out of range is repaired in the record
// itself and the record written back. False when that write failed.
bool indexrecord(uint8_t* rec, int64_t off, int fhdr, msginfo& info, uint8_t* idx, uint8_t* toidx) {
  msghdr h;
  decodehdr(rec, h);
  if (h.msgattr & kMaDeleted) {
    encodeidx(msgidx{-1, 0}, idx);
    encodetoidx(kDeletedTo, toidx);
    return true;
  }
  bool ok = true;
  if (h.msgnum == 0) {
    conmsg("\n Invalid message number (%d) in MSGHDR.BBS -- fix by renumbering!\n", h.msgnum);
    logmsg(1, "Invalid msgnum %d", h.msgnum);
  }
  if (h.board < 1 || h.board > kMaxBoards) {
    conmsg("\n Invalid board number (%d) in message #%d\n Mapping to board 200\n", h.board,
           h.msgnum);
    logmsg(1, "Invalid board number (%d)", h.board);
    h.board = kInvalidBoardTo;
    rec[kRawBoard] = static_cast<uint8_t>(h.board);
    ok = writeat(fhdr, off, rec, kHdrSize);
  }
  uint16_t num = static_cast<uint16_t>(h.msgnum);
  if (num < static_cast<uint16_t>(info.low)) info.low = h.msgnum;
  if (num > static_cast<uint16_t>(info.high)) info.high = h.msgnum;
  info.active++;
  info.board[h.board - 1]++;
  encodeidx(msgidx{h.msgnum, h.board}, idx);
  std::memcpy(toidx, rec + kRawTo, kToIdxSize);
  return ok;
}

}  // namespace

void reindex() {
  for (size_t b = 0; b < hudsonbases.size() && !hudsonbases[b].dir.empty(); b++) {
    const std::string dir = hudsonbases[b].dir;
    enterdir(dir);
    conmsg("\n Re-indexing %s...\n", dir.c_str());
    indexfiles f;
    f.hdr = shareopen("MSGHDR.BBS", kReadWrite, kDenyAll);
    if (f.hdr < 0) cantopen(f, dir);
    const char* rebuilt[3] = {"MSGIDX.BBS", "MSGTOIDX.BBS", "MSGINFO.BBS"};
    for (int i = 0; i < 3; i++) {
      f.guards[i] = shareopen(rebuilt[i], kWrite, kDenyAll);
      if (f.guards[i] < 0) cantopen(f, dir);
    }
    if (!createnew(f.idx, rebuilt[0]) || !createnew(f.toidx, rebuilt[1]) ||
        !createnew(f.info, rebuilt[2]))
      cantopen(f, dir);

    msginfo info;
    info.low = -1;  // 65535: above every number
    std::vector<uint8_t> idx, toidx;
    for (int64_t pos = 0;;) {
      long got = readat(f.hdr, pos, hdrchunk, sizeof hdrchunk);
      if (got < 0) failed(f, "reading", "MSGHDR.BBS");
      size_t n = static_cast<size_t>(got) / kHdrSize;
      if (n == 0) break;
      idx.assign(n * kIdxSize, 0);
      toidx.assign(n * kToIdxSize, 0);
      for (size_t r = 0; r < n; r++) {
        int64_t off = pos + static_cast<int64_t>(r * kHdrSize);
        if (!indexrecord(hdrchunk + r * kHdrSize, off, f.hdr, info, idx.data() + r * kIdxSize,
                         toidx.data() + r * kToIdxSize))
          failed(f, "writing", "MSGHDR.BBS");
      }
      if (!filewriteall(f.idx.h, idx.data(), idx.size())) failed(f, "writing", "MSGIDX.NEW");
      if (!filewriteall(f.toidx.h, toidx.data(), toidx.size()))
        failed(f, "writing", "MSGTOIDX.NEW");
      pos += static_cast<int64_t>(n * kHdrSize);
      if (n < kIndexChunk) break;
    }
    uint8_t rec[kInfoSize];
    encodeinfo(info, rec);
    if (!filewriteall(f.info.h, rec, sizeof rec)) failed(f, "writing", "MSGINFO.NEW");
    if (!filesync(f.idx.h) || !filesync(f.toidx.h) || !filesync(f.info.h))
      failed(f, "writing", "MSGIDX.NEW");
    f.closeall();
    if (!putinplace(f.news())) {
      conmsg(" Can't put the new index files in place; index left as it was!!\n");
      logmsg(1, "Can't replace the index files of %s in reindex()", dir.c_str());
      vexit(3);
    }
    leavedir();
  }
}
