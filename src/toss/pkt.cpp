// Packet header and packed-message codecs, the zone rule, message dates, and
// the current message with its work buffers.
#include "toss/pkt.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "config/config.h"
#include "platform/platform.h"
#include "run/runstate.h"
#include "support/bytes.h"
#include "support/strutil.h"

// Converts packet headers and packed messages between structs and their bytes, works out which
// zones and points a header gives, and turns dates into text and back. It also owns the one
// current message, whose text, control-line and SEEN-BY pointers lead into three heap buffers.
// allocbuffers must succeed before setscannedbody fills them, and freebuffers ends their use.
// encodemsghead builds its bytes from that shared message.
msgrec msg;
char* pktbuf = nullptr;
char* kludgebuf = nullptr;
char* seenbuf = nullptr;
pktdefaults pktdef;

bool allocbuffers() {
  // Freeing first lets a second call replace the buffers without leaking the old ones; on null
  // pointers delete[] does nothing.
  freebuffers();
  pktbuf = new (std::nothrow) char[kWorkBufSize];
  kludgebuf = new (std::nothrow) char[kKludgeBufSize];
  seenbuf = new (std::nothrow) char[kSeenBufSize];
  if (pktbuf == nullptr || kludgebuf == nullptr || seenbuf == nullptr) {
    freebuffers();
    return false;
  }
  std::memset(pktbuf, 0, kWorkBufSize);
  std::memset(kludgebuf, 0, kKludgeBufSize);
  std::memset(seenbuf, 0, kSeenBufSize);
  msg.kludges = kludgebuf;
  msg.seenby = seenbuf;
  msg.text = pktbuf;
  msg.textlen = 0;
  msg.readoff = 0;
  return true;
}

void setscannedbody(const std::string& body) {
  // One byte stays free for the zero: a body of 60000 bytes is cut to 51199. That limit also keeps
  // the length within the 16 bits of msg.textlen.
  size_t n = body.size() < kWorkBufSize ? body.size() : kWorkBufSize - 1;
  kludgebuf[0] = 0;
  seenbuf[0] = 0;
  msg.kludges = kludgebuf;
  msg.seenby = seenbuf;
  std::memcpy(pktbuf, body.data(), n);
  pktbuf[n] = 0;
  msg.text = pktbuf;
  msg.readoff = 0;
  msg.textlen = static_cast<uint16_t>(n);
}

void freebuffers() {
  delete[] pktbuf;
  delete[] kludgebuf;
  delete[] seenbuf;
  pktbuf = kludgebuf = seenbuf = nullptr;
  // The pointers in msg are cleared along with the buffers, else they would dangle; textline tests
  // msg.text for null.
  msg.kludges = msg.seenby = msg.text = nullptr;
}

// ---------------------------------------------------------------------------
// Packet header

void encodepkthdr(const pkthdr& h, uint8_t* out) {
  using namespace pkthdroff;
  // Clearing first gives a password shorter than 8 its NUL padding.
  std::memset(out, 0, kPktHdrSize);
  put16(out + kOrigNode, h.orignode);
  put16(out + kDestNode, h.destnode);
  put16(out + kYear, h.year);
  put16(out + kMonth, h.month);
  put16(out + kDay, h.day);
  put16(out + kHour, h.hour);
  put16(out + kMinute, h.minute);
  put16(out + kSecond, h.second);
  put16(out + kBaud, h.baud);
  put16(out + kType, h.pkttype);
  put16(out + kOrigNet, h.orignet);
  put16(out + kDestNet, h.destnet);
  out[kProdCode] = h.prodcode;
  out[kRevMajor] = h.revmajor;
  // The password may fill all 8 bytes; there is no room for a NUL then.
  size_t n = h.password.size() < kPktPwdLen ? h.password.size() : kPktPwdLen;
  std::memcpy(out + kPassword, h.password.data(), n);
  put16(out + kOrigZoneQ, h.origzoneq);
  put16(out + kDestZoneQ, h.destzoneq);
  put16(out + kAuxNet, h.auxnet);
  put16(out + kCapValid, h.capvalid);
  out[kProdCodeHi] = h.prodcodehi;
  out[kRevMinor] = h.revminor;
  put16(out + kCapWord, h.capword);
  put16(out + kOrigZone, h.origzone);
  put16(out + kDestZone, h.destzone);
  put16(out + kOrigPoint, h.origpoint);
  put16(out + kDestPoint, h.destpoint);
  std::memcpy(out + kProdData, h.proddata, sizeof h.proddata);
}

void decodepkthdr(const uint8_t* in, pkthdr& h) {
  using namespace pkthdroff;
  h.orignode = get16(in + kOrigNode);
  h.destnode = get16(in + kDestNode);
  h.year = get16(in + kYear);
  h.month = get16(in + kMonth);
  h.day = get16(in + kDay);
  h.hour = get16(in + kHour);
  h.minute = get16(in + kMinute);
  h.second = get16(in + kSecond);
  h.baud = get16(in + kBaud);
  h.pkttype = get16(in + kType);
  h.orignet = get16(in + kOrigNet);
  h.destnet = get16(in + kDestNet);
  h.prodcode = in[kProdCode];
  h.revmajor = in[kRevMajor];
  // The width is passed because a full 8-byte password has no NUL to stop at.
  h.password = getzstr(in + kPassword, kPktPwdLen);
  h.origzoneq = get16(in + kOrigZoneQ);
  h.destzoneq = get16(in + kDestZoneQ);
  h.auxnet = get16(in + kAuxNet);
  h.capvalid = get16(in + kCapValid);
  h.prodcodehi = in[kProdCodeHi];
  h.revminor = in[kRevMinor];
  h.capword = get16(in + kCapWord);
  h.origzone = get16(in + kOrigZone);
  h.destzone = get16(in + kDestZone);
  h.origpoint = get16(in + kOrigPoint);
  h.destpoint = get16(in + kDestPoint);
  std::memcpy(h.proddata, in + kProdData, sizeof h.proddata);
}

pkthdr makepkthdr(const netaddr& orig, const netaddr& dest, const std::string& password,
                  time_t when) {
  pkthdr h;
  struct tm t {};
  localtm(when, t);
  h.orignode = orig.node;
  h.destnode = dest.node;
  // struct tm counts years from 1900 and months from 0. The header wants the full year but keeps
  // months 0 to 11, so only the year is shifted.
  h.year = static_cast<uint16_t>(t.tm_year + 1900);
  h.month = static_cast<uint16_t>(t.tm_mon);
  h.day = static_cast<uint16_t>(t.tm_mday);
  h.hour = static_cast<uint16_t>(t.tm_hour);
  h.minute = static_cast<uint16_t>(t.tm_min);
  h.second = static_cast<uint16_t>(t.tm_sec);
  h.baud = 0;
  h.pkttype = 2;
  h.orignet = orig.net;
  h.destnet = dest.net;
  h.prodcode = cfg.tosscan ? kProdTossScan : kProdOwn;
  h.revmajor = 1;
  h.password = password.substr(0, kPktPwdLen);
  h.origzoneq = orig.zone;
  h.destzoneq = dest.zone;
  h.auxnet = 0;
  // 0x0100 is the capability word 1 with its bytes swapped. zonerule compares the two, so changing
  // one means changing the other to match.
  h.capvalid = 0x0100;
  h.prodcodehi = 0;
  h.revminor = 10;
  h.capword = 1;
  h.origzone = orig.zone;
  h.destzone = dest.zone;
  h.origpoint = orig.point;
  h.destpoint = dest.point;
  return h;
}

void fixauxnet(pkthdr& h) {
  // A point sending as a point (FSC-0048) puts 0xFFFF in the origin net and
  // its boss's net in the auxiliary net.
  if (h.orignet == 0xFFFF) h.orignet = h.auxnet;
  // The header is changed in place, so this has to run before the nets are used.
  if (h.destnet == 0xFFFF) h.destnet = h.auxnet;
}

pktdefaults zonerule(const pkthdr& h) {
  pktdefaults d;
  // This product code is tested first, so its header gives the old-position zones whatever its
  // capability words say. No destination point is taken from it.
  if (h.prodcode == kProdOldZones) {
    d.origzone = h.origzoneq;
    d.destzone = h.destzoneq;
    d.origpoint = h.origpoint;
    d.destpoint = 0;
    return d;
  }
  // Swapping capvalid back must give capword: 0x0100 becomes 0x0001 and matches 1. Zero is refused
  // separately, since two zero words would match as well. The cast drops the bits shifted above
  // the low 16.
  uint16_t swapped = static_cast<uint16_t>((h.capvalid >> 8) | (h.capvalid << 8));
  if (swapped == 0 || swapped != h.capword) return d;  // plain type 2: no zones, no points
  d.origzone = h.origzone;
  d.destzone = h.destzone;
  d.origpoint = h.origpoint;
  d.destpoint = h.destpoint;
  return d;
}

// ---------------------------------------------------------------------------
// Packed message

void encodepktmsg(const pktmsg& m, uint8_t* out) {
  using namespace pktmsgoff;
  put16(out + kType, m.type);
  put16(out + kOrigNode, m.orignode);
  put16(out + kDestNode, m.destnode);
  put16(out + kOrigNet, m.orignet);
  put16(out + kDestNet, m.destnet);
  put16(out + kAttr, m.attr);
  put16(out + kCost, m.cost);
}

void decodepktmsg(const uint8_t* in, pktmsg& m) {
  using namespace pktmsgoff;
  m.type = get16(in + kType);
  m.orignode = get16(in + kOrigNode);
  m.destnode = get16(in + kDestNode);
  m.orignet = get16(in + kOrigNet);
  m.destnet = get16(in + kDestNet);
  m.attr = get16(in + kAttr);
  m.cost = get16(in + kCost);
}

uint16_t msgattrword() {
  // kAttrKept is 0x7400, so a last attribute word of 0x1003 leaves 0x1000, and a private message
  // then gives 0x1001. The crash bit is dropped.
  uint16_t a = msg.lastattr & kAttrKept;
  if (msg.flagsa & kFlagPrivate) a |= kAttrPrivate;
  if (msg.flagsa & kFlagFile) a |= kAttrFile;
  return a;
}

static void appendfield(std::string& out, const std::string& s, size_t width) {
  // Keeps at most width - 1 characters so that the NUL fits: a name of 40 is cut to 35. Nothing is
  // padded; shorter strings take fewer bytes.
  out.append(s, 0, s.size() < width ? s.size() : width - 1);
  out.push_back('\0');
}

std::string encodemsghead() {
  // Only nets and nodes have a place in the fixed part; the zones and points of msg.orig and
  // msg.dest are not written here.
  pktmsg m;
  m.type = 2;
  m.orignode = msg.orig.node;
  m.destnode = msg.dest.node;
  m.orignet = msg.orig.net;
  m.destnet = msg.dest.net;
  m.attr = msgattrword();
  m.cost = msg.lastcost;
  uint8_t fixed[kPktMsgSize];
  encodepktmsg(m, fixed);
  std::string out(reinterpret_cast<const char*>(fixed), kPktMsgSize);
  appendfield(out, msg.date, kDateField);
  appendfield(out, msg.to, kNameField);
  appendfield(out, msg.from, kNameField);
  appendfield(out, msg.subj, kSubjField);
  return out;
}

// ---------------------------------------------------------------------------
// Dates

std::string makedate(uint32_t seconds) {
  struct tm t {};
  localtm(static_cast<time_t>(seconds), t);
  int mon = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
  // "%d %b %y  %H:%M:%S " in a 20-byte field: the trailing blank never fits.
  char buf[32];
  // Two digits for each number and a three-letter month make 19 characters, as in "05 Mar 93
  // 14:07:09".
  std::snprintf(buf, sizeof buf, "%02d %s %02d  %02d:%02d:%02d", t.tm_mday, kMonths[mon],
                t.tm_year % 100, t.tm_hour, t.tm_min, t.tm_sec);
  return std::string(buf, 19);
}

static int fullyear(int y) {
  // 69 becomes 2069, 70 becomes 1970, and 1993 stays as it is.
  if (y < 70) return 2000 + y;
  if (y < 100) return 1900 + y;
  return y;
}

uint32_t datevalue(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = fullyear(year) - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  time_t v = makelocal(t);
  // A time that comes out negative gives 0, the same value parsedate returns for a text without a
  // usable date.
  if (v < 0) return 0;
  return static_cast<uint32_t>(v);
}

// Leading decimal digits of a word; none gives 0.
static int leadnum(const char* p, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = p[i];
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    // Stopping once v passes 100000 keeps a long run of digits from overflowing int; the result is
    // at most 1000009.
    if (v > 100000) break;
  }
  return v;
}

// Finds the parts by their place around the month word, not by fixed columns. "05 Mar 93
// 14:07:09" splits into four words: "Mar" sets the month, its neighbours give day 5 and year 93,
// and the word with colons gives the time. A text without a time counts as midnight.
uint32_t parsedate(const char* text) {
  // The words, where they lie in the text (a toss reads one date a message).
  struct word {
    const char* p;
    size_t n;
  };
  constexpr size_t kMaxWords = 30;
  word words[kMaxWords];
  size_t count = 0;
  const char* p = text;
  while (*p != '\0' && count < kMaxWords) {
    while (*p == ' ') p++;
    if (*p == '\0') break;
    const char* s = p;
    while (*p != '\0' && *p != ' ') p++;
    words[count++] = word{s, static_cast<size_t>(p - s)};
  }
  auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
  static char months[12][3];
  static bool monthsmade = false;
  if (!monthsmade) {
    for (int m = 0; m < 12; m++)
      for (int k = 0; k < 3; k++) months[m][k] = upper(kMonths[m][k]);
    monthsmade = true;
  }
  int month = -1, day = 1, year = 70, hour = 0, minute = 0, second = 0;
  for (size_t i = 0; i < count; i++) {
    const word& w = words[i];
    // Three letters are read from the word, so it must have them. Only those are compared, so
    // "MARCH" matches too.
    if (w.n >= 3) {
      char head[3] = {upper(w.p[0]), upper(w.p[1]), upper(w.p[2])};
      for (int m = 0; m < 12; m++) {
        if (std::memcmp(head, months[m], 3) == 0) {
          month = m;
          // With no word before the month the day is 0, which is raised to 1 below; with none
          // after it the year is 0, which means 2000.
          day = i > 0 ? leadnum(words[i - 1].p, words[i - 1].n) : 0;
          year = i + 1 < count ? leadnum(words[i + 1].p, words[i + 1].n) : 0;
          break;
        }
      }
    }
    const char* colon = static_cast<const char*>(std::memchr(w.p, ':', w.n));
    if (colon) {
      hour = leadnum(w.p, w.n);
      const char* rest = colon + 1;
      // "14:07:09" has n = 8; rest starts at 3 and restn is 5, so the search for the second colon
      // stays inside the word. "14:07" gives 0 seconds.
      size_t restn = w.n - static_cast<size_t>(rest - w.p);
      minute = leadnum(rest, restn);
      const char* colon2 = static_cast<const char*>(std::memchr(rest, ':', restn));
      second = colon2 ? leadnum(colon2 + 1, restn - static_cast<size_t>(colon2 + 1 - rest)) : 0;
    }
  }
  if (month < 0) return 0;  // no month word: no usable date
  if (day < 1) day = 1;
  if (day > 31) day = 31;
  return datevalue(year, month + 1, day, hour, minute, second);
}
