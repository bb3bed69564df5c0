// Duplicate detection: message signatures (CRC of body, to-name and date, or
// the older name-and-subject sum with the date value), the rings of the held
// areas and their signature files.
#include "toss/dupes.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "config/config.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/bytes.h"
#include "support/strutil.h"
#include "toss/journal.h"
#include "toss/msgrec.h"
#include "toss/pkt.h"

dupetable dupetab;

namespace {

constexpr uint32_t kSumShorten = 10;  // sum method: shortened at keep - 10 records
constexpr uint32_t kSumKept = 50;     // ... to its newest keep - 50

bool crcmethod() { return !cfg.olddupe; }
uint32_t sigkeep() { return cfg.sigkeep < kMinSigKeep ? kMinSigKeep : cfg.sigkeep; }
size_t wantrecsize() { return crcmethod() ? kDupRecSize : kSigRecSize; }

// The name-and-subject value of one text: its words joined by single blanks,
// each letter and digit weighted by its position from 1.
uint16_t namesum(const std::string& s) {
  std::string t = reducespace(s);
  uint16_t v = 0;
  for (size_t i = 0; i < t.size(); i++) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (!std::isalnum(c)) continue;
    int code = std::toupper(c) - 64;
    v = static_cast<uint16_t>(v + code * static_cast<int>(i + 1));
  }
  return v;
}

void currentrec(uint8_t* out) {
  if (crcmethod()) {
    encodeduprec(msg.sigcrc, out);
  } else {
    sigrec r;
    r.sum = msg.sigsum;
    r.date = dupetab.sigdate;
    encodesigrec(r, out);
  }
}

void reportonce(const std::string& path, const char* what) {
  if (dupetab.failed == path) return;
  dupetab.failed = path;
  const char* why = syserror();
  conmsg(" Error: can't %s dupe file %s: %s\n", what, path.c_str(), why);
  logmsg(1, "Can't %s dupe file %s: %s", what, path.c_str(), why);
}

size_t ringbytes() { return (static_cast<size_t>(dupetab.keep) + kSigSlack) * dupetab.recsize; }

// A ring with room for SIGKEEP + 10 records, not yet given to an area.
std::unique_ptr<dupering> newring() {
  auto r = std::unique_ptr<dupering>(new (std::nothrow) dupering);
  if (!r) return r;
  r->ring.reset(new (std::nothrow) uint8_t[ringbytes()]);
  if (!r->ring) r.reset();
  return r;
}

uint8_t* slot(dupering& r, uint32_t i) { return r.ring.get() + static_cast<size_t>(i) * dupetab.recsize; }

// Is the record among the ring's? The CRC records are compared as words,
// loaded from the ring and from the record alike: equal words are equal bytes
// whatever the machine's byte order. Sixteen at a time without a branch
// between them, the scan of a ring of 2,000 takes well under a microsecond,
// less than keeping an index in step (and an index's memory would hold fewer
// areas).
bool inring(dupering& r, const uint8_t* rec) {
  const uint8_t* p = slot(r, 0);
  if (dupetab.recsize == kDupRecSize) {
    uint32_t want;
    std::memcpy(&want, rec, sizeof want);
    uint32_t i = 0;
    for (; i + 16 <= r.count; i += 16) {
      uint32_t words[16];
      std::memcpy(words, p + static_cast<size_t>(i) * kDupRecSize, sizeof words);
      bool hit = false;
      for (uint32_t w : words) hit |= w == want;
      if (hit) return true;
    }
    for (; i < r.count; i++) {
      uint32_t w;
      std::memcpy(&w, p + static_cast<size_t>(i) * kDupRecSize, sizeof w);
      if (w == want) return true;
    }
    return false;
  }
  for (uint32_t i = 0; i < r.count; i++, p += kSigRecSize)
    if (std::memcmp(p, rec, kSigRecSize) == 0) return true;
  return false;
}

// Drops the oldest `n` records of the ring (never more than it holds).
void dropoldest(dupering& r, uint32_t n) {
  if (n > r.count) n = r.count;
  std::memmove(slot(r, 0), slot(r, n), static_cast<size_t>(r.count - n) * dupetab.recsize);
  r.count -= n;
}

// Makes the file hold exactly the ring.
// The new file is written beside the old one and takes its place in one
// rename, so a run killed meanwhile leaves the old file whole.
bool writering(dupering& r) {
  size_t len = static_cast<size_t>(r.count) * dupetab.recsize;
  jsavefile(r.fh);
  std::string tmp = r.path.substr(0, r.path.size() - 4) + ".$$$";
  int h = shareopen(tmp, kWrite, kDenyAll, kOpenCreate | kOpenTruncate);
  bool ok = h >= 0 && filewriteall(h, slot(r, 0), len);
  if (h >= 0) ok = fileclose(h) && ok;
  int fh = -1;
  if (ok) {
    // Our own handle is given up first: the file it holds is being replaced.
    fileclose(r.fh);
    r.fh = -1;
    ok = publishfile(tmp, r.path, true);
    fh = shareopen(r.path, kReadWrite, kDenyWrite, kOpenCreate);
    r.fh = fh;
    if (fh < 0) ok = false;
  }
  if (!ok) {
    if (h >= 0) removefile(tmp);
    reportonce(r.path, "rewrite");
    return false;
  }
  r.filerecs = r.count;
  r.filelen = static_cast<int64_t>(len);
  r.rewrite = false;
  return true;
}

// Gives an area's ring back: its file rewritten when trimmed, and closed.
void closering(dupering& r) {
  for (auto it = dupetab.bytag.begin(); it != dupetab.bytag.end();) {
    if (it->second == &r)
      it = dupetab.bytag.erase(it);
    else
      ++it;
  }
  if (r.fh >= 0) {
    if (r.rewrite) writering(r);
    if (r.fh >= 0) fileclose(r.fh);
  }
  r.fh = -1;
  r.path.clear();
  r.count = 0;
  r.filerecs = 0;
  r.filelen = 0;
  r.rewrite = false;
}

void closeall() {
  for (auto& r : dupetab.rings) closering(*r);
  dupetab.bytag.clear();
}

// The rings that fit the memory allowed, SIGKEEP + 10 records each.
size_t ringsallowed() {
  uint64_t each = (static_cast<uint64_t>(dupetab.keep) + kSigSlack) * dupetab.recsize;
  uint64_t n = each > 0 ? kRingMemory / each : kMaxRings;
  if (n < 1) n = 1;
  return n > kMaxRings ? kMaxRings : static_cast<size_t>(n);
}

// Rings of the configured method and SIGKEEP, with the first one allocated;
// false when that fails.
bool allocrings() {
  closeall();
  dupetab.rings.clear();
  dupetab.recsize = wantrecsize();
  dupetab.keep = sigkeep();
  dupetab.maxrings = ringsallowed();
  std::unique_ptr<dupering> r = newring();
  if (!r) {
    dupetab.recsize = 0;
    return false;
  }
  dupetab.rings.push_back(std::move(r));
  return true;
}

// A ring for a new area: a free one, a new one while fewer than allowed are
// held, else the one looked up longest ago, given back first.
dupering* freering() {
  for (auto& r : dupetab.rings)
    if (r->path.empty()) return r.get();
  if (dupetab.rings.size() < dupetab.maxrings) {
    std::unique_ptr<dupering> r = newring();
    if (r) {
      dupetab.rings.push_back(std::move(r));
      return dupetab.rings.back().get();
    }
  }
  dupering* oldest = nullptr;
  for (auto& r : dupetab.rings)
    if (!oldest || r->used < oldest->used) oldest = r.get();
  if (oldest) closering(*oldest);
  return oldest;
}

// Reads the newest SIGKEEP records of the file at `path` into a free ring.
bool loadring(dupering& r, const std::string& path) {
  int fh = shareopen(path, kReadWrite, kDenyWrite, kOpenCreate);
  if (fh < 0) {
    reportonce(path, "open");
    return false;
  }
  size_t rs = dupetab.recsize;
  int64_t len = filelength(fh);
  uint64_t whole = len > 0 ? static_cast<uint64_t>(len) / rs : 0;
  // The newest records count; older ones beyond SIGKEEP are left behind.
  uint64_t take = whole < dupetab.keep ? whole : dupetab.keep;
  size_t want = static_cast<size_t>(take) * rs;
  size_t got = 0;
  if (want > 0 && fileseek(fh, static_cast<int64_t>((whole - take) * rs), SEEK_SET) >= 0) {
    while (got < want) {
      long n = fileread(fh, r.ring.get() + got, want - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  if (got < want) {
    reportonce(path, "read");
    fileclose(fh);
    return false;
  }
  r.fh = fh;
  r.path = path;
  r.count = static_cast<uint32_t>(take);
  r.filerecs = static_cast<uint32_t>(whole);
  r.filelen = len > 0 ? len : 0;
  // A piece of a record at the end (a write cut short) is overwritten by the
  // next record; the CRC method also trims a file that holds more than it keeps.
  r.rewrite = crcmethod() && (whole != take || static_cast<uint64_t>(len) != whole * rs);
  if (dupetab.failed == path) dupetab.failed.clear();
  return true;
}

// The held ring of the area of `tag`, its file opened and read when it is
// not held yet. Null when nothing could be opened.
dupering* openarea(const std::string& tag) {
  if (tag.empty()) return nullptr;
  if (dupetab.recsize != wantrecsize() || dupetab.keep != sigkeep() || dupetab.rings.empty()) {
    if (!allocrings()) return nullptr;
  }
  dupering* r = nullptr;
  auto it = dupetab.bytag.find(tag);
  if (it != dupetab.bytag.end()) {
    r = it->second;
  } else {
    // Tags alike in their first 8 characters share one file, and so one ring.
    std::string path = dupefile(tag, true);
    for (auto& held : dupetab.rings)
      if (held->path == path) r = held.get();
    if (!r) {
      r = freering();
      if (!r || !loadring(*r, path)) return nullptr;
    }
    dupetab.bytag[tag] = r;
  }
  r->used = ++dupetab.clock;
  return r;
}

bool appendrec(dupering& r, const uint8_t* rec) {
  size_t rs = dupetab.recsize;
  int64_t at = static_cast<int64_t>(r.filerecs) * static_cast<int64_t>(rs);
  int64_t end = at + static_cast<int64_t>(rs);
  jappend(r.fh, r.filelen, end);
  if (!filewriteat(r.fh, rec, rs, at)) {
    reportonce(r.path, "write");
    // The ring still holds it; the close tries the whole file again.
    r.rewrite = true;
    return false;
  }
  r.filerecs++;
  if (end > r.filelen) r.filelen = end;
  return true;
}

const char* bucket(char first) {
  unsigned char c = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(first)));
  if (c < 'A' || c > 'Z') return nullptr;
  if (c <= 'E') return "A-E";
  if (c <= 'J') return "F-J";
  if (c <= 'O') return "K-O";
  if (c <= 'T') return "P-T";
  return "U-Z";
}

}  // namespace

void encodeduprec(uint32_t crc, uint8_t* out) { put32(out, crc); }
uint32_t decodeduprec(const uint8_t* in) { return get32(in); }

void encodesigrec(const sigrec& r, uint8_t* out) {
  put16(out, r.sum);
  put32(out + 2, r.date);
}

void decodesigrec(const uint8_t* in, sigrec& r) {
  r.sum = get16(in);
  r.date = get32(in + 2);
}

std::string dupefile(const std::string& tag, bool makebucket) {
  std::string dir = cfg.sigdir;
  if (const char* b = tag.empty() ? nullptr : bucket(tag[0])) {
    dir = pathjoin(dir, b);
    if (makebucket && !direxists(dir)) makedir(dir);
  }
  std::string name;
  for (size_t i = 0; i < tag.size() && i < 8; i++) {
    unsigned char c = static_cast<unsigned char>(tag[i]);
    name += std::isalnum(c) ? static_cast<char>(std::toupper(c)) : '!';
  }
  name += crcmethod() ? ".DUP" : ".SIG";
  return pathjoin(dir, name);
}

void dupesig() {
  if (!crcmethod()) {
    msg.sigsum = static_cast<uint16_t>(namesum(msg.from) + namesum(msg.to) + namesum(msg.subj));
    dupetab.sigdate = parsedate(msg.date.c_str());
    return;
  }
  const char* body = msg.text ? msg.text : "";
  uint32_t crc = textcrc(body, std::strlen(body));
  if (cfg.diag) conmsg("CRC=%08lX, ", static_cast<unsigned long>(crc));
  std::string to = msg.to;
  while (!to.empty() && to.back() == ' ') to.pop_back();
  to = strupper(to);
  crc = textcrc(to.data(), to.size(), crc);
  if (cfg.diag) conmsg("%08lX, ", static_cast<unsigned long>(crc));
  size_t colon = msg.date.rfind(':');
  std::string date = colon == std::string::npos ? msg.date : msg.date.substr(0, colon);
  crc = textcrc(date.data(), date.size(), crc);
  if (cfg.diag) conmsg("%08lX\n", static_cast<unsigned long>(crc));
  msg.sigcrc = crc;
}

bool isdupe() {
  if (!cfg.dupecheck || msg.area.empty()) return false;
  dupering* r = openarea(msg.area);
  if (!r) return false;
  uint8_t rec[kSigRecSize];
  currentrec(rec);
  return inring(*r, rec);
}

void adddupe() {
  if (!cfg.dupecheck || msg.area.empty()) return;
  dupering* r = openarea(msg.area);
  if (!r) return;
  uint8_t rec[kSigRecSize];
  currentrec(rec);
  if (crcmethod()) {
    if (r->count >= dupetab.keep) {
      dropoldest(*r, kSigSlack);
      r->rewrite = true;
    }
    std::memcpy(slot(*r, r->count++), rec, dupetab.recsize);
    appendrec(*r, rec);
    return;
  }
  std::memcpy(slot(*r, r->count++), rec, dupetab.recsize);
  appendrec(*r, rec);
  if (r->count + kSumShorten >= dupetab.keep) {
    uint32_t kept = dupetab.keep - kSumKept;
    if (r->count > kept) dropoldest(*r, r->count - kept);
    writering(*r);
  }
}

void flushdupes() {
  for (auto& r : dupetab.rings)
    if (r->fh >= 0 && r->rewrite) writering(*r);
}

void loaddupes() {
  if (cfg.sigkeep < kMinSigKeep) {
    conmsg(" Warning: SIGKEEP %u is too small, %u signatures will be kept\n",
           static_cast<unsigned>(cfg.sigkeep), static_cast<unsigned>(kMinSigKeep));
    cfg.sigkeep = kMinSigKeep;
  }
  dupetab.failed.clear();
  if (!allocrings()) {
    conmsg(" Can't allocate enough memory for dupe-info!\n");
    logmsg(1, "Can't allocate enough memory for dupe-info!");
    vexit(1);
  }
}

void savedupes() {
  closeall();
  dupetab.rings.clear();
  dupetab.recsize = 0;
  dupetab.keep = 0;
  dupetab.failed.clear();
}
