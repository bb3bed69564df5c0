// The Hudson writer: the records it appends, text blocks, text changes, the
// seatbelt and the fatal ends.
#include "msgbase/hudson/hudsontest.h"

using namespace hudsontest;

namespace {

// Builds zero fill whose NUL bytes count in the string's length, which a plain literal would lose.
// The pad is the field width less what was used: a 36-byte name field holding "All" takes a length
// byte, 3 characters and z(32).
std::string z(size_t n) { return std::string(n, '\0'); }

// Adds nothing to the base fixture; the tests work on its area, msg, cfg and run. The fixture's
// area is board 7, which is why the counters and board sets below are read at index 6.
class HudsonWrite : public basefixture {};

// An echomail and then a netmail message into an empty base, compared byte for
// byte with the records as the file layouts lay them out.
TEST_F(HudsonWrite, EchomailAndNetmailRecords) {
  setkludges("\x01MSGID: 2:250/3 1234abcd\r");
  settail("SEEN-BY: 250/1 3\r\x01PATH: 250/3\r");
  msg.flagsa = kFlagSent | kFlagKillSent;
  ASSERT_TRUE(writehudson(area));

  // A copy of the area with another tag and board, so both messages go into the same base files.
  arearec net = area;
  net.tag = "Netmail";
  net.board = 1;
  setmessage("Hi\r");
  setkludges("\x01INTL 1:1/2 2:250/3\r");
  msg.area = "";
  msg.to = "John Doe";
  msg.from = "Point Five";
  msg.subj = "Re: files";
  // The fourth number is the point. The header record holds only zone, net and node, so point 5
  // shows up in the text as an FMPT line, while destination point 0 gives no TOPT line.
  msg.orig = {2, 250, 3, 5};
  msg.dest = {1, 1, 2, 0};
  msg.datevalue = localsecs(2005, 12, 31, 23, 59, 10);
  msg.flagsa = kFlagPrivate | kFlagReceived | kFlagFile;
  setflavour(kCrash);
  ASSERT_TRUE(writehudson(net));

  // clang-format off
  std::string echohdr =
      unhex("01 00  00 00  00 00  00 00"  // number 1, no replies, never read
            "00 00  01 00"                // start block 0, one block
            "fa 00  01 00  fa 00  03 00"  // to 250/1, from 250/3
            "02 02  00 00"                // zones, cost
            "00 03 07"                    // attributes: kill/sent + sent; board 7
            "05 31 34 3a 30 37"           // "14:07"
            "08 30 33 2d 30 35 2d 39 33"  // "03-05-93"
            "03 41 6c 6c") +
      z(32) + unhex("0a 4a 6f 65 20 53 65 6e 64 65 72") + z(25) +  // "All", "Joe Sender"
      unhex("05 48 65 6c 6c 6f") + z(64) +                          // "Hello"
      unhex("aa 40 00");                                            // arrived on day 64
  // The subject field is 73 bytes: a length byte and 72 for text. Its last three bytes carry the
  // aa mark and the arrival day as a little-endian word, so the zero fill stops short of them: 1 +
  // 9 + 60 + 3 = 73.
  std::string nethdr =
      unhex("02 00  00 00  00 00  00 00"
            "01 00  01 00"                // start block 1, one block
            "01 00  02 00  fa 00  03 00"  // to 1/2, from 250/3
            "01 02  00 00"
            "1c 0c 01"  // netmail + private + received; file + crash; board 1
            "05 32 33 3a 35 39"           // "23:59"
            "08 31 32 2d 33 31 2d 30 35"  // "12-31-05"
            "08 4a 6f 68 6e 20 44 6f 65") +
      z(27) + unhex("0a 50 6f 69 6e 74 20 46 69 76 65") + z(25) +
      unhex("09 52 65 3a 20 66 69 6c 65 73") + z(60) + unhex("aa 40 00");
  // clang-format on
  ASSERT_EQ(echohdr.size(), kHdrSize);
  // Checks the hand-built record first, so that a wrong fill count shows here and not as a long
  // hex mismatch.
  ASSERT_EQ(nethdr.size(), kHdrSize);
  EXPECT_EQ(hex(readbytes(file("MSGHDR.BBS"))), hex(echohdr + nethdr));

  // Each index entry is the message number, low byte first, and then the board.
  EXPECT_EQ(hex(readbytes(file("MSGIDX.BBS"))), hex(unhex("01 00 07  02 00 01")));
  EXPECT_EQ(hex(readbytes(file("MSGTOIDX.BBS"))),
            hex(unhex("03 41 6c 6c") + z(32) + unhex("08 4a 6f 68 6e 20 44 6f 65") + z(27)));

  std::string echotext =
      "\x01MSGID: 2:250/3 1234abcd\rBody text\r\x01SEEN-BY: 250/1 3\r\x01PATH: 250/3\r";
  // The literal is split after \x01 because F is a hex digit: written together, "\x01F" would be
  // read as the single character 1f.
  std::string nettext =
      "\x01INTL 1:1/2 2:250/3\r\x01"
      "FMPT 5\rHi\r";
  // Each 256-byte block starts with the count of characters used, followed by up to 255 characters
  // and zero fill. Here that is 0x42 = 66 and 0x1f = 31.
  EXPECT_EQ(hex(readbytes(file("MSGTXT.BBS"))),
            hex(unhex("42") + echotext + z(255 - 66) + unhex("1f") + nettext + z(255 - 31)));

  // After three words come the two-byte counters of the boards, starting with board 1. Board 1
  // sits at bytes 6 and 7, ten zero bytes cover boards 2 to 6, and board 7 follows at bytes 18 and
  // 19.
  std::string info =
      unhex("00 00  02 00  02 00") + unhex("01 00") + z(10) + unhex("01 00") + z(kInfoSize - 20);
  EXPECT_EQ(hex(readbytes(file("MSGINFO.BBS"))), hex(info));
}

// Each row adds a message to the same base, so the last header is the one to look at. The "hold"
// row expects no netmail bit, so it relies on setmessage undoing the empty msg.area that the
// netmail rows set.
TEST_F(HudsonWrite, AttributeBits) {
  // With bridgein set, sent plus kill/sent stores 0x01 alone; the same flags gave 0x03 in the
  // record test above.
  static const struct {
    const char* name;
    uint8_t flagsa;
    int flavour;
    bool netmail, bridgein;
    uint8_t msgattr, netattr;
  } cases[] = {
      {"plain echomail", 0, kNormal, false, false, 0x00, 0x00},
      {"private received echomail", kFlagPrivate | kFlagReceived, kNormal, false, false, 0x18, 0},
      {"sent", kFlagSent, kNormal, false, false, 0x00, 0x02},
      {"sent into /BRIDGE IN", kFlagSent | kFlagKillSent, kNormal, false, true, 0x00, 0x01},
      {"netmail, file attached", kFlagFile, kNormal, true, false, 0x04, 0x04},
      {"crash", 0, kCrash, true, false, 0x04, 0x08},
      {"immediate is not crash", 0, kImmediate, true, false, 0x04, 0x00},
      {"hold", 0, kHold, false, false, 0x00, 0x00},
  };
  for (const auto& c : cases) {
    setmessage("x\r");
    msg.flagsa = c.flagsa;
    setflavour(c.flavour);
    // An empty msg.area is what makes the message netmail here; the tag of the area record stays
    // as it was.
    if (c.netmail) msg.area = "";
    area.bridgein = c.bridgein;
    ASSERT_TRUE(writehudson(area)) << c.name;
    hudsonimage img = load();
    ASSERT_FALSE(img.hdrs.empty());
    EXPECT_EQ(img.hdrs.back().msgattr, c.msgattr) << c.name;
    EXPECT_EQ(img.hdrs.back().netattr, c.netattr) << c.name;
  }
}

// Kludge part + body + tail in 255-character blocks.
TEST_F(HudsonWrite, TextBlocks) {
  // The parts run on without a gap: 100 + 300 + 200 = 600 characters fill 255 + 255 + 90. The row
  // with 10 + 500 = 510 fills two blocks exactly and must not add an empty third one.
  static const struct {
    size_t kludge, body, tail;
    std::vector<size_t> blocks;  // characters in each block
  } cases[] = {
      {0, 1, 0, {1}},
      {0, 255, 0, {255}},
      {0, 256, 0, {255, 1}},
      {10, 500, 0, {255, 255}},
      {100, 300, 200, {255, 255, 90}},
  };
  for (const auto& c : cases) {
    std::string body(c.body, 'b');
    if (c.tail) body.back() = '\r';  // the tail starts a line
    setmessage(body);
    setkludges(std::string(c.kludge, 'k'));
    settail(std::string(c.tail, '\x01'));  // control bytes: the tail rewrite keeps them as they are
    msg.area = "";                         // netmail: no tail rewrite at all
    // Taken before the write, because the new text must start at the block just behind the present
    // end of the file.
    uint32_t before = static_cast<uint32_t>(readbytes(file("MSGTXT.BBS")).size() / kBlockSize);
    ASSERT_TRUE(writehudson(area)) << c.body;
    hudsonimage img = load();
    const msghdr& h = img.hdrs.back();
    EXPECT_EQ(h.startblock, before) << c.body;
    ASSERT_EQ(h.numblocks, c.blocks.size()) << c.body;
    EXPECT_EQ(img.txt.size(), (before + c.blocks.size()) * kBlockSize) << c.body;
    for (size_t i = 0; i < c.blocks.size(); i++)
      EXPECT_EQ(img.txt[(h.startblock + i) * kBlockSize], c.blocks[i]) << c.body << " block " << i;
    // Comparing with the unsplit text shows that no character is lost or doubled where a block
    // ends.
    EXPECT_EQ(msgtext(img, h), std::string(c.kludge, 'k') + body + std::string(c.tail, '\x01'));
  }
}

// Another program appended to the base while it was open here: the next text
// goes behind what it wrote, at the block the file size gives.
TEST_F(HudsonWrite, NextBlockFollowsTheFile) {
  // This first write leaves the base open here, so a block or message number remembered from it
  // would be out of date after the appends below.
  ASSERT_TRUE(writehudson(area));
  hudsonimage img = load();
  ASSERT_EQ(img.hdrs.size(), 1u);

  // A BBS adds message 2 with three blocks of text (starting at block 1).
  msghdr other = img.hdrs[0];
  other.msgnum = 2;
  other.startblock = 1;
  other.numblocks = 3;
  uint8_t rec[kHdrSize];
  encodehdr(other, rec);
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // record is in the file before the next write.
  std::ofstream(file("MSGHDR.BBS"), std::ios::binary | std::ios::app)
      .write(reinterpret_cast<char*>(rec), kHdrSize);
  // The length is given because the entry holds a zero byte, at which a plain C string would end.
  std::ofstream(file("MSGIDX.BBS"), std::ios::binary | std::ios::app).write("\x02\x00\x07", 3);
  std::ofstream(file("MSGTOIDX.BBS"), std::ios::binary | std::ios::app)
      .write(("\x03"
              "All" +
              z(32))
                 .data(),
             36);
  std::string blocks;
  for (int i = 0; i < 3; i++) blocks += "\xff" + std::string(255, 'o');
  std::ofstream(file("MSGTXT.BBS"), std::ios::binary | std::ios::app) << blocks;
  img.info.high = 2;
  img.info.active = 2;
  img.info.board[6] = 2;
  uint8_t info[kInfoSize];
  encodeinfo(img.info, info);
  // Opening for both input and output keeps the existing file; output alone would cut it to
  // nothing first.
  std::ofstream(file("MSGINFO.BBS"), std::ios::binary | std::ios::in | std::ios::out)
      .write(reinterpret_cast<char*>(info), kInfoSize);

  setmessage("Third message\r");
  ASSERT_TRUE(writehudson(area));
  img = load();
  ASSERT_EQ(img.hdrs.size(), 3u);
  EXPECT_EQ(img.hdrs[2].msgnum, 3);
  // Block 0 belongs to the first message and blocks 1 to 3 to the other program's, so the next is
  // 4. The number 3 likewise comes from the high number 2 now in MSGINFO.BBS.
  EXPECT_EQ(img.hdrs[2].startblock, 4);
  EXPECT_EQ(msgtext(img, img.hdrs[2]), "Third message\r");
  EXPECT_EQ(msgtext(img, img.hdrs[1]), std::string(765, 'o'));
  EXPECT_TRUE(verifybase(img).empty());
}

// A MSGTXT.BBS of 1000 bytes: the next text starts at block 3 (byte 768).
TEST_F(HudsonWrite, PartialLastBlock) {
  // 1000 / 256 is 3 whole blocks and 232 bytes over. The start is rounded down, so the new block
  // overwrites those stray bytes and the file is whole blocks again.
  writebytes(file("MSGTXT.BBS"), std::string(1000, 'x'));
  ASSERT_TRUE(writehudson(area));
  hudsonimage img = load();
  EXPECT_EQ(img.hdrs[0].startblock, 3);
  EXPECT_EQ(msgtext(img, img.hdrs[0]), "Body text\r");
}

// The writer returns true although nothing is stored, so a caller can't take true to mean that a
// record exists. Kludge lines alone don't count as a body, and the board isn't marked as tossed.
TEST_F(HudsonWrite, EmptyBodyWritesNothing) {
  setmessage("");
  setkludges("\x01MSGID: 1:1/1 1\r");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(writehudson(area));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " Null message, not tossed");
  EXPECT_EQ(readbytes(file("MSGHDR.BBS")), "");
  EXPECT_EQ(readbytes(file("MSGTXT.BBS")), "");
  EXPECT_EQ(readbytes(file("MSGINFO.BBS")), z(kInfoSize));
  EXPECT_FALSE(hudsonbases[0].tossedboards.any());

  // Quiet mode drops the notice but leaves the result the same.
  cfg.quiet = true;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(writehudson(area));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// In echomail, a SEEN-BY line without a control byte gets one, empty lines are dropped and a
// missing final return is added. Lines that already start with \x01 or with a space keep their
// beginning.
TEST_F(HudsonWrite, EchomailTailBecomesControlLines) {
  static const struct {
    const char* tail;
    const char* stored;
  } cases[] = {
      {"SEEN-BY: 250/1 3\r\x01PATH: 250/3\r", "\x01SEEN-BY: 250/1 3\r\x01PATH: 250/3\r"},
      {" indented\rSEEN-BY: 1/1", " indented\r\x01SEEN-BY: 1/1\r"},
      {"\r\rSEEN-BY: 1/1\r\r", "\x01SEEN-BY: 1/1\r"},
      {"", ""},
  };
  for (const auto& c : cases) {
    setmessage("b\r");
    settail(c.tail);
    ASSERT_TRUE(writehudson(area));
    hudsonimage img = load();
    EXPECT_EQ(msgtext(img, img.hdrs.back()), std::string("b\r") + c.stored) << c.tail;
    // The rewrite also changes the message in memory, not just the stored copy.
    EXPECT_STREQ(msg.seenby, c.stored);
  }
  // Netmail keeps its tail as it is.
  setmessage("b\r");
  settail("SEEN-BY: 1/1");
  msg.area = "";
  ASSERT_TRUE(writehudson(area));
  // Both temporary images live until the end of the full expression, so the header reference stays
  // valid during the call.
  EXPECT_EQ(msgtext(load(), load().hdrs.back()), "b\rSEEN-BY: 1/1");
}

// The area's tag decides about point lines: "Netmail" in either case or an empty tag gets them,
// TEST.ECHO does not, even with points set. A zero point gives no line. The arrival line depends
// on showarrived alone and comes before the point lines.
TEST_F(HudsonWrite, PointLinesAndArrivalLine) {
  static const struct {
    const char* tag;
    uint16_t origpoint, destpoint;
    bool showarrived;
    const char* kludges;
  } cases[] = {
      {"Netmail", 5, 0, false,
       "\x01"
       "FMPT 5\r"},
      {"Netmail", 0, 0, false, ""},
      {"", 3, 9, false,
       "\x01"
       "FMPT 3\r\x01TOPT 9\r"},
      {"NETMAIL", 0, 7, true,
       "\x01"
       "Arrived 05 Mar 93\r\x01TOPT 7\r"},
      {"TEST.ECHO", 5, 5, false, ""},
      {"TEST.ECHO", 0, 0, true,
       "\x01"
       "Arrived 05 Mar 93\r"},
  };
  run.arrivedline =
      "\x01"
      "Arrived 05 Mar 93\r";
  for (const auto& c : cases) {
    setmessage("b\r");
    area.tag = c.tag;
    msg.orig.point = c.origpoint;
    msg.dest.point = c.destpoint;
    cfg.showarrived = c.showarrived;
    ASSERT_TRUE(writehudson(area)) << c.tag;
    hudsonimage img = load();
    EXPECT_EQ(msgtext(img, img.hdrs.back()), std::string(c.kludges) + "b\r") << c.tag;
  }
}

// The cut is made in msg.subj itself, so the caller sees it too. All 72 characters would fill the
// field and run over the mark and arrival day in its last three bytes; with 67 the day still reads
// back as 64.
TEST_F(HudsonWrite, SubjectCutTo67) {
  msg.subj = std::string(72, 's');
  ASSERT_TRUE(writehudson(area));
  EXPECT_EQ(msg.subj, std::string(67, 's'));
  hudsonimage img = load();
  EXPECT_EQ(img.hdrs[0].subj, std::string(67, 's'));
  EXPECT_EQ(arrivalday(img.hdrs[0]), 64);
}

// Numbering goes on from the high number in MSGINFO.BBS, not from the count of headers: the header
// file is empty, yet the first message gets 41 + 1 = 42. The low number is left alone.
TEST_F(HudsonWrite, NumbersCountersAndBoards) {
  msginfo start;
  start.low = 17;
  start.high = 41;
  start.active = 5;
  start.board[6] = 5;
  uint8_t rec[kInfoSize];
  encodeinfo(start, rec);
  writebytes(file("MSGINFO.BBS"), std::string(reinterpret_cast<char*>(rec), kInfoSize));
  ASSERT_TRUE(writehudson(area));
  arearec other = area;
  // Board 200 is counted at index 199, both in the counters and in tossedboards.
  other.board = 200;
  ASSERT_TRUE(writehudson(other));
  hudsonimage img = load();
  EXPECT_EQ(img.hdrs[0].msgnum, 42);
  EXPECT_EQ(img.hdrs[1].msgnum, 43);
  EXPECT_EQ(img.info.low, 17);
  EXPECT_EQ(img.info.high, 43);
  EXPECT_EQ(img.info.active, 7);
  EXPECT_EQ(img.info.board[6], 6);
  EXPECT_EQ(img.info.board[199], 1);
  EXPECT_TRUE(hudsonbases[0].tossedboards.test(6));
  EXPECT_TRUE(hudsonbases[0].tossedboards.test(199));
  EXPECT_EQ(hudsonbases[0].tossedboards.count(), 2u);
}

TEST_F(HudsonWrite, OnlyHudsonAreas) {
  area.type = kMsgArea;
  EXPECT_FALSE(writehudson(area));
  EXPECT_EQ(readbytes(file("MSGHDR.BBS")), "");
}

// A failed write leaves the base as it was and reports that nothing was stored.
TEST_F(HudsonWrite, FailedWriteIsUndone) {
  // One message is stored first, so that undoing has to bring back real contents and not just
  // empty files.
  ASSERT_TRUE(writehudson(area));
  std::string before[5];
  const char* names[5] = {"MSGHDR.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS", "MSGTXT.BBS", "MSGINFO.BBS"};
  for (int i = 0; i < 5; i++) before[i] = readbytes(file(names[i]));
  static int writes;
  // Each round lets a later write call fail, so the undo is tried with different amounts of the
  // message already in the files.
  for (int failat = 1; failat <= 5; failat++) {
    writes = 0;
    static int fail;
    fail = failat;
    // A lambda without captures converts to the plain function pointer, so the counter and the
    // failing call number have to be static.
    sys.write = [](int fd, const void* buf, size_t n) -> long {
      // Just this one call fails; later ones reach the real write, so the writer can still put old
      // contents back.
      if (++writes == fail) {
        errno = ENOSPC;
        return -1;
      }
      return ::write(fd, buf, n);
    };
    testing::internal::CaptureStdout();
    bool ok = writehudson(area);
    std::string out = testing::internal::GetCapturedStdout();
    resetsyscalls();
    EXPECT_FALSE(ok) << "write " << failat;
    EXPECT_NE(out.find("message not stored"), std::string::npos) << out;
    for (int i = 0; i < 5; i++) EXPECT_EQ(readbytes(file(names[i])), before[i]) << names[i];
  }
  // With the system calls restored, the next write succeeds, and two headers in all show that none
  // of the five failed tries left a record.
  ASSERT_TRUE(writehudson(area));
  EXPECT_TRUE(verifybase(load()).empty());
  EXPECT_EQ(load().hdrs.size(), 2u);
}

// ---------------------------------------------------------------------------
// Fatal ends

using HudsonWriteDeathTest = HudsonWrite;

// Writes a MSGINFO.BBS that claims a given high number, so that the next message gets high + 1
// without thousands of writes. The number must fit in 16 signed bits.
void setinfohigh(const std::string& path, int high) {
  msginfo m;
  m.high = static_cast<int16_t>(high);
  m.active = 1;
  m.board[6] = 1;
  uint8_t rec[kInfoSize];
  encodeinfo(m, rec);
  writebytes(path, std::string(reinterpret_cast<char*>(rec), kInfoSize));
}

TEST_F(HudsonWriteDeathTest, SeatbeltAtRenumberingLimit) {
  // The first message gets 32499 and passes without a warning; the second gets 32500 and sets off
  // the seatbelt.
  setinfohigh(file("MSGINFO.BBS"), 32498);
  ASSERT_TRUE(writehudson(area));  // number 32499
  EXPECT_FALSE(run.warning);
  closehudson();
  // The statement runs in a child process and its standard error is matched, so dup2 sends
  // standard output there too. The exit with 0 is reached only if writehudson returns, and then
  // fails the test by its status.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        writehudson(area);
        std::exit(0);
      },
      testing::ExitedWithCode(10), "\n Warning: Msgbase needs renumbering!\n");
  hudsonimage img = load();
  ASSERT_EQ(img.hdrs.size(), 2u);  // the message that set it off is stored
  EXPECT_EQ(img.hdrs[1].msgnum, 32500);

  // With the seatbelt off, the same base takes number 32501 and the program runs on.
  cfg.seatbelt = false;
  ASSERT_TRUE(writehudson(area));
  EXPECT_EQ(load().hdrs.back().msgnum, 32501);
}

TEST_F(HudsonWriteDeathTest, SeatbeltWhenFull) {
  msginfo m;
  m.high = 10;
  // The high number is far from its own limit, so the count of active messages alone must set off
  // the ending.
  m.active = 16000;
  uint8_t rec[kInfoSize];
  encodeinfo(m, rec);
  writebytes(file("MSGINFO.BBS"), std::string(reinterpret_cast<char*>(rec), kInfoSize));
  EXPECT_EXIT(
      {
        dup2(2, 1);
        writehudson(area);
        std::exit(0);
      },
      testing::ExitedWithCode(10), "\n Warning: Msgbase is full!\n");

  // Text blocks: the next free block reaches 65000.
  writebytes(file("MSGINFO.BBS"), z(kInfoSize));
  // Grows the file with zeros to 64999 blocks. A one-block message then takes block 64999, which
  // makes 65000 the next free one. MSGINFO.BBS was zeroed before, so the active count can't be the
  // cause.
  std::filesystem::resize_file(file("MSGTXT.BBS"), 64999u * kBlockSize);
  EXPECT_EXIT(
      {
        dup2(2, 1);
        writehudson(area);
        std::exit(0);
      },
      testing::ExitedWithCode(10), "Msgbase is full");
}

TEST_F(HudsonWriteDeathTest, LockedBaseIsFatal) {
  // Another program holds MSGINFO.BBS locked and does not let go.
  int h = shareopen(file("MSGINFO.BBS"), kReadWrite, kDenyNone);
  ASSERT_GE(h, 0);
  // The test process holds the lock while the child process tries to write, so the two really
  // compete for it.
  ASSERT_TRUE(lockregion(h, 0, kInfoSize));
  EXPECT_EXIT(
      {
        dup2(2, 1);
        writehudson(area);
        std::exit(0);
      },
      testing::ExitedWithCode(2),
      "\n Fatal file-sharing error: could not lock message base files!\n");
  fileclose(h);
  // The writer gave up before it appended any header.
  EXPECT_EQ(readbytes(file("MSGHDR.BBS")), "");
  // Without share mode nothing is locked, so the same base can be written.
  h = shareopen(file("MSGINFO.BBS"), kReadWrite, kDenyNone);
  ASSERT_TRUE(lockregion(h, 0, kInfoSize));
  run.sharemode = false;
  EXPECT_TRUE(writehudson(area));
  fileclose(h);
}

TEST_F(HudsonWriteDeathTest, MissingBaseFile) {
  // The writer does not create a missing file but ends the program, with the same exit code 2 as
  // for a lock it can't get; the seatbelt uses 10.
  std::filesystem::remove(file("MSGINFO.BBS"));
  EXPECT_EXIT(
      {
        dup2(2, 1);
        writehudson(area);
        std::exit(0);
      },
      testing::ExitedWithCode(2), " Fatal file error:  Message base file MSGINFO.BBS not found!\n");
}

}  // namespace
