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

// The last try is followed by no sleep, so a lock that stays taken costs nine waits of 30, 60 and
// so on up to 270 ms, 1350 ms in all.
constexpr int kLockAttempts = 10;
constexpr unsigned kLockWaitMs = 30;  // the first wait; each one is longer than the last
constexpr int64_t kMaxOffset = 0xFFFFFFFF;  // offsets in the records are 32 bits

// Tells a failed read (kIoError) from a file that ends too early (kTruncated). r is written only
// on failure, so callers set it to kOk first.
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

// Any mode but kRead creates a missing file, so a base opened for writing that has its .jhr gets
// the other files made as needed. Sharing denies nothing, which leaves the byte lock of jamlock to
// keep writers apart.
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
  // This first look is taken without the lock, so a base that already has its header is opened
  // without waiting for anyone.
  if (have >= static_cast<int64_t>(kJamBaseHdrSize)) return jamresult::kOk;  // not new
  if (!jamlock(b)) return jamresult::kIoError;
  jamresult r = jamresult::kOk;
  // The length is taken again under the lock, because another program may have written the header
  // since the first look.
  int64_t len = filelength(b.fhdr);
  if (len < 0) {
    r = jamresult::kIoError;
  } else if (len < static_cast<int64_t>(kJamBaseHdrSize)) {
    // Text or index records without a base header belong to a damaged base. A fresh header would
    // present them as a valid one, so the open is refused instead.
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

// Whatever b had open is closed first, and every failure leaves b closed, with only its path set.
// In kRead mode .jlr is not opened here; openlast does that on first use.
jamresult jamopen(jambase& b, const std::string& path, jamopenmode mode) {
  jamclose(b);
  b.path = path;
  if (mode != jamopenmode::kCreate && !fileexists(jamfilename(path, ".jhr")))
    return jamresult::kNoMessage;
  // Each file is tried only when the one before it opened. jamclose has set the handles to -1, so
  // a skipped file stays at -1 and the test of fidx below covers all three.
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
    // This has to come before jamreadbase, which reports an empty .jhr as truncated.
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
  // The lock goes first, since unlocking needs the .jhr handle that the loop closes. The loop
  // leaves each handle at -1, so a second call closes nothing.
  if (b.locked) jamunlock(b);
  for (int* h : {&b.fhdr, &b.ftxt, &b.fidx, &b.flast}) {
    if (*h >= 0) fileclose(*h);
    *h = -1;
  }
  b.writable = false;
  b.hdr = jambasehdr{};
}

// The lock is one byte at offset 0 of .jhr, and it is not counted: locking again while it is held
// just returns true, and the first jamunlock releases it for everyone. Code that may be called
// with the lock already held must look at b.locked before it unlocks.
bool jamlock(jambase& b) {
  if (b.locked) return true;
  if (b.fhdr < 0) return false;
  for (int attempt = 1; attempt <= kLockAttempts; attempt++) {
    if (lockregion(b.fhdr, 0, 1)) {
      b.locked = true;
      return true;
    }
    if (attempt == kLockAttempts) break;
    // Nobody may wait for what this run holds while it waits itself.
    if (attempt == 1) letgobeforewait();
    sleepms(kLockWaitMs * static_cast<unsigned>(attempt));
  }
  return false;
}

// Callers get no result to test: a failed lock is reported on the console and in the log, and the
// run then ends through vexit with code 2.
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
  // Decoding goes into a local copy, so b.hdr keeps its former values when the file's header is
  // short or damaged.
  jambasehdr h;
  if (!decodejambase(raw, h)) return jamresult::kCorrupt;
  b.hdr = h;
  return jamresult::kOk;
}

bool jamwritebase(jambase& b) {
  uint8_t raw[kJamBaseHdrSize];
  encodejambase(b.hdr, raw);
  // The journal is told before the bytes go out. In the other order, a kill between the two steps
  // would leave a changed header with no note of it.
  jrestoreif(nullptr, b.fhdr, 0, kJamBaseHdrSize, raw);
  return filewriteat(b.fhdr, raw, kJamBaseHdrSize, 0);
}

// The count comes from the length of .jdx, so slots whose message is gone count too, while an
// incomplete record at the end does not. A closed file or a failed length gives 0.
uint32_t jamcount(const jambase& b) {
  int64_t len = b.fidx >= 0 ? filelength(b.fidx) : 0;
  int64_t n = len <= 0 ? 0 : len / static_cast<int64_t>(kJamIdxSize);
  return n > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

// With a first number of 101 and 5 records the highest is 105. For an empty base the result is one
// below basemsgnum, so test jamcount before using it as a message number.
uint32_t jamhighest(const jambase& b) { return b.hdr.basemsgnum + jamcount(b) - 1; }

// A number below the base is refused before the subtraction, which is unsigned and would wrap to a
// huge offset. Reading past the end, or into an incomplete record, gives kNoMessage. A record
// without a header (kJamNone) still returns kOk, and the caller has to test for it.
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

// out[0] belongs to number first. Near the end of the file fewer than max records come back,
// possibly none, still with kOk, so go by out.size(). An incomplete last record is dropped.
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
  // A record that lies wholly inside the file is noted as an overwrite, any other as growth from
  // the present length. If records take 8 bytes and the file has 20, the record at 16 ends at 24
  // and is noted as growth from 20 to 24.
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

// On success next gets the offset just behind the subfields that were decoded. It is also set when
// only the subfields fail to decode, but the earlier error returns leave it untouched.
jamresult jamreadhdrat(const jambase& b, uint32_t off, jammsghdr& h, uint32_t* next) {
  // The base header is no message (an index record of zeros points there).
  if (off < kJamBaseHdrSize) return jamresult::kCorrupt;
  // One read for the header and the subfields that usually follow it whole;
  // a short read tells where the file ends.
  constexpr size_t kFirst = 2048;
  uint8_t first[kFirst];
  long got = filereadat(b.fhdr, first, kFirst, off);
  if (got < 0) return jamresult::kIoError;
  if (static_cast<size_t>(got) < kJamMsgHdrSize) return jamresult::kTruncated;
  h = jammsghdr{};
  if (!decodejamhdr(first, h) || h.subfieldlen > kJamMaxSubfields) return jamresult::kCorrupt;
  // The subfield bytes the first read already brought in. If the fixed header takes 76 bytes, a
  // full read leaves 1972 of them, and a subfieldlen of 3000 needs the second read below.
  size_t have = static_cast<size_t>(got) - kJamMsgHdrSize;
  const uint8_t* subs = first + kJamMsgHdrSize;
  std::vector<uint8_t> more;
  // After a first read that came back short the file has ended, so a second one could bring
  // nothing more.
  if (h.subfieldlen > have && static_cast<size_t>(got) == kFirst) {
    // Never more than the file holds: a damaged length costs no memory.
    int64_t room = filelength(b.fhdr) - static_cast<int64_t>(off) - static_cast<int64_t>(kJamMsgHdrSize);
    if (room < 0) room = 0;
    more.resize(room < static_cast<int64_t>(h.subfieldlen) ? static_cast<size_t>(room) : h.subfieldlen);
    long n = more.empty() ? 0
                          : filereadat(b.fhdr, more.data(), more.size(),
                                       static_cast<int64_t>(off) + static_cast<int64_t>(kJamMsgHdrSize));
    if (n < 0) return jamresult::kIoError;
    have = static_cast<size_t>(n);
    subs = more.data();
  } else if (h.subfieldlen < have) {
    // The buffer may run on into the next message, whose bytes must not be taken for subfields of
    // this one.
    have = h.subfieldlen;
  }
  size_t used = 0;
  // The decoder gets both the bytes at hand and the declared length, which differ when the file
  // ends inside the subfields.
  jamresult r = decodejamsubsin(subs, have, h.subfieldlen, h.subs, used);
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
  // Checked before the string is sized, so a damaged length does not allocate memory for text the
  // file cannot hold. The sum is made in 64 bits and cannot wrap.
  if (static_cast<int64_t>(h.txtoffset) + h.txtlen > len) return jamresult::kTruncated;
  text.assign(h.txtlen, '\0');
  jamresult r = jamresult::kOk;
  if (h.txtlen && !readexact(b.ftxt, text.data(), h.txtlen, h.txtoffset, r)) {
    text.clear();
    return r;
  }
  return jamresult::kOk;
}

namespace {

// Empties the batch but leaves the file lengths and the two copies of the base header, which
// beginheld sets anew for the next one.
void clearheld(jamheld& held) {
  held.txt.clear();
  held.hdr.clear();
  held.idx.clear();
  held.at.clear();
  held.patches.clear();
  held.changes.clear();
  held.offsets.clear();
  held.fixed.clear();
  held.mark = {};
}

// Starts an empty batch and records where each file ends, which is where jamheldwrite will put the
// new bytes. Those positions hold only while nobody else appends, so the base must stay locked
// from here until the batch is written. On failure, what names the extension of the file concerned
// and b.error the reason. Without reread, the header in b.hdr is used as it stands in memory.
jamresult beginheld(jambase& b, jamheld& held, bool reread, const char*& what) {
  what = nullptr;
  clearheld(held);
  jamresult r = jamresult::kOk;
  // oldbase is the header as it stands in the file, even when b.hdr differs from it, because the
  // journal and the repairs after a failed write have to put back those bytes.
  if (!readexact(b.fhdr, held.oldbase, kJamBaseHdrSize, 0, r)) {
    what = ".jhr";
    b.error = r == jamresult::kIoError ? syserror() : jamresulttext(r);
    return r;
  }
  if (reread) {
    jambasehdr h;
    if (!decodejambase(held.oldbase, h)) {
      what = ".jhr";
      b.error = jamresulttext(jamresult::kCorrupt);
      return jamresult::kCorrupt;
    }
    b.hdr = h;
  }
  // The batch counts in its own copy; b.hdr takes it over only once everything is written.
  held.base = b.hdr;
  held.txtend = filelength(b.ftxt);
  held.hdrend = filelength(b.fhdr);
  held.idxlen = filelength(b.fidx);
  if (held.txtend < 0 || held.hdrend < 0 || held.idxlen < 0) {
    what = held.txtend < 0 ? ".jdt" : held.hdrend < 0 ? ".jhr" : ".jdx";
    b.error = syserror();
    return jamresult::kIoError;
  }
  // The rest of the mark is zero, so a jamheldback before any jamheldmark returns to an empty
  // batch.
  held.mark.base = held.base;
  // A piece of an index record left by a broken write is written over.
  held.idxend = held.idxlen / static_cast<int64_t>(kJamIdxSize) * static_cast<int64_t>(kJamIdxSize);
  return jamresult::kOk;
}

// The held message of a number: its index in held.at, or -1.
long heldindex(const jambase& b, const jamheld& held, uint32_t msgnum) {
  uint32_t first = jamheldfirst(b, held);
  if (msgnum < first || msgnum - first >= held.at.size()) return -1;
  return static_cast<long>(msgnum - first);
}

}  // namespace

jamresult jamheldbegin(jambase& b, jamheld& held, const char** failed) {
  const char* dummy = nullptr;
  return beginheld(b, held, true, failed ? *failed : dummy);
}

// The number the first held message gets: with a base of 101 and 5 whole records in the file it is
// 106. Adding messages does not change it.
uint32_t jamheldfirst(const jambase& b, const jamheld& held) {
  (void)b;
  return held.base.basemsgnum + static_cast<uint32_t>(held.idxend / static_cast<int64_t>(kJamIdxSize));
}

// Adds a message in memory only and fills in its number, text offset and lengths in h. With 1000
// bytes in .jdt and 200 already held, the text offset is 1200. All limits are tested before
// anything changes, so a refused message leaves the batch as it was.
bool jamheldadd(jambase& b, jamheld& held, jammsghdr& h, const std::string& text, const char** failed) {
  const char* dummy = nullptr;
  const char*& what = failed ? *failed : dummy;
  what = nullptr;
  int64_t txtend = held.txtend + static_cast<int64_t>(held.txt.size());
  int64_t hdrend = held.hdrend + static_cast<int64_t>(held.hdr.size());
  int64_t idxend = held.idxend + static_cast<int64_t>(held.idx.size());
  std::string subs = encodejamsubs(h.subs);
  // Refuses a .jhr too short for its base header, a text or header that would end beyond the reach
  // of 32 bits, and a message number above 0xFFFFFFFE.
  if (hdrend < static_cast<int64_t>(kJamBaseHdrSize) ||
      txtend + static_cast<int64_t>(text.size()) > kMaxOffset ||
      hdrend + static_cast<int64_t>(kJamMsgHdrSize + subs.size()) > kMaxOffset ||
      static_cast<uint64_t>(idxend / static_cast<int64_t>(kJamIdxSize)) + held.base.basemsgnum >
          0xFFFFFFFEull) {
    // Unlike the other failures this is not a file extension, so callers cannot simply append it
    // to the path.
    what = "full";
    b.error = "the base is full";
    return false;
  }
  h.msgnum = held.base.basemsgnum + static_cast<uint32_t>(idxend / static_cast<int64_t>(kJamIdxSize));
  h.txtoffset = static_cast<uint32_t>(txtend);
  h.txtlen = static_cast<uint32_t>(text.size());
  h.subfieldlen = static_cast<uint32_t>(subs.size());
  size_t at = held.hdr.size();
  // Records where this header starts within held.hdr; heldindex, jamheldfixed and jamheldset find
  // held messages through it.
  held.at.push_back(static_cast<uint32_t>(at));
  held.hdr.resize(at + kJamMsgHdrSize);
  encodejamhdr(h, reinterpret_cast<uint8_t*>(held.hdr.data() + at));
  held.hdr += subs;
  held.txt += text;
  jamidx ix;
  const std::string* to = jamfield(h, kJamSubReceiver);
  ix.usercrc = jamcrc(to ? *to : std::string());
  ix.hdroffset = static_cast<uint32_t>(hdrend);
  uint8_t idxraw[kJamIdxSize];
  encodejamidx(ix, idxraw);
  held.idx.append(reinterpret_cast<const char*>(idxraw), kJamIdxSize);
  held.base.activemsgs++;
  held.base.modcounter++;
  return true;
}

namespace {

// The header offset of a message in the file, from its index record.
jamresult fileoffset(const jambase& b, jamheld& held, uint32_t msgnum, uint32_t& off) {
  auto it = held.offsets.find(msgnum);
  if (it == held.offsets.end()) {
    jamidx ix;
    jamresult r = jamreadidx(b, msgnum, ix);
    if (r != jamresult::kOk) return r;
    it = held.offsets.emplace(msgnum, ix.hdroffset).first;
  }
  off = it->second;
  return off == kJamNone ? jamresult::kNoMessage : jamresult::kOk;
}

// A header read whole from the file: its fixed part is kept for the batch.
void keepfixed(jamheld& held, uint32_t off, const jammsghdr& h) {
  std::array<uint8_t, kJamMsgHdrSize> raw;
  encodejamhdr(h, raw.data());
  // emplace leaves an entry that is already there alone. jamheldset later takes these bytes as the
  // old content of a patch without reading the file again.
  held.fixed.emplace(off, raw);
}

}  // namespace

// Reads the whole header with its subfields, for messages already in the file. A held message has
// no index record there yet and gives kNoMessage, and pending patches are not merged in;
// jamheldfixed sees both.
jamresult jamheldmsg(const jambase& b, jamheld& held, uint32_t msgnum, jammsghdr& h) {
  uint32_t off = 0;
  jamresult r = fileoffset(b, held, msgnum, off);
  if (r != jamresult::kOk) return r;
  r = jamreadhdrat(b, off, h);
  if (r == jamresult::kOk) keepfixed(held, off, h);
  return r;
}

// Looks in the order that gives the newest state: the held messages, the pending patches, the kept
// headers, then the file. Only the last way also fills the subfields, so callers may rely on the
// fixed part alone.
jamresult jamheldfixed(const jambase& b, jamheld& held, uint32_t msgnum, jammsghdr& h) {
  long i = heldindex(b, held, msgnum);
  if (i >= 0) {
    h = jammsghdr{};
    decodejamhdr(reinterpret_cast<const uint8_t*>(held.hdr.data()) + held.at[static_cast<size_t>(i)], h);
    return jamresult::kOk;
  }
  uint32_t off = 0;
  jamresult r = fileoffset(b, held, msgnum, off);
  if (r != jamresult::kOk) return r;
  auto it = held.patches.find(off);
  if (it != held.patches.end()) {
    h = jammsghdr{};
    return decodejamhdr(it->second.now, h) ? jamresult::kOk : jamresult::kCorrupt;
  }
  auto f = held.fixed.find(off);
  if (f != held.fixed.end()) {
    h = jammsghdr{};
    decodejamhdr(f->second.data(), h);
    return jamresult::kOk;
  }
  r = jamreadhdrat(b, off, h);
  if (r == jamresult::kOk) keepfixed(held, off, h);
  return r;
}

// Replaces the fixed part of a header, in the buffer for a held message or as a patch for one in
// the file. The subfields behind it stay as they are. Each call first saves the bytes it replaces,
// so that jamheldback can undo it.
bool jamheldset(const jambase& b, jamheld& held, uint32_t msgnum, const jammsghdr& h) {
  jamheld::change c{};
  long i = heldindex(b, held, msgnum);
  if (i >= 0) {
    uint8_t* p = reinterpret_cast<uint8_t*>(held.hdr.data()) + held.at[static_cast<size_t>(i)];
    c.inheld = true;
    c.where = held.at[static_cast<size_t>(i)];
    std::memcpy(c.before, p, kJamMsgHdrSize);
    held.changes.push_back(c);
    encodejamhdr(h, p);
    return true;
  }
  uint32_t off = 0;
  if (fileoffset(b, held, msgnum, off) != jamresult::kOk || off < kJamBaseHdrSize) return false;
  auto it = held.patches.find(off);
  if (it == held.patches.end()) {
    // There is one patch per header: old keeps what the file holds and now what will be written. A
    // second change to the same header alters only now, so a failed write can still restore the
    // file's own bytes.
    jamheld::patch p;
    auto f = held.fixed.find(off);
    if (f != held.fixed.end()) {
      std::memcpy(p.old, f->second.data(), kJamMsgHdrSize);
    } else {
      jamresult r = jamresult::kOk;
      if (!readexact(b.fhdr, p.old, kJamMsgHdrSize, off, r)) return false;
    }
    std::memcpy(p.now, p.old, kJamMsgHdrSize);
    it = held.patches.emplace(off, p).first;
    // Marks the change that created the patch; undoing it removes the patch, where undoing a later
    // one only restores its previous bytes.
    c.added = true;
  }
  c.inheld = false;
  c.where = off;
  std::memcpy(c.before, it->second.now, kJamMsgHdrSize);
  held.changes.push_back(c);
  encodejamhdr(h, it->second.now);
  return true;
}

// Sets the point jamheldback returns to. The saved changes are dropped, so nothing before the
// newest mark can be undone.
void jamheldmark(jamheld& held) {
  held.mark.txt = held.txt.size();
  held.mark.hdr = held.hdr.size();
  held.mark.idx = held.idx.size();
  held.mark.count = held.at.size();
  held.mark.patches = held.patches.size();
  held.mark.base = held.base;
  held.changes.clear();
}

void jamheldback(jamheld& held) {
  // Changes are undone newest first. If a header went from A to B to C, the saved bytes are A and
  // then B; going backwards restores B and ends with A, while going forwards would end with B.
  for (auto c = held.changes.rbegin(); c != held.changes.rend(); ++c) {
    if (c->inheld) {
      // A header added after the mark is cut off by the resize below, so only those before it need
      // their bytes back.
      if (c->where + kJamMsgHdrSize <= held.mark.hdr)
        std::memcpy(held.hdr.data() + c->where, c->before, kJamMsgHdrSize);
      continue;
    }
    auto it = held.patches.find(c->where);
    if (it == held.patches.end()) continue;
    if (c->added)
      held.patches.erase(it);
    else
      std::memcpy(it->second.now, c->before, kJamMsgHdrSize);
  }
  held.changes.clear();
  // The offsets and fixed caches are kept, since they describe the file, which no step of the
  // batch has touched yet.
  held.txt.resize(held.mark.txt);
  held.hdr.resize(held.mark.hdr);
  held.idx.resize(held.mark.idx);
  held.at.resize(held.mark.count);
  held.base = held.mark.base;
}

// Must run before jamheldwrite, while the buffers are still filled and the files unchanged. With
// no held message nothing is noted, which matches jamheldwrite, where such a batch writes nothing.
void jamheldnotes(const jambase& b, const jamheld& held) {
  if (held.at.empty()) return;
  // The index records, the changed headers and the counts are this run's
  // only while its headers are there, the last of them as the file's last
  // bytes: after a kill before they were written another program may write
  // records and counts just like ours would have been, and after one that
  // came later another program's message may follow ours (which then stay).
  size_t last = held.at.back();
  jguard ours{b.fhdr, held.hdrend + static_cast<int64_t>(last), held.hdr.data() + last, held.hdr.size() - last};
  if (!held.txt.empty()) jappendbytes(b.ftxt, held.txtend, held.txt.data(), held.txt.size());
  jappendbytes(b.fhdr, held.hdrend, held.hdr.data(), held.hdr.size());
  jappendif(ours, b.fidx, held.idxend, held.idx.data(), held.idx.size());
  for (const auto& [off, p] : held.patches) jrestoreif(&ours, b.fhdr, off, kJamMsgHdrSize, p.now, p.old);
  uint8_t baseraw[kJamBaseHdrSize];
  encodejambase(held.base, baseraw);
  jrestoreif(&ours, b.fhdr, 0, kJamBaseHdrSize, baseraw, held.oldbase);
}

bool jamheldwrite(jambase& b, jamheld& held, const char** failed) {
  const char* dummy = nullptr;
  const char*& what = failed ? *failed : dummy;
  what = nullptr;
  // Changed headers go out only together with at least one held message; without one the patches
  // are dropped and the files stay as they are.
  if (held.at.empty()) {
    clearheld(held);
    return true;
  }
  uint8_t baseraw[kJamBaseHdrSize];
  encodejambase(held.base, baseraw);
  // The order follows the references: text before the headers that point to it, headers before the
  // index records that point to them, and the base header with its counts last. After the first
  // failure the remaining writes are skipped.
  if (!held.txt.empty() && !filewriteat(b.ftxt, held.txt.data(), held.txt.size(), held.txtend)) what = ".jdt";
  if (!what && !filewriteat(b.fhdr, held.hdr.data(), held.hdr.size(), held.hdrend)) what = ".jhr";
  if (!what && !filewriteat(b.fidx, held.idx.data(), held.idx.size(), held.idxend)) what = ".jdx";
  for (const auto& [off, p] : held.patches)
    if (!what && !filewriteat(b.fhdr, p.now, kJamMsgHdrSize, off)) what = ".jhr";
  if (!what && !filewriteat(b.fhdr, baseraw, kJamBaseHdrSize, 0)) what = ".jhr";
  if (what) {
    // The reason of the failed write, not of the repairs after it.
    b.error = syserror();
    // All three files are cut back and all patches undone, whichever write failed; for parts not
    // yet written this changes nothing. The index returns to idxlen, its full former length, not
    // to the rounded idxend.
    filetruncate(b.ftxt, held.txtend);
    filetruncate(b.fhdr, held.hdrend);
    filetruncate(b.fidx, held.idxlen);
    for (const auto& [off, p] : held.patches) filewriteat(b.fhdr, p.old, kJamMsgHdrSize, off);
    filewriteat(b.fhdr, held.oldbase, kJamBaseHdrSize, 0);
    clearheld(held);
    return false;
  }
  b.hdr = held.base;
  clearheld(held);
  return true;
}

// A batch of one message. It builds on the b.hdr in memory instead of reading the header again, so
// changes the caller made there are written along with the message.
bool jamappend(jambase& b, jammsghdr& h, const std::string& text, const char** failed) {
  const char* dummy = nullptr;
  const char*& what = failed ? *failed : dummy;
  jamheld held;
  if (beginheld(b, held, false, what) != jamresult::kOk) return false;
  if (!jamheldadd(b, held, h, text, &what)) return false;
  // What a kill from here on must undo, in one journal write.
  jhold();
  jamheldnotes(b, held);
  jflush();
  return jamheldwrite(b, held, &what);
}

// Writes only the fixed part, so the subfields stay as the file has them. An offset inside the
// base header is refused, as the write would destroy it.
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
  // With 10000 records the reads take 4096, 4096 and 1808. A match at i = 10 in the second piece
  // is record 4106.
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
  // A base open for reading may have no .jlr, which just means that nobody has a record yet. A
  // writable one creates the file, so failing there is a real error.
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
  // A known user's record is overwritten in place and a new user's goes behind the last whole one.
  // With 16-byte records and 3 of them present, a new one is written at 48.
  int64_t off = static_cast<int64_t>(at < 0 ? count : at) * static_cast<int64_t>(kJamLastSize);
  if (at < 0)
    jappend(b.flast, off, off + static_cast<int64_t>(kJamLastSize));
  else
    jrestoreif(nullptr, b.flast, off, kJamLastSize, raw);
  return filewriteat(b.flast, raw, kJamLastSize, off);
}
