// JAM records: the base header, message headers and their subfields, index
// and last-read records, the format's CRC and its local-time seconds.
#include <cstring>
#include <ctime>

#include "msgbase/jam/jam.h"
#include "platform/platform.h"
#include "support/bytes.h"
#include "support/strutil.h"

namespace {

// The same four bytes open both the base header and every message header, so the two decoders and
// the resync test in decodejamsubsin compare against this one value.
constexpr uint8_t kSignature[4] = {'J', 'A', 'M', 0};

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t daysfromcivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end: 1970-01-01 becomes year
  // 1969, day 306, and the sum below comes to 719468 - 719468 = 0.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years, so yoe stays within 0
  // to 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 wraps in unsigned arithmetic, and adding m wraps it back to 0 for March up to 9 for
  // December.
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilfromdays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0, so day 306 gives 1532 / 153 = 10, January, which belongs to
  // the following calendar year.
  unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

}  // namespace

// The fields are filled in even when the signature does not match, so h means something only after
// a true result.
bool decodejambase(const uint8_t* p, jambasehdr& h) {
  h.datecreated = get32(p + jambaseoff::kCreated);
  h.modcounter = get32(p + jambaseoff::kModCounter);
  h.activemsgs = get32(p + jambaseoff::kActive);
  h.passwordcrc = get32(p + jambaseoff::kPassword);
  h.basemsgnum = get32(p + jambaseoff::kBaseNum);
  return std::memcmp(p + jambaseoff::kSig, kSignature, 4) == 0;
}

void encodejambase(const jambasehdr& h, uint8_t* p) {
  // Bytes that belong to no field go out as zero, so the caller may pass an uninitialised buffer.
  std::memset(p, 0, kJamBaseHdrSize);
  std::memcpy(p + jambaseoff::kSig, kSignature, 4);
  put32(p + jambaseoff::kCreated, h.datecreated);
  put32(p + jambaseoff::kModCounter, h.modcounter);
  put32(p + jambaseoff::kActive, h.activemsgs);
  put32(p + jambaseoff::kPassword, h.passwordcrc);
  put32(p + jambaseoff::kBaseNum, h.basemsgnum);
}

bool decodejamhdr(const uint8_t* p, jammsghdr& h) {
  using namespace jamhdroff;
  h.revision = get16(p + kRevision);
  h.reservedword = get16(p + kReservedWord);
  h.subfieldlen = get32(p + kSubLen);
  h.timesread = get32(p + kTimesRead);
  h.msgidcrc = get32(p + kMsgIdCrc);
  h.replycrc = get32(p + kReplyCrc);
  h.replyto = get32(p + kReplyTo);
  h.reply1st = get32(p + kReply1st);
  h.replynext = get32(p + kReplyNext);
  h.datewritten = get32(p + kWritten);
  h.datereceived = get32(p + kReceived);
  h.dateprocessed = get32(p + kProcessed);
  h.msgnum = get32(p + kMsgNum);
  h.attr = get32(p + kAttr);
  h.attr2 = get32(p + kAttr2);
  h.txtoffset = get32(p + kTxtOffset);
  h.txtlen = get32(p + kTxtLen);
  h.passwordcrc = get32(p + kPassword);
  h.cost = get32(p + kCost);
  return std::memcmp(p + kSig, kSignature, 4) == 0;
}

// Writes subfieldlen as it stands: the caller first sets it to the size encodejamsubs returned, as
// writepacked does.
void encodejamhdr(const jammsghdr& h, uint8_t* p) {
  using namespace jamhdroff;
  std::memcpy(p + kSig, kSignature, 4);
  put16(p + kRevision, h.revision);
  put16(p + kReservedWord, h.reservedword);
  put32(p + kSubLen, h.subfieldlen);
  put32(p + kTimesRead, h.timesread);
  put32(p + kMsgIdCrc, h.msgidcrc);
  put32(p + kReplyCrc, h.replycrc);
  put32(p + kReplyTo, h.replyto);
  put32(p + kReply1st, h.reply1st);
  put32(p + kReplyNext, h.replynext);
  put32(p + kWritten, h.datewritten);
  put32(p + kReceived, h.datereceived);
  put32(p + kProcessed, h.dateprocessed);
  put32(p + kMsgNum, h.msgnum);
  put32(p + kAttr, h.attr);
  put32(p + kAttr2, h.attr2);
  put32(p + kTxtOffset, h.txtoffset);
  put32(p + kTxtLen, h.txtlen);
  put32(p + kPassword, h.passwordcrc);
  put32(p + kCost, h.cost);
}

const char* jamresulttext(jamresult r) {
  switch (r) {
    case jamresult::kOk: return "ok";
    case jamresult::kTruncated: return "truncated";
    case jamresult::kCorrupt: return "corrupt";
    case jamresult::kNoMessage: return "no such message";
    case jamresult::kIoError: return syserror();
  }
  return "?";
}

// Strict form: the n bytes must be whole subfields to the last byte. On kCorrupt, out still holds
// the fields read before the bad one.
jamresult decodejamsubs(const uint8_t* p, size_t n, std::vector<jamsubfield>& out) {
  out.clear();
  size_t at = 0;
  while (at < n) {
    if (n - at < kJamSubHdrSize) return jamresult::kCorrupt;
    jamsubfield f;
    f.loid = get16(p + at + jamsuboff::kLoId);
    f.hiid = get16(p + at + jamsuboff::kHiId);
    uint32_t len = get32(p + at + jamsuboff::kDatLen);
    at += kJamSubHdrSize;
    // Comparing with the bytes left, rather than adding len to at, cannot overflow on a huge
    // length.
    if (len > n - at) return jamresult::kCorrupt;
    f.data.assign(reinterpret_cast<const char*>(p + at), len);
    // Some writers end a subfield's text with a NUL the format does not have.
    while (!f.data.empty() && f.data.back() == '\0') f.data.pop_back();
    out.push_back(std::move(f));
    // Steps by the stored length, not by the trimmed size of f.data.
    at += len;
  }
  return jamresult::kOk;
}

// Tolerant form for a buffer that may hold fewer bytes than the header declares, or go on past the
// subfields. kTruncated means more bytes could complete the list, kCorrupt that they could not;
// used stays 0 on both.
jamresult decodejamsubsin(const uint8_t* p, size_t n, uint32_t declared, std::vector<jamsubfield>& out,
                          size_t& used) {
  out.clear();
  used = 0;
  size_t limit = n < declared ? n : declared;
  size_t at = 0;
  while (at < declared) {
    size_t count = out.size();
    // Accepts a declared length that counts each subfield header twice. Two fields with 10 and 6
    // data bytes take 32 bytes but are declared as 48; the list ends at 32 if the buffer ends
    // there or another header's signature follows.
    if (count > 0 && at + kJamSubHdrSize * count == declared &&
        (at == n || (n - at >= 4 && std::memcmp(p + at, kSignature, 4) == 0))) {
      used = at;
      return jamresult::kOk;
    }
    if (limit - at < kJamSubHdrSize) return n < declared ? jamresult::kTruncated : jamresult::kCorrupt;
    uint32_t len = get32(p + at + jamsuboff::kDatLen);
    // With 60 of 100 declared bytes present and a field at 40, a length of 30 fits the declared 52
    // and is truncated; 60 fits neither and is corrupt.
    if (len > limit - at - kJamSubHdrSize)
      return n < declared && len <= declared - at - kJamSubHdrSize ? jamresult::kTruncated
                                                                    : jamresult::kCorrupt;
    jamsubfield f;
    f.loid = get16(p + at + jamsuboff::kLoId);
    f.hiid = get16(p + at + jamsuboff::kHiId);
    f.data.assign(reinterpret_cast<const char*>(p + at + kJamSubHdrSize), len);
    while (!f.data.empty() && f.data.back() == '\0') f.data.pop_back();
    out.push_back(std::move(f));
    at += kJamSubHdrSize + len;
  }
  used = at;
  return jamresult::kOk;
}

// Trailing NULs dropped in decoding are not restored, so the result can be shorter than the block
// that was read.
std::string encodejamsubs(const std::vector<jamsubfield>& subs) {
  size_t total = 0;
  for (const jamsubfield& f : subs) total += kJamSubHdrSize + f.data.size();
  std::string out(total, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(out.data());
  size_t at = 0;
  for (const jamsubfield& f : subs) {
    put16(p + at + jamsuboff::kLoId, f.loid);
    put16(p + at + jamsuboff::kHiId, f.hiid);
    put32(p + at + jamsuboff::kDatLen, static_cast<uint32_t>(f.data.size()));
    std::memcpy(p + at + jamsuboff::kData, f.data.data(), f.data.size());
    at += kJamSubHdrSize + f.data.size();
  }
  return out;
}

// Returns the first match, or null when the field is absent; an empty field is not null. The
// pointer leads into h.subs and may dangle after jamaddfield.
const std::string* jamfield(const jammsghdr& h, uint16_t loid) {
  for (const jamsubfield& f : h.subs)
    if (f.loid == loid) return &f.data;
  return nullptr;
}

void jamaddfield(jammsghdr& h, uint16_t loid, const std::string& data) {
  jamsubfield f;
  f.loid = loid;
  f.data = data;
  h.subs.push_back(std::move(f));
}

void decodejamidx(const uint8_t* p, jamidx& r) {
  r.usercrc = get32(p + jamidxoff::kUserCrc);
  r.hdroffset = get32(p + jamidxoff::kHdrOffset);
}

void encodejamidx(const jamidx& r, uint8_t* p) {
  put32(p + jamidxoff::kUserCrc, r.usercrc);
  put32(p + jamidxoff::kHdrOffset, r.hdroffset);
}

// These records carry no signature to test, so a caller checks the values itself, as readmark does
// against the base's range.
void decodejamlast(const uint8_t* p, jamlastread& r) {
  r.usercrc = get32(p + jamlastoff::kUserCrc);
  r.userid = get32(p + jamlastoff::kUserId);
  r.lastread = get32(p + jamlastoff::kLastRead);
  r.highread = get32(p + jamlastoff::kHighRead);
}

void encodejamlast(const jamlastread& r, uint8_t* p) {
  put32(p + jamlastoff::kUserCrc, r.usercrc);
  put32(p + jamlastoff::kUserId, r.userid);
  put32(p + jamlastoff::kLastRead, r.lastread);
  put32(p + jamlastoff::kHighRead, r.highread);
}

uint32_t jamcrc(const std::string& s) {
  std::string low = s;
  // Folds ASCII letters only, independent of locale. The scanner finds its last-read record by
  // this CRC, so other folding could lose its mark.
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return textcrc(low);
}

// Counts local wall-clock time as if it were UTC: Unix time 0 in a zone one hour ahead gives 3600.
// Purge days therefore change at local midnight.
uint32_t jamtime(uint32_t unixseconds) {
  struct tm t {};
  localtm(static_cast<time_t>(unixseconds), t);
  int64_t days = daysfromcivil(t.tm_year + 1900, static_cast<unsigned>(t.tm_mon + 1),
                               static_cast<unsigned>(t.tm_mday));
  int64_t s = days * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
  // West of Greenwich, the first hours of 1970 come out negative and are clamped to 0.
  return s < 0 ? 0 : static_cast<uint32_t>(s);
}

uint32_t unixtime(uint32_t jamseconds) {
  int64_t days = jamseconds / 86400;
  int64_t rest = jamseconds % 86400;
  int y = 1970, m = 1, d = 1;
  civilfromdays(days, y, m, d);
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  t.tm_hour = static_cast<int>(rest / 3600);
  t.tm_min = static_cast<int>(rest / 60 % 60);
  t.tm_sec = static_cast<int>(rest % 60);
  // Summer time is left to the conversion, since JAM seconds do not record it; an hour repeated in
  // autumn is ambiguous.
  t.tm_isdst = -1;
  time_t u = makelocal(t);
  return u < 0 ? 0 : static_cast<uint32_t>(u);
}
