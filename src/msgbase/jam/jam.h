// The JAM message base: the four files of a base (.JHR headers, .JDT texts,
// .JDX index, .JLR last-read pointers), their little-endian records, and the
// functions that open, lock, read and write a base. The toss writer
// (writejam) and the scanner build on these; nothing here knows the current
// message.
//
// A base is named by its path without an extension ("/var/fido/jam/fidonet");
// the files are that path plus ".jhr", ".jdt", ".jdx" and ".jlr", made in
// lower case, the names the other Linux JAM programs (jamnntpd, crashmail)
// open. Existing files are found in any letter case.
//
// All numbers are little-endian. Times are the local wall-clock time counted
// as seconds since 1970 (the format has no time zone: 12:00 local is stored
// as 12:00 of that day in UTC); jamtime and unixtime convert.
//
// Writers hold the base's lock (one byte at offset 0 of .JHR, the lock every
// JAM program takes) around everything that changes the base, and re-read the
// base header after taking it. Readers do not lock.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

constexpr size_t kJamBaseHdrSize = 1024;  // the base header at the start of .JHR
constexpr size_t kJamMsgHdrSize = 76;     // fixed part of a message header
constexpr size_t kJamSubHdrSize = 8;      // a subfield's ID and length
constexpr size_t kJamIdxSize = 8;         // an index record
constexpr size_t kJamLastSize = 16;       // a last-read record
constexpr uint32_t kJamNone = 0xFFFFFFFFu;  // "no message" offset and CRC in an index record
constexpr uint16_t kJamRevision = 1;
// Subfields larger than this are refused on read (a damaged length would
// otherwise make a reader allocate gigabytes).
constexpr uint32_t kJamMaxSubfields = 16u * 1024u * 1024u;
constexpr uint32_t kJamMaxText = 64u * 1024u * 1024u;
// A .jlr with more records than this (a record per user) is taken as damaged.
constexpr uint32_t kJamMaxLastRecs = 4u * 1024u * 1024u;

// ---------------------------------------------------------------------------
// Base header, 1024 bytes at offset 0 of .JHR:
//
//   off width field
//     0  c[4] signature "JAM\0"
//     4   u32 date the base was created (local seconds since 1970)
//     8   u32 modification counter: incremented by every change
//    12   u32 active messages (not deleted)
//    16   u32 CRC-32 of the base password, 0xFFFFFFFF: none
//    20   u32 number of the first message the index counts from (1 or more)
//    24  1000 reserved, zero
namespace jambaseoff {
constexpr size_t kSig = 0, kCreated = 4, kModCounter = 8, kActive = 12, kPassword = 16,
                 kBaseNum = 20, kReserved = 24, kReservedW = 1000;
}
struct jambasehdr {
  uint32_t datecreated = 0;
  uint32_t modcounter = 0;
  uint32_t activemsgs = 0;
  uint32_t passwordcrc = kJamNone;
  uint32_t basemsgnum = 1;
};
// False when the signature is not "JAM\0"; the fields are decoded anyway.
bool decodejambase(const uint8_t* p, jambasehdr& h);
void encodejambase(const jambasehdr& h, uint8_t* p);  // reserved bytes zero

// ---------------------------------------------------------------------------
// Message header, 76 bytes, followed in .JHR by SubfieldLen bytes of subfields:
//
//   off width field                     off width field
//     0  c[4] signature "JAM\0"          40   u32 DateReceived (by the addressee)
//     4   u16 revision (1)               44   u32 DateProcessed (tossed/scanned)
//     6   u16 reserved                   48   u32 MessageNumber
//     8   u32 SubfieldLen                52   u32 Attribute (kJam* below)
//    12   u32 TimesRead                  56   u32 Attribute2 (reserved)
//    16   u32 MSGIDcrc                   60   u32 TxtOffset in .JDT
//    20   u32 REPLYcrc                   64   u32 TxtLen
//    24   u32 ReplyTo (parent number)    68   u32 PasswordCRC (0xFFFFFFFF: none)
//    28   u32 Reply1st (first reply)     72   u32 Cost
//    32   u32 ReplyNext (next sibling)
//    36   u32 DateWritten
//
// The reply links: a reply's ReplyTo is the number of the message it answers;
// that message's Reply1st is its first reply, and each reply's ReplyNext the
// next reply to the same message (0 ends the chain).
namespace jamhdroff {
constexpr size_t kSig = 0, kRevision = 4, kReservedWord = 6, kSubLen = 8, kTimesRead = 12,
                 kMsgIdCrc = 16, kReplyCrc = 20, kReplyTo = 24, kReply1st = 28, kReplyNext = 32,
                 kWritten = 36, kReceived = 40, kProcessed = 44, kMsgNum = 48, kAttr = 52,
                 kAttr2 = 56, kTxtOffset = 60, kTxtLen = 64, kPassword = 68, kCost = 72;
}

// Attribute bits.
constexpr uint32_t kJamLocal = 0x00000001u;       // written on this system
constexpr uint32_t kJamInTransit = 0x00000002u;   // netmail passing through
constexpr uint32_t kJamPrivate = 0x00000004u;
constexpr uint32_t kJamRead = 0x00000008u;        // read by the addressee
constexpr uint32_t kJamSent = 0x00000010u;        // exported (or not to be exported)
constexpr uint32_t kJamKillSent = 0x00000020u;
constexpr uint32_t kJamArchiveSent = 0x00000040u;
constexpr uint32_t kJamHold = 0x00000080u;
constexpr uint32_t kJamCrash = 0x00000100u;
constexpr uint32_t kJamImmediate = 0x00000200u;
constexpr uint32_t kJamDirect = 0x00000400u;
constexpr uint32_t kJamGate = 0x00000800u;
constexpr uint32_t kJamFileRequest = 0x00001000u;
constexpr uint32_t kJamFileAttach = 0x00002000u;
constexpr uint32_t kJamTruncFile = 0x00004000u;
constexpr uint32_t kJamKillFile = 0x00008000u;
constexpr uint32_t kJamReceiptReq = 0x00010000u;
constexpr uint32_t kJamConfirmReq = 0x00020000u;
constexpr uint32_t kJamOrphan = 0x00040000u;
constexpr uint32_t kJamEncrypt = 0x00080000u;
constexpr uint32_t kJamCompress = 0x00100000u;
constexpr uint32_t kJamEscaped = 0x00200000u;
constexpr uint32_t kJamFpu = 0x00400000u;
constexpr uint32_t kJamTypeLocal = 0x00800000u;   // a local-only area
constexpr uint32_t kJamTypeEcho = 0x01000000u;    // echomail
constexpr uint32_t kJamTypeNet = 0x02000000u;     // netmail
constexpr uint32_t kJamNoDisp = 0x20000000u;
constexpr uint32_t kJamLocked = 0x40000000u;
constexpr uint32_t kJamDeleted = 0x80000000u;

// A subfield, kJamSubHdrSize bytes plus its data:
//
//   off width field
//     0   u16 LoID (kJamSub* below)
//     2   u16 HiID (0)
//     4   u32 DatLen
//     8   DatLen bytes of data (text without NUL or line end)
namespace jamsuboff {
constexpr size_t kLoId = 0, kHiId = 2, kDatLen = 4, kData = 8;
}
constexpr uint16_t kJamSubOAddress = 0;    // "zone:net/node.point" of the sender
constexpr uint16_t kJamSubDAddress = 1;    // the same of the addressee (netmail)
constexpr uint16_t kJamSubSender = 2;
constexpr uint16_t kJamSubReceiver = 3;
constexpr uint16_t kJamSubMsgId = 4;       // MSGID value, without "MSGID: "
constexpr uint16_t kJamSubReplyId = 5;     // REPLY value
constexpr uint16_t kJamSubSubject = 6;
constexpr uint16_t kJamSubPid = 7;
constexpr uint16_t kJamSubTrace = 8;       // a Via line's value
constexpr uint16_t kJamSubEnclFile = 9;
constexpr uint16_t kJamSubEnclFileAlias = 10;
constexpr uint16_t kJamSubEnclFreq = 11;
constexpr uint16_t kJamSubEnclFileWild = 12;
constexpr uint16_t kJamSubEnclIndirect = 13;
constexpr uint16_t kJamSubEmbinDat = 1000;
constexpr uint16_t kJamSubFtsKludge = 2000;  // any other control line, without its ^A
constexpr uint16_t kJamSubSeenBy = 2001;     // a SEEN-BY line's value (2D addresses)
constexpr uint16_t kJamSubPath = 2002;       // a PATH line's value
constexpr uint16_t kJamSubFlags = 2003;      // FLAGS value
constexpr uint16_t kJamSubTzUtc = 2004;      // TZUTC value ("0100", "-0500")

struct jamsubfield {
  uint16_t loid = 0;
  uint16_t hiid = 0;
  std::string data;
};

struct jammsghdr {
  uint16_t revision = kJamRevision;
  uint16_t reservedword = 0;
  uint32_t subfieldlen = 0;  // set by encodejamsubs' caller: bytes of the subfields
  uint32_t timesread = 0;
  uint32_t msgidcrc = kJamNone;
  uint32_t replycrc = kJamNone;
  uint32_t replyto = 0;
  uint32_t reply1st = 0;
  uint32_t replynext = 0;
  uint32_t datewritten = 0;
  uint32_t datereceived = 0;
  uint32_t dateprocessed = 0;
  uint32_t msgnum = 0;
  uint32_t attr = 0;
  uint32_t attr2 = 0;
  uint32_t txtoffset = 0;
  uint32_t txtlen = 0;
  uint32_t passwordcrc = kJamNone;
  uint32_t cost = 0;
  std::vector<jamsubfield> subs;  // in file order
};
// The fixed 76 bytes; false when the signature is not "JAM\0".
bool decodejamhdr(const uint8_t* p, jammsghdr& h);
void encodejamhdr(const jammsghdr& h, uint8_t* p);

enum class jamresult {
  kOk,
  kTruncated,  // the file ends inside the record (or before it)
  kCorrupt,    // the bytes are there but make no sense (signature, lengths)
  kNoMessage,  // the number has no message (beyond the index, or deleted from it)
  kIoError,    // the system refused (syserror() says why)
};
const char* jamresulttext(jamresult r);  // "truncated", "corrupt", ...

// The subfields of a header from the SubfieldLen bytes after it. A subfield
// whose length runs past the end is kCorrupt; the ones before it are kept.
jamresult decodejamsubs(const uint8_t* p, size_t n, std::vector<jamsubfield>& out);
std::string encodejamsubs(const std::vector<jamsubfield>& subs);
// The same for the `n` bytes that follow a header in .JHR (fewer than
// `declared`, its SubfieldLen, at the end of the file), also taking the form
// jamnntpd 1.3 writes on 64-bit systems: its SubfieldLen counts 16 bytes for
// each subfield's 8-byte head, so the subfields end 8 bytes per subfield
// early, where the next header (or the file's end) follows. `used` is the
// bytes the subfields take.
jamresult decodejamsubsin(const uint8_t* p, size_t n, uint32_t declared, std::vector<jamsubfield>& out,
                          size_t& used);

// The first subfield of an ID, or null; adding appends one.
const std::string* jamfield(const jammsghdr& h, uint16_t loid);
void jamaddfield(jammsghdr& h, uint16_t loid, const std::string& data);

// ---------------------------------------------------------------------------
// Index record (.JDX), 8 bytes; record i is message basemsgnum + i:
//
//   off width field
//     0   u32 CRC of the receiver's name in lower case (jamcrc)
//     4   u32 offset of the message header in .JHR
//
// Both 0xFFFFFFFF: no message with this number (deleted).
namespace jamidxoff {
constexpr size_t kUserCrc = 0, kHdrOffset = 4;
}
struct jamidx {
  uint32_t usercrc = kJamNone;
  uint32_t hdroffset = kJamNone;
};
void decodejamidx(const uint8_t* p, jamidx& r);
void encodejamidx(const jamidx& r, uint8_t* p);

// Last-read record (.JLR), 16 bytes, one per user:
//
//   off width field
//     0   u32 CRC of the user's name in lower case (jamcrc)
//     4   u32 user number
//     8   u32 number of the message last read
//    12   u32 highest number read
namespace jamlastoff {
constexpr size_t kUserCrc = 0, kUserId = 4, kLastRead = 8, kHighRead = 12;
}
struct jamlastread {
  uint32_t usercrc = 0;
  uint32_t userid = 0;
  uint32_t lastread = 0;
  uint32_t highread = 0;
};
void decodejamlast(const uint8_t* p, jamlastread& r);
void encodejamlast(const jamlastread& r, uint8_t* p);

// The format's CRC-32 (reflected 0xEDB88320, start 0xFFFFFFFF, no final
// inversion) over the text with A-Z in lower case: the receiver CRC of the
// index, the user CRC of the last-read file, MSGIDcrc and REPLYcrc.
uint32_t jamcrc(const std::string& s);

// Seconds since 1970 (UTC) to the format's local wall-clock seconds and back.
uint32_t jamtime(uint32_t unixseconds);
uint32_t unixtime(uint32_t jamseconds);

// ---------------------------------------------------------------------------
// An open base.

struct jambase {
  std::string path;     // as given to jamopen, without an extension
  int fhdr = -1;        // .JHR
  int ftxt = -1;        // .JDT
  int fidx = -1;        // .JDX
  int flast = -1;       // .JLR (opened with the base when writing, else when first needed)
  bool writable = false;
  bool locked = false;
  jambasehdr hdr;       // as last read (jamreadbase) or written
  std::string error;    // why the last jamappend failed
};

enum class jamopenmode {
  kRead,       // existing base, read only
  kWrite,      // existing base, read and write
  kCreate,     // read and write; missing files are made (an empty base)
};
// Opens the base's .JHR, .JDT and .JDX (and .JLR when writing) and reads
// the base header. kCreate and kWrite make missing .JDT, .JDX and .JLR files
// (other programs refuse a base without one of the four); kCreate also a
// missing .JHR with the header of a new base (under the lock).
// Gives kNoMessage when the base does not exist (kRead, kWrite), kCorrupt
// when .JHR is no JAM base, kTruncated when it is shorter than its header,
// kIoError when a file cannot be opened; the base is closed then.
jamresult jamopen(jambase& b, const std::string& path, jamopenmode mode);
void jamclose(jambase& b);  // releases the lock too
// A file name of the base: path + ext (ext ".jhr" and so on).
std::string jamfilename(const std::string& path, const char* ext);

// The lock: tries a few times with growing waits (another program holds it
// for a moment). False when it stays taken. Before the first wait whatever
// the run holds that others may wait for is let go (letgobeforewait), so
// that two writers that each hold a base never wait for each other.
// jamlockorexit ends the run as the other bases do ("Fatal file-sharing
// error").
bool jamlock(jambase& b);
void jamlockorexit(jambase& b);
void jamunlock(jambase& b);

// Reads or writes the base header (b.hdr). Writers read it again after
// taking the lock; jamwritebase notes the old bytes in the toss journal.
jamresult jamreadbase(jambase& b);
bool jamwritebase(jambase& b);

// The number of index records and the highest message number
// (basemsgnum + count - 1; basemsgnum - 1 for an empty base).
uint32_t jamcount(const jambase& b);
uint32_t jamhighest(const jambase& b);

// The index record of a message number.
jamresult jamreadidx(const jambase& b, uint32_t msgnum, jamidx& r);
// Reads index records from `first` on, at most `max`, in one read.
jamresult jamreadidxs(const jambase& b, uint32_t first, size_t max, std::vector<jamidx>& out);
bool jamwriteidx(jambase& b, uint32_t msgnum, const jamidx& r);  // journalled

// A message header with its subfields: by number (through the index), or at
// an offset of .JHR (for a walk of the file: `next` is the offset after it).
// The index position is the message's number; a MessageNumber field that
// differs is left as it is read (jamnntpd 1.3 on 64-bit systems counts the
// index in 16-byte steps and numbers what it posts from half the count).
jamresult jamreadmsg(const jambase& b, uint32_t msgnum, jammsghdr& h);
jamresult jamreadhdrat(const jambase& b, uint32_t off, jammsghdr& h, uint32_t* next = nullptr);
// The text of a message (TxtLen bytes at TxtOffset of .JDT), CR line ends.
jamresult jamreadtext(const jambase& b, const jammsghdr& h, std::string& text);

// Appends a message under the lock (the caller holds it and has re-read the
// base header): the text to .JDT, the header with h.subs to .JHR, its index
// record, and the base header with the active count and modification counter
// raised. Sets h.msgnum, h.txtoffset, h.txtlen and h.subfieldlen. Before each
// write the toss journal is told how to undo it; a failed write cuts every
// file back to where it was and gives the base header back (false; b.error
// tells why and `failed` which file, "full" when the base's 32-bit offsets
// or numbers would overflow).
bool jamappend(jambase& b, jammsghdr& h, const std::string& text, const char** failed = nullptr);

// Messages appended in memory under the lock and written together: the
// texts, headers and index records of all of them in one write per file,
// the headers changed in place (reply links) and the base header once.
// Numbers and offsets are given out as the files will hold them, so the
// lock is held from jamheldbegin until they are written.
struct jamheld {
  int64_t txtend = 0, hdrend = 0, idxend = 0, idxlen = 0;  // the files' ends when it began
  uint8_t oldbase[kJamBaseHdrSize] = {};  // the base header's bytes then
  jambasehdr base;                        // as it will be written
  std::string txt, hdr, idx;              // the records held
  std::vector<uint32_t> at;               // each held message's header: its offset in `hdr`
  struct patch {
    uint8_t old[kJamMsgHdrSize];
    uint8_t now[kJamMsgHdrSize];
  };
  std::map<uint32_t, patch> patches;  // headers in the file changed, by offset
  // What the batch has read of the file, which holds still under the lock:
  // the header offsets of index records by number, fixed headers by offset.
  std::unordered_map<uint32_t, uint32_t> offsets;
  std::unordered_map<uint32_t, std::array<uint8_t, kJamMsgHdrSize>> fixed;
  // What jamheldback returns to: the state at the last jamheldmark, and the
  // header changes made since (each one's bytes before it).
  struct change {
    bool inheld;
    uint32_t where;  // offset in `hdr`, or of the header in the file
    bool added;      // the patch was made by the change
    uint8_t before[kJamMsgHdrSize];
  };
  struct {
    size_t txt = 0, hdr = 0, idx = 0, count = 0, patches = 0;
    jambasehdr base;
  } mark;
  std::vector<change> changes;
};
// Under the lock: reads the base header (b.hdr) and the files' ends and
// starts an empty batch. kIoError (syserror() says why) or the header's fault.
jamresult jamheldbegin(jambase& b, jamheld& held, const char** failed = nullptr);
// Appends a message to the batch as jamappend does to the files (sets the
// same fields; false with `failed` "full" when the base cannot take it).
bool jamheldadd(jambase& b, jamheld& held, jammsghdr& h, const std::string& text,
             const char** failed = nullptr);
// The number the first held message has (or will have).
uint32_t jamheldfirst(const jambase& b, const jamheld& held);
// The fixed part of a message header as it is with the batch: a held
// message's, or one in the file changed by the batch; set changes it there.
jamresult jamheldfixed(const jambase& b, jamheld& held, uint32_t msgnum, jammsghdr& h);
bool jamheldset(const jambase& b, jamheld& held, uint32_t msgnum, const jammsghdr& h);
// A message of the file with its subfields (jamreadmsg), its index record
// looked up once a batch.
jamresult jamheldmsg(const jambase& b, jamheld& held, uint32_t msgnum, jammsghdr& h);
// A message's changes are undone: the batch goes back to the last mark.
void jamheldmark(jamheld& held);
void jamheldback(jamheld& held);
// The toss journal's notes for writing the batch (the caller collects them
// in one journal write, jhold/jflush), then the writes. A failed write cuts
// the files back and gives the headers back (false; b.error and `failed`
// tell why). Written or not, the batch is empty afterwards.
void jamheldnotes(const jambase& b, const jamheld& held);
bool jamheldwrite(jambase& b, jamheld& held, const char** failed = nullptr);

// Writes the fixed 76 bytes of a header in place at `off` (attributes, reply
// links, DateReceived); the subfields stay. Journalled. Writers that change
// the base this way raise the modification counter with jamwritebase.
bool jamupdatehdr(jambase& b, uint32_t off, const jammsghdr& h);

// Last-read records: by user CRC (jamcrc of the name). Reading a missing
// record gives kNoMessage; writing one replaces the user's record or adds it.
jamresult jamreadlast(jambase& b, uint32_t usercrc, jamlastread& r);
bool jamwritelast(jambase& b, const jamlastread& r);
