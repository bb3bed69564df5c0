// Hudson record codecs and length-prefixed strings.
#include "msgbase/hudson/hudsontest.h"

using namespace hudsontest;

namespace {

// The first byte of a field counts its characters, and the width given includes that byte. In the
// last case the count 9 meets a width of 4, which leaves room for three characters.
TEST(HudsonRecords, LengthPrefixedStrings) {
  static const struct {
    const char* field;  // hex
    size_t width;
    const char* text;
  } cases[] = {
      {"00 41 42", 3, ""},
      {"02 41 42", 3, "AB"},
      {"03 41 00 42", 4, "A"},    // stops at a NUL inside
      {"09 41 42 43", 4, "ABC"},  // length beyond the field is clamped
  };
  for (const auto& c : cases) {
    std::string f = unhex(c.field);
    EXPECT_EQ(lpstr2c(reinterpret_cast<const uint8_t*>(f.data()), c.width), c.text) << c.field;
  }
  uint8_t out[6];
  // Filled with a value other than zero so that the zeros expected behind "Hi" can only come from
  // c2lpstr.
  std::memset(out, 0x55, sizeof out);
  c2lpstr(out, 6, "Hi");
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(out), 6)), hex(unhex("02 48 69 00 00 00")));
  // Six bytes hold the length and five characters, so the stored length is 5 for "toolo", not 11.
  c2lpstr(out, 6, "toolongtext");
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(out), 6)), hex(unhex("05 74 6f 6f 6c 6f")));
}

// A header as a BBS wrote it: every field at its offset.
TEST(HudsonRecords, HeaderFields) {
  std::string raw =
      unhex(
          "39 30  2a 00  2b 00  03 00  10 27  02 00"  // 12345, replies 42/43, read 3, 10000+2
          "ff ff  fe ff  0a 00  0b 00  01 fe  f6 ff"  // dest -1/-2, orig 10/11, zones 1/254, cost
          "48 82 c8"                                  // attributes, board 200
          "05 30 39 3a 30 35"
          "08 30 31 2d 30 32 2d 30 33"
          "02 54 6f") +
      std::string(33, 'x') + unhex("04 46 72 6f 6d") + std::string(31, 'y') +
      unhex("07 53 75 62 6a 65 63 74") + std::string(62, 'z') + unhex("aa 6e 01");
  // A filler of the wrong length would shift every later field, so the size is checked before
  // anything is decoded.
  ASSERT_EQ(raw.size(), kHdrSize);
  msghdr h;
  decodehdr(reinterpret_cast<const uint8_t*>(raw.data()), h);
  EXPECT_EQ(h.msgnum, 12345);
  EXPECT_EQ(h.prevreply, 42);
  EXPECT_EQ(h.nextreply, 43);
  EXPECT_EQ(h.timesread, 3);
  EXPECT_EQ(h.startblock, 10000);
  EXPECT_EQ(h.numblocks, 2);
  // Nets, nodes and cost are signed words, low byte first: ff ff gives -1 and f6 ff gives -10.
  // Zones are single unsigned bytes, so fe stays 254.
  EXPECT_EQ(h.destnet, -1);
  EXPECT_EQ(h.destnode, -2);
  EXPECT_EQ(h.orignet, 10);
  EXPECT_EQ(h.orignode, 11);
  EXPECT_EQ(h.destzone, 1);
  EXPECT_EQ(h.origzone, 254);
  EXPECT_EQ(h.cost, -10);
  EXPECT_EQ(h.msgattr, 0x48);
  EXPECT_EQ(h.netattr, 0x82);
  EXPECT_EQ(h.board, 200);
  EXPECT_EQ(h.posttime, "09:05");
  EXPECT_EQ(h.postdate, "01-02-03");
  EXPECT_EQ(h.to, "To");
  EXPECT_EQ(h.from, "From");
  EXPECT_EQ(h.subj, "Subject");
  // Byte 184 holds the mark aa, and the two bytes behind it give the day: 6e 01 is 0x016e, or 366.
  EXPECT_EQ(arrivalday(h), 366);

  // Written back, only the bytes behind the strings' lengths change (to zeros).
  uint8_t again[kHdrSize];
  encodehdr(h, again);
  std::string want = raw;
  // Each start is the field's offset plus its length byte and characters, so "To" at 42 is cleared
  // from 45 up to 78. The subject is cleared only up to 184, because the arrival mark and day
  // behind it must survive the round trip.
  for (size_t off : {42 + 3, 78 + 5, 114 + 8})
    for (size_t i = off; i < (off < 78 ? 78u : off < 114 ? 114u : 184u); i++) want[i] = 0;
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(again), kHdrSize)), hex(want));
}

TEST(HudsonRecords, ArrivalMark) {
  static const struct {
    uint8_t mark;
    size_t subjlen;
    int day;
  } cases[] = {
      {0xAA, 67, 300},
      {0xAB, 10, 0},  // no mark: bytes 185 and 186 mean nothing
      {0x00, 0, 0},
  };
  // The day bytes are the same in each case, 2c 01 for 300, so only the mark decides whether
  // arrivalday returns them or 0.
  for (const auto& c : cases) {
    std::string raw(kHdrSize, '\0');
    raw[114] = static_cast<char>(c.subjlen);
    raw[184] = static_cast<char>(c.mark);
    raw[185] = 0x2c;
    raw[186] = 0x01;
    msghdr h;
    decodehdr(reinterpret_cast<const uint8_t*>(raw.data()), h);
    EXPECT_EQ(arrivalday(h), c.day) << int(c.mark);
  }
  // A subject of 72 characters fills the tail; it is kept as the BBS wrote it.
  std::string raw(kHdrSize, '\0');
  // The characters run from 115 to 186, over the place of the mark. Byte 184 is then the letter
  // 'c', so encodehdr must write the subject through to the end and not clear or mark its tail.
  raw[114] = 72;
  for (size_t i = 115; i < kHdrSize; i++) raw[i] = 'a' + static_cast<char>(i % 26);
  msghdr h;
  decodehdr(reinterpret_cast<const uint8_t*>(raw.data()), h);
  EXPECT_EQ(h.subj.size(), 72u);
  uint8_t again[kHdrSize];
  encodehdr(h, again);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(again), kHdrSize), raw);
}

// Numbers are stored low byte first. An index record is a signed message number and a board byte,
// with -1 standing for a deleted message.
TEST(HudsonRecords, IndexInfoAndBlocks) {
  uint8_t e[kIdxSize];
  encodeidx(msgidx{-1, 0}, e);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(e), kIdxSize)), hex(unhex("ff ff 00")));
  encodeidx(msgidx{32767, 200}, e);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(e), kIdxSize)), hex(unhex("ff 7f c8")));

  msginfo m;
  m.low = -1;  // as reindexing leaves an empty base: 65535
  m.high = 300;
  // Above 32767, so a decoder that took the count as signed would give back a negative number.
  m.active = 40000;
  m.board[0] = 1;
  m.board[199] = 0x1234;
  uint8_t rec[kInfoSize];
  encodeinfo(m, rec);
  // Three words come first, then 200 board counters. Counter 0 lies at offset 6 and counter 199 at
  // 404, with 396 zero bytes for the 198 between them.
  std::string want = unhex("ff ff 2c 01 40 9c 01 00") + std::string(396, '\0') + unhex("34 12");
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(rec), kInfoSize)), hex(want));
  msginfo back;
  decodeinfo(rec, back);
  EXPECT_EQ(back.active, 40000);
  EXPECT_EQ(back.board[199], 0x1234);

  uint8_t blk[kBlockSize];
  // The buffer is not initialised, so the zeros expected behind the text show that encodeblock
  // fills the whole block.
  encodeblock("abc", 3, blk);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(blk), kBlockSize)),
            hex(unhex("03 61 62 63") + std::string(252, '\0')));
  EXPECT_EQ(decodeblock(blk), "abc");

  uint8_t to[kToIdxSize];
  encodetoidx(kDeletedTo, to);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(to), kToIdxSize)),
            hex(unhex("0b") + "* Deleted *" + std::string(24, '\0')));
  uint8_t x[kExportSize];
  // 513 is 0x0201; its two bytes differ, so a swapped order would show.
  encodeexport(513, x);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(x), 2)), hex(unhex("01 02")));
  EXPECT_EQ(decodeexport(x), 513);
}

}  // namespace
