// An open JAM base: opening and creating its files, the lock, and reading
// and writing its records through the platform layer.
#include <cstdio>
#include <cstring>

#include "msgbase/jam/jam.h"
#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"
#include "toss/journal.h"

namespace {

constexpr int kLockAttempts = 10;
constexpr unsigned kLockWaitMs = 30;  // the first wait; each one is longer than the last
constexpr int64_t kMaxOffset = 0xFFFFFFFF;  // offsets in the records are 32 bits

bool readexact(int h, void* buf, size_t n, int64_t off, jamresult& r) {
  long got = filereadat(h, buf, n, off);
  if (got < 0) {
    r = jamresult::kIoError;
    return false;
  }
  if (static_cast<size_t>(got) != n) {
    r = jamresult::kTruncated;
    return false;
  }
  return true;
}

int openone(const std::string& path, const char* ext, jamopenmode mode) {
  int access = mode == jamopenmode::kRead ? kRead : kReadWrite;
  int flags = mode == jamopenmode::kRead ? 0 : kOpenCreate;
  return shareopen(jamfilename(path, ext), access, kDenyNone, flags);
}

// A new base's header, written under the lock: only when .JHR still holds
// less than a header and nothing else of the base was written (an open
// killed before its header went out leaves an empty file).
jamresult makenew(jambase& b) {
  int64_t have = filelength(b.fhdr);
  if (have >= static_cast<int64_t>(kJamBaseHdrSize)) return jamresult::kOk;  // not new
  if (!jamlock(b)) return jamresult::kIoError;
  jamresult r = jamresult::kOk;
  int64_t len = filelength(b.fhdr);
  if (len < 0) {
    r = jamresult::kIoError;
  } else if (len < static_cast<int64_t>(kJamBaseHdrSize)) {
    if (filelength(b.ftxt) > 0 || filelength(b.fidx) > 0) {
      r = jamresult::kTruncated;
    } else {
      jambasehdr h;
      h.datecreated = jamtime(static_cast<uint32_t>(nowseconds()));
      uint8_t raw[kJamBaseHdrSize];
      encodejambase(h, raw);
      if (!filewriteat(b.fhdr, raw, kJamBaseHdrSize, 0)) r = jamresult::kIoError;
    }
  }
  jamunlock(b);
  return r;
}

}  // namespace

std::string jamfilename(const std::string& path, const char* ext) { return path + ext; }

jamresult jamopen(jambase& b, const std::string& path, jamopenmode mode) {
  jamclose(b);
  b.path = path;
  if (mode != jamopenmode::kCreate && !fileexists(jamfilename(path, ".jhr")))
    return jamresult::kNoMessage;
  b.fhdr = openone(path, ".jhr", mode);
  if (b.fhdr >= 0) b.ftxt = openone(path, ".jdt", mode);
  if (b.ftxt >= 0) b.fidx = openone(path, ".jdx", mode);
  // Other programs open all four files and refuse a base without its .jlr.
  if (b.fidx >= 0 && mode != jamopenmode::kRead) b.flast = openone(path, ".jlr", mode);
  if (b.fidx < 0 || (mode != jamopenmode::kRead && b.flast < 0)) {
    jamclose(b);
    return jamresult::kIoError;
  }
  b.writable = mode != jamopenmode::kRead;
  if (mode == jamopenmode::kCreate) {
    jamresult r = makenew(b);
    if (r != jamresult::kOk) {
      jamclose(b);
      return r;
    }
  }
  jamresult r = jamreadbase(b);
  // More index records than 32-bit numbers can count: no base is that long,
  // and what a reader, a purge or a pack took for its count would be wrong.
  if (r == jamresult::kOk && filelength(b.fidx) / static_cast<int64_t>(kJamIdxSize) > 0xFFFFFFFF)
    r = jamresult::kCorrupt;
  if (r != jamresult::kOk) jamclose(b);
  return r;
}

void jamclose(jambase& b) {
  if (b.locked) jamunlock(b);
  for (int* h : {&b.fhdr, &b.ftxt, &b.fidx, &b.flast}) {
    if (*h >= 0) fileclose(*h);
    *h = -1;
  }
  b.writable = false;
  b.hdr = jambasehdr{};
}

bool jamlock(jambase& b) {
  if (b.locked) return true;
  if (b.fhdr < 0) return false;
  for (int attempt = 1; attempt <= kLockAttempts; attempt++) {
    if (lockregion(b.fhdr, 0, 1)) {
      b.locked = true;
      return true;
    }
    if (attempt < kLockAttempts) sleepms(kLockWaitMs * static_cast<unsigned>(attempt));
  }
  return false;
}

void jamlockorexit(jambase& b) {
  if (jamlock(b)) return;
  std::string name = jamfilename(b.path, ".jhr");
  conmsg("\n Fatal file-sharing error: could not lock JAM base %s!\n", name.c_str());
  logmsg(1, "Fatal file-sharing error: could not lock JAM base %s", name.c_str());
  vexit(2);
}

void jamunlock(jambase& b) {
  if (!b.locked) return;
  unlockregion(b.fhdr, 0, 1);
  b.locked = false;
}

jamresult jamreadbase(jambase& b) {
  uint8_t raw[kJamBaseHdrSize];
  jamresult r = jamresult::kOk;
  if (!readexact(b.fhdr, raw, kJamBaseHdrSize, 0, r)) return r;
  jambasehdr h;
  if (!decodejambase(raw, h)) return jamresult::kCorrupt;
  b.hdr = h;
  return jamresult::kOk;
}

bool jamwritebase(jambase& b) {
  uint8_t raw[kJamBaseHdrSize];
  encodejambase(b.hdr, raw);
  jrestoreif(nullptr, b.fhdr, 0, kJamBaseHdrSize, raw);
  return filewriteat(b.fhdr, raw, kJamBaseHdrSize, 0);
}

uint32_t jamcount(const jambase& b) {
  int64_t len = b.fidx >= 0 ? filelength(b.fidx) : 0;
  int64_t n = len <= 0 ? 0 : len / static_cast<int64_t>(kJamIdxSize);
  return n > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

uint32_t jamhighest(const jambase& b) { return b.hdr.basemsgnum + jamcount(b) - 1; }

jamresult jamreadidx(const jambase& b, uint32_t msgnum, jamidx& r) {
  if (msgnum < b.hdr.basemsgnum) return jamresult::kNoMessage;
  int64_t off = static_cast<int64_t>(msgnum - b.hdr.basemsgnum) * static_cast<int64_t>(kJamIdxSize);
  uint8_t raw[kJamIdxSize];
  long got = filereadat(b.fidx, raw, kJamIdxSize, off);
  if (got < 0) return jamresult::kIoError;
  if (got != static_cast<long>(kJamIdxSize)) return jamresult::kNoMessage;
  decodejamidx(raw, r);
  return jamresult::kOk;
}

jamresult jamreadidxs(const jambase& b, uint32_t first, size_t max, std::vector<jamidx>& out) {
  out.clear();
  if (first < b.hdr.basemsgnum) return jamresult::kNoMessage;
  int64_t off = static_cast<int64_t>(first - b.hdr.basemsgnum) * static_cast<int64_t>(kJamIdxSize);
  std::vector<uint8_t> raw(max * kJamIdxSize);
  long got = raw.empty() ? 0 : filereadat(b.fidx, raw.data(), raw.size(), off);
  if (got < 0) return jamresult::kIoError;
  size_t n = static_cast<size_t>(got) / kJamIdxSize;
  out.resize(n);
  for (size_t i = 0; i < n; i++) decodejamidx(raw.data() + i * kJamIdxSize, out[i]);
  return jamresult::kOk;
}

bool jamwriteidx(jambase& b, uint32_t msgnum, const jamidx& r) {
  if (msgnum < b.hdr.basemsgnum) return false;
  int64_t off = static_cast<int64_t>(msgnum - b.hdr.basemsgnum) * static_cast<int64_t>(kJamIdxSize);
  uint8_t raw[kJamIdxSize];
  encodejamidx(r, raw);
  int64_t len = filelength(b.fidx);
  if (len < 0) return false;
  if (off + static_cast<int64_t>(kJamIdxSize) <= len)
    jrestoreif(nullptr, b.fidx, off, kJamIdxSize, raw);
  else
    jappend(b.fidx, len, off + static_cast<int64_t>(kJamIdxSize));
  return filewriteat(b.fidx, raw, kJamIdxSize, off);
}

jamresult jamreadmsg(const jambase& b, uint32_t msgnum, jammsghdr& h) {
  jamidx ix;
  jamresult r = jamreadidx(b, msgnum, ix);
  if (r != jamresult::kOk) return r;
  if (ix.hdroffset == kJamNone) return jamresult::kNoMessage;
  return jamreadhdrat(b, ix.hdroffset, h);
}

jamresult jamreadhdrat(const jambase& b, uint32_t off, jammsghdr& h, uint32_t* next) {
  uint8_t raw[kJamMsgHdrSize];
  jamresult r = jamresult::kOk;
  // The base header is no message (an index record of zeros points there).
  if (off < kJamBaseHdrSize) return jamresult::kCorrupt;
  if (!readexact(b.fhdr, raw, kJamMsgHdrSize, off, r)) return r;
  h = jammsghdr{};
  if (!decodejamhdr(raw, h) || h.subfieldlen > kJamMaxSubfields) return jamresult::kCorrupt;
  // Never more than the file holds: a damaged length costs no memory.
  int64_t room = filelength(b.fhdr) - static_cast<int64_t>(off) - static_cast<int64_t>(kJamMsgHdrSize);
  if (room < 0) room = 0;
  std::vector<uint8_t> subs(room < static_cast<int64_t>(h.subfieldlen) ? static_cast<size_t>(room)
                                                                        : h.subfieldlen);
  long got = subs.empty() ? 0
                          : filereadat(b.fhdr, subs.data(), subs.size(),
                                       static_cast<int64_t>(off) + static_cast<int64_t>(kJamMsgHdrSize));
  if (got < 0) return jamresult::kIoError;
  size_t used = 0;
  r = decodejamsubsin(subs.data(), static_cast<size_t>(got), h.subfieldlen, h.subs, used);
  // A header ending where no 32-bit offset reaches is damage: the next one's
  // offset would wrap to the start of the file.
  if (uint64_t{off} + kJamMsgHdrSize + used > kMaxOffset) return jamresult::kCorrupt;
  if (next) *next = static_cast<uint32_t>(off + kJamMsgHdrSize + used);
  return r;
}

jamresult jamreadtext(const jambase& b, const jammsghdr& h, std::string& text) {
  text.clear();
  if (h.txtlen > kJamMaxText) return jamresult::kCorrupt;
  int64_t len = filelength(b.ftxt);
  if (len < 0) return jamresult::kIoError;
  if (static_cast<int64_t>(h.txtoffset) + h.txtlen > len) return jamresult::kTruncated;
  text.assign(h.txtlen, '\0');
  jamresult r = jamresult::kOk;
  if (h.txtlen && !readexact(b.ftxt, text.data(), h.txtlen, h.txtoffset, r)) {
    text.clear();
    return r;
  }
  return jamresult::kOk;
}

bool jamappend(jambase& b, jammsghdr& h, const std::string& text, const char** failed) {
  const char* dummy = nullptr;
  const char*& what = failed ? *failed : dummy;
  what = nullptr;
  int64_t txtend = filelength(b.ftxt);
  int64_t hdrend = filelength(b.fhdr);
  int64_t idxlen = filelength(b.fidx);
  if (txtend < 0 || hdrend < 0 || idxlen < 0) {
    what = txtend < 0 ? ".jdt" : hdrend < 0 ? ".jhr" : ".jdx";
    b.error = syserror();
    return false;
  }
  // A piece of an index record left by a broken write is written over.
  int64_t idxend = idxlen / static_cast<int64_t>(kJamIdxSize) * static_cast<int64_t>(kJamIdxSize);
  std::string subs = encodejamsubs(h.subs);
  if (hdrend < static_cast<int64_t>(kJamBaseHdrSize) ||
      txtend + static_cast<int64_t>(text.size()) > kMaxOffset ||
      hdrend + static_cast<int64_t>(kJamMsgHdrSize + subs.size()) > kMaxOffset ||
      static_cast<uint64_t>(idxend / static_cast<int64_t>(kJamIdxSize)) + b.hdr.basemsgnum >
          0xFFFFFFFEull) {
    what = "full";
    b.error = "the base is full";
    return false;
  }
  h.msgnum = b.hdr.basemsgnum + static_cast<uint32_t>(idxend / static_cast<int64_t>(kJamIdxSize));
  h.txtoffset = static_cast<uint32_t>(txtend);
  h.txtlen = static_cast<uint32_t>(text.size());
  h.subfieldlen = static_cast<uint32_t>(subs.size());
  std::string rec(kJamMsgHdrSize, '\0');
  encodejamhdr(h, reinterpret_cast<uint8_t*>(rec.data()));
  rec += subs;
  jamidx ix;
  const std::string* to = jamfield(h, kJamSubReceiver);
  ix.usercrc = jamcrc(to ? *to : std::string());
  ix.hdroffset = static_cast<uint32_t>(hdrend);
  uint8_t idxraw[kJamIdxSize];
  encodejamidx(ix, idxraw);
  jambasehdr old = b.hdr;
  jambasehdr next = b.hdr;
  next.activemsgs++;
  next.modcounter++;
  uint8_t baseraw[kJamBaseHdrSize];
  encodejambase(next, baseraw);

  // What a kill from here on must undo, in one journal write.
  jhold();
  // The index record and the counts are this run's only while its header
  // is there: after a kill before the header was written, another program
  // may write a record and counts just like ours would have been.
  jguard ours{b.fhdr, hdrend, rec.data(), rec.size()};
  jappendbytes(b.ftxt, txtend, text.data(), text.size());
  jappendbytes(b.fhdr, hdrend, rec.data(), rec.size());
  jappendif(ours, b.fidx, idxend, idxraw, kJamIdxSize);
  jrestoreif(&ours, b.fhdr, 0, kJamBaseHdrSize, baseraw);
  jflush();

  if (!text.empty() && !filewriteat(b.ftxt, text.data(), text.size(), txtend)) what = ".jdt";
  if (!what && !filewriteat(b.fhdr, rec.data(), rec.size(), hdrend)) what = ".jhr";
  if (!what && !filewriteat(b.fidx, idxraw, kJamIdxSize, idxend)) what = ".jdx";
  if (!what && !filewriteat(b.fhdr, baseraw, kJamBaseHdrSize, 0)) what = ".jhr";
  if (what) {
    // The reason of the failed write, not of the repairs after it.
    b.error = syserror();
    filetruncate(b.ftxt, txtend);
    filetruncate(b.fhdr, hdrend);
    filetruncate(b.fidx, idxlen);
    encodejambase(old, baseraw);
    filewriteat(b.fhdr, baseraw, kJamBaseHdrSize, 0);
    return false;
  }
  b.hdr = next;
  return true;
}

bool jamupdatehdr(jambase& b, uint32_t off, const jammsghdr& h) {
  if (off < kJamBaseHdrSize) return false;
  uint8_t raw[kJamMsgHdrSize];
  encodejamhdr(h, raw);
  jrestoreif(nullptr, b.fhdr, off, kJamMsgHdrSize, raw);
  return filewriteat(b.fhdr, raw, kJamMsgHdrSize, off);
}

namespace {

bool openlast(jambase& b) {
  if (b.flast >= 0) return true;
  std::string name = jamfilename(b.path, ".jlr");
  if (!b.writable && !fileexists(name)) return false;
  b.flast = shareopen(name, b.writable ? kReadWrite : kRead, kDenyNone,
                      b.writable ? kOpenCreate : 0);
  return b.flast >= 0;
}

// The record number of a user in .JLR, or -1; `count` is the records there.
long findlast(jambase& b, uint32_t usercrc, jamlastread& r, long& count, jamresult& res) {
  res = jamresult::kOk;
  int64_t len = filelength(b.flast);
  if (len < 0) {
    res = jamresult::kIoError;
    return -1;
  }
  count = static_cast<long>(len / static_cast<int64_t>(kJamLastSize));
  if (count > static_cast<long>(kJamMaxLastRecs)) {
    res = jamresult::kCorrupt;
    return -1;
  }
  // Read a piece at a time: a file of a million users is 16 MB.
  constexpr long kChunk = 4096;
  std::vector<uint8_t> raw(static_cast<size_t>(count < kChunk ? count : kChunk) * kJamLastSize);
  for (long first = 0; first < count; first += kChunk) {
    long n = count - first < kChunk ? count - first : kChunk;
    size_t bytes = static_cast<size_t>(n) * kJamLastSize;
    if (!readexact(b.flast, raw.data(), bytes, static_cast<int64_t>(first) * static_cast<int64_t>(kJamLastSize),
                   res))
      return -1;
    for (long i = 0; i < n; i++) {
      decodejamlast(raw.data() + static_cast<size_t>(i) * kJamLastSize, r);
      if (r.usercrc == usercrc) return first + i;
    }
  }
  return -1;
}

}  // namespace

jamresult jamreadlast(jambase& b, uint32_t usercrc, jamlastread& r) {
  if (!openlast(b)) return b.writable ? jamresult::kIoError : jamresult::kNoMessage;
  long count = 0;
  jamresult res;
  long at = findlast(b, usercrc, r, count, res);
  if (res != jamresult::kOk) return res;
  return at < 0 ? jamresult::kNoMessage : jamresult::kOk;
}

bool jamwritelast(jambase& b, const jamlastread& r) {
  if (!b.writable || !openlast(b)) return false;
  long count = 0;
  jamresult res;
  jamlastread found;
  long at = findlast(b, r.usercrc, found, count, res);
  if (res != jamresult::kOk) return false;
  uint8_t raw[kJamLastSize];
  encodejamlast(r, raw);
  int64_t off = static_cast<int64_t>(at < 0 ? count : at) * static_cast<int64_t>(kJamLastSize);
  if (at < 0)
    jappend(b.flast, off, off + static_cast<int64_t>(kJamLastSize));
  else
    jrestoreif(nullptr, b.flast, off, kJamLastSize, raw);
  return filewriteat(b.flast, raw, kJamLastSize, off);
}
