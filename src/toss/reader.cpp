// The message reader: the read window over an open packet, the packed
// message into msg, and the text line reader and keyword finder.
#include "toss/reader.h"

#include <cctype>
#include <cstring>

#include "config/addr.h"
#include "config/config.h"
#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/bytes.h"
#include "support/strutil.h"
#include "toss/badmsg.h"
#include "toss/dupes.h"
#include "toss/msgrec.h"
#include "toss/pkt.h"
#include "toss/seenby.h"

readerstate rd;

namespace {

constexpr size_t kProbe = kPktMsgSize + kDateField;  // bytes a header probe looks at

uint8_t* win() { return reinterpret_cast<uint8_t*>(pktbuf); }

// Where a packed message that starts at `p` lies within the data, string by string.
struct msgspan {
  bool whole = false;  // every terminator lies inside the data
  size_t date = 0, to = 0, from = 0, subj = 0, text = 0;
  size_t textend = 0;  // index of the text's zero byte
  size_t end = 0;      // index after it
};

// Index of the zero byte that ends the string at `p`, or `limit` when none
// lies before it.
size_t strend(size_t p, size_t limit) {
  if (p >= limit) return limit;
  const void* z = std::memchr(win() + p, 0, limit - p);
  return z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - win()) : limit;
}

msgspan spanat(size_t p) {
  msgspan s;
  size_t lim = rd.datalen;
  if (p + kPktMsgSize > lim) return s;
  s.date = p + kPktMsgSize;
  size_t e = strend(s.date, lim);
  if (e >= lim) return s;
  size_t q = e + 1;
  // A short date is the start of a zero-padded 20-byte field: its padding is
  // skipped, but never beyond the field, so an empty to-name is kept.
  if (e - s.date < kDateField - 1)
    while (q < s.date + kDateField && q < lim && win()[q] == 0) q++;
  size_t* starts[3] = {&s.to, &s.from, &s.subj};
  for (size_t* st : starts) {
    *st = q;
    e = strend(q, lim);
    if (e >= lim) return s;
    q = e + 1;
  }
  s.text = q;
  e = strend(q, lim);
  if (e >= lim) return s;
  s.textend = e;
  s.end = e + 1;
  s.whole = true;
  return s;
}

bool typeat(size_t p) { return get16(win() + p) == 2; }

// Does a message date text (8 to 19 printable characters and a zero byte)
// follow a fixed part that starts at `p`?
bool dateat(size_t p) {
  const uint8_t* d = win() + p + kPktMsgSize;
  size_t n = 0;
  while (n < kDateField && d[n] >= 0x20 && d[n] < 0x7F) n++;
  return n >= 8 && n < kDateField && d[n] == 0 && p + kPktMsgSize + n < rd.datalen;
}

// Does a plausible message header start at `p`?
bool plausibleat(size_t p) { return typeat(p) && dateat(p); }

// Last index a header search may look at in the present window.
size_t searchlimit() {
  if (rd.state == kWinExhausted) return rd.datalen;
  return rd.datalen > kProbe ? rd.datalen - kProbe : 0;
}

size_t findheader(size_t from, size_t limit) {
  for (size_t p = from; p < limit; p++) {
    const void* z = std::memchr(win() + p, 2, limit - p);
    if (!z) return limit;
    p = static_cast<size_t>(static_cast<const uint8_t*>(z) - win());
    if (plausibleat(p)) return p;
  }
  return limit;
}

// Reads up to `want` bytes at the file's position into the window at `at`.
size_t readinto(int fh, size_t at, size_t want) {
  size_t got = 0;
  while (got < want) {
    long n = fileread(fh, win() + at + got, want - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// What the read leaves of the window is zeros (the parser's strings end there).
void fullload(int fh) {
  int64_t off = filetell(fh);
  rd.winoffset = off < 0 ? 0 : off;
  size_t got = readinto(fh, 0, kReadWindow);
  if (got < kReadWindow) std::memset(win() + got, 0, kReadWindow - got);
  rd.datalen = got;
  rd.state = got < kReadWindow ? kWinExhausted : kWinMore;
}

void shift(int fh) {
  size_t consumed = rd.pos;
  if (consumed > rd.datalen) {
    conmsg(" Buffer overflow?\n");
    rd.pos = 0;
    fullload(fh);
    return;
  }
  size_t keep = kReadWindow - consumed;
  std::memmove(win(), win() + consumed, keep);
  size_t got = readinto(fh, keep, consumed);
  if (got < consumed) std::memset(win() + keep + got, 0, consumed - got);
  rd.winoffset += static_cast<int64_t>(consumed);
  rd.datalen = keep + got;
  if (got < consumed) rd.state = kWinExhausted;
}

// A message starts at `p` but does not end inside the data. A text that
// seems to run into a next message's type word needs that message's date in
// the window too, to tell.
bool unfinishedat(size_t p) {
  if (!typeat(p)) return false;
  msgspan s = spanat(p);
  if (!s.whole) return true;
  return rd.state == kWinMore && s.textend > s.text && win()[s.textend - 1] == 2 &&
         s.textend - 1 + kProbe > rd.datalen;
}

// Keeps the message at the read position whole inside the window.
void upkeep(int fh) {
  bool refill = rd.state == kWinNew;
  if (rd.state == kWinMore &&
      (rd.pos > kShiftAfter || (rd.gap == 0 && rd.pos < rd.datalen && unfinishedat(rd.pos))))
    refill = true;
  if (!refill) return;
  if (rd.state == kWinMore)
    shift(fh);
  else
    fullload(fh);
  pktbuf[kReadWindow] = 0;
  rd.pos = 0;
  if (rd.gap == 0 && rd.datalen == kReadWindow && typeat(0) && !spanat(0).whole) rd.toobig = true;
}

uint32_t fileoff(size_t p) { return static_cast<uint32_t>(rd.winoffset + static_cast<int64_t>(p)); }

// Hands out a skipped message: nothing in it is processed.
int skipped(size_t start) {
  msg.skip = true;
  msg.area.clear();
  msg.text = pktbuf + kReadWindow;  // the zero byte after the window
  msg.textlen = 0;
  msg.readoff = 0;
  kludgebuf[0] = 0;
  seenbuf[0] = 0;
  rd.msgoffset = fileoff(start);
  rd.nextoffset = fileoff(rd.pos);
  run.curpktoffset = rd.msgoffset;
  return 0;
}

void reportinvalid(unsigned type) {
  conmsg(" Error: Invalid message header, message skipped\n");
  logmsg(2, "Invalid msghdr (%u?), message skipped", type);
  stats.grunged++;
}

void reportbroken(const char* what) {
  conmsg(" Error: %s, message skipped\n", what);
  logmsg(2, "%s in %s at offset %lu, message skipped", what, run.curpkt.c_str(),
         static_cast<unsigned long>(rd.msgoffset));
  stats.grunged++;
}

std::string fieldtext(size_t p, size_t width) {
  return getzstr(win() + p, width - 1);
}

// The header fields of the packed message at `p` into msg.
void takefields(const pktmsg& m, size_t date, size_t to, size_t from, size_t subj) {
  msg.skip = false;
  msg.badfailed = false;
  msg.fromoutside = true;
  msg.date = fieldtext(date, kDateField);
  msg.to = fieldtext(to, kNameField);
  msg.from = fieldtext(from, kNameField);
  msg.subj = fieldtext(subj, kSubjField);
  msg.dest = netaddr{pktdef.destzone, m.destnet, m.destnode, pktdef.destpoint};
  msg.orig = netaddr{pktdef.origzone, m.orignet, m.orignode, pktdef.origpoint};
  msg.lastattr = m.attr;
  msg.lastcost = m.cost;
  msg.flagsa = 0;
  msg.flagsb = 0;
  if (m.attr & kAttrPrivate) msg.flagsa |= kFlagPrivate;
  if (m.attr & kAttrReceived) msg.flagsa |= kFlagReceived;
  if (m.attr & kAttrFile) msg.flagsa |= kFlagFile;
  if (m.attr & kAttrKillSent) msg.flagsa |= kFlagKillSent;
  if (m.attr & kAttrLocal) msg.flagsb |= kFlagLocal;
  msg.datevalue = parsedate(msg.date.c_str());
}

// The message at the window's start does not end inside the window: it is
// copied whole from the file as a bad message and passed over, and reading
// goes on with the message after it.
int toobigmsg(int fh) {
  pktmsg m;
  decodepktmsg(win(), m);
  // Its strings, as far as the window holds them.
  size_t lim = kReadWindow;
  size_t at[4];
  size_t q = kPktMsgSize;
  for (int i = 0; i < 4; i++) {
    at[i] = q < lim ? q : lim;
    size_t e = strend(at[i], lim);
    size_t next = e < lim ? e + 1 : lim;
    if (i == 0 && e < lim && e - at[i] < kDateField - 1)
      while (next < at[i] + kDateField && next < lim && win()[next] == 0) next++;
    q = next;
  }
  size_t text = q;
  takefields(m, at[0], at[1], at[2], at[3]);
  msg.area.clear();
  if (text + 5 < lim && std::memcmp(win() + text, "AREA:", 5) == 0) {
    size_t e = text + 5;
    while (e < lim && win()[e] == ' ') e++;
    size_t b = e;
    while (e < lim && win()[e] > ' ') e++;
    msg.area = strupper(std::string(reinterpret_cast<const char*>(win()) + b, e - b)).substr(0, 32);
  }
  fakenet2addr(msg.dest);
  fakenet2addr(msg.orig);
  msg.text = pktbuf + kReadWindow;  // the zero byte after the window
  msg.textlen = 0;
  msg.readoff = 0;
  kludgebuf[0] = 0;
  seenbuf[0] = 0;

  int64_t start = rd.winoffset;
  int64_t end = 0;
  conmsg(" Evasive action failed -- message too big!!\n");
  logmsg(1, "Message overflowed buffer!");
  bool ok = badbigmsg(fh, start + static_cast<int64_t>(text), end);
  unsigned long size = static_cast<unsigned long>(end - start);
  if (ok) {
    conmsg(" Message of %lu bytes from %s kept whole as a bad message, tossing goes on\n", size,
           addrtext(msg.orig).c_str());
    logmsg(1, "Message of %lu bytes from %s in %s at offset %lu kept as a bad message", size,
           addrtext(msg.orig).c_str(), run.curpkt.c_str(), static_cast<unsigned long>(start));
  }
  if (run.endstatus == 0) run.endstatus = 100;

  // The next message starts after it: the window loads afresh from there.
  fileseek(fh, end, SEEK_SET);
  rd.state = kWinNew;
  rd.pos = 0;
  rd.datalen = 0;
  rd.winoffset = end;
  msg.skip = true;
  msg.badfailed = !ok;
  rd.msgoffset = static_cast<uint32_t>(start);
  rd.nextoffset = static_cast<uint32_t>(end);
  run.curpktoffset = rd.msgoffset;
  return 0;
}

bool holdscr(size_t p, size_t e) { return std::memchr(win() + p, '\r', e - p) != nullptr; }

}  // namespace

void newpacket() {
  rd = readerstate();
  run.curpktoffset = 0;
}

void msgdone() { run.curpktoffset = rd.nextoffset; }

int readmsg(int fh) {
  if (rd.fixpos != kNoFix) {
    win()[rd.fixpos] = rd.fixbyte;
    rd.fixpos = kNoFix;
  }
  for (;;) {
    upkeep(fh);
    if (rd.toobig) {
      rd.toobig = false;
      return toobigmsg(fh);
    }
    size_t start = rd.pos;

    if (rd.gap != 0) {
      // Damaged bytes: look for the next message that begins properly.
      size_t limit = searchlimit();
      size_t p = findheader(start, limit);
      if (p < limit) {
        bool reported = rd.gap == 2;
        rd.gap = 0;
        rd.pos = p;
        if (!reported) reportinvalid(get16(win() + start));
        return skipped(start);
      }
      if (rd.state == kWinExhausted) {
        rd.gap = 0;
        rd.pos = rd.datalen;
        run.curpktoffset = fileoff(rd.pos);
        return 1;
      }
      rd.pos = limit;  // the next window goes on searching
      continue;
    }

    if (start >= rd.datalen || win()[start] == 0) {
      // The end mark. Bytes after it are looked through, so that a message
      // behind a stray zero is not lost; padding after the end is ignored.
      if (start >= rd.datalen && rd.state == kWinExhausted) return 1;
      if (rd.state == kWinExhausted && findheader(start + 1, rd.datalen) >= rd.datalen) {
        run.curpktoffset = fileoff(start);
        return 1;
      }
      rd.gap = 1;
      rd.pos = start + 1;
      continue;
    }

    pktmsg m;
    decodepktmsg(win() + start, m);
    if (m.type != 2) {
      reportinvalid(m.type);
      rd.msgoffset = fileoff(start);
      if (dateat(start)) {
        // A message with a wrong type word: passed over whole.
        msgspan s = spanat(start);
        rd.pos = s.whole ? s.end : rd.datalen;
        return skipped(start);
      }
      // Bytes that are no message at all.
      rd.gap = 2;
      rd.pos = start + 1;
      continue;
    }

    msgspan s = spanat(start);
    rd.msgoffset = fileoff(start);
    if (!s.whole) {
      // Only the end of the packet's data can leave a message unfinished here.
      rd.pos = rd.datalen;
      reportbroken("Packet ends inside a message");
      return skipped(start);
    }
    size_t next = s.end;
    size_t textend = s.textend;
    // A text without its zero byte runs into the next message's type word:
    // the message ends where that message begins.
    bool broken = false;
    if (textend > s.text && win()[textend - 1] == 2 && plausibleat(textend - 1)) {
      textend--;
      next = textend;
      if (textend == s.text) broken = true;  // the strings swallowed the whole text
    }
    if (holdscr(s.to, s.text)) broken = true;  // a name or subject holding text lines
    if (broken) {
      rd.pos = next;
      reportbroken("Message without string terminators");
      return skipped(start);
    }
    if (textend != s.textend) {
      // The type word of the next message held the zero; it comes back on the next call.
      rd.fixpos = textend;
      rd.fixbyte = win()[textend];
      win()[textend] = 0;
    }

    takefields(m, s.date, s.to, s.from, s.subj);
    msg.text = pktbuf + s.text;
    msg.textlen = static_cast<uint16_t>(textend - s.text);
    msg.readoff = 0;
    rd.pos = next;
    rd.nextoffset = fileoff(next);
    run.curpktoffset = rd.msgoffset;

    splitmsg(nullptr);

    if (cfg.keepattrs) {
      if (m.attr & kAttrCrash)
        setflavour(kCrash);
      else if (m.attr & kAttrHold)
        setflavour(kHold);
    }
    if (!cfg.nocheckorg && !msg.area.empty() && !msg.hasorigin) {
      msg.badfailed = !badmsg(kBadNoOrigin);
      msg.skip = true;
    }
    fakenet2addr(msg.dest);
    fakenet2addr(msg.orig);
    if (msg.area.empty() && isouraddr(msg.dest) && strieq(msg.to, "SysOp") && !cfg.sysop.empty())
      msg.to = cfg.sysop.substr(0, kNameField - 1);
    dupesig();
    return 0;
  }
}

// ---------------------------------------------------------------------------
// Line reader and keyword finder

bool textline(std::string& out, size_t maxlen) {
  out.clear();
  const char* t = msg.text;
  size_t len = msg.textlen;
  size_t off = msg.readoff;
  if (t == nullptr) return false;
  while (off < len && (t[off] == '\r' || t[off] == '\n')) off++;
  if (off >= len) {
    msg.readoff = static_cast<uint16_t>(off);
    return false;
  }
  size_t n = 0;
  while (off < len && n < kMaxLine) {
    char c = t[off];
    if (c == '\r' || c == '\n' || c == '\0') {
      off++;
      break;
    }
    if (out.size() < maxlen) out.push_back(c);
    n++;
    off++;
  }
  msg.readoff = static_cast<uint16_t>(off);
  return true;
}

namespace {

// Case is folded for ASCII letters only, as tolower does in the C locale the
// program runs in; a table look-up per byte instead of a call.
constexpr unsigned char foldch(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

bool charmatch(char t, char p) {
  if (p == '\n') return t == '\r' || t == '\n';
  return foldch(static_cast<unsigned char>(t)) == foldch(static_cast<unsigned char>(p));
}

bool matchat(const char* t, const char* pat) {
  for (; *pat; pat++, t++) {
    if (*t == '\0' || !charmatch(*t, *pat)) return false;
  }
  return true;
}

// Does `t` begin with `word` (lower case, no line break), case ignored?
// The text's NUL never matches a character of the word.
bool startsfold(const char* t, const char* word) {
  for (; *word; word++, t++)
    if (foldch(static_cast<unsigned char>(*t)) != static_cast<unsigned char>(*word)) return false;
  return true;
}

// The last line start textfind reaches from `from` on: it looks at line
// breaks up to 65,535 bytes behind the start of the text it searches.
constexpr long kFindReach = 65536;

}  // namespace

long textfind(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr || *pattern == '\0') return -1;
  bool leadbreak = pattern[0] == '\n';
  if (leadbreak && matchat(text, pattern + 1)) return 0;
  if (text[0] == '\0') return -1;
  for (long i = 1; i <= 65535; i++) {
    if (matchat(text + i, pattern)) return leadbreak ? i + 1 : i;
    if (text[i] == '\0') break;
  }
  return -1;
}

tailmarks findtail(const char* text, bool allseen) {
  tailmarks m;
  if (text == nullptr) return m;
  long plain = -1, kludge = -1, all = -1, path = -1;
  long reach = kFindReach;
  long p = 0;
  while (p <= reach) {
    switch (text[p]) {
      case ' ':
        if (m.origin < 0 && startsfold(text + p, " * origin:")) {
          // What came before the first origin line is not the tail.
          m.origin = p;
          plain = kludge = all = path = -1;
          reach = p + kFindReach;
        }
        break;
      case 'S':
      case 's':
        if (plain < 0 && startsfold(text + p, "seen-by:")) plain = p;
        break;
      case '\x01':
        if (kludge < 0 && startsfold(text + p + 1, "seen-by:"))
          kludge = p;
        else if (all < 0 && allseen && startsfold(text + p + 1, "allseen:"))
          all = p;
        else if (path < 0 && startsfold(text + p + 1, "path:"))
          path = p;
        break;
      default:
        break;
    }
    // The next line starts after the next CR or LF; a break that is the
    // text's first byte starts none.
    long from = p == 0 ? 1 : p;
    if (p == 0 && text[0] == '\0') break;
    long brk = from + static_cast<long>(std::strcspn(text + from, "\r\n"));
    if (text[brk] == '\0') break;
    p = brk + 1;
  }
  m.path = path;
  if (plain >= 0) {
    m.seenby = plain;
  } else if (kludge >= 0) {
    m.seenby = kludge;
  } else if (all >= 0) {
    m.seenby = all;
    m.allseenform = true;
  }
  return m;
}
