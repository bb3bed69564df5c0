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

// Slots of a CRC ring's index: a power of two, at least one and a half
// times the records, so that a look-up seldom probes more than a few.
size_t indexslots() {
  if (dupetab.recsize != kDupRecSize) return 0;
  size_t records = static_cast<size_t>(dupetab.keep) + kSigSlack;
  size_t want = records + records / 2, n = 16;
  while (n < want) n <<= 1;
  return n;
}

// A ring with room for SIGKEEP + 10 records (and its index), not yet given
// to an area.
std::unique_ptr<dupering> newring() {
  auto r = std::unique_ptr<dupering>(new (std::nothrow) dupering);
  if (!r) return r;
  r->ring.reset(new (std::nothrow) uint8_t[ringbytes()]);
  size_t slots = indexslots();
  if (slots > 0) {
    r->index.reset(new (std::nothrow) uint64_t[slots]());
    r->indexmask = static_cast<uint32_t>(slots - 1);
  }
  if (!r->ring || (slots > 0 && !r->index)) r.reset();
  return r;
}

// The index of a CRC ring: open addressing with linear probing, a slot
// holding a CRC in its low 32 bits and how often it is in the ring above
// them (0: a free slot).
uint32_t homeslot(const dupering& r, uint32_t crc) {
  return static_cast<uint32_t>((crc * 0x9E3779B97F4A7C15ull) >> 32) & r.indexmask;
}
uint32_t slotcrc(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t slotcount(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

// The slot holding `crc`, or the free slot where it would go.
uint32_t findslot(const dupering& r, uint32_t crc) {
  uint32_t i = homeslot(r, crc);
  while (slotcount(r.index[i]) != 0 && slotcrc(r.index[i]) != crc) i = (i + 1) & r.indexmask;
  return i;
}

void indexadd(dupering& r, uint32_t crc) {
  uint32_t i = findslot(r, crc);
  uint64_t v = r.index[i];
  r.index[i] = (static_cast<uint64_t>(slotcount(v) + 1) << 32) | crc;
}

void indexdrop(dupering& r, uint32_t crc) {
  uint32_t i = findslot(r, crc);
  uint32_t n = slotcount(r.index[i]);
  if (n == 0) return;
  if (n > 1) {
    r.index[i] = (static_cast<uint64_t>(n - 1) << 32) | crc;
    return;
  }
  // The slot is freed; the entries after it that were placed past their
  // home slot because of it move back, so no probe stops short of them.
  uint32_t j = i;
  for (;;) {
    j = (j + 1) & r.indexmask;
    if (slotcount(r.index[j]) == 0) break;
    uint32_t home = homeslot(r, slotcrc(r.index[j]));
    bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    r.index[i] = r.index[j];
    i = j;
  }
  r.index[i] = 0;
}

void clearindex(dupering& r) {
  if (r.index) std::memset(r.index.get(), 0, (static_cast<size_t>(r.indexmask) + 1) * sizeof(uint64_t));
}

uint8_t* slot(dupering& r, uint32_t i) { return r.ring.get() + static_cast<size_t>(i) * dupetab.recsize; }

// Is the record among the ring's? CRC records are looked up in the index;
// the sum method's are compared one by one.
bool inring(dupering& r, const uint8_t* rec) {
  if (r.index) return slotcount(r.index[findslot(r, decodeduprec(rec))]) != 0;
  const uint8_t* p = slot(r, 0);
  for (uint32_t i = 0; i < r.count; i++, p += dupetab.recsize)
    if (std::memcmp(p, rec, dupetab.recsize) == 0) return true;
  return false;
}

// Drops the oldest `n` records of the ring (never more than it holds).
void dropoldest(dupering& r, uint32_t n) {
  if (n > r.count) n = r.count;
  if (r.index)
    for (uint32_t i = 0; i < n; i++) indexdrop(r, decodeduprec(slot(r, i)));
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
  r.held = 0;
  return true;
}

// Writes the ring's held records behind the file's whole records in one
// go, noted in the journal first. A failed write is reported; the ring
// still holds the records, and its close tries the whole file again.
void writeheldrecs(dupering& r) {
  if (r.held == 0 || r.fh < 0) return;
  if (r.held > r.count) {
    // The ring was trimmed past records that never reached the file.
    if (!writering(r)) r.held = 0;
    return;
  }
  size_t rs = dupetab.recsize;
  size_t n = static_cast<size_t>(r.held) * rs;
  int64_t at = static_cast<int64_t>(r.filerecs) * static_cast<int64_t>(rs);
  int64_t end = at + static_cast<int64_t>(n);
  jappend(r.fh, r.filelen, end);
  if (!filewriteat(r.fh, slot(r, r.count - r.held), n, at)) {
    reportonce(r.path, "write");
    r.rewrite = true;
    r.held = 0;
    return;
  }
  r.filerecs += r.held;
  r.held = 0;
  if (end > r.filelen) r.filelen = end;
}

// Gives an area's ring back: its file rewritten when trimmed, and closed.
void closering(dupering& r) {
  for (auto it = dupetab.bytag.begin(); it != dupetab.bytag.end();) {
    if (it->second == &r)
      it = dupetab.bytag.erase(it);
    else
      ++it;
  }
  if (r.fh >= 0 && (r.rewrite || r.held > 0)) {
    // Given back in the middle of a message (another area's turn): what it
    // held belongs to the messages before, whose journal entry this is.
    jheldbefore(true);
    if (r.rewrite)
      writering(r);
    else
      writeheldrecs(r);
    jheldbefore(false);
  }
  if (r.fh >= 0) fileclose(r.fh);
  if (dupetab.current == &r) dupetab.current = nullptr;
  r.fh = -1;
  r.path.clear();
  r.count = 0;
  r.filerecs = 0;
  r.filelen = 0;
  r.rewrite = false;
  r.held = 0;
  clearindex(r);
}

void closeall() {
  for (auto& r : dupetab.rings) closering(*r);
  dupetab.bytag.clear();
}

// The rings that fit the memory allowed, SIGKEEP + 10 records each.
size_t ringsallowed() {
  uint64_t each = ringbytes() + indexslots() * sizeof(uint64_t);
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
  clearindex(r);
  if (r.index)
    for (uint32_t i = 0; i < r.count; i++) indexadd(r, decodeduprec(slot(r, i)));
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

// New records wait at most this long for the others of their packet (as
// long as a Hudson base's): a run killed meanwhile has the messages since
// taken back and tossed again.
constexpr uint64_t kHeldMs = 100;

// Rings that hold records which must never reach their files (their
// messages are tossed again by the next run) are given back unwritten.
void dropheld() {
  for (auto& r : dupetab.rings) {
    if (r->held == 0) continue;
    // The file keeps what it had; one longer than SIGKEEP is trimmed when read.
    r->rewrite = false;
    r->held = 0;
    closering(*r);
  }
  dupetab.current = nullptr;
  dupetab.holding = false;
}

bool heldfor(jheld what);

bool writeall() {
  for (auto& r : dupetab.rings) writeheldrecs(*r);
  dupetab.current = nullptr;
  dupetab.holding = false;
  jheldwritten();
  jdeferdone(heldfor);
  return true;
}

// The journal's call at message boundaries and at the end of the packet.
bool heldfor(jheld what) {
  switch (what) {
    case jheld::kBoundary:
      dupetab.current = nullptr;
      if (monotonicms() - dupetab.heldsince < kHeldMs) return true;
      return writeall();
    case jheld::kAll:
      return writeall();
    case jheld::kAllButCurrent:
      if (dupering* r = dupetab.current) {
        if (r->held == 0) return false;  // written with the others already
        // The current message's record is the ring's newest.
        r->count--;
        r->held--;
        if (r->index) indexdrop(*r, decodeduprec(slot(*r, r->count)));
      }
      return writeall();
    case jheld::kDrop:
      dropheld();
      jdeferdone(heldfor);
      return true;
  }
  return false;
}

// The new record, the ring's newest: held with the journal while a tossed
// message is open, else written at once.
void holdrec(dupering& r) {
  r.held++;
  if (jdefer(heldfor)) {
    if (!dupetab.holding) {
      dupetab.holding = true;
      dupetab.heldsince = monotonicms();
    }
    dupetab.current = &r;
    return;
  }
  writeheldrecs(r);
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
    if (r->index) indexadd(*r, msg.sigcrc);
    holdrec(*r);
    return;
  }
  std::memcpy(slot(*r, r->count++), rec, dupetab.recsize);
  holdrec(*r);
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
  // Records still held at the end of a run that stops in the middle of a
  // packet: the journal's open entry has the next run toss their messages
  // again, which must not find them known.
  dropheld();
  closeall();
  dupetab.rings.clear();
  dupetab.recsize = 0;
  dupetab.keep = 0;
  dupetab.failed.clear();
}
