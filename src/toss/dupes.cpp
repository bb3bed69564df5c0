// Duplicate detection: message signatures (CRC of body, to-name and date, or
// the older name-and-subject sum with the date value), the ring of the open
// area and its signature file.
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

void dropindex();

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

bool allocring() {
  dupetab.ring.reset();
  dupetab.recsize = 0;
  dupetab.count = 0;
  dropindex();
  uint64_t bytes = (static_cast<uint64_t>(sigkeep()) + kSigSlack) * wantrecsize();
  if (bytes > SIZE_MAX) return false;
  dupetab.ring.reset(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]);
  if (!dupetab.ring) return false;
  dupetab.recsize = wantrecsize();
  dupetab.keep = sigkeep();
  return true;
}

uint8_t* slot(uint32_t i) { return dupetab.ring.get() + static_cast<size_t>(i) * dupetab.recsize; }

// A record's bytes as one number, its key in the index.
uint64_t reckey(const uint8_t* rec) {
  uint64_t k = 0;
  for (size_t i = 0; i < dupetab.recsize; i++) k = (k << 8) | rec[i];
  return k;
}

// Forgets the index; the next area's look-ups start over.
void dropindex() {
  dupetab.index.clear();
  dupetab.indexed = false;
  dupetab.lookups = 0;
}

// An area looked up more than once while open (mail sorted by area) gets an
// index; one that is opened for a single message (areas mixed) is only scanned.
void buildindex() {
  dupetab.index.clear();
  dupetab.index.reserve(static_cast<size_t>(dupetab.keep) + kSigSlack);
  for (uint32_t i = 0; i < dupetab.count; i++) dupetab.index[reckey(slot(i))]++;
  dupetab.indexed = true;
}

void indexadd(const uint8_t* rec) {
  if (dupetab.indexed) dupetab.index[reckey(rec)]++;
}

void indexdrop(const uint8_t* rec) {
  if (!dupetab.indexed) return;
  auto it = dupetab.index.find(reckey(rec));
  if (it != dupetab.index.end() && --it->second == 0) dupetab.index.erase(it);
}

bool inring(const uint8_t* rec) {
  if (dupetab.indexed) return dupetab.index.count(reckey(rec)) != 0;
  if (dupetab.recsize == kDupRecSize) {
    uint32_t want = decodeduprec(rec);
    const uint8_t* p = slot(0);
    for (uint32_t i = 0; i < dupetab.count; i++, p += kDupRecSize)
      if (decodeduprec(p) == want) return true;
    return false;
  }
  for (uint32_t i = 0; i < dupetab.count; i++)
    if (std::memcmp(slot(i), rec, dupetab.recsize) == 0) return true;
  return false;
}

// Drops the oldest `n` records of the ring (never more than it holds).
void dropoldest(uint32_t n) {
  if (n > dupetab.count) n = dupetab.count;
  for (uint32_t i = 0; i < n; i++) indexdrop(slot(i));
  std::memmove(slot(0), slot(n), static_cast<size_t>(dupetab.count - n) * dupetab.recsize);
  dupetab.count -= n;
}

// Makes the file hold exactly the ring.
// The new file is written beside the old one and takes its place in one
// rename, so a run killed meanwhile leaves the old file whole.
bool writering() {
  size_t len = static_cast<size_t>(dupetab.count) * dupetab.recsize;
  jsavefile(dupetab.fh);
  std::string tmp = dupetab.path.substr(0, dupetab.path.size() - 4) + ".$$$";
  int h = shareopen(tmp, kWrite, kDenyAll, kOpenCreate | kOpenTruncate);
  bool ok = h >= 0 && filewriteall(h, slot(0), len);
  if (h >= 0) ok = fileclose(h) && ok;
  int fh = -1;
  if (ok) {
    // Our own handle is given up first: the file it holds is being replaced.
    fileclose(dupetab.fh);
    dupetab.fh = -1;
    ok = publishfile(tmp, dupetab.path, true);
    fh = shareopen(dupetab.path, kReadWrite, kDenyWrite, kOpenCreate);
    dupetab.fh = fh;
    if (fh < 0) ok = false;
  }
  if (!ok) {
    if (h >= 0) removefile(tmp);
    reportonce(dupetab.path, "rewrite");
    return false;
  }
  dupetab.filerecs = dupetab.count;
  dupetab.rewrite = false;
  return true;
}

void closearea() {
  if (dupetab.fh < 0) return;
  if (dupetab.rewrite) writering();
  fileclose(dupetab.fh);
  dupetab.fh = -1;
  dupetab.path.clear();
  dupetab.count = 0;
  dupetab.filerecs = 0;
  dupetab.rewrite = false;
  dropindex();
}

// Makes the area of `tag` the open one. False when nothing could be opened.
bool openarea(const std::string& tag) {
  if (tag.empty()) return false;
  if (dupetab.recsize != wantrecsize() || dupetab.keep != sigkeep() || !dupetab.ring) {
    closearea();
    if (!allocring()) return false;
  }
  std::string path = dupefile(tag, true);
  if (dupetab.fh >= 0 && dupetab.path == path) return true;
  closearea();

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
      long n = fileread(fh, dupetab.ring.get() + got, want - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  if (got < want) {
    reportonce(path, "read");
    fileclose(fh);
    return false;
  }
  dupetab.fh = fh;
  dupetab.path = path;
  dupetab.count = static_cast<uint32_t>(take);
  dupetab.filerecs = static_cast<uint32_t>(whole);
  // A piece of a record at the end (a write cut short) is overwritten by the
  // next record; the CRC method also trims a file that holds more than it keeps.
  dupetab.rewrite = crcmethod() && (whole != take || static_cast<uint64_t>(len) != whole * rs);
  if (dupetab.failed == path) dupetab.failed.clear();
  return true;
}

bool appendrec(const uint8_t* rec) {
  size_t rs = dupetab.recsize;
  jappend(dupetab.fh, -1);
  bool ok = fileseek(dupetab.fh, static_cast<int64_t>(dupetab.filerecs) * static_cast<int64_t>(rs),
                     SEEK_SET) >= 0 &&
            filewriteall(dupetab.fh, rec, rs);
  if (!ok) {
    reportonce(dupetab.path, "write");
    // The ring still holds it; the close tries the whole file again.
    dupetab.rewrite = true;
    return false;
  }
  dupetab.filerecs++;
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
  if (!openarea(msg.area)) return false;
  uint8_t rec[kSigRecSize];
  currentrec(rec);
  if (!dupetab.indexed && ++dupetab.lookups >= 2) buildindex();
  return inring(rec);
}

void adddupe() {
  if (!cfg.dupecheck || msg.area.empty()) return;
  if (!openarea(msg.area)) return;
  uint8_t rec[kSigRecSize];
  currentrec(rec);
  if (crcmethod()) {
    if (dupetab.count >= dupetab.keep) {
      dropoldest(kSigSlack);
      dupetab.rewrite = true;
    }
    std::memcpy(slot(dupetab.count++), rec, dupetab.recsize);
    indexadd(rec);
    appendrec(rec);
    return;
  }
  std::memcpy(slot(dupetab.count++), rec, dupetab.recsize);
  indexadd(rec);
  appendrec(rec);
  if (dupetab.count + kSumShorten >= dupetab.keep) {
    uint32_t kept = dupetab.keep - kSumKept;
    if (dupetab.count > kept) dropoldest(dupetab.count - kept);
    writering();
  }
}

void loaddupes() {
  if (cfg.sigkeep < kMinSigKeep) {
    conmsg(" Warning: SIGKEEP %u is too small, %u signatures will be kept\n",
           static_cast<unsigned>(cfg.sigkeep), static_cast<unsigned>(kMinSigKeep));
    cfg.sigkeep = kMinSigKeep;
  }
  closearea();
  dupetab.failed.clear();
  if (!allocring()) {
    conmsg(" Can't allocate enough memory for dupe-info!\n");
    logmsg(1, "Can't allocate enough memory for dupe-info!");
    vexit(1);
  }
}

void savedupes() {
  closearea();
  dupetab.ring.reset();
  dupetab.recsize = 0;
  dupetab.keep = 0;
  dupetab.failed.clear();
}
