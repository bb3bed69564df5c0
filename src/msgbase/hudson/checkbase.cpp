// The start-of-run check of every Hudson base: missing files are created,
// then the index is checked for order, boards and the sizes of the files.
#include <cstdio>
#include <new>
#include <vector>

#include "msgbase/hudson/hudson.h"
#include "msgbase/hudson/maint.h"
#include "platform/platform.h"
#include "run/jobs.h"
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

constexpr int kOpenAttempts = 10;
constexpr unsigned kOpenWaitMs = 30;  // times the attempt, between two attempts

// Checks the order and boards of the index; 0 or the failure code.
int checkindex(const std::string& dir, uint8_t* buf) {
  int h = shareopen(pathjoin(dir, "MSGIDX.BBS"), kRead, kDenyNone);
  // Held by a rebuild of another program for a moment: waited for a while.
  for (int attempt = 1; h < 0 && attempt <= kOpenAttempts; attempt++) {
    if (std::string(syserror()) != "access denied") break;
    sleepms(kOpenWaitMs * static_cast<unsigned>(attempt));
    h = shareopen(pathjoin(dir, "MSGIDX.BBS"), kRead, kDenyNone);
  }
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

// The record counts of the three parallel files disagree: 0 when they agree,
// 1 when MSGIDX.BBS differs from MSGHDR.BBS, 2 when MSGTOIDX.BBS does.
int sizefault(const std::string& dir) {
  int64_t hdrs = basefilesize(dir, "MSGHDR.BBS") / static_cast<int64_t>(kHdrSize);
  int64_t idxs = basefilesize(dir, "MSGIDX.BBS") / static_cast<int64_t>(kIdxSize);
  int64_t tos = basefilesize(dir, "MSGTOIDX.BBS") / static_cast<int64_t>(kToIdxSize);
  if (idxs != hdrs) return 1;
  return tos != hdrs ? 2 : 0;
}

constexpr int kLockAttempts = 10;
constexpr unsigned kLockWaitMs = 30;  // times the attempt, between two attempts

// The three parallel files must hold the same number of records. While
// another program appends a message they differ for a moment, so sizes that
// disagree are taken again under the lock every writer holds on MSGINFO.BBS
// for its whole append (without SHARE, after short waits); only sizes that
// still disagree are a fault. A rebuild being put in place is waited for
// the same way.
int checksizes(const std::string& dir) {
  int fault = sizefault(dir);
  if (fault == 0) return 0;
  int info = shareopen(pathjoin(dir, "MSGINFO.BBS"), kReadWrite, kDenyNone);
  for (int attempt = 1; attempt <= kLockAttempts && fault; attempt++) {
    bool locked = info >= 0 && run.sharemode && lockregion(info, 0, kInfoSize);
    fault = sizefault(dir);
    if (locked) unlockregion(info, 0, kInfoSize);
    // Another program putting rebuilt files in place changes them one by one.
    bool rebuilding = fileexists(pathjoin(dir, kRebuildRecord));
    if (!fault || (locked && !rebuilding)) break;
    sleepms(kLockWaitMs * static_cast<unsigned>(attempt));
  }
  if (info >= 0) fileclose(info);
  if (fault == 1) {
    conmsg(" Msgbase error: size of MSGIDX.BBS does not match MSGHDR.BBS\n");
    logmsg(1, "Msgbase error: MSGIDX/MSGHDR mismatch (%s)", dir.c_str());
    return 5;
  }
  if (fault == 2) {
    conmsg(" Msgbase error: size of MSGTOIDX.BBS does not match MSGHDR.BBS\n");
    logmsg(1, "Msgbase error: MSGTOIDX/MSGHDR mismatch (%s)", dir.c_str());
    return 5;
  }
  return 0;
}

constexpr size_t kTextChunk = 267;  // header records read at a time

// Reports active messages whose text blocks overlap those of another or lie
// past the end of MSGTXT.BBS. That is no reason to stop the run: a pack
// gives every message a text of its own again.
void checktexts(const std::string& dir) {
  int h = shareopen(pathjoin(dir, "MSGHDR.BBS"), kRead, kDenyNone);
  if (h < 0) return;
  std::vector<uint8_t> chunk(kTextChunk * kHdrSize);
  std::vector<bool> used;
  std::vector<uint32_t> ends;  // one past the last block of each active text
  unsigned overlaps = 0;
  for (;;) {
    long got = fileread(h, chunk.data(), chunk.size());
    if (got <= 0) break;
    size_t n = static_cast<size_t>(got) / kHdrSize;
    for (size_t r = 0; r < n; r++) {
      const uint8_t* rec = chunk.data() + r * kHdrSize;
      uint32_t start = get16(rec + kRawStart), count = get16(rec + kRawBlocks);
      if ((rec[kRawMsgAttr] & kMaDeleted) || count == 0) continue;
      uint32_t end = start + count;
      ends.push_back(end);
      if (used.size() < end) used.resize(end, false);
      bool shared = false;
      for (uint32_t b = start; b < end; b++) {
        if (used[b]) shared = true;
        used[b] = true;
      }
      if (shared) overlaps++;
    }
    if (static_cast<size_t>(got) < chunk.size()) break;
  }
  fileclose(h);
  // Taken after the headers: a writer adds a text before its header.
  int64_t txt = basefilesize(dir, "MSGTXT.BBS");
  uint64_t blocks = txt > 0 ? static_cast<uint64_t>(txt) / kBlockSize : 0;
  unsigned past = 0;
  for (uint32_t end : ends)
    if (end > blocks) past++;
  if (overlaps) {
    conmsg(" Msgbase warning: %u message texts overlap others -- pack the base!\n", overlaps);
    logmsg(1, "Msgbase warning: %u overlapping texts in %s", overlaps, dir.c_str());
  }
  if (past) {
    conmsg(" Msgbase warning: %u message texts lie past the end of MSGTXT.BBS -- pack the base!\n",
           past);
    logmsg(1, "Msgbase warning: %u texts past the end of MSGTXT.BBS in %s", past, dir.c_str());
  }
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
    // Headers without the text file they point into are no empty base: they
    // are checked, and their texts reported missing.
    if (basefilesize(dir, "MSGTXT.BBS") == 0 && basefilesize(dir, "MSGHDR.BBS") <= 0) {
      conmsg(" Empty message base found.\n");
      logmsg(1, "Empty msgbase (%s)", dir.c_str());
      continue;
    }
    fail = checkindex(dir, buf);
    if (!fail) fail = checksizes(dir);
    if (!fail) checktexts(dir);
  }
  delete[] buf;
  if (!fail) conmsg(" Hudson base(s) look good.\n");
  return fail;
}

void finishrebuilds() {
  for (size_t b = 0; b < hudsonbases.size() && !hudsonbases[b].dir.empty(); b++)
    finishrebuild(hudsonbases[b].dir);
}
