// JAM record codecs against bytes written from the layout tables, damaged
// subfields, the format's CRC and its local-time seconds.
#include <cstdlib>
#include <ctime>

#include "msgbase/jam/jamtest.h"

using namespace jamtest;

namespace {

// Zeros with the given pieces put in at their offsets.
std::string patched(size_t size, const std::vector<std::pair<size_t, const char*>>& pieces) {
  // Bytes no piece covers stay zero. Each piece has to end within size, because replace would
  // lengthen the string for one that ran past the end and throw for one that began beyond it.
  std::string out(size, '\0');
  for (const auto& [off, hex] : pieces) {
    std::string b = unhex(hex);
    out.replace(off, b.size(), b);
  }
  return out;
}

TEST(JamRecords, BaseHeaderGoldenBytes) {
  // Numbers are stored low byte first, so 0x01020304 at offset 4 reads 04 03 02 01. The test sets
  // no password CRC and still expects ff ff ff ff at 16, which the decoder hands back as kJamNone.
  const std::string golden = patched(kJamBaseHdrSize, {{0, "4a 41 4d 00"},
                                                       {4, "04 03 02 01"},
                                                       {8, "08 07 06 05"},
                                                       {12, "0c 0b 0a 09"},
                                                       {16, "ff ff ff ff"},
                                                       {20, "01 00 00 00"}});
  jambasehdr h;
  h.datecreated = 0x01020304;
  h.modcounter = 0x05060708;
  h.activemsgs = 0x090a0b0c;
  h.basemsgnum = 1;
  uint8_t out[kJamBaseHdrSize];
  encodejambase(h, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), kJamBaseHdrSize), golden);
  jambasehdr d;
  EXPECT_TRUE(decodejambase(bytes(golden), d));
  EXPECT_EQ(d.datecreated, h.datecreated);
  EXPECT_EQ(d.modcounter, h.modcounter);
  EXPECT_EQ(d.activemsgs, h.activemsgs);
  EXPECT_EQ(d.passwordcrc, kJamNone);
  EXPECT_EQ(d.basemsgnum, 1u);
  std::string bad = golden;
  // The signature is four bytes and its last must be NUL: "JAM" followed by a space is refused
  // although the rest of the header is unchanged.
  bad[3] = ' ';
  EXPECT_FALSE(decodejambase(bytes(bad), d));
}

TEST(JamRecords, MessageHeaderGoldenBytes) {
  const std::string golden = unhex(
      "4a 41 4d 00  01 00  00 00  10 00 00 00  02 00 00 00"  // sig rev res sublen timesread
      "11 11 11 11  22 22 22 22  03 00 00 00  04 00 00 00"  // msgidcrc replycrc replyto 1st
      "05 00 00 00  40 30 20 10  41 30 20 10  42 30 20 10"  // next written received processed
      "07 00 00 00  11 00 00 01  00 00 00 00  00 04 00 00"  // number attr attr2 txtoffset
      "0d 00 00 00  ff ff ff ff  09 00 00 00");             // txtlen password cost
  // Four signature bytes, two of revision, two reserved and seventeen 4-byte numbers make 76. A
  // slip in the hex above stops the test here instead of showing up as a codec error.
  ASSERT_EQ(golden.size(), kJamMsgHdrSize);
  jammsghdr h;
  h.subfieldlen = 16;
  h.timesread = 2;
  h.msgidcrc = 0x11111111;
  h.replycrc = 0x22222222;
  h.replyto = 3;
  h.reply1st = 4;
  h.replynext = 5;
  h.datewritten = 0x10203040;
  h.datereceived = 0x10203041;
  h.dateprocessed = 0x10203042;
  h.msgnum = 7;
  // The three flags together are 0x01000011, which the golden bytes hold as 11 00 00 01.
  h.attr = kJamTypeEcho | kJamSent | kJamLocal;
  h.txtoffset = 1024;
  h.txtlen = 13;
  h.cost = 9;
  uint8_t out[kJamMsgHdrSize];
  encodejamhdr(h, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), kJamMsgHdrSize), golden);
  jammsghdr d;
  ASSERT_TRUE(decodejamhdr(bytes(golden), d));
  EXPECT_EQ(d.revision, 1);
  EXPECT_EQ(d.subfieldlen, 16u);
  EXPECT_EQ(d.msgidcrc, 0x11111111u);
  EXPECT_EQ(d.replyto, 3u);
  EXPECT_EQ(d.reply1st, 4u);
  EXPECT_EQ(d.replynext, 5u);
  EXPECT_EQ(d.dateprocessed, 0x10203042u);
  EXPECT_EQ(d.msgnum, 7u);
  EXPECT_EQ(d.attr, kJamTypeEcho | kJamSent | kJamLocal);
  EXPECT_EQ(d.txtoffset, 1024u);
  EXPECT_EQ(d.txtlen, 13u);
  EXPECT_EQ(d.passwordcrc, kJamNone);
  EXPECT_EQ(d.cost, 9u);
}

TEST(JamRecords, SubfieldsGoldenBytes) {
  // A subfield is an 8-byte head, made of a 2-byte ID, two zero bytes and a 4-byte length, and
  // then the data without a terminator. The ID d0 07 is 2000, and the last subfield shows that a
  // length of zero is valid.
  const std::string golden = unhex(
      "02 00 00 00 03 00 00 00 4a 6f 65"              // sender "Joe"
      "04 00 00 00 05 00 00 00 31 3a 32 2f 33"        // MSGID "1:2/3"
      "d0 07 00 00 07 00 00 00 43 48 52 53 3a 20 78"  // FTSKLUDGE "CHRS: x"
      "06 00 00 00 00 00 00 00");                     // empty subject
  std::vector<jamsubfield> subs = {{kJamSubSender, 0, "Joe"},
                                   {kJamSubMsgId, 0, "1:2/3"},
                                   {kJamSubFtsKludge, 0, "CHRS: x"},
                                   {kJamSubSubject, 0, ""}};
  EXPECT_EQ(encodejamsubs(subs), golden);
  std::vector<jamsubfield> d;
  ASSERT_EQ(decodejamsubs(bytes(golden), golden.size(), d), jamresult::kOk);
  ASSERT_EQ(d.size(), 4u);
  for (size_t i = 0; i < d.size(); i++) {
    EXPECT_EQ(d[i].loid, subs[i].loid) << i;
    EXPECT_EQ(d[i].data, subs[i].data) << i;
  }
}

TEST(JamRecords, DamagedSubfieldsKeepWhatIsWhole) {
  // Damage ends the decoding but does not throw away what came before it: kept counts the
  // subfields that were whole. In the third row the second subfield declares 0x7fffffff bytes and
  // only one is there, so Joe alone is kept.
  static const struct {
    const char* hex;
    jamresult want;
    size_t kept;
  } cases[] = {
      {"02 00 00 00 03 00 00 00 4a 6f 65", jamresult::kOk, 1},
      {"02 00 00 00 03 00 00 00 4a 6f 65 03 00", jamresult::kCorrupt, 1},           // half an ID
      {"02 00 00 00 03 00 00 00 4a 6f 65 03 00 00 00 ff ff ff 7f 41", jamresult::kCorrupt, 1},
      {"02 00 00 00 ff ff ff ff 4a", jamresult::kCorrupt, 0},                       // huge length
      {"02 00 00 00 04 00 00 00 4a 6f 65 00", jamresult::kOk, 1},                   // NUL dropped
  };
  for (const auto& c : cases) {
    std::string b = unhex(c.hex);
    std::vector<jamsubfield> d;
    EXPECT_EQ(decodejamsubs(bytes(b), b.size(), d), c.want) << c.hex;
    EXPECT_EQ(d.size(), c.kept) << c.hex;
    if (!d.empty()) {
      // This holds for the last row too, where the declared length is 4 but the text must come out
      // as three characters.
      EXPECT_EQ(d[0].data, "Joe") << c.hex;
    }
  }
}

TEST(JamRecords, SubfieldsInTheFileTakeJamnntpdsLength) {
  // Two subfields, 11 + 13 bytes; jamnntpd on 64-bit machines declares 24 + 16.
  const std::string two = unhex("02 00 00 00 03 00 00 00 4a 6f 65  06 00 00 00 05 00 00 00 48 65 6c 6c 6f");
  // The length is given to the constructor because the text would otherwise end before the NUL of
  // the signature. The 64 bytes are shorter than a message header, so the decoder has to be
  // content with less than a whole one after the subfields.
  const std::string next = std::string("JAM\0", 4) + std::string(60, '\x11');
  // A declared length of 40 leaves 16 bytes beyond the real 24, which is accepted before a JAM
  // signature or at the end of the file and is corrupt before other bytes. Cut at 20 bytes, the
  // first subfield takes 11 and the second has its head and one of five text bytes, so one is kept
  // and the result is kTruncated.
  static const struct {
    const char* what;
    std::string bytes;  // what follows the header in the file
    uint32_t declared;
    jamresult want;
    size_t used, kept;
  } cases[] = {
      {"exact", two + next, 24, jamresult::kOk, 24, 2},
      {"exact at the end of the file", two, 24, jamresult::kOk, 24, 2},
      {"jamnntpd's, another header after it", two + next, 40, jamresult::kOk, 24, 2},
      {"jamnntpd's, at the end of the file", two, 40, jamresult::kOk, 24, 2},
      {"too long, other bytes after it", two + std::string(16, '\x22'), 40, jamresult::kCorrupt, 0, 2},
      {"cut by the end of the file", two.substr(0, 20), 24, jamresult::kTruncated, 0, 1},
      {"cut inside a subfield's head", two.substr(0, 14), 24, jamresult::kTruncated, 0, 1},
  };
  for (const auto& c : cases) {
    std::vector<jamsubfield> out;
    // No row expects 99, so a decoder that succeeds without setting used is caught.
    size_t used = 99;
    EXPECT_EQ(decodejamsubsin(bytes(c.bytes), c.bytes.size(), c.declared, out, used), c.want) << c.what;
    if (c.want == jamresult::kOk) {
      EXPECT_EQ(used, c.used) << c.what;
    }
    EXPECT_EQ(out.size(), c.kept) << c.what;
  }
}

TEST(JamRecords, IndexAndLastReadGoldenBytes) {
  // The index record has no signature, just two numbers: the CRC first, then the header's offset.
  jamidx ix{0x01020304, 0x0a0b0c0d};
  uint8_t out[kJamIdxSize];
  encodejamidx(ix, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), kJamIdxSize), unhex("04 03 02 01 0d 0c 0b 0a"));
  jamidx di;
  decodejamidx(out, di);
  EXPECT_EQ(di.usercrc, ix.usercrc);
  EXPECT_EQ(di.hdroffset, ix.hdroffset);

  // The four values differ, so two fields written in each other's place would show in the bytes.
  jamlastread lr{0x11223344, 5, 6, 7};
  uint8_t lo[kJamLastSize];
  encodejamlast(lr, lo);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(lo), kJamLastSize),
            unhex("44 33 22 11 05 00 00 00 06 00 00 00 07 00 00 00"));
  jamlastread dl;
  decodejamlast(lo, dl);
  EXPECT_EQ(dl.usercrc, lr.usercrc);
  EXPECT_EQ(dl.highread, 7u);
}

TEST(JamRecords, CrcIsOfTheLowerCaseText) {
  // CRC-32 of "123456789" without the final inversion: ~0xCBF43926.
  EXPECT_EQ(jamcrc("123456789"), 0x340BC6D9u);
  EXPECT_EQ(jamcrc("Joe Sender"), jamcrc("joe sender"));
  EXPECT_EQ(jamcrc("JOE SENDER"), jamcrc("joe sender"));
  EXPECT_NE(jamcrc("Joe Sender"), jamcrc("Joe Sendr"));
  // With no text to work on and no final inversion, the start value itself comes out, which is the
  // same number as kJamNone.
  EXPECT_EQ(jamcrc(""), 0xFFFFFFFFu);
}

TEST(JamRecords, LocalSecondsCountTheWallClock) {
  const char* old = getenv("TZ");
  // The value is copied because setenv below may invalidate the pointer getenv returned. After
  // that, old only tells whether TZ was set at all.
  std::string keep = old ? old : "";
  static const struct {
    const char* tz;
    long offset;  // local minus UTC in January, seconds
  } zones[] = {{"UTC0", 0}, {"CET-1CEST,M3.5.0,M10.5.0/3", 3600}, {"EST5EDT,M3.2.0,M11.1.0", -18000}};
  for (const auto& z : zones) {
    setenv("TZ", z.tz, 1);
    tzset();
    uint32_t utc = 1798934400;  // 2027-01-03 00:00:00 UTC
    // For the second zone 1798934400 becomes 1798938000, and for the third 1798916400.
    EXPECT_EQ(jamtime(utc), static_cast<uint32_t>(utc + z.offset)) << z.tz;
    EXPECT_EQ(unixtime(jamtime(utc)), utc) << z.tz;
    // Summer time moves the last two zones by an hour, to 7200 and -14400. The round trip fails if
    // the two directions disagree about which offset applies on the date.
    uint32_t summer = 1814313600;  // 2027-06-30
    EXPECT_EQ(unixtime(jamtime(summer)), summer) << z.tz;
  }
  // The zone belongs to the whole process, so tests that run later would otherwise see the last
  // one of the table. An unset TZ is removed again, not left as an empty value.
  if (old)
    setenv("TZ", keep.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
