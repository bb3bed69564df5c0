// Packets and message texts laid out for looking at them (read-only).
#include "toss/msgview.h"

#include <cstring>

#include "support/bytes.h"
#include "support/strutil.h"

namespace {

// Index of the zero byte ending the string at `p`, or `n` when there is none.
size_t zeroat(const uint8_t* d, size_t p, size_t n) {
  // A start at or past the end counts as not found, which also keeps n - p from wrapping. Since n
  // is no valid index, callers test the result with e < n.
  if (p >= n) return n;
  const void* z = std::memchr(d + p, 0, n - p);
  return z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - d) : n;
}

// Does a date text of 8 to 19 printable characters with its zero byte follow
// a fixed part at `p`; and with type word 2, does a message start there? The
// reader looks for the same after damaged bytes.
bool plausibledate(const uint8_t* d, size_t p, size_t n) {
  if (p + kPktMsgSize + 9 > n) return false;  // no room for a fixed part and the shortest date
  size_t at = p + kPktMsgSize, k = 0;
  while (k < kDateField && at + k < n && d[at + k] >= 0x20 && d[at + k] < 0x7F) k++;
  // The loop can stop at k == 20, and that run is refused. "05 Mar 93  14:07:09" gives k = 19, so
  // the byte at p + 14 + 19 must be 0.
  return k >= 8 && k < kDateField && at + k < n && d[at + k] == 0;
}

bool plausible(const uint8_t* d, size_t p, size_t n) {
  return p + 2 <= n && get16(d + p) == 2 && plausibledate(d, p, n);
}

size_t nextplausible(const uint8_t* d, size_t from, size_t n) {
  // Goes byte by byte, since after damage a message can begin at an odd or an even offset.
  for (size_t p = from; p + 1 < n; p++)
    if (plausible(d, p, n)) return p;
  return n;
}

std::string str(const uint8_t* d, size_t b, size_t e) {
  return std::string(reinterpret_cast<const char*>(d) + b, e - b);
}

// uint64_t is unsigned long on some platforms, while %llu needs unsigned long long in a variable
// argument list.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

// pos is the place where the next type word is expected. Every branch of the loop either returns
// or moves pos forward, so the walk ends on damaged input too. Findings go into v; the input bytes
// are only read.
void viewpacket(const uint8_t* d, size_t n, pktview& v) {
  v = pktview{};
  v.size = n;
  if (n < kPktHdrSize) {
    v.damage.push_back(strprintf("%llu bytes, shorter than a packet header (58)", ull(n)));
    return;
  }
  v.hashdr = true;
  decodepkthdr(d, v.hdr);
  if (v.hdr.pkttype != 2)
    v.damage.push_back(strprintf("packet type %u in the header, not 2", v.hdr.pkttype));
  size_t pos = kPktHdrSize;
  for (;;) {
    if (pos + 2 > n) {
      v.damage.push_back(strprintf("no end mark: the packet ends at %llu", ull(n)));
      return;
    }
    uint16_t type = get16(d + pos);
    // A zero word ends the packet only if no plausible message lies behind it. With n = 1000 and
    // pos = 990, trailing is 8.
    if (type == 0) {
      v.endmark = true;
      v.trailing = n - pos - 2;
      size_t next = nextplausible(d, pos + 2, n);
      if (next < n) {
        v.damage.push_back(strprintf("a message at %llu follows the end mark at %llu", ull(next),
                                     ull(pos)));
        v.endmark = false;
        pos = next;
        continue;
      }
      if (v.trailing)
        v.notes.push_back(strprintf("%llu bytes after the end mark", ull(v.trailing)));
      return;
    }
    if (type != 2 && plausibledate(d, pos, n)) {
      // A message with a wrong type word: passed over whole, as the tosser does.
      size_t q = pos + kPktMsgSize;
      // The five strings are date, to, from, subject and text. A date of 10 characters ends at
      // field + 10; zeros are then skipped up to field + 20 at most, so an empty to name behind
      // the padding is kept. A string without its zero byte sends q to n.
      for (int i = 0; i < 5 && q < n; i++) {
        size_t e = zeroat(d, q, n);
        if (i == 0 && e < n && e - q < kDateField - 1) {
          size_t field = q;
          q = e + 1;
          while (q < field + kDateField && q < n && d[q] == 0) q++;
          continue;
        }
        q = e < n ? e + 1 : n;
      }
      v.damage.push_back(strprintf("message at %llu has type word %u, not 2: passed over (%llu bytes)",
                                   ull(pos), type, ull(q - pos)));
      pos = q;
      continue;
    }
    if (type != 2) {
      // The search starts one byte on, so pos grows even when a message is found at once.
      size_t next = nextplausible(d, pos + 1, n);
      if (next >= n) {
        v.damage.push_back(strprintf("no message at %llu (type word %u); nothing readable after it",
                                     ull(pos), type));
        return;
      }
      v.damage.push_back(strprintf("no message at %llu (type word %u); %llu bytes skipped",
                                   ull(pos), type, ull(next - pos)));
      pos = next;
      continue;
    }
    pktmsgview m;
    m.offset = pos;
    if (pos + kPktMsgSize > n) {
      v.damage.push_back(strprintf("the packet ends inside the message at %llu", ull(pos)));
      return;
    }
    decodepktmsg(d + pos, m.m);
    size_t q = pos + kPktMsgSize;
    size_t date = q;
    size_t e = zeroat(d, q, n);
    bool whole = e < n;
    if (whole) {
      m.date = str(d, date, e);
      q = e + 1;
      // A short date is the start of a zero-padded 20-byte field.
      if (e - date < kDateField - 1)
        while (q < date + kDateField && q < n && d[q] == 0) q++;
    }
    std::string* fields[4] = {&m.to, &m.from, &m.subj, &m.text};
    for (int i = 0; i < 4 && whole; i++) {
      e = zeroat(d, q, n);
      if (e >= n) {
        whole = false;
        break;
      }
      *fields[i] = str(d, q, e);
      q = e + 1;
    }
    // m is local, so a message cut short leaves a damage line and no entry in v.msgs.
    if (!whole) {
      v.damage.push_back(strprintf("the packet ends inside the message at %llu", ull(pos)));
      return;
    }
    m.size = q - pos;
    if (m.date.size() >= kDateField)
      v.damage.push_back(strprintf("message at %llu: date of %zu characters (at most 19)", ull(pos),
                                   m.date.size()));
    const std::string* names[3] = {&m.to, &m.from, &m.subj};
    static const char* const what[3] = {"to name", "from name", "subject"};
    static const size_t most[3] = {kNameField - 1, kNameField - 1, kSubjField - 1};
    // A line end in a name suggests a lost zero byte, with the string running on into the text, so
    // it counts as damage. A field that is merely too long, over 35 characters for a name or 71
    // for a subject, gets a note. Either way the message is kept.
    for (int i = 0; i < 3; i++) {
      if (names[i]->find_first_of("\r\n") != std::string::npos)
        v.damage.push_back(strprintf("message at %llu: %s holds a line end", ull(pos), what[i]));
      else if (names[i]->size() > most[i])
        v.notes.push_back(strprintf("message at %llu: %s of %zu characters (at most %zu)", ull(pos),
                                    what[i], names[i]->size(), most[i]));
    }
    v.msgs.push_back(std::move(m));
    pos = q;
  }
}

textview viewtext(const std::string& text) {
  textview t;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t e = text.find_first_of("\r\n", pos);
    if (e == std::string::npos) e = text.size();
    std::string line = text.substr(pos, e - pos);
    pos = e;
    // CR LF is one line end, but two CRs in a row leave an empty line: "a\r\n\rb" gives "a", ""
    // and "b".
    if (pos < text.size()) {
      pos++;
      if (text[pos - 1] == '\r' && pos < text.size() && text[pos] == '\n') pos++;
    }
    bool wasfirst = first;
    first = false;
    // Only the very first line can be the area tag; a later "AREA:" line goes to the body. hasarea
    // is set even when the tag is blank.
    if (wasfirst && line.compare(0, 5, "AREA:") == 0) {
      size_t b = line.find_first_not_of(' ', 5);
      t.area = b == std::string::npos ? "" : line.substr(b);
      while (!t.area.empty() && t.area.back() == ' ') t.area.pop_back();
      t.hasarea = true;
    } else if (!line.empty() && line[0] == '\x01') {
      // Offsets count the ^A at index 0: "PATH:" fills 1 to 5, so its data is looked for from 6.
      if (line.compare(1, 5, "PATH:") == 0) {
        size_t b = line.find_first_not_of(' ', 6);
        t.path.push_back(b == std::string::npos ? "" : line.substr(b));
      } else if (line.compare(1, 8, "SEEN-BY:") == 0) {  // as stored in a local base
        size_t b = line.find_first_not_of(' ', 9);
        t.seenby.push_back(b == std::string::npos ? "" : line.substr(b));
      } else {
        t.kludges.push_back(line.substr(1));
      }
    } else if (line.compare(0, 8, "SEEN-BY:") == 0) {
      size_t b = line.find_first_not_of(' ', 8);
      t.seenby.push_back(b == std::string::npos ? "" : line.substr(b));
    } else {
      t.body.push_back(line);
    }
  }
  // The empty lines that only end the text are no part of it.
  while (!t.body.empty() && t.body.back().empty()) t.body.pop_back();
  return t;
}

std::string attrnames(uint16_t attr) {
  static const char* const names[16] = {"Pvt",  "Crash",  "Rcvd",   "Sent",  "File", "Transit",
                                        "Orphan", "K/S",  "Local",  "Hold",  "Bit10", "FReq",
                                        "RReq", "IsRet", "Audit", "URq"};
  std::string out;
  // Bit b picks names[b], so 0x0103 gives "Pvt Crash Local" and 0 gives an empty string.
  for (int b = 0; b < 16; b++) {
    if (!(attr & (1u << b))) continue;
    if (!out.empty()) out += ' ';
    out += names[b];
  }
  return out;
}
