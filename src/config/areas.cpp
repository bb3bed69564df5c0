// The area table: records in memory in linked blocks of 50, or (TEMPFILE) in a
// temporary file with an index in memory and a cache of 50 record slots.
#include "config/areas.h"

#include <array>
#include <cstdio>
#include <memory>
#include <new>
#include <unordered_map>

#include "config/config.h"
#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/bytes.h"
#include "support/strutil.h"

std::vector<hudsonbasedir> hudsonbases;
std::vector<std::string> originlines;

namespace {

// One area of the TEMPFILE form: where its record lies in the file.
struct indexentry {
  uint8_t type = 0;        // base type of the area
  uint32_t taghash = 0;    // hash of its tag
  uint32_t recoff = 0;     // offset of the record in the file
  uint32_t changeoff = 0;  // offset of its changing fields in the file
  int slot = -1;           // cache slot holding it, -1 = none
};

struct areatable {
  bool started = false;                            // the first area has been stored
  bool usefile = false;                            // TEMPFILE form
  bool finished = false;                           // finishareas has run
  int stored = 0;                                  // areas stored
  std::vector<std::unique_ptr<arearec[]>> blocks;  // blocks of kAreaBlock records (in memory)
  int inblock = 0;                                 // slots used in the last block
  // TEMPFILE form
  std::unique_ptr<arearec[]> slots;         // the one block: store buffer, then the cache
  std::array<int, kAreaBlock> slotentry{};  // index entry each cache slot holds, -1 = none
  int nextslot = 0;                         // next cache slot to reuse (rotation)
  std::vector<indexentry> index;            // one entry per area written, in table order
  int fh = -1;                              // handle of the temporary file, -1 = not open
  std::string filepath;                     // its native absolute path, for deleting
  uint32_t fileend = 0;                     // where the next record is written
  // The walk of firstarea/nextarea
  size_t walkpos = 0;  // next table position to look at
  int walktype = 0;    // type filter, 0 = all
  // Tag hash -> the first table position holding it, for the table positions
  // before `hashed` (areas are only ever added behind the others): a toss
  // looks areas up several times a message, among hundreds of them.
  std::unordered_map<uint32_t, size_t> byhash;
  size_t hashed = 0;
};
areatable tbl;

// Record of the temporary file, little-endian (T = tag length with its NUL,
// P = path length with its NUL or 0 for none, L = link count):
//
//   offset        width  field
//   0             1      type
//   1             1      hudsonbase
//   2             4      origmask
//   6             1      bridgein (0 or 1)
//   7             1      bridgeout (0 or 1)
//   8             1      orgindex
//   9             2      board
//   11            1      T
//   12            T      tag and NUL
//   12+T          1      P
//   13+T          P      path and NUL
//   13+T+P        1      L
//   14+T+P        8*L    links: zone, net, node, point (2 each)
//   14+T+P+8L     4      taghash
//   18+T+P+8L     26     the changing fields (below)
//
// The changing fields, rewritten in place while the run goes on:
//
//   offset  width  field
//   0       4      gatehash
//   4       4      andhash
//   8       4      tossed
//   12      4      sent
//   16      4      dupes
//   20      4      linked
//   24      4      purgedage
//   28      4      purgedcount
//   32      2      basework
//   34      4      bytes
constexpr size_t kRecType = 0;
constexpr size_t kRecHudsonBase = 1;
constexpr size_t kRecOrigMask = 2;
constexpr size_t kRecBridgeIn = 6;
constexpr size_t kRecBridgeOut = 7;
constexpr size_t kRecOrgIndex = 8;
constexpr size_t kRecBoard = 9;
constexpr size_t kRecTag = 11;    // length byte, then the text
constexpr size_t kRecFixed = 11;  // bytes before the tag
constexpr size_t kLinkSize = 8;
constexpr size_t kMaxText = 254;  // longest tag or path (the length byte counts the NUL)

constexpr size_t kChgGateHash = 0;
constexpr size_t kChgAndHash = 4;
constexpr size_t kChgCounters = 8;  // six 32-bit counters
constexpr size_t kChgBasework = 32;
constexpr size_t kChgBytes = 34;
constexpr size_t kChangeSize = 38;

constexpr size_t kMaxRecord =
    kRecFixed + 2 * (1 + kMaxText + 1) + 1 + kMaxLinks * kLinkSize + 4 + kChangeSize;

void encodechanges(const arearec& a, uint8_t* p) {
  put32(p + kChgGateHash, a.gatehash);
  put32(p + kChgAndHash, a.andhash);
  const uint32_t counters[6] = {a.tossed, a.sent, a.dupes, a.linked, a.purgedage, a.purgedcount};
  for (int i = 0; i < 6; i++) put32(p + kChgCounters + 4 * i, counters[i]);
  put16(p + kChgBasework, a.basework);
  put32(p + kChgBytes, a.bytes);
}

void decodechanges(const uint8_t* p, arearec& a) {
  a.gatehash = get32(p + kChgGateHash);
  a.andhash = get32(p + kChgAndHash);
  uint32_t* counters[6] = {&a.tossed, &a.sent, &a.dupes, &a.linked, &a.purgedage, &a.purgedcount};
  for (int i = 0; i < 6; i++) *counters[i] = get32(p + kChgCounters + 4 * i);
  a.basework = get16(p + kChgBasework);
  a.bytes = get32(p + kChgBytes);
}

size_t puttext(uint8_t* p, const std::string& s) {
  size_t n = s.size() < kMaxText ? s.size() : kMaxText;
  p[0] = static_cast<uint8_t>(n + 1);
  std::memcpy(p + 1, s.data(), n);
  p[1 + n] = 0;
  return n + 2;
}

// Encodes `a` into `p` (at least kMaxRecord bytes); gives the record's size and
// the offset of its changing fields.
size_t encodearea(const arearec& a, uint8_t* p, size_t& changeoff) {
  p[kRecType] = a.type;
  p[kRecHudsonBase] = a.hudsonbase;
  put32(p + kRecOrigMask, a.origmask);
  p[kRecBridgeIn] = a.bridgein ? 1 : 0;
  p[kRecBridgeOut] = a.bridgeout ? 1 : 0;
  p[kRecOrgIndex] = a.orgindex;
  put16(p + kRecBoard, a.board);
  size_t at = kRecTag + puttext(p + kRecTag, a.tag);
  if (a.haspath) {
    at += puttext(p + at, a.path);
  } else {
    p[at++] = 0;
  }
  size_t links = a.links.size() < static_cast<size_t>(kMaxLinks) ? a.links.size() : kMaxLinks;
  p[at++] = static_cast<uint8_t>(links);
  for (size_t i = 0; i < links; i++) {
    put16(p + at, a.links[i].zone);
    put16(p + at + 2, a.links[i].net);
    put16(p + at + 4, a.links[i].node);
    put16(p + at + 6, a.links[i].point);
    at += kLinkSize;
  }
  put32(p + at, a.taghash);
  at += 4;
  changeoff = at;
  encodechanges(a, p + at);
  return at + kChangeSize;
}

// Reads a length-prefixed text at p[at]; false when it does not fit in n bytes.
bool gettext(const uint8_t* p, size_t n, size_t& at, std::string& s, bool& present) {
  if (at >= n) return false;
  size_t len = p[at++];
  present = len != 0;
  if (len == 0) {
    s.clear();
    return true;
  }
  if (at + len > n) return false;
  s = getzstr(p + at, len);
  at += len;
  return true;
}

// Decodes a record of n bytes into `a`; false when it is damaged.
bool decodearea(const uint8_t* p, size_t n, arearec& a) {
  if (n < kRecFixed) return false;
  a.type = p[kRecType];
  a.hudsonbase = p[kRecHudsonBase];
  a.origmask = get32(p + kRecOrigMask);
  a.bridgein = p[kRecBridgeIn] != 0;
  a.bridgeout = p[kRecBridgeOut] != 0;
  a.orgindex = p[kRecOrgIndex];
  a.board = get16(p + kRecBoard);
  size_t at = kRecTag;
  bool present = false;
  if (!gettext(p, n, at, a.tag, present)) return false;
  if (!gettext(p, n, at, a.path, a.haspath)) return false;
  if (at >= n) return false;
  size_t links = p[at++];
  if (at + links * kLinkSize + 4 + kChangeSize > n) return false;
  a.links.resize(links);
  for (size_t i = 0; i < links; i++) {
    a.links[i].zone = get16(p + at);
    a.links[i].net = get16(p + at + 2);
    a.links[i].node = get16(p + at + 4);
    a.links[i].point = get16(p + at + 6);
    at += kLinkSize;
  }
  a.taghash = get32(p + at);
  decodechanges(p + at + 4, a);
  return true;
}

[[noreturn]] void tempfileerror(const char* what) {
  conmsg(" Error %s temp file %s!\n", what, cfg.tempfile.c_str());
  logmsg(1, "Error %s temp file, run aborted", what);
  vexit(2);
}

// First write of the TEMPFILE form: a leftover file is deleted; one that
// another run holds open stops this run.
void opentempfile() {
  std::string path = fsname(cfg.tempfile);
  if (path.empty() || path[0] != '/') path = pathjoin(currentdir(), path);
  if (fileexists(path)) {
    removefile(path);
    if (fileexists(path)) {
      conmsg(" Tempfile is in use, can't continue!\n");
      logmsg(1, "Tempfile in use, con't continue; run aborted");
      vexit(2);
    }
  }
  tbl.fh = shareopen(path, kReadWrite, kDenyAll, kOpenCreate | kOpenTruncate);
  if (tbl.fh < 0) {
    conmsg(" Error: can't open temp file %s!!\n", cfg.tempfile.c_str());
    logmsg(1, "Can't open temp file, run aborted");
    vexit(2);
  }
  tbl.filepath = path;
  tbl.fileend = 0;
}

// Writes the used slots of the store block to the file and empties them.
void writeblock() {
  if (tbl.fh < 0) opentempfile();
  std::vector<uint8_t> buf;
  buf.reserve(static_cast<size_t>(tbl.inblock) * 64);
  uint8_t rec[kMaxRecord];
  for (int i = 0; i < tbl.inblock; i++) {
    arearec& a = tbl.slots[i];
    if (a.taghash == 0) continue;
    size_t changeoff = 0;
    size_t n = encodearea(a, rec, changeoff);
    indexentry e;
    e.type = a.type;
    e.taghash = a.taghash;
    e.recoff = tbl.fileend + static_cast<uint32_t>(buf.size());
    e.changeoff = e.recoff + static_cast<uint32_t>(changeoff);
    tbl.index.push_back(e);
    buf.insert(buf.end(), rec, rec + n);
    a = arearec{};
  }
  tbl.inblock = 0;
  if (buf.empty()) return;
  if (fileseek(tbl.fh, tbl.fileend, SEEK_SET) < 0 || !filewriteall(tbl.fh, buf.data(), buf.size()))
    tempfileerror("writing");
  tbl.fileend += static_cast<uint32_t>(buf.size());
}

// Writes the changing fields of the record in cache slot s back to the file.
void writeback(int s) {
  int e = tbl.slotentry[static_cast<size_t>(s)];
  uint8_t chg[kChangeSize];
  encodechanges(tbl.slots[s], chg);
  if (fileseek(tbl.fh, tbl.index[static_cast<size_t>(e)].changeoff, SEEK_SET) < 0 ||
      !filewriteall(tbl.fh, chg, sizeof chg))
    tempfileerror("writing");
}

// The record of index entry n in the cache, loaded into the next slot in
// rotation when it is not there yet.
arearec* load(size_t n) {
  indexentry& e = tbl.index[n];
  if (e.slot >= 0) return &tbl.slots[e.slot];
  int s = tbl.nextslot;
  tbl.nextslot = (s + 1) % kAreaBlock;
  int old = tbl.slotentry[static_cast<size_t>(s)];
  if (old >= 0) {
    writeback(s);
    tbl.index[static_cast<size_t>(old)].slot = -1;
    tbl.slotentry[static_cast<size_t>(s)] = -1;
  }
  size_t len = e.changeoff + kChangeSize - e.recoff;
  uint8_t rec[kMaxRecord];
  arearec& a = tbl.slots[s];
  a = arearec{};
  if (len > sizeof rec || fileseek(tbl.fh, e.recoff, SEEK_SET) < 0 ||
      fileread(tbl.fh, rec, len) != static_cast<long>(len) || !decodearea(rec, len, a))
    tempfileerror("reading");
  tbl.slotentry[static_cast<size_t>(s)] = static_cast<int>(n);
  e.slot = s;
  return &a;
}

// Table positions: the records in memory, or the index entries of the file.
// Before finishareas the TEMPFILE form has nothing to look up.
size_t tablesize() {
  if (!tbl.usefile) return static_cast<size_t>(tbl.stored);
  return tbl.finished && tbl.fh >= 0 ? tbl.index.size() : 0;
}

arearec* memrecord(size_t n) { return &tbl.blocks[n / kAreaBlock][n % kAreaBlock]; }

uint32_t hashat(size_t n) { return tbl.usefile ? tbl.index[n].taghash : memrecord(n)->taghash; }
int typeat(size_t n) { return tbl.usefile ? tbl.index[n].type : memrecord(n)->type; }
arearec* recordat(size_t n) { return tbl.usefile ? load(n) : memrecord(n); }

// The next area from table position pos on (of the type, 0 = any); pos moves past it.
arearec* scanfrom(size_t& pos, int type) {
  size_t size = tablesize();
  while (pos < size) {
    size_t n = pos++;
    if (hashat(n) == 0) continue;
    if (type != 0 && typeat(n) != type) continue;
    return recordat(n);
  }
  return nullptr;
}

}  // namespace

uint32_t taghash(const std::string& tag) {
  uint32_t h = textcrc(strupper(tag));
  return h == 0 ? 1 : h;
}

arearec* newarea() {
  if (!tbl.started) {
    tbl.started = true;
    tbl.usefile = !cfg.tempfile.empty();
  }
  if (tbl.usefile) {
    if (tbl.slots == nullptr) {
      tbl.slots.reset(new (std::nothrow) arearec[kAreaBlock]);
      if (tbl.slots == nullptr) return nullptr;
      tbl.slotentry.fill(-1);
    }
    if (tbl.inblock == kAreaBlock) writeblock();
    arearec* a = &tbl.slots[tbl.inblock++];
    *a = arearec{};
    tbl.stored++;
    return a;
  }
  if (tbl.blocks.empty() || tbl.inblock == kAreaBlock) {
    std::unique_ptr<arearec[]> b(new (std::nothrow) arearec[kAreaBlock]);
    if (b == nullptr) return nullptr;
    tbl.blocks.push_back(std::move(b));
    tbl.inblock = 0;
  }
  arearec* a = &tbl.blocks.back()[tbl.inblock++];
  *a = arearec{};
  tbl.stored++;
  return a;
}

arearec* storeareafile(int type, int hudsonbase, int board, const std::string& tag,
                       const char* path, uint32_t origmask, int orgindex, uint32_t andhash,
                       uint32_t gatehash) {
  arearec* a = newarea();
  if (a == nullptr) {
    conmsg(" Error: Out of memory in storeareafile()!!\n");
    logmsg(1, "Error: Out of memory in storeareafile()!");
    vexit(2);
  }
  a->type = static_cast<uint8_t>(type);
  a->hudsonbase = static_cast<uint8_t>(hudsonbase);
  a->board = static_cast<uint16_t>(board);
  a->tag = tag;
  a->haspath = path != nullptr;
  a->path = path != nullptr ? path : "";
  a->origmask = origmask;
  a->orgindex = static_cast<uint8_t>(orgindex);
  a->andhash = andhash;
  a->gatehash = gatehash;
  a->taghash = taghash(tag);
  return a;
}

int areacount() { return tbl.stored; }

void finishareas() {
  if (tbl.finished) return;
  tbl.finished = true;
  if (tbl.usefile && tbl.slots != nullptr) {
    if (tbl.inblock > 0) writeblock();
    for (int i = 0; i < kAreaBlock; i++) tbl.slots[i] = arearec{};
    tbl.slotentry.fill(-1);
    tbl.nextslot = 0;
  }
  size_t pos = 0;
  while (arearec* a = scanfrom(pos, kHudsonArea)) {
    if (a->hudsonbase < hudsonbases.size() && a->board >= 1 && a->board <= kMaxBoards)
      hudsonbases[a->hudsonbase].usedboards.set(a->board - 1u);
  }
}

arearec* firstarea(int type) {
  tbl.walkpos = 0;
  tbl.walktype = type;
  return nextarea();
}

arearec* nextarea() { return scanfrom(tbl.walkpos, tbl.walktype); }

arearec* findhash(uint32_t hash) {
  if (hash == 0) return nullptr;
  size_t size = tablesize();
  if (size < tbl.hashed) {  // the table was emptied
    tbl.byhash.clear();
    tbl.hashed = 0;
  }
  for (; tbl.hashed < size; tbl.hashed++) tbl.byhash.emplace(hashat(tbl.hashed), tbl.hashed);
  auto it = tbl.byhash.find(hash);
  return it == tbl.byhash.end() ? nullptr : recordat(it->second);
}

arearec* findarea(const std::string& tag) {
  return findhash(taghash(tag.empty() ? "Netmail" : tag));
}

arearec* findboard(int base, int board) {
  if (base < 0 || static_cast<size_t>(base) >= hudsonbases.size()) return nullptr;
  if (board < 1 || board > kMaxBoards) return nullptr;
  if (!hudsonbases[static_cast<size_t>(base)].usedboards.test(static_cast<size_t>(board - 1)))
    return nullptr;
  size_t pos = 0;
  while (arearec* a = scanfrom(pos, kHudsonArea))
    if (a->hudsonbase == base && a->board == board) return a;
  return nullptr;
}

int hudsondir(const std::string& dir) {
  std::string d = strupper(droptrailsep(absolutepath(dir, run.startdir)));
  for (size_t i = 0; i < hudsonbases.size(); i++)
    if (hudsonbases[i].dir == d) return static_cast<int>(i);
  if (hudsonbases.size() >= static_cast<size_t>(kMaxHudsonBases)) {
    conmsg(" Error: This version limited to %u Hudson bases!\n",
           static_cast<unsigned>(kMaxHudsonBases));
    logmsg(1, "Error: This version of Velmaris is limited to %u Hudson bases",
           static_cast<unsigned>(kMaxHudsonBases));
    vexit(1);
  }
  bool exists = enterdir(d);
  leavedir();
  if (!exists) {
    conmsg(" Error: Hudson base directory %s does not exist\n", d.c_str());
    logmsg(1, "Error: Hudson base directory %s does not exist", d.c_str());
    vexit(1);
  }
  hudsonbasedir h;
  h.dir = d;
  hudsonbases.push_back(h);
  return static_cast<int>(hudsonbases.size() - 1);
}

void closeareas() {
  if (tbl.fh >= 0) {
    fileclose(tbl.fh);
    removefile(tbl.filepath);
    tbl.fh = -1;
  }
  if (tbl.usefile) {
    tbl.index.clear();
    if (tbl.slots != nullptr)
      for (int i = 0; i < kAreaBlock; i++) tbl.slots[i] = arearec{};
    tbl.slotentry.fill(-1);
  }
}

void resetareas() {
  closeareas();
  tbl = areatable{};
  hudsonbases.clear();
  originlines.clear();
}
