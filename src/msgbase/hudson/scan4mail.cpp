// The Hudson scanner: messages entered on the BBS that wait for export, found
// through Netmail.bbs and Echomail.bbs or by reading every header, handed to
// the export operations and then marked as sent (or, kill-sent netmail,
// deleted).
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config/addr.h"
#include "config/areas.h"
#include "config/config.h"
#include "msgbase/hudson/hudson.h"
#include "outbound/export.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/keys.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/strutil.h"
#include "toss/journal.h"
#include "toss/msgrec.h"
#include "toss/pkt.h"
#include "toss/reader.h"
#include "toss/seenby.h"

hudscanstate hudscan;

namespace {

constexpr size_t kChunkRecords = 350;                     // headers read at a time
constexpr size_t kChunkBytes = kChunkRecords * kHdrSize;  // 65,450
constexpr size_t kMaxScanText = kReadWindow;              // characters of text a message may have
constexpr size_t kBlocksAtOnce = 16;                      // text blocks read at a time

// What the scan asks for in one base.
enum : unsigned { kWantNet = 1, kWantEcho = 2 };

// The own address an echomail of `area` carries before its links are known:
// the first own address of the area's mask, else the primary address.
netaddr areaaddr(const arearec& area) {
  for (int i = 0; i < ownaddrs.count; i++)
    if ((area.origmask >> i) & 1u) return ownaddrs.address[i];
  return ownaddrs.count > 0 ? ownaddrs.address[0] : netaddr{};
}

// Reads up to `n` bytes at `off`; the bytes read, or -1 on an error.
long readat(int h, int64_t off, uint8_t* buf, size_t n) {
  if (fileseek(h, off, SEEK_SET) != off) return -1;
  size_t got = 0;
  while (got < n) {
    long r = fileread(h, buf + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<long>(got);
}

bool writeat(int h, int64_t off, const uint8_t* p, size_t n) {
  return fileseek(h, off, SEEK_SET) == off && filewriteall(h, p, n);
}

// Header record `rec` of the open base into the header buffer; false when the
// file holds no such record.
bool readheader(int64_t rec) {
  if (rec < 0) return false;
  uint8_t buf[kHdrSize];
  if (readat(hud.fhdr, rec * static_cast<int64_t>(kHdrSize), buf, kHdrSize) !=
      static_cast<long>(kHdrSize))
    return false;
  decodehdr(buf, hud.hdr);
  return true;
}

// Writes a header back at `p` of the scanned base, under its record lock.
void putheader(int base, int64_t p, const msghdr& h) {
  openhudson(base);
  uint8_t buf[kHdrSize];
  encodehdr(h, buf);
  hudlock(hud.fhdr, p, kHdrSize);
  jrestore(hud.fhdr, p, kHdrSize);
  bool ok = writeat(hud.fhdr, p, buf, kHdrSize);
  hudunlock(hud.fhdr, p, kHdrSize);
  if (!ok) {
    std::string why = syserror();
    conmsg(" Error writing MSGHDR.BBS in %s (%s)!\n", hudsonbases[base].dir.c_str(), why.c_str());
    logmsg(1, "Error writing MSGHDR.BBS in %s: %s", hudsonbases[base].dir.c_str(), why.c_str());
  }
}

// Marks a deleted message in the index files and takes it off the counters.
void deleteentries(int base, int64_t rec, uint8_t board) {
  openhudson(base);
  uint8_t buf[kToIdxSize];
  msgidx e;
  e.msgnum = -1;
  e.board = board;
  encodeidx(e, buf);
  int64_t off = rec * static_cast<int64_t>(kIdxSize);
  hudlock(hud.fidx, off, kIdxSize);
  jrestore(hud.fidx, off, kIdxSize);
  writeat(hud.fidx, off, buf, kIdxSize);
  hudunlock(hud.fidx, off, kIdxSize);

  encodetoidx(kDeletedTo, buf);
  off = rec * static_cast<int64_t>(kToIdxSize);
  hudlock(hud.ftoidx, off, kToIdxSize);
  jrestore(hud.ftoidx, off, kToIdxSize);
  writeat(hud.ftoidx, off, buf, kToIdxSize);
  hudunlock(hud.ftoidx, off, kToIdxSize);

  uint8_t info[kInfoSize] = {};
  hudlock(hud.finfo, 0, kInfoSize);
  if (readat(hud.finfo, 0, info, kInfoSize) >= 0) {
    decodeinfo(info, hud.info);
    if (hud.info.active > 0) hud.info.active--;
    if (board >= 1 && board <= kMaxBoards && hud.info.board[board - 1] > 0)
      hud.info.board[board - 1]--;
    encodeinfo(hud.info, info);
    jrestore(hud.finfo, 0, kInfoSize);
    writeat(hud.finfo, 0, info, kInfoSize);
  }
  hudunlock(hud.finfo, 0, kInfoSize);
}

// The text of the header's blocks into the start of the work buffer; false
// when it was longer than the work buffer takes and only its first
// kMaxScanText bytes were kept (the tear and origin lines fit behind them).
bool loadtext(const msghdr& h) {
  size_t len = 0;
  bool whole = true;
  uint8_t buf[kBlocksAtOnce * kBlockSize];
  for (uint32_t b = 0; b < h.numblocks && whole;) {
    uint32_t want = h.numblocks - b < kBlocksAtOnce ? h.numblocks - b : kBlocksAtOnce;
    int64_t off = (static_cast<int64_t>(h.startblock) + b) * static_cast<int64_t>(kBlockSize);
    long got = readat(hud.ftxt, off, buf, want * kBlockSize);
    if (got <= 0) break;
    size_t blocks = static_cast<size_t>(got) / kBlockSize;
    for (size_t i = 0; i < blocks && whole; i++) {
      std::string s = decodeblock(buf + i * kBlockSize);
      size_t n = s.size();
      if (len + n > kMaxScanText) {
        n = kMaxScanText - len;
        whole = false;
      }
      std::memcpy(pktbuf + len, s.data(), n);
      len += n;
    }
    if (blocks < want) break;  // the end of MSGTXT.BBS
    b += want;
  }
  pktbuf[len] = 0;
  return whole;
}

// The words of a FLAGS control line, cut to three characters.
struct flagword {
  const char* word;
  int flavour;     // -1: none
  uint8_t flagsa;  // flags A set
  uint8_t flagsb;  // flags B set
};
constexpr flagword kFlagWords[] = {
    {"ATT", -1, kFlagFile, 0},      {"CRA", kCrash, 0, 0},        {"DIR", kDirect, 0, 0},
    {"IMM", kImmediate, 0, 0},      {"HLD", kHold, 0, 0},         {"FRQ", -1, 0, kFlagFileReq},
    {"K/S", -1, kFlagKillSent, 0},  {"PVT", -1, kFlagPrivate, 0}, {"KFS", -1, 0, kFlagKillFile},
    {"TFS", -1, 0, kFlagTruncFile},
};

// The FLAGS control line of the body, when it has one, sets flavour and flags;
// the line stays in the body.
void readflags() {
  const char* kw = "\001FLAGS";  // octal, as 'F' would continue a hex escape
  long at = textfind(msg.text, "\n\001FLAGS");
  if (at < 0) return;
  const char* s = msg.text + at + std::strlen(kw);
  size_t n = 0;
  while (s[n] && s[n] != '\r' && s[n] != '\n') n++;
  for (const std::string& word : splitwords(std::string(s, n))) {
    std::string w = strupper(word.substr(0, 3));
    for (const flagword& f : kFlagWords) {
      if (w != f.word) continue;
      if (f.flavour >= 0) setflavour(f.flavour);
      msg.flagsa |= f.flagsa;
      msg.flagsb |= f.flagsb;
    }
  }
}

// Ends a progress line before the first export line after it.
void startline() {
  if (!hudscan.lineended) conmsg("\n");
}

// The export of a netmail already read into the current message; its header
// `keep` lies at `p` of base `base`.
void netexport(int base, int64_t p, msghdr keep) {
  splitmsg("");
  arearec* net = findboard(0, cfg.netboard);
  if (!net) return;
  startline();
  conmsg(" Msg #%d (NETMAIL) -- ", keep.msgnum);
  bool ok = exportnetmsg(net);
  if (!ok) {
    conmsg("not sent, message kept\n");
    logmsg(1, "Msg #%d (NETMAIL) not exported, left unsent", keep.msgnum);
    hudscan.lineended = true;
    openhudson(base);
    return;
  }
  logmsg(3, "Msg #%d (NETMAIL) exported", keep.msgnum);
  if (keep.netattr & kNaKillSent) {
    keep.msgattr = static_cast<uint8_t>((keep.msgattr | kMaDeleted) & ~kMaNetPending);
    putheader(base, p, keep);
    deleteentries(base, p / static_cast<int64_t>(kHdrSize), keep.board);
    conmsg("kill-sent, original deleted\n");
  } else {
    // Both waiting marks go: an echomail entered on the netmail board leaves
    // as netmail and must not be found waiting again.
    keep.msgattr = static_cast<uint8_t>(keep.msgattr & ~(kMaNetPending | kMaEchoPending));
    putheader(base, p, keep);
    conmsg("marked as sent\n");
  }
  hudscan.lineended = true;
}

// Reads the list file at `path`; false when there is no such file.
bool readlist(const std::string& path, std::vector<int16_t>& recs) {
  recs.clear();
  if (!fileexists(path)) return false;
  int h = shareopen(path, kRead, kDenyNone);
  if (h >= 0) {
    uint8_t buf[512];
    std::vector<uint8_t> bytes;
    long n;
    while ((n = fileread(h, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fileclose(h);
    for (size_t i = 0; i + kExportSize <= bytes.size(); i += kExportSize)
      recs.push_back(decodeexport(bytes.data() + i));
  }
  return true;
}

// Exports the messages a list names; false when the list cannot be trusted.
bool scanlist(int base, const std::vector<int16_t>& recs, bool echo) {
  uint8_t pending = echo ? kMaEchoPending : kMaNetPending;
  for (int16_t r : recs) {
    openhudson(base);
    if (!readheader(r) || !(hud.hdr.msgattr & pending) || (hud.hdr.msgattr & kMaDeleted)) {
      conmsg(echo ? " Invalid info in ECHOMAIL.BBS, scanning entire Hudson base...\n"
                  : " Invalid info in NETMAIL.BBS, scanning entire Hudson base...\n");
      return false;
    }
    int64_t p = static_cast<int64_t>(r) * static_cast<int64_t>(kHdrSize);
    if (echo)
      exporthudsonecho(p);
    else
      exporthudsonnet(p);
  }
  return true;
}

// The list of one kind in the base: exports what it names, then deletes it.
// False when the list cannot be trusted and the base must be read in full.
// A list goes only once its messages are done, so that a run ended half-way
// leaves it for the next one.
bool listscan(int base, bool echo) {
  std::string list = pathjoin(hudsonbases[base].dir, echo ? "Echomail.bbs" : "Netmail.bbs");
  std::vector<int16_t> recs;
  if (!readlist(list, recs)) {
    conmsg(echo ? " No echomail messages to export\n" : " No netmail messages to export\n");
    logmsg(3, echo ? "No new echomail" : "No new netmail");
    return true;
  }
  bool trusted = scanlist(base, recs, echo);
  removefile(list);
  return trusted;
}

// Reads every header of the base in chunks and exports what waits.
void fullscan(int base, unsigned want) {
  uint8_t* chunk = new (std::nothrow) uint8_t[kChunkBytes];
  if (!chunk) {
    conmsg("Fatal error: Could not allocate %u bytes for MSGHDR buffer!\n",
           static_cast<unsigned>(kChunkBytes));
    logmsg(1, "Out of memory in scan4mail()");
    vexit(2);
  }
  const char* kinds = "echomail...\n";
  if (want == (kWantNet | kWantEcho))
    kinds = "net and echo mail...\n";
  else if (want == kWantNet)
    kinds = "netmail...\n";
  conmsg(" Scanning entire Hudson base for unsent %s", kinds);
  int64_t pos = 0;
  long total = 0;
  for (;;) {
    if (breakpressed()) {
      delete[] chunk;
      breakexit();
    }
    openhudson(base);
    long got = readat(hud.fhdr, pos, chunk, kChunkBytes);
    if (got < 0) {
      delete[] chunk;
      conmsg("\n Fatal error: 'read' returned -1 while scanning!!\n\n");
      vexit(3);
    }
    size_t n = static_cast<size_t>(got) / kHdrSize;
    if (n == 0) break;
    total += static_cast<long>(n);
    conmsg("\r Scanning %ld... ", total);
    hudscan.lineended = false;
    for (size_t i = 0; i < n; i++) {
      openhudson(base);
      decodehdr(chunk + i * kHdrSize, hud.hdr);
      int64_t p = pos + static_cast<int64_t>(i * kHdrSize);
      uint8_t a = hud.hdr.msgattr;
      if ((want & kWantEcho) && (a & kMaEchoPending) && !(a & kMaDeleted))
        exporthudsonecho(p);
      else if ((want & kWantNet) && (a & kMaNetPending) && !(a & kMaDeleted))
        exporthudsonnet(p);
    }
    pos += static_cast<int64_t>(n * kHdrSize);
  }
  delete[] chunk;
}

}  // namespace

arearec* readhudsonmsg() {
  const msghdr& h = hud.hdr;
  arearec* area = findboard(hud.open, h.board);
  if (!area) return nullptr;
  if (!loadtext(h)) {
    startline();
    conmsg(" Msg #%d is longer than 50,000 bytes, exported cut to its first 50,000\n", h.msgnum);
    logmsg(1, "Msg #%d in %s longer than 50,000 bytes, exported cut", h.msgnum,
           hudsonbases[hud.open].dir.c_str());
    hudscan.lineended = true;
  }

  if (hud.open == 0 && h.board == cfg.netboard) {
    msg.area.clear();
    msg.orig =
        netaddr{h.origzone, static_cast<uint16_t>(h.orignet), static_cast<uint16_t>(h.orignode), 0};
  } else {
    msg.area = area->tag;
    // The origin line names this address; the export step sets the address
    // for each zone the message goes into.
    msg.orig = areaaddr(*area);
  }
  msg.from = h.from;
  msg.to = h.to;
  msg.subj = h.subj;

  int mon = 0, day = 0, year = 0, hour = 0, minute = 0;
  std::sscanf(h.postdate.c_str(), "%d-%d-%d", &mon, &day, &year);
  std::sscanf(h.posttime.c_str(), "%d:%d", &hour, &minute);
  msg.datevalue = datevalue(year, mon, day, hour, minute, 0);
  msg.date = makedate(msg.datevalue);
  msg.dest =
      netaddr{h.destzone, static_cast<uint16_t>(h.destnet), static_cast<uint16_t>(h.destnode), 0};

  msg.flagsa = 0;
  msg.flagsb = 0;
  setflavour((h.netattr & kNaCrash) ? kCrash : kNormal);
  if (h.msgattr & kMaPrivate) msg.flagsa |= kFlagPrivate;
  if (h.msgattr & kMaReceived) msg.flagsa |= kFlagReceived;
  if (h.msgattr & kMaLocal) msg.flagsb |= kFlagLocal;
  if (h.netattr & kNaSent) msg.flagsa |= kFlagSent;
  if (h.netattr & kNaFile) msg.flagsa |= kFlagFile;
  if (h.netattr & kNaFileReq) msg.flagsb |= kFlagFileReq;
  if (h.netattr & kNaKillSent) msg.flagsa |= kFlagKillSent;
  msg.skip = false;
  msg.fromoutside = false;

  kludgebuf[0] = 0;
  seenbuf[0] = 0;
  msg.kludges = kludgebuf;
  msg.seenby = seenbuf;
  msg.text = pktbuf;
  msg.readoff = 0;
  size_t len = std::strlen(pktbuf);
  msg.textlen = static_cast<uint16_t>(len);

  readflags();
  if (!msg.area.empty()) tearorigin(area);
  msg.textlen = static_cast<uint16_t>(std::strlen(msg.text));
  return area;
}

void exporthudsonnet(int64_t p) {
  int base = hud.open;
  if (!readhudsonmsg()) return;
  netexport(base, p, hud.hdr);
}

void exporthudsonecho(int64_t p) {
  int base = hud.open;
  arearec* area = readhudsonmsg();
  if (!area) return;
  msghdr keep = hud.hdr;
  if (msg.area.empty()) {
    netexport(base, p, keep);
    return;
  }
  std::string tag = msg.area;
  splitmsg(tag.c_str());
  startline();
  conmsg(" Msg #%d (%s) -- ", keep.msgnum, tag.c_str());
  // Fetched again: the area table may have moved while the text was split.
  area = findboard(base, keep.board);
  if (!area) return;
  bool bridgeout = area->bridgeout;
  bool somewhere = !area->links.empty() || area->gatehash != 0;
  int sent = exportechomsg(area);
  openhudson(base);
  if (bridgeout) {
    logmsg(3, "Msg #%d (%s) exported", keep.msgnum, tag.c_str());
    conmsg("\n");
    return;
  }
  if (sent == 0 && somewhere) {
    conmsg("-- not sent, message kept\n");
    logmsg(1, "Msg #%d (%s) not exported, left unsent", keep.msgnum, tag.c_str());
    hudscan.lineended = true;
    return;
  }
  logmsg(3, "Msg #%d (%s) exported", keep.msgnum, tag.c_str());
  keep.msgattr = static_cast<uint8_t>(keep.msgattr & ~kMaEchoPending);
  conmsg("-- marked as sent\n");
  hudscan.lineended = true;
  putheader(base, p, keep);
}

void scan4mail(bool net, bool echo) {
  for (size_t b = 0; b < hudsonbases.size(); b++) {
    std::string dir = hudsonbases[b].dir;
    if (dir.empty()) break;
    int base = static_cast<int>(b);
    openhudson(base);
    conmsg(" Scanning Hudson base %s...\n", dir.c_str());
    logmsg(3, "Scanning Hudson base %s", dir.c_str());

    unsigned full = 0;
    if (cfg.scanall) {
      removefile(pathjoin(dir, "Echomail.bbs"));
      removefile(pathjoin(dir, "Netmail.bbs"));
      if (net) full |= kWantNet;
      if (echo) full |= kWantEcho;
    } else {
      if (net && !listscan(base, false)) full |= kWantNet;
      if (echo && !listscan(base, true)) full |= kWantEcho;
    }
    if (full) fullscan(base, full);
    conmsg("\n");
  }
}
