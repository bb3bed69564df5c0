// The Synchronet records and texts: FIDO_PTR.DAB, the index header and
// entries, the header date, patterns and the wrapping of body lines.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "msgbase/synchronet/syncbase.h"
#include "platform/platform.h"

namespace {

// Turns a local calendar time into seconds, so the dates expected from syncdate do not depend on
// the time zone of the machine. struct tm counts years from 1900 and months from 0: March 1993
// goes in as 93 and 2. tm_isdst at -1 leaves summer time to be worked out from the date.
uint32_t localsecs(int year, int mon, int day, int hour, int min) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_isdst = -1;
  return static_cast<uint32_t>(makelocal(t));
}

TEST(SyncRecords, PointerIsLittleEndian) {
  uint8_t p[kPtrSize];
  encodeptr(0x2b3c4d5eu, p);
  // p has no terminating zero, so its length is passed along; the low byte 5e comes first.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), kPtrSize), std::string("\x5e\x4d\x3c\x2b"));
  // The top bit is set to show that the high byte is taken as unsigned.
  const uint8_t in[kPtrSize] = {0x01, 0x00, 0x00, 0x80};
  EXPECT_EQ(decodeptr(in), 0x80000001u);
}

TEST(SyncRecords, IndexHeader) {
  // Five decimal digits and eight hex digits, each with CR LF, make 7 + 10 = 17 bytes, the length
  // compared with kIxtHdrSize below.
  EXPECT_EQ(dostext(encodeixthdr(ixthdr{})), "00000\r\n00000000\r\n");
  std::string h = dostext(encodeixthdr(ixthdr{1, 0x2b3c4d5e}));
  EXPECT_EQ(h, "00001\r\n2B3C4D5E\r\n");
  EXPECT_EQ(h.size(), kIxtHdrSize);

  // taken is the number of bytes read, line breaks included: 3 + 9 = 12 for the row with bare LF.
  // In the long row the number ends after 16 characters, at 4, but its whole line is passed over:
  // 19 + 10 = 29.
  static const struct {
    const char* text;
    uint32_t count, lastwrite;
    size_t taken;
  } cases[] = {
      {"00001\r\n2B3C4D5E\r\nFN00100A", 1, 0x2b3c4d5e, 17},
      {"42\n0000abcd\n", 42, 0xabcd, 12},
      {"00000000000000042\r\n00000010\r\n", 4, 0x10, 29},  // 16 characters read
      {"7\r\n", 7, 0, 3},
      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    ixthdr d;
    EXPECT_EQ(decodeixthdr(c.text, d), c.taken) << c.text;
    EXPECT_EQ(d.lastwrite, c.lastwrite) << c.text;
    EXPECT_EQ(d.count, c.count) << c.text;
  }
}

TEST(SyncRecords, IndexEntry) {
  ixtentry e;
  e.name = "FN00A003";
  e.msgtime = 0x2b3c4d5e;
  e.from = "Joe Sender@2:250/3";
  e.written = 0x12345678;
  e.to = "All";
  e.subj = "Hello";
  std::string text = dostext(encodeentry(e));
  EXPECT_EQ(text,
            "FN00A003 2B3C4D5E Joe Sender@2:250/3\r\n"
            "12345678 All\r\n"
            "Hello\r\n");

  ixtentry d = decodeentry("FN00A003 2B3C4D5E Joe Sender@2:250/3", "12345678 All", "Hello");
  EXPECT_EQ(d.name, e.name);
  EXPECT_EQ(d.msgtime, e.msgtime);
  EXPECT_EQ(d.from, e.from);
  EXPECT_EQ(d.written, e.written);
  EXPECT_EQ(d.to, e.to);
  EXPECT_EQ(d.subj, e.subj);

  // Short lines give empty fields, never a read past them.
  ixtentry s = decodeentry("00000001", "1234", "");
  EXPECT_EQ(s.name, "00000001");
  EXPECT_EQ(s.msgtime, 0u);
  EXPECT_EQ(s.from, "");
  EXPECT_EQ(s.to, "");

  // A line break inside a field would shift every later entry.
  e.subj = "Two\nlines";
  // encodeentry ends its lines with LF alone; dostext is what turns them into CR LF.
  e.to = "A\rB";
  EXPECT_EQ(encodeentry(e), "FN00A003 2B3C4D5E Joe Sender@2:250/3\n12345678 A B\nTwo lines\n");
}

TEST(SyncRecords, HeaderDate) {
  // Midnight and noon are the edges of the 12-hour clock: 0:30 prints as 12:30 am and 12:00 as
  // 12:00 pm.
  static const struct {
    int year, mon, day, hour, min;
    const char* text;
  } cases[] = {
      {1993, 3, 5, 14, 5, "Fri Mar 05 1993 02:05 pm"},
      {2005, 12, 31, 0, 30, "Sat Dec 31 2005 12:30 am"},
      {2024, 2, 11, 12, 0, "Sun Feb 11 2024 12:00 pm"},
      {2024, 7, 1, 11, 59, "Mon Jul 01 2024 11:59 am"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(syncdate(localsecs(c.year, c.mon, c.day, c.hour, c.min)), c.text) << c.text;
}

TEST(SyncRecords, Patterns) {
  // Just the first %s is filled, and the text put in is not read as a pattern itself, so its %d
  // stays.
  static const struct {
    const char* pattern;
    const char* out;
  } cases[] = {
      {"Subj: %s", "Subj: Hello %d"},           {"%s", "Hello %d"}, {"no mark", "no mark"},
      {"%d %s %s 100%", "%d Hello %d %s 100%"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fillpattern(c.pattern, "Hello %d"), c.out) << c.pattern;
}

TEST(SyncRecords, BodyWrapping) {
  std::string a60(60, 'a'), b39(39, 'b'), x100(100, 'x');
  std::string w78 = std::string(40, 'w') + " " + std::string(37, 'w');  // 78: not broken
  std::string w79 = std::string(70, 'w') + " " + std::string(8, 'w');   // 79: broken
  std::string far = std::string(85, 'y') + " z";                        // first blank only after 79
  std::string twoblanks = std::string(30, 'c') + " " + std::string(40, 'd') + " " +
                          std::string(20, 'e');  // the last blank within 80 wins
  // A CR LF or LF CR pair counts as one line break, and a last line without a break gets one. The
  // blank at a wrap is dropped. twoblanks has blanks at 30 and 71 and breaks at 71; far has its
  // first blank at 85 and breaks there.
  static const struct {
    std::string in, out;
  } cases[] = {
      {"Hello\r", "Hello\n"},
      {"Hello", "Hello\n"},
      {"one\r\rthree\r", "one\n\nthree\n"},
      {"a\r\nb\n\rc\nd\r", "a\nb\nc\nd\n"},
      {"\r", "\n"},
      {"", ""},
      {a60 + " " + b39 + "\r", a60 + "\n" + b39 + "\n"},
      {w78 + "\r", w78 + "\n"},
      {w79 + "\r", std::string(70, 'w') + "\n" + std::string(8, 'w') + "\n"},
      {x100 + "\r", x100 + "\n"},
      {far + "\r", std::string(85, 'y') + "\nz\n"},
      {twoblanks,
       std::string(30, 'c') + " " + std::string(40, 'd') + "\n" + std::string(20, 'e') + "\n"},
      {std::string(200, 'q') + " " + a60 + " " + b39,
       std::string(200, 'q') + "\n" + a60 + "\n" + b39 + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(wrapbody(c.in.c_str()), c.out) << c.in;
}

}  // namespace
