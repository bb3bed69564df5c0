// Subject linking: the messages of a Hudson board that share a subject are
// chained through their previous-reply and next-reply fields.
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "config/config.h"
#include "msgbase/hudson/hudson.h"
#include "msgbase/hudson/maint.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/keys.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/strutil.h"
#include "toss/msgrec.h"

namespace {

constexpr size_t kLinkChunk = 3000;                     // index entries read at a time
constexpr size_t kLinkEntry = 16;                       // bytes of a link-table entry
constexpr size_t kLinkMax = kWorkBufSize / kLinkEntry;  // entries the table holds
constexpr size_t kSubjectKey = 15;                      // subject characters compared

struct linkentry {
  uint16_t rec = 0;     // record number in MSGHDR.BBS
  int16_t num = 0;      // message number
  int16_t newprev = 0;  // previous reply worked out
  int16_t newnext = 0;  // next reply worked out
  int16_t oldprev = 0;  // previous reply as read
  int16_t oldnext = 0;  // next reply as read
  uint32_t crc = 0;     // check value of the subject key
};

// Reads and writes of one header record of the open base, each under its lock.
bool readrecord(uint16_t rec, uint8_t* raw) {
  int64_t off = static_cast<int64_t>(rec) * static_cast<int64_t>(kHdrSize);
  hudlock(hud.fhdr, off, kHdrSize);
  bool ok = readat(hud.fhdr, off, raw, kHdrSize) == static_cast<long>(kHdrSize);
  hudunlock(hud.fhdr, off, kHdrSize);
  return ok;
}

// Puts the worked-out links of one entry into its header; false when the
// header could not be read or written.
bool relink(const linkentry& e) {
  int64_t off = static_cast<int64_t>(e.rec) * static_cast<int64_t>(kHdrSize);
  uint8_t raw[kHdrSize];
  hudlock(hud.fhdr, off, kHdrSize);
  bool ok = readat(hud.fhdr, off, raw, kHdrSize) == static_cast<long>(kHdrSize);
  if (ok) {
    put16(raw + kRawPrev, static_cast<uint16_t>(e.newprev));
    put16(raw + kRawNext, static_cast<uint16_t>(e.newnext));
    ok = writeat(hud.fhdr, off, raw, kHdrSize);
  }
  hudunlock(hud.fhdr, off, kHdrSize);
  return ok;
}

// Builds the link table of one board from the index, at most n entries.
void buildtable(int board, unsigned n, uint8_t* idxbuf, std::vector<linkentry>& table) {
  table.clear();
  size_t limit = n < kLinkMax ? n : kLinkMax;
  size_t recno = 0;
  for (int64_t off = 0; table.size() < limit;) {
    std::memset(idxbuf, 0, kLinkChunk * kIdxSize);
    hudlock(hud.fidx, off, kLinkChunk * kIdxSize);
    long got = readat(hud.fidx, off, idxbuf, kLinkChunk * kIdxSize);
    hudunlock(hud.fidx, off, kLinkChunk * kIdxSize);
    size_t entries = got > 0 ? static_cast<size_t>(got) / kIdxSize : 0;
    if (entries == 0) break;
    for (size_t i = 0; i < entries && table.size() < limit; i++, recno++) {
      msgidx e;
      decodeidx(idxbuf + i * kIdxSize, e);
      if (e.board != board || e.msgnum == -1) continue;
      uint8_t raw[kHdrSize];
      if (!readrecord(static_cast<uint16_t>(recno), raw)) continue;
      decodehdr(raw, hud.hdr);
      linkentry le;
      le.rec = static_cast<uint16_t>(recno);
      le.num = hud.hdr.msgnum;
      le.newprev = le.oldprev = hud.hdr.prevreply;
      le.newnext = le.oldnext = hud.hdr.nextreply;
      le.crc = textcrc(subjectkey(hud.hdr.subj));
      for (size_t j = table.size(); j-- > 0;) {
        if (table[j].crc != le.crc) continue;
        le.newprev = table[j].num;
        table[j].newnext = le.num;
        break;
      }
      table.push_back(le);
    }
    off += static_cast<int64_t>(entries * kIdxSize);
    if (entries < kLinkChunk) break;
  }
}

void showboard(const arearec& a, unsigned n) {
  if (cfg.quiet) return;
  std::string text = strprintf(" Linking area %s (%u messages)...", a.tag.c_str(), n);
  if (cfg.plain)
    conmsg("\r%s%s", text.c_str(), stdoutisterminal() ? "\x1b[K" : "");
  else
    conmsg("%s", text.c_str());
}

}  // namespace

std::string subjectkey(const std::string& subj) {
  std::string s = strupper(subj);
  while (s.compare(0, 3, "RE:") == 0) {
    size_t at = 3;
    while (at < s.size() && s[at] == ' ') at++;
    s.erase(0, at);
  }
  if (s.size() > kSubjectKey) s.resize(kSubjectKey);
  return s;
}

void linkmsgs() {
  if (cfg.nolink) return;
  conmsg(" Linking...\n");
  uint8_t* idxbuf = new (std::nothrow) uint8_t[kLinkChunk * kIdxSize];
  if (!idxbuf) {
    conmsg("\n Fatal error: could not allocate %ld bytes!\n",
           static_cast<long>(kLinkChunk * kIdxSize));
    logmsg(1, "Out of memory in linkmsgs()");
    vexit(3);
  }
  std::vector<linkentry> table;
  table.reserve(kLinkMax);
  for (size_t base = 0; base < hudsonbases.size() && !hudsonbases[base].dir.empty(); base++) {
    for (int board = 1; board <= kMaxBoards; board++) {
      if (!cfg.linkafter && !hudsonbases[base].tossedboards.test(static_cast<size_t>(board - 1)))
        continue;
      arearec* a = findboard(static_cast<int>(base), board);
      if (!a) continue;
      if (breakpressed()) {
        delete[] idxbuf;
        breakexit();
      }
      openhudson(static_cast<int>(base));
      unsigned n = hud.info.board[board - 1];
      if (n == 0) continue;
      showboard(*a, n);
      buildtable(board, n, idxbuf, table);
      uint16_t linked = 0;
      for (const linkentry& e : table) {
        if (e.newprev == e.oldprev && e.newnext == e.oldnext) continue;
        if (relink(e)) linked++;
      }
      if (linked) {
        a = findboard(static_cast<int>(base), board);
        if (a) a->linked += static_cast<uint32_t>(linked);
      }
      if (!cfg.quiet) conmsg(" done.\n");
    }
  }
  delete[] idxbuf;
}
