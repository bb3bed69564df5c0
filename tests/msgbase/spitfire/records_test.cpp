// Spitfire record codecs against bytes written from the layouts, damaged
// fields, and the stored text form in both directions.
#include "msgbase/spitfire/sftest.h"

using namespace sftest;

namespace {

// Zeros with the given pieces put in at their offsets.
std::string patched(size_t size, const std::vector<std::pair<size_t, const char*>>& pieces) {
  std::string out(size, '\0');
  for (const auto& [off, hex] : pieces) {
    std::string b = unhex(hex);
    out.replace(off, b.size(), b);
  }
  return out;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(SpitfireRecords, PtrGoldenBytes) {
  const std::string golden = patched(
      kSfPtrSize,
      {
          {0, "11 30 33 2d 30 35 2d 39 33 20 31 34 3a 30 37 3a 35 39"},  // 03-05-93 14:07:59
          {18, "03 4a 6f 65"},                                           // Joe
          {49, "03 41 6c 6c"},                                           // All
          {80, "04 41 6c 6c 32"},                                        // All2
          {111, "02 48 69"},                                             // Hi
          {152, "01 01 01 07 08 01 01 01"},
          {160, "02 01 03 00 05 00 04 03 02 01 08 07 06 05"},
          {180, "ee"},                    // reserved
          {215, "06 31 3a 32 2f 33 48"},  // 1:2/3H
      });
  sfptr r;
  r.date = "03-05-93 14:07:59";
  r.from = "Joe";
  r.to = "All";
  r.to2 = "All2";
  r.subj = "Hi";
  r.mark = r.sent = r.killsent = 1;
  r.b155 = 7;
  r.b156 = 8;
  r.priv = r.deleted = r.received = 1;
  r.first = 0x0102;
  r.count = 3;
  r.board = 5;
  r.msgnum = 0x01020304;
  r.msgnum2 = 0x05060708;
  r.reserved[180 - kPtrReserved] = 0xee;
  r.dest = "1:2/3H";
  uint8_t out[kSfPtrSize];
  encodeptr(r, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), kSfPtrSize), golden);

  sfptr d;
  decodeptr(bytes(golden), d);
  EXPECT_EQ(d.date, r.date);
  EXPECT_EQ(d.from, "Joe");
  EXPECT_EQ(d.to, "All");
  EXPECT_EQ(d.to2, "All2");
  EXPECT_EQ(d.subj, "Hi");
  EXPECT_EQ(d.b155, 7);
  EXPECT_EQ(d.b156, 8);
  EXPECT_EQ(d.sent + d.killsent + d.priv + d.deleted + d.received + d.mark, 6);
  EXPECT_EQ(d.first, 0x0102);
  EXPECT_EQ(d.count, 3);
  EXPECT_EQ(d.board, 5);
  EXPECT_EQ(d.msgnum, 0x01020304u);
  EXPECT_EQ(d.msgnum2, 0x05060708u);
  EXPECT_EQ(d.reserved[180 - kPtrReserved], 0xee);
  EXPECT_EQ(d.dest, "1:2/3H");
}

// Length bytes larger than their fields never read into the next field, a NUL
// ends a name, and names longer than a field are cut on writing.
TEST(SpitfireRecords, PtrStringsBoundedByTheirFields) {
  std::string raw(kSfPtrSize, 'x');
  raw[kPtrFrom] = '\xff';
  raw[kPtrTo] = 5;
  raw[kPtrTo + 3] = '\0';
  raw[kPtrSubj] = '\xc8';
  raw[kPtrDest] = '\xff';
  sfptr d;
  decodeptr(bytes(raw), d);
  EXPECT_EQ(d.from, std::string(30, 'x'));
  EXPECT_EQ(d.to, "xx");
  EXPECT_EQ(d.subj, std::string(40, 'x'));
  EXPECT_EQ(d.dest, std::string(40, 'x'));

  sfptr r;
  r.from = std::string(35, 'f');
  r.subj = std::string(50, 's');
  uint8_t out[kSfPtrSize];
  encodeptr(r, out);
  EXPECT_EQ(out[kPtrFrom], 30);
  EXPECT_EQ(out[kPtrTo], 0);  // the cut name ends inside its own field
  EXPECT_EQ(out[kPtrSubj], 40);
}

TEST(SpitfireRecords, IdxGoldenBytes) {
  const std::string golden = unhex("44 33 22 11 88 77 66 55 07 00 00 00 09 00 00 00");
  sfidx r{0x11223344, 0x55667788, 7, 9};
  uint8_t out[kSfIdxSize];
  encodesfidx(r, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), kSfIdxSize), golden);
  sfidx d;
  decodesfidx(bytes(golden), d);
  EXPECT_EQ(d.fromcrc, 0x11223344u);
  EXPECT_EQ(d.tocrc, 0x55667788u);
  EXPECT_EQ(d.msgnum, 7u);
  EXPECT_EQ(d.msgnum2, 9u);
}

TEST(SpitfireRecords, DatGoldenBytesAndDamagedCount) {
  uint8_t out[kSfDatSize];
  std::memset(out, 0x55, sizeof out);
  encodedat("AB", 2, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), kSfDatSize),
            patched(kSfDatSize, {{0, "02 41 42"}}));

  std::string full(kSfDatSize, 'z');
  full[0] = '\xc8';  // 200: more than the record holds
  EXPECT_EQ(decodedat(bytes(full)), std::string(127, 'z'));
  full[0] = 3;
  EXPECT_EQ(decodedat(bytes(full)), "zzz");
}

TEST(SpitfireRecords, StoredTextForm) {
  // "\001" is the byte 1.
  static const struct {
    const char* body;
    const char* stored;
  } cases[] = {
      {"a\r\nb", "a\001b"},
      {"a\n\rb", "a\001b"},
      {"a\rb\nc", "a\001b\001c"},
      {"a\r\r", "a\001\001"},
      {"a\r\n\r\nb", "a\001\001b"},
      {"a\n\r\nb", "a\001\001b"},
      {"\001MSGID: 1\rHi", "@MSGID: 1\001Hi"},
      {"\177\344\002", "\177\344\002"},
  };
  for (const auto& c : cases) EXPECT_EQ(sfstoretext("", c.body), c.stored) << "body: " << c.body;
  EXPECT_EQ(sfstoretext("@MSGFROM 1:2/3\001\001", "Hi\r"), "@MSGFROM 1:2/3\001\001Hi\001");
}

TEST(SpitfireRecords, TextReadBack) {
  // Every line end is a CR again, also before a blank; "@" stays as it is.
  static const struct {
    const char* stored;
    const char* text;
  } cases[] = {
      {"a\001b", "a\rb"},     {"a\001 b", "a\r b"},
      {"a\nb\001", "a\rb\r"}, {"@MSGID: 1\001", "@MSGID: 1\r"},
      {"\001\001 ", "\r\r "},
  };
  for (const auto& c : cases) {
    std::string s = c.stored;
    sfloadtext(s.data(), s.size());
    EXPECT_EQ(s, c.text) << "stored: " << c.stored;
  }
}

// What the writer stores reads back as the text it was given, lines that
// begin with blanks (quotes, the origin line) included.
TEST(SpitfireRecords, StoredTextReadsBackUnchanged) {
  for (const char* body : {
           "Hello\r--- test\r * Origin: Far away (2:250/2)\r",
           " JS> quoted\r  indented\r\r trailing blank \r",
           "no line end",
           " \r \r",
       }) {
    std::string s = sfstoretext("", body);
    sfloadtext(s.data(), s.size());
    EXPECT_EQ(s, body);
  }
}

TEST(SpitfireRecords, FileNames) {
  EXPECT_EQ(sfname(5, "IDX"), "SFMSG05.IDX");
  EXPECT_EQ(sfname(42, "PTR"), "SFMSG42.PTR");
  EXPECT_EQ(sfname(123, "DAT"), "SFMSG123.DAT");
}

}  // namespace
