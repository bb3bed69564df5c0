// The Spitfire scanner: messages entered on the BBS that wait for export,
// read from the PTR records of every Spitfire area (or the last few of each),
// handed to the export operations and then marked as sent.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "config/addr.h"
#include "config/areas.h"
#include "config/config.h"
#include "msgbase/spitfire/spitfire.h"
#include "outbound/export.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/keys.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/bytes.h"
#include "support/strutil.h"
#include "toss/journal.h"
#include "toss/msgrec.h"
#include "toss/pkt.h"
#include "toss/seenby.h"

namespace {

constexpr size_t kChunkRecords = 60;                        // PTR records read at a time
constexpr size_t kChunkBytes = kChunkRecords * kSfPtrSize;  // 15,360
constexpr size_t kMaxScanText = kReadWindow;                // characters of text a message may have
constexpr size_t kDatAtOnce = 32;                           // DAT records read at a time
constexpr uint32_t kOneDay = 86400;
constexpr size_t kAttachSubject = 70;  // subject taken from an @FATT or @FREQ line

netaddr primaryaddr() { return ownaddrs.count > 0 ? ownaddrs.address[0] : netaddr{}; }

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

// The text of the record's DAT records into the start of the work buffer,
// converted back; false when it was longer than the work buffer takes and
// only its first kMaxScanText bytes were kept.
bool loadtext(const sfptr& rec, size_t& len) {
  len = 0;
  bool whole = true;
  uint8_t buf[kDatAtOnce * kSfDatSize];
  for (uint32_t r = 0; r < rec.count && whole;) {
    uint32_t want = rec.count - r < kDatAtOnce ? rec.count - r : kDatAtOnce;
    int64_t off = (static_cast<int64_t>(rec.first) + r) * static_cast<int64_t>(kSfDatSize);
    long got = readat(sf.fdat, off, buf, want * kSfDatSize);
    if (got <= 0) break;
    size_t recs = static_cast<size_t>(got) / kSfDatSize;
    for (size_t i = 0; i < recs && whole; i++) {
      std::string s = decodedat(buf + i * kSfDatSize);
      size_t n = s.size();
      if (len + n > kMaxScanText) {
        n = kMaxScanText - len;
        whole = false;
      }
      std::memcpy(pktbuf + len, s.data(), n);
      len += n;
    }
    if (recs < want) break;  // the end of the DAT file
    r += want;
  }
  pktbuf[len] = 0;
  sfloadtext(pktbuf, len);
  return whole;
}

// The words of a text: the first word, and what follows it past the blanks.
void firstword(const std::string& s, std::string& word, std::string& rest) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) {
    word.clear();
    rest.clear();
    return;
  }
  size_t e = s.find(' ', b);
  word = s.substr(b, e == std::string::npos ? std::string::npos : e - b);
  size_t r = e == std::string::npos ? std::string::npos : s.find_first_not_of(' ', e);
  rest = r == std::string::npos ? std::string() : s.substr(r);
}

bool nullnode(const netaddr& a) { return a.net == 0 && a.node == 0; }

// An address word as the destination, with the flavour letter it may end in;
// an address of net and node 0 is none: the primary address and no letter.
void takedest(const std::string& word, char& letter) {
  msg.dest = parseaddr(word.c_str());
  letter = word.empty() ? 0 : word.back();
  if (nullnode(msg.dest)) {
    msg.dest = primaryaddr();
    letter = 0;
  }
}

// Flavour letters after a netmail destination; any other letter means normal.
struct flavourletter {
  char letter;
  int flavour;
};
constexpr flavourletter kFlavourLetters[] = {
    {'C', kCrash}, {'D', kDirect}, {'H', kHold}, {'I', kImmediate}};

// The destination and flavour of a netmail: the record's destination field,
// or for mail to this system the address the subject carries.
void netdest(const sfptr& rec) {
  char letter = 0;
  if (!rec.dest.empty()) takedest(rec.dest, letter);
  if (isouraddr(msg.dest)) {
    std::string w, rest;
    firstword(msg.subj, w, rest);
    if (strieq(w, "<NM>")) {
      std::string a, after;
      firstword(rest, a, after);
      takedest(a, letter);
      msg.subj = after;
    } else if (w.size() > 4 && strieq(w.substr(0, 4), "<NM>")) {
      takedest(w.substr(4), letter);
      msg.subj = rest;
    } else if (!nullnode(parseaddr(w.c_str()))) {
      takedest(w, letter);
      msg.subj = rest;
    } else {
      msg.dest = primaryaddr();
      letter = 0;
    }
  }
  setflavour(kNormal);
  if (letter && !std::isdigit(static_cast<unsigned char>(letter))) {
    char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    for (const flavourletter& f : kFlavourLetters)
      if (f.letter == up) setflavour(f.flavour);
  }
}

// Whether a Spitfire "from" name is the sysop's: the SYSOP or the SYSOPCVT
// name, each as the record would hold it.
bool fromsysop(const std::string& from) {
  for (const std::string* name : {&cfg.sysop, &cfg.sysopcvt}) {
    std::string stored = name->substr(0, kSfNameLen);
    if (!stored.empty() && strieq(from, stored)) return true;
  }
  return false;
}

// A body that begins with "@FATT" or "@FREQ": the first line becomes the
// subject (the files) and leaves the body. Only the sysop may have files sent
// or requested; from anyone else the line stays text.
void attachline(const sfptr& rec, size_t& len) {
  const char* b = msg.text;
  size_t w = 0;
  while (b[w] && b[w] != ' ' && b[w] != '\r' && b[w] != '\n') w++;
  std::string word(b, w);
  bool attach = strieq(word, "@FATT");
  if (!attach && !strieq(word, "@FREQ")) return;
  if (!fromsysop(rec.from)) {
    const char* what = attach ? "@FATT" : "@FREQ";
    long num = static_cast<long>(rec.msgnum);
    conmsg(" Area NETMAIL #%ld -- %s from \"%s\" refused, only the sysop may %s files\n", num, what,
           rec.from.c_str(), attach ? "send" : "request");
    logmsg(1, "Area NETMAIL #%ld: %s from \"%s\" refused", num, what, rec.from.c_str());
    return;
  }
  if (attach)
    msg.flagsa |= kFlagFile;
  else
    msg.flagsb |= kFlagFileReq;
  const char* cr = std::strchr(b, '\r');
  const char* end = cr ? cr : std::strchr(b, '\n');
  size_t lineend = end ? static_cast<size_t>(end - b) : len;
  size_t s = w;
  while (s < lineend && b[s] == ' ') s++;
  size_t n = lineend - s < kAttachSubject ? lineend - s : kAttachSubject;
  msg.subj.assign(b + s, n);
  size_t keep = end ? len - lineend - 1 : 0;
  std::memmove(msg.text, b + (end ? lineend + 1 : len), keep);
  msg.text[keep] = 0;
  len = keep;
}

std::string nowdate() {
  struct tm t;
  localnow(t);
  return strprintf("%02d-%02d-%02d %02d:%02d:%02d", t.tm_mon + 1, t.tm_mday, t.tm_year % 100,
                   t.tm_hour, t.tm_min, t.tm_sec);
}

// The record's date in seconds; false when it is not six numbers.
bool recorddate(const std::string& date, uint32_t& value) {
  int mon = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
  int got =
      std::sscanf(date.c_str(), "%d-%d-%d %d:%d:%d", &mon, &day, &year, &hour, &minute, &second);
  if (got != 6) return false;
  value = datevalue(year, mon, day, hour, minute, second);
  return true;
}

bool future(uint32_t value) { return value > static_cast<uint32_t>(run.starttime) + kOneDay; }

// What the scan needs of an area, kept apart from the area table, whose
// records may be reloaded while messages are exported.
struct areaid {
  std::string tag;
  uint16_t board = 0;
  uint32_t hash = 0;
  bool netarea = false;
  bool bridgeout = false;
};

std::vector<areaid> sfareas() {
  std::vector<areaid> ids;
  for (arearec* a = firstarea(kSpitfireArea); a; a = nextarea())
    ids.push_back(areaid{a->tag, a->board, a->taghash, strieq(a->tag, "Netmail"), a->bridgeout});
  return ids;
}

arearec* refetch(const areaid& id) {
  arearec* a = findhash(id.hash);
  if (a && a->type == kSpitfireArea && a->board == id.board && a->tag == id.tag) return a;
  for (a = firstarea(kSpitfireArea); a; a = nextarea())
    if (a->board == id.board && a->tag == id.tag) return a;
  return nullptr;
}

// Writes a PTR record back at its place in the area's board.
void putrecord(const areaid& id, int64_t recno, const uint8_t* raw) {
  int64_t off = recno * static_cast<int64_t>(kSfPtrSize);
  if (openspitfire(id.board)) jrestore(sf.fptr, off, kSfPtrSize);
  if (openspitfire(id.board) && fileseek(sf.fptr, off, SEEK_SET) == off &&
      filewriteall(sf.fptr, raw, kSfPtrSize))
    return;
  std::string name = sfname(id.board, "PTR");
  std::string why = syserror();
  conmsg(" Error writing %s (%s)!\n", name.c_str(), why.c_str());
  logmsg(1, "Error writing %s: %s", name.c_str(), why.c_str());
}

// Exports the echomail just read; false when it could not be sent.
bool exportecho(const areaid& id, long num) {
  std::string tag = msg.area;
  splitmsg(tag.c_str());
  conmsg(" Area %s #%ld -- ", id.tag.c_str(), num);
  arearec* a = refetch(id);
  if (!a) return false;
  bool somewhere = !a->links.empty() || a->gatehash != 0;
  int sent = exportechomsg(a);
  if (sent == 0 && somewhere) {
    conmsg("-- not sent, message kept\n");
    logmsg(1, "Area %s #%ld not exported, left unsent", id.tag.c_str(), num);
    return false;
  }
  logmsg(3, "Area %s #%ld exported", id.tag.c_str(), num);
  return true;
}

// Exports the netmail just read; false when it could not be sent.
bool exportnet(const areaid& id, long num) {
  if (isouraddr(msg.dest)) {
    conmsg(" Area NETMAIL #%ld has no dest address -- ", num);
    return true;
  }
  conmsg(" Area NETMAIL #%ld -- ", num);
  splitmsg("");
  if (!exportnetmsg(refetch(id))) {
    conmsg("not sent, message kept\n");
    logmsg(1, "Area NETMAIL #%ld not exported, left unsent", num);
    return false;
  }
  logmsg(3, "Area NETMAIL #%ld exported", num);
  return true;
}

// One PTR record of the chunk, at record `recno` of the board.
void scanrecord(const areaid& id, int64_t recno, uint8_t* raw) {
  sfptr r;
  decodeptr(raw, r);
  if (r.deleted) return;
  long num = static_cast<long>(r.msgnum);
  uint32_t when = 0;
  if (cfg.fixdates && (!recorddate(r.date, when) || future(when))) {
    putlpstr(raw + kPtrDate, kPtrDateW, nowdate());
    putrecord(id, recno, raw);
    conmsg(" Area %s #%ld -- invalid date, fixed\n", id.tag.c_str(), num);
    logmsg(3, "Area %s #%ld -- invalid date, fixed", id.tag.c_str(), num);
    decodeptr(raw, r);
  }
  if (r.sent) return;

  arearec* a = refetch(id);
  if (!a) return;
  arearec area = *a;
  if (!openspitfire(id.board)) return;
  if (!readspitfiremsg(r, area)) {
    conmsg(" Area %s #%ld is longer than 50,000 bytes, exported cut to its first 50,000\n",
           id.tag.c_str(), num);
    logmsg(1, "Area %s #%ld longer than 50,000 bytes, exported cut", id.tag.c_str(), num);
  }
  if (!(id.netarea ? exportnet(id, num) : exportecho(id, num))) return;

  if (id.bridgeout) {
    conmsg("\n");
    return;
  }
  raw[kPtrSent] = 1;
  if (raw[kPtrKillSent]) {
    raw[kPtrDeleted] = 1;
    conmsg("-- marked kill-send, deleted\n");
  } else {
    conmsg("-- marked as sent\n");
  }
  putrecord(id, recno, raw);
}

void scanarea(const areaid& id, uint8_t* chunk) {
  if (!openspitfire(id.board)) {
    conmsg(" Area %s -- can't open %s, not scanned\n", id.tag.c_str(),
           sfname(id.board, "PTR").c_str());
    logmsg(1, "Area %s: can't open %s, not scanned", id.tag.c_str(),
           sfname(id.board, "PTR").c_str());
    return;
  }
  int64_t total = filelength(sf.fptr) / static_cast<int64_t>(kSfPtrSize);
  int limit = id.netarea ? cfg.scannetlimit : cfg.scanecholimit;
  int64_t base = limit > 0 ? total - limit : 0;
  if (base < 0) base = 0;
  for (int64_t c = 0;; c++) {
    if (breakpressed()) breakexit();
    int64_t start = base + c * static_cast<int64_t>(kChunkRecords);
    long got = -1;
    if (openspitfire(id.board))
      got = readat(sf.fptr, start * static_cast<int64_t>(kSfPtrSize), chunk, kChunkBytes);
    if (got < 0) {
      conmsg("Read error, area %s!\n", id.tag.c_str());
      logmsg(1, "Read error, area %s!", id.tag.c_str());
      return;
    }
    size_t n = static_cast<size_t>(got) / kSfPtrSize;
    for (size_t i = 0; i < n; i++)
      scanrecord(id, start + static_cast<int64_t>(i), chunk + i * kSfPtrSize);
    if (n < kChunkRecords) break;
  }
}

}  // namespace

bool readspitfiremsg(const sfptr& rec, const arearec& area) {
  netaddr primary = primaryaddr();
  msg.orig = msg.dest = msg.pktorig = msg.pktdest = primary;
  msg.area = area.tag;
  for (int i = 0; i < ownaddrs.count; i++)
    if ((area.origmask >> i) & 1u) {
      msg.orig = ownaddrs.address[i];
      break;
    }
  if (strieq(msg.area, "Netmail")) msg.area.clear();

  msg.to = rec.to;
  msg.from = rec.from;
  msg.subj = rec.subj;
  if (!cfg.sysopcvt.empty()) {
    if (msg.to == cfg.sysop) msg.to = cfg.sysopcvt;
    if (msg.from == cfg.sysop) msg.from = cfg.sysopcvt;
  }

  uint32_t when = 0;
  if (!recorddate(rec.date, when)) when = static_cast<uint32_t>(nowseconds());
  if (cfg.fixdates && future(when)) when = static_cast<uint32_t>(nowseconds());
  msg.datevalue = when;
  msg.date = makedate(when);

  msg.flagsa = 0;
  msg.flagsb = kFlagLocal;
  setflavour(kNormal);
  if (rec.priv) msg.flagsa |= kFlagPrivate;
  if (rec.received) msg.flagsa |= kFlagReceived;
  if (rec.killsent) msg.flagsa |= kFlagKillSent;
  msg.skip = false;
  msg.fromoutside = false;

  kludgebuf[0] = 0;
  seenbuf[0] = 0;
  msg.kludges = kludgebuf;
  msg.seenby = seenbuf;
  msg.text = pktbuf;
  msg.readoff = 0;
  size_t len = 0;
  bool whole = loadtext(rec, len);
  len = std::strlen(pktbuf);  // a NUL among the stored bytes ends the text

  if (msg.area.empty()) {
    netdest(rec);
    attachline(rec, len);
  }
  msg.pktdest = msg.dest;
  if (!msg.area.empty()) tearorigin(&area);
  msg.textlen = static_cast<uint16_t>(std::strlen(msg.text));
  msg.readoff = 0;
  return whole;
}

void scanspitfire(bool net, bool echo) {
  uint8_t* chunk = new (std::nothrow) uint8_t[kChunkBytes];
  if (!chunk) {
    conmsg(" Can't allocate %ld bytes for hdrbuffer!\n Scan cancelled\n",
           static_cast<long>(kChunkBytes));
    logmsg(1, " Can't allocate %ld bytes, scan cancelled", static_cast<long>(kChunkBytes));
    return;
  }
  enterdir(cfg.sfmsgdir);
  const char* kinds = "messages (Er#1!!)\n";
  if (net && echo)
    kinds = "net and echo mail...\n";
  else if (net)
    kinds = "netmail...\n";
  else if (echo)
    kinds = "echomail...\n";
  conmsg(" Scanning SPITFIRE message base for unsent %s", kinds);
  for (const areaid& id : sfareas()) {
    if (id.netarea ? !net : !echo) continue;
    scanarea(id, chunk);
  }
  leavedir();
  delete[] chunk;
}
