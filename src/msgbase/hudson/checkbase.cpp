// The start-of-run check of every Hudson base: missing files are created,
// then the index is checked for order, boards and the sizes of the files.
#include <cstdio>
#include <new>

#include "msgbase/hudson/hudson.h"
#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"

namespace {

constexpr size_t kCheckRun = 1000;  // index entries read at a time

const char* const kBaseFiles[] = {"MSGIDX.BBS", "MSGTOIDX.BBS", "MSGTXT.BBS", "MSGHDR.BBS",
                                  "MSGINFO.BBS"};

// Size of a base file, -1 when it cannot be looked at.
int64_t basefilesize(const std::string& dir, const char* name) {
  direntry ent;
  if (!filestat(pathjoin(dir, name), ent)) return -1;
  return static_cast<int64_t>(ent.size);
}

// Creates the files a base lacks: empty ones, MSGINFO.BBS as a zero record.
void createmissing(const std::string& dir) {
  bool created = false;
  for (const char* name : kBaseFiles) {
    std::string path = pathjoin(dir, name);
    if (fileexists(path)) continue;
    int h = shareopen(path, kReadWrite, kDenyNone, kOpenCreate | kOpenExclusive);
    if (h < 0) continue;
    if (std::string(name) == "MSGINFO.BBS") {
      uint8_t rec[kInfoSize] = {};
      filewriteall(h, rec, sizeof rec);
    }
    fileclose(h);
    created = true;
  }
  if (!created) return;
  conmsg(" Hudson base files not found, new base files created\n");
  logmsg(2, "Created Hudson base in %s", dir.c_str());
}

// Checks the order and boards of the index; 0 or the failure code.
int checkindex(const std::string& dir, uint8_t* buf) {
  int h = shareopen(pathjoin(dir, "MSGIDX.BBS"), kRead, kDenyNone);
  if (h < 0) {
    conmsg(" Can't open MSGIDX.BBS -- error??");
    logmsg(1, "Can't open %s\\MSGIDX.BBS in checkbase()", dir.c_str());
    vexit(5);
  }
  uint16_t lastonboard[kMaxBoards] = {};
  int fail = 0;
  for (size_t runno = 0; !fail; runno++) {
    long got = fileread(h, buf, kCheckRun * kIdxSize);
    if (got < 0) {
      conmsg(" Error reading MSGIDX!!\n");
      logmsg(1, "Error reading %s\\MSGIDX.BBS in checkbase()", dir.c_str());
      vexit(5);
    }
    size_t n = static_cast<size_t>(got) / kIdxSize;
    if (n == 0) break;
    uint16_t prev = 0;
    for (size_t i = 0; i < n; i++) {
      msgidx e;
      decodeidx(buf + i * kIdxSize, e);
      if (e.msgnum == -1) continue;
      uint16_t num = static_cast<uint16_t>(e.msgnum);
      if (num <= prev) {
        conmsg(" Msgbase error: Non-increasing message numbers!! (%d)\n",
               static_cast<int>(runno * kCheckRun + i));
        logmsg(1, "Msgbase error: Non-increasing msg numbers in %s!", dir.c_str());
        fail = 1;
      } else if (e.board < 1 || e.board > kMaxBoards) {
        conmsg(" Msgbase error: Invalid board number (%d) in MSGIDX.BBS!!!\n", e.board);
        logmsg(1, "Msgbase error: Invalid board number %d in %s", e.board, dir.c_str());
        fail = 2;
      } else if (num <= lastonboard[e.board - 1]) {
        conmsg(" Msgbase error: Non-increasing numbers in board #%d!!\n", e.board);
        logmsg(1, "Msgbase error: Non-increasing numbers in board %d (%s)!", e.board, dir.c_str());
        fail = 3;
      }
      if (fail) break;
      prev = num;
      lastonboard[e.board - 1] = num;
    }
    if (n < kCheckRun) break;
  }
  fileclose(h);
  return fail;
}

// The three parallel files must hold the same number of records.
int checksizes(const std::string& dir) {
  int64_t hdrs = basefilesize(dir, "MSGHDR.BBS") / static_cast<int64_t>(kHdrSize);
  int64_t idxs = basefilesize(dir, "MSGIDX.BBS") / static_cast<int64_t>(kIdxSize);
  int64_t tos = basefilesize(dir, "MSGTOIDX.BBS") / static_cast<int64_t>(kToIdxSize);
  if (idxs != hdrs) {
    conmsg(" Msgbase error: size of MSGIDX.BBS does not match MSGHDR.BBS\n");
    logmsg(1, "Msgbase error: MSGIDX/MSGHDR mismatch (%s)", dir.c_str());
    return 5;
  }
  if (tos != hdrs) {
    conmsg(" Msgbase error: size of MSGTOIDX.BBS does not match MSGHDR.BBS\n");
    logmsg(1, "Msgbase error: MSGTOIDX/MSGHDR mismatch (%s)", dir.c_str());
    return 5;
  }
  return 0;
}

}  // namespace

int checkbase() {
  uint8_t* buf = new (std::nothrow) uint8_t[kCheckRun * kIdxSize];
  if (!buf) {
    conmsg(" Fatal error: Out of memory!!\n");
    logmsg(1, "Out of memory in checkbase()");
    vexit(2);
  }
  int fail = 0;
  for (size_t b = 0; b < hudsonbases.size() && !fail; b++) {
    const std::string& dir = hudsonbases[b].dir;
    if (dir.empty()) break;
    conmsg(" Checking Hudson base %s...\n", dir.c_str());
    createmissing(dir);
    if (basefilesize(dir, "MSGTXT.BBS") == 0) {
      conmsg(" Empty message base found.\n");
      logmsg(1, "Empty msgbase (%s)", dir.c_str());
      continue;
    }
    fail = checkindex(dir, buf);
    if (!fail) fail = checksizes(dir);
  }
  delete[] buf;
  if (!fail) conmsg(" Hudson base(s) look good.\n");
  return fail;
}
