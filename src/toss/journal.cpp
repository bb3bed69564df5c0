// The toss journal: undo notes for the message being tossed and the resume
// point of the packet, in VELMARIS.JNL in the start directory.
//
// The file is a header, the slots of the packets tossed but not yet deleted
// (from offset 64), and from offset 4096 the notes of the current message:
//
//   header, 64 bytes                     note, 44 bytes + path + data + 4
//   off width field                      off width field
//     0  c[4] "VMJ2"                       0  u32  sequence number of its message
//     4  u32  sequence number              4  u8   kind (knote*)
//     8  u32  state (kidle/kopen/ksettled) 5  u8   flags (kFlag*)
//    12  u32  offset of the message        6  u16  path length
//    16  u64  packet device                8  u64  device of the file (0: not known)
//    24  u64  packet inode                16  u64  inode of the file
//    32  u64  packet size                 24  i64  length to cut back to (-1: none)
//    40  u32  CRC-32 of the packet header 32  i64  offset of the saved bytes
//    44  c[16] packet name                40  u32  length of the saved bytes
//    60  u32  CRC-32 of bytes 0..59       44       path, saved bytes, CRC-32 of all before
//
// A cut note's offset is where this run's write ends (0: not known); a
// cut note with kFlagAfter tells the bytes this run appends by their length,
// CRC-32 and first bytes (cut only while they are there); a restore note with kFlagAfter holds the old bytes and
// then the new ones; a
// pair note's device and inode fields hold the size of the file this run
// made and the CRC-32 of its first kPairCrcLen bytes.
//
// A note counts only while its sequence number is the header's and its CRC
// holds, so the notes of an earlier message that still lie behind the header
// are never applied. A new message rewrites the header before its first note.
//
//   slot of a tossed packet, 64 bytes (kSlots of them; a free one is zeros)
//   off width field
//     0  c[4] "VMJD"
//     4  u32  CRC-32 of the packet header
//     8  u64  packet device
//    16  u64  packet inode
//    24  u64  packet size
//    32  c[16] packet name
//    48       zeros
//    60  u32  CRC-32 of bytes 0..59
//
// A tossed packet is deleted only once everything written for it is on disk.
// That flush (syncfs) waits for the disk, so it is made for several packets
// at once, and in the background while the toss goes on: a packet whose
// messages are all stored gets a slot, and the packets in the slots when a
// flush starts are deleted once it has ended (a run that dies first leaves
// them to the next run, which flushes and deletes them before anything
// else). A packet that gets its slot while a flush runs waits for the next. A journal of the first form ("VMJ1") has no slots, and its
// notes start right behind the header.
#include "toss/journal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/bytes.h"
#include "support/strutil.h"
#include "toss/pkt.h"

namespace {

constexpr size_t kHdrSize = 64;
constexpr size_t kSlotsAt = 64;
constexpr size_t kSlotSize = 64;
constexpr size_t kSlots = 62;
constexpr size_t kNotesAt = 4096;     // behind the slots
constexpr size_t kOldNotesAt = 64;    // a "VMJ1" journal's
// A flush is made once this many packets wait for it, or this long after the
// one before; a power cut may cost the work since the last one.
constexpr size_t kBatchPackets = 32;
constexpr uint64_t kBatchMs = 10000;
constexpr size_t kNoteFixed = 44;
constexpr size_t kNameWidth = 16;
constexpr uint32_t kMaxNoteData = 64u * 1024u * 1024u;
constexpr int64_t kOwnerLock = int64_t{1} << 40;  // the byte the owning run holds locked
constexpr uint64_t kOwnerWaitMs = 3000;
// A file of a pair note is told by its size and the CRC-32 of its first
// bytes (a message file's header and the start of its text).
constexpr size_t kPairCrcLen = 256;
constexpr size_t kAppendHead = 64;      // first bytes of an append a cut note keeps
constexpr size_t kMapLen = 256 * 1024;  // the part of the file kept mapped (notes beyond: written)

enum : uint32_t { kIdle = 0, kOpen = 1, kSettled = 2 };
enum : uint8_t { kNoteCut = 1, kNotePacket = 2, kNoteRestore = 3, kNoteCreate = 4, kNotePair = 5 };
enum : uint8_t { kFlagAfter = 1, kFlagGuard = 2 };

namespace hdroff {
constexpr size_t kMagic = 0, kSeq = 4, kState = 8, kOffset = 12, kDev = 16, kIno = 24, kSize = 32,
                 kHdrCrc = 40, kName = 44, kCrc = 60;
}
namespace noteoff {
constexpr size_t kSeq = 0, kKind = 4, kFlags = 5, kPathLen = 6, kDev = 8, kIno = 16, kLen = 24, kOff = 32,
                 kDataLen = 40;
}

void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  put32(p + 4, static_cast<uint32_t>(v >> 32));
}
uint64_t get64(const uint8_t* p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }

struct jheader {
  size_t notesat = kNotesAt;  // where its notes start
  uint32_t seq = 0;
  uint32_t state = kIdle;
  uint32_t offset = 0;
  pktidentity id;
  std::string name;
};

struct jnote {
  uint8_t kind = 0;
  uint8_t flags = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t len = -1;
  int64_t off = 0;
  std::string path;
  std::string data;
};

std::string encodeheader(const jheader& h) {
  uint8_t b[kHdrSize] = {};
  std::memcpy(b + hdroff::kMagic, "VMJ2", 4);
  put32(b + hdroff::kSeq, h.seq);
  put32(b + hdroff::kState, h.state);
  put32(b + hdroff::kOffset, h.offset);
  put64(b + hdroff::kDev, h.id.dev);
  put64(b + hdroff::kIno, h.id.ino);
  put64(b + hdroff::kSize, h.id.size);
  put32(b + hdroff::kHdrCrc, h.id.hdrcrc);
  putzstr(b + hdroff::kName, kNameWidth, h.name);
  put32(b + hdroff::kCrc, textcrc(b, hdroff::kCrc));
  return std::string(reinterpret_cast<const char*>(b), kHdrSize);
}

bool decodeheader(const uint8_t* b, jheader& h) {
  bool old = std::memcmp(b, "VMJ1", 4) == 0;
  if ((!old && std::memcmp(b, "VMJ2", 4) != 0) || get32(b + hdroff::kCrc) != textcrc(b, hdroff::kCrc))
    return false;
  h.notesat = old ? kOldNotesAt : kNotesAt;
  h.seq = get32(b + hdroff::kSeq);
  h.state = get32(b + hdroff::kState);
  h.offset = get32(b + hdroff::kOffset);
  h.id.dev = get64(b + hdroff::kDev);
  h.id.ino = get64(b + hdroff::kIno);
  h.id.size = get64(b + hdroff::kSize);
  h.id.hdrcrc = get32(b + hdroff::kHdrCrc);
  h.name = getzstr(b + hdroff::kName, kNameWidth);
  return h.state <= kSettled;
}

// Where a tossed packet is on its way to be deleted: waiting for a flush,
// in the flush that runs (covered by it once it ends), flushed (deleted
// next, or its deletion failed and is tried again after the next flush).
enum class slotstage { kWaiting, kInFlush, kFlushed };

// A packet tossed and waiting for the flush before it is deleted.
struct donepacket {
  std::string name;
  pktidentity id;
  bool used = false;
  slotstage stage = slotstage::kWaiting;
};

void encodeslot(const donepacket& d, uint8_t* b) {
  std::memset(b, 0, kSlotSize);
  if (!d.used) return;
  std::memcpy(b, "VMJD", 4);
  put32(b + 4, d.id.hdrcrc);
  put64(b + 8, d.id.dev);
  put64(b + 16, d.id.ino);
  put64(b + 24, d.id.size);
  putzstr(b + 32, kNameWidth, d.name);
  put32(b + 60, textcrc(b, 60));
}

bool decodeslot(const uint8_t* b, donepacket& d) {
  if (std::memcmp(b, "VMJD", 4) != 0 || get32(b + 60) != textcrc(b, 60)) return false;
  d.used = true;
  d.id.hdrcrc = get32(b + 4);
  d.id.dev = get64(b + 8);
  d.id.ino = get64(b + 16);
  d.id.size = get64(b + 24);
  d.name = getzstr(b + 32, kNameWidth);
  return true;
}

std::string encodenote(uint32_t seq, const jnote& n) {
  std::string out;
  out.reserve(kNoteFixed + n.path.size() + n.data.size() + 4);
  out.resize(kNoteFixed);
  uint8_t* b = reinterpret_cast<uint8_t*>(out.data());
  put32(b + noteoff::kSeq, seq);
  b[noteoff::kKind] = n.kind;
  b[noteoff::kFlags] = n.flags;
  put16(b + noteoff::kPathLen, static_cast<uint16_t>(n.path.size()));
  put64(b + noteoff::kDev, n.dev);
  put64(b + noteoff::kIno, n.ino);
  put64(b + noteoff::kLen, static_cast<uint64_t>(n.len));
  put64(b + noteoff::kOff, static_cast<uint64_t>(n.off));
  put32(b + noteoff::kDataLen, static_cast<uint32_t>(n.data.size()));
  out += n.path;
  out += n.data;
  uint8_t crc[4];
  put32(crc, textcrc(out.data(), out.size()));
  out.append(reinterpret_cast<const char*>(crc), 4);
  return out;
}

struct jstate {
  int fh = -1;
  char* map = nullptr;  // the first kMapLen bytes of the file, when mapped
  std::string path;  // the journal, native and absolute
  jheader hdr;       // as it is (or is about to be) on disk
  bool msgopen = false;     // notes are taken for the current message
  bool exporting = false;   // ... which is a scanned message being exported
  bool hdrdirty = false;    // the header goes out with the next note
  int64_t noteend = kNotesAt;  // where the next note goes
  bool holding = false;
  std::string pending;             // notes collected by jhold
  std::vector<jnote> current;      // the notes of the open entry, for journalundo
  // Changes held back by writers (jdefer): the entry spans messages. Several
  // writers may hold at once (a Hudson base and message files, say).
  std::vector<jflushfn> deferred;
  bool heldbefore = false;    // the notes being taken belong to the messages before the current one
  bool spanends = false;     // a note was taken that ends the span of held changes (see emit)
  bool heldsettle = false;    // the writer's writes, once done, settle the entry at:
  uint32_t heldsettleat = 0;
  size_t msgstart = 0;     // where the current message's notes begin in `current`
  uint32_t msgoffset = 0;  // the current message's offset (the entry's is its first)
  const std::vector<jnote>* undoing = nullptr;  // the notes of a failed message, while its writers write
  bool writefailed = false;        // reported once
  // The resume point found at start-up.
  bool haveresume = false;
  std::string resumename;
  pktidentity resumeid;
  uint32_t resumeoffset = 0;
  // What is known of open handles.
  struct known {
    uint64_t serial = 0;
    fileident id;
    std::string path;
  };
  std::unordered_map<int, known> handles;
  // File systems written since the last flush (device -> a path on it), and
  // the devices of directories files were made in.
  std::map<uint64_t, std::string> devices;
  std::unordered_map<std::string, uint64_t> dirdevs;
  // The slots of packets tossed and not yet deleted, and when the last
  // flush was made.
  donepacket done[kSlots];
  uint64_t lastflush = 0;  // when the last flush started
  bool flushing = false;   // a flush runs in the background
  bool flushdone = false;  // one has ended since its packets were last given
};
jstate jn;

bool writeout(const std::string& bytes, int64_t at) {
  if (jn.fh < 0) return false;
  // Stored through the mapping, a note costs no system call; it is in the
  // file all the same the moment it is stored, killed or not.
  if (jn.map && at >= 0 && static_cast<uint64_t>(at) + bytes.size() <= kMapLen) {
    std::memcpy(jn.map + at, bytes.data(), bytes.size());
    return true;
  }
  if (filewriteat(jn.fh, bytes.data(), bytes.size(), at)) return true;
  if (!jn.writefailed) {
    jn.writefailed = true;
    conmsg(" Error: can't write the toss journal %s (%s)\n", jn.path.c_str(), syserror());
    logmsg(1, "Can't write the toss journal %s: %s", jn.path.c_str(), syserror());
  }
  return false;
}

void writeheader() {
  jn.hdrdirty = false;
  jn.noteend = kNotesAt;
  writeout(encodeheader(jn.hdr), 0);
}

void writeslot(size_t i) {
  uint8_t b[kSlotSize];
  encodeslot(jn.done[i], b);
  writeout(std::string(reinterpret_cast<const char*>(b), kSlotSize),
           static_cast<int64_t>(kSlotsAt + i * kSlotSize));
}

// Writes encoded notes behind the ones before; the first notes of a message
// go out right after its header.
void putnotes(std::string bytes) {
  if (jn.hdrdirty) writeheader();
  if (writeout(bytes, jn.noteend)) jn.noteend += static_cast<int64_t>(bytes.size());
}

void emit(const jnote& n) {
  if (jn.fh < 0 || !jn.msgopen) return;
  // Held changes make an entry span messages, which a kill takes back
  // together. Files made whole (message files, packets to links) are always
  // taken back whole; a cut or restore is of a file that other programs may
  // write into as well (a message base), whose undo leaves their writes
  // behind ours, and ours then stay: no more than one message of the span
  // may be such, so the span ends at the next boundary.
  if (n.kind == kNoteCut || n.kind == kNoteRestore) jn.spanends = true;
  if (jn.heldbefore) {
    // Not the current message's: a failed store of it leaves them.
    jn.current.insert(jn.current.begin() + static_cast<std::ptrdiff_t>(jn.msgstart), n);
    jn.msgstart++;
  } else {
    jn.current.push_back(n);
  }
  std::string bytes = encodenote(jn.hdr.seq, n);
  if (jn.holding) {
    jn.pending += bytes;
    return;
  }
  putnotes(std::move(bytes));
}

void notedevice(uint64_t dev, const std::string& path) {
  if (!jn.devices.count(dev)) jn.devices[dev] = path;
}

// Identity and path of an open handle, asked of the system once per open.
const jstate::known* knownhandle(int h) {
  uint64_t serial = handleserial(h);
  auto it = jn.handles.find(h);
  if (it != jn.handles.end() && serial != 0 && it->second.serial == serial) return &it->second;
  if (serial == 0) return nullptr;  // not a handle of the layer
  jstate::known k;
  k.serial = serial;
  if (!handleident(h, k.id)) return nullptr;
  k.path = handlepath(h);
  if (k.path.empty() || k.path[0] != '/') return nullptr;
  jn.handles[h] = k;
  return &jn.handles[h];
}

std::string dirof(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

void notecreatedir(const std::string& full) {
  std::string dir = dirof(full);
  auto it = jn.dirdevs.find(dir);
  if (it != jn.dirdevs.end()) {
    notedevice(it->second, dir);
    return;
  }
  fileident id;
  if (!pathident(dir, id, true)) return;
  jn.dirdevs[dir] = id.dev;
  notedevice(id.dev, dir);
}

// Opens a file named by a note for the undo, only when it is still the file
// the note was taken of. Within the run that took the note the file may be
// open here already (a packet held open, denying others writing): that
// handle is used, and `own` says so.
int openfornote(const jnote& n, fileident& now, bool& own) {
  own = false;
  if (!pathident(n.path, now)) return -1;
  if (n.ino != 0 && (now.dev != n.dev || now.ino != n.ino)) return -1;
  int h = shareopen(n.path, kReadWrite, kDenyNone, kOpenNoFollow);
  if (h >= 0) return h;
  for (const auto& k : jn.handles) {
    if (k.second.id.dev != now.dev || k.second.id.ino != now.ino) continue;
    if (handleserial(k.first) != k.second.serial) continue;
    own = true;
    return k.first;
  }
  return -1;
}

void closefornote(int h, bool own) {
  if (!own) fileclose(h);
}

// True when the file of a pair note holds the bytes this run made.
bool ourfile(const jnote& n, const fileident& now) {
  if (now.size != n.dev || now.size > kMaxNoteData) return false;
  int h = shareopen(n.path, kRead, kDenyNone, kOpenNoFollow);
  if (h < 0) return false;
  std::string bytes(static_cast<size_t>(now.size), '\0');
  long got = filereadat(h, bytes.data(), bytes.size(), 0);
  fileclose(h);
  return got == static_cast<long>(bytes.size()) &&
         textcrc(bytes.data(), std::min(bytes.size(), kPairCrcLen)) == n.ino;
}

// Gives one file back as the note says; false when that failed.
// True when the bytes of the file from a cut note's length on are this
// run's, as its data tell them: u32 length, u32 CRC-32 of all of them, and
// their first bytes (at most kAppendHead). The whole append is told by its
// CRC, a torn one by its first bytes.
bool holdsours(int h, const jnote& n, uint64_t size) {
  if (n.data.size() < 8) return true;
  const uint8_t* d = reinterpret_cast<const uint8_t*>(n.data.data());
  uint64_t len = get32(d), have = size - static_cast<uint64_t>(n.len);
  std::string head = n.data.substr(8);
  if (have > len) return false;
  std::string bytes(static_cast<size_t>(have == len ? len : std::min<uint64_t>(have, head.size())), '\0');
  if (filereadat(h, bytes.data(), bytes.size(), n.len) != static_cast<long>(bytes.size())) return false;
  if (have == len) return textcrc(bytes.data(), bytes.size()) == get32(d + 4);
  return head.compare(0, bytes.size(), bytes) == 0;
}

// A guarded note's data begin with its guard: u16 path length, the path,
// u64 offset, u32 length, u32 CRC-32 of the bytes the file must hold there
// as its last bytes. The note applies only while it holds them so (nothing
// written behind them); `inner` is the note without the guard.
bool guardholds(const jnote& n, jnote& inner) {
  inner = n;
  inner.flags = static_cast<uint8_t>(n.flags & ~kFlagGuard);
  const uint8_t* d = reinterpret_cast<const uint8_t*>(n.data.data());
  if (n.data.size() < 2) return false;
  size_t plen = get16(d);
  if (n.data.size() < 2 + plen + 16) return false;
  std::string path = n.data.substr(2, plen);
  int64_t off = static_cast<int64_t>(get64(d + 2 + plen));
  uint32_t len = get32(d + 2 + plen + 8), crc = get32(d + 2 + plen + 12);
  inner.data = n.data.substr(2 + plen + 16);
  if (path.empty() || path[0] != '/' || len > kMaxNoteData) return false;
  int h = shareopen(path, kRead, kDenyNone, kOpenNoFollow);
  bool own = false;
  if (h < 0) {
    // This run's own handle, when the file is held open here still.
    fileident id;
    if (!pathident(path, id)) return false;
    for (const auto& k : jn.handles)
      if (k.second.id.dev == id.dev && k.second.id.ino == id.ino && handleserial(k.first) == k.second.serial) {
        h = k.first;
        own = true;
        break;
      }
    if (h < 0) return false;
  }
  std::string bytes(len, '\0');
  long got = filereadat(h, bytes.data(), len, off);
  int64_t size = filelength(h);
  if (!own) fileclose(h);
  return got == static_cast<long>(len) && size == off + static_cast<int64_t>(len) &&
         textcrc(bytes.data(), len) == crc;
}

bool undonote(const jnote& note) {
  jnote guarded;
  if (note.flags & kFlagGuard) {
    if (!guardholds(note, guarded)) {
      // What the note depends on is not this run's (not written, or another
      // program's by now): the change is not ours to take back.
      logmsg(2, "Toss journal: %s left as it is (not this run's message)", note.path.c_str());
      return true;
    }
  }
  const jnote& n = (note.flags & kFlagGuard) ? guarded : note;
  fileident now;
  switch (n.kind) {
    case kNoteCut:
    case kNotePacket: {
      bool own = false;
      int h = openfornote(n, now, own);
      if (h < 0) return true;  // gone or another file by now: nothing of ours to cut
      if (n.off > 0 && now.size > static_cast<uint64_t>(n.off)) {
        // Another program wrote behind us: its message is worth more than
        // taking ours back (the toss may then store this one message twice).
        logmsg(1, "Toss journal: %s has grown since, left as it is", n.path.c_str());
        closefornote(h, own);
        return true;
      }
      if ((n.flags & kFlagAfter) && n.len >= 0 && now.size > static_cast<uint64_t>(n.len) &&
          !holdsours(h, n, now.size)) {
        // Another program appended where ours would have gone, after a kill
        // before our write (a record shorter than ours, or of the same size).
        logmsg(1, "Toss journal: %s holds another program's bytes, left as it is", n.path.c_str());
        closefornote(h, own);
        return true;
      }
      bool ok = true;
      if (n.len >= 0 && now.size > static_cast<uint64_t>(n.len)) ok = filetruncate(h, n.len);
      // The message's first bytes went over the old end mark: it comes back.
      if (ok && n.kind == kNotePacket && n.len >= static_cast<int64_t>(kPktHdrSize + 2))
        ok = filewriteat(h, "\0\0", 2, n.len - 2);
      closefornote(h, own);
      return ok;
    }
    case kNoteRestore: {
      bool own = false;
      int h = openfornote(n, now, own);
      if (h < 0 && n.ino == 0 && !pathident(n.path, now) && !fileexists(n.path)) {
        // A file saved whole before it was removed comes back.
        h = shareopen(n.path, kReadWrite, kDenyNone, kOpenCreate | kOpenExclusive | kOpenNoFollow);
        now = fileident{};
      }
      if (h < 0) return true;
      std::string before = n.data;
      if (n.flags & kFlagAfter) {
        size_t half = n.data.size() / 2;
        before = n.data.substr(0, half);
        std::string holds(half, '\0');
        long got = filereadat(h, holds.data(), half, n.off);
        if (got != static_cast<long>(half) || holds != n.data.substr(half)) {
          // Not what this run wrote there (not written yet, or changed by another program).
          closefornote(h, own);
          return true;
        }
      }
      bool ok = filewriteat(h, before.data(), before.size(), n.off);
      if (ok && n.len >= 0 && now.size > static_cast<uint64_t>(n.len)) ok = filetruncate(h, n.len);
      closefornote(h, own);
      return ok;
    }
    case kNoteCreate:
    case kNotePair: {
      bool ok = true;
      if (pathident(n.path, now) && (n.kind == kNoteCreate || ourfile(n, now))) ok = removefile(n.path);
      if (n.kind == kNotePair && pathident(n.data, now)) ok = removefile(n.data) && ok;
      return ok;
    }
    default:
      return true;
  }
}

// Applies notes last first; gives the number that could not be applied.
int undoall(const std::vector<jnote>& notes) {
  int failed = 0;
  // A file saved whole and then replaced under its name (a signature file
  // rewritten) holds its old bytes again once that note is undone: the notes
  // taken before it, of the file it replaced, apply to the file there now.
  std::map<std::string, fileident> restored;
  for (auto it = notes.rbegin(); it != notes.rend(); ++it) {
    const jnote* n = &*it;
    jnote moved;
    auto r = n->ino != 0 ? restored.find(n->path) : restored.end();
    if (r != restored.end() && (n->dev != r->second.dev || n->ino != r->second.ino)) {
      moved = *n;
      moved.dev = r->second.dev;
      moved.ino = r->second.ino;
      n = &moved;
    }
    bool ok = undonote(*n);
    fileident now;
    if (ok && n->kind == kNoteRestore && n->ino == 0 && !(n->flags & kFlagGuard) && pathident(n->path, now))
      restored[n->path] = now;
    if (ok) continue;
    failed++;
    conmsg(" Error: can't undo the toss journal's change to %s (%s)\n", it->path.c_str(), syserror());
    logmsg(1, "Toss journal: can't undo the change to %s: %s", it->path.c_str(), syserror());
  }
  return failed;
}

// Reads the notes that belong to the header's message.
std::vector<jnote> readnotes(int h, uint32_t seq, size_t notesat) {
  std::vector<jnote> notes;
  int64_t at = static_cast<int64_t>(notesat);
  for (;;) {
    uint8_t fixed[kNoteFixed];
    if (filereadat(h, fixed, kNoteFixed, at) != static_cast<long>(kNoteFixed)) break;
    if (get32(fixed + noteoff::kSeq) != seq) break;
    jnote n;
    n.kind = fixed[noteoff::kKind];
    n.flags = fixed[noteoff::kFlags];
    size_t pathlen = get16(fixed + noteoff::kPathLen);
    uint32_t datalen = get32(fixed + noteoff::kDataLen);
    if (datalen > kMaxNoteData) break;
    n.dev = get64(fixed + noteoff::kDev);
    n.ino = get64(fixed + noteoff::kIno);
    n.len = static_cast<int64_t>(get64(fixed + noteoff::kLen));
    n.off = static_cast<int64_t>(get64(fixed + noteoff::kOff));
    std::string rest(pathlen + datalen + 4, '\0');
    if (filereadat(h, rest.data(), rest.size(), at + static_cast<int64_t>(kNoteFixed)) !=
        static_cast<long>(rest.size()))
      break;
    std::string all(reinterpret_cast<const char*>(fixed), kNoteFixed);
    all.append(rest, 0, pathlen + datalen);
    if (get32(reinterpret_cast<const uint8_t*>(rest.data()) + pathlen + datalen) !=
        textcrc(all.data(), all.size()))
      break;
    n.path = rest.substr(0, pathlen);
    n.data = rest.substr(pathlen, datalen);
    // Only absolute paths are ever written; anything else is not ours.
    if (n.path.empty() || n.path[0] != '/') break;
    if (n.kind == kNotePair && (n.data.empty() || n.data[0] != '/')) break;
    notes.push_back(std::move(n));
    at += static_cast<int64_t>(kNoteFixed + rest.size());
  }
  return notes;
}

// The packet of the header, looked for in the inbound by its name and then
// by its identity (it may have been renamed).
bool findpacket(const std::string& hname, const pktidentity& hid, std::string& found) {
  auto matches = [&](const std::string& name) {
    std::string path = pathjoin(cfg.inbound, name);
    fileident fid;
    if (!pathident(path, fid)) return false;
    int fh = shareopen(path, kRead, kDenyNone, kOpenNoFollow);
    if (fh < 0) return false;
    pktidentity id;
    bool ok = identifypacket(fh, id) && sameidentity(id, hid);
    fileclose(fh);
    return ok;
  };
  if (!hname.empty() && hname.find('/') == std::string::npos && matches(hname)) {
    found = pathbase(fsname(pathjoin(cfg.inbound, hname)));
    return true;
  }
  std::vector<direntry> pkts;
  findfiles(cfg.inbound, "*.PKT", kFindFiles, pkts);
  for (const direntry& e : pkts) {
    if (e.size != hid.size) continue;
    if (matches(e.name)) {
      found = e.name;
      return true;
    }
  }
  return false;
}

// Calls the writer that holds changes; with `settle`, the entry is settled
// at `at` the moment its writes are done (jheldwritten), before it lets go
// of anything another program could then take.
bool callheld(jheld what, bool settle, uint32_t at) {
  // A writer may let go (jdeferdone) while it is called.
  std::vector<jflushfn> writers = jn.deferred;
  bool ok = true;
  for (jflushfn flush : writers) {
    if (!ok) break;
    jn.heldsettle = settle;
    jn.heldsettleat = at;
    ok = flush(what);
  }
  jn.heldsettle = false;
  return ok;
}

// Every writer that holds changes drops them: the next run's undo of the
// open entry needs nothing of theirs.
void dropheld() {
  std::vector<jflushfn> writers;
  writers.swap(jn.deferred);
  for (jflushfn flush : writers) flush(jheld::kDrop);
}

// Has the writer that holds changes write them (or drop them) at a message
// boundary, where the messages before `at` are done once they are written;
// the run ends when they cannot be.
void writeheld(jheld what, bool settle = false, uint32_t at = 0) {
  if (jn.deferred.empty()) return;
  if (!callheld(what, settle, at)) journalabort();
  if (what != jheld::kBoundary) jn.deferred.clear();
}

// The flush that runs has ended (or, with `wait`, ends now): the packets
// that waited when it started are on disk.
bool endflush(bool wait) {
  if (!jn.flushing) return false;
  std::vector<flushpart> parts;
  if (!flushended(wait, parts)) return false;
  jn.flushing = false;
  jn.flushdone = true;
  for (const flushpart& p : parts)
    if (!p.ok) logmsg(1, "Can't flush %s to disk: %s", p.handle >= 0 ? jn.path.c_str() : p.path.c_str(), p.why.c_str());
  for (donepacket& d : jn.done)
    if (d.used && d.stage == slotstage::kInFlush) d.stage = slotstage::kFlushed;
  return true;
}

// Starts the flush of everything written so far, in the background, for
// the packets that wait now; one that runs still is waited for first.
void beginflush() {
  endflush(true);
  std::vector<flushpart> parts;
  for (const auto& d : jn.devices) parts.push_back(flushpart{d.second, -1, true, ""});
  parts.push_back(flushpart{"", jn.fh, true, ""});
  jn.devices.clear();
  fileident fid;
  if (handleident(jn.fh, fid)) notedevice(fid.dev, jn.path);
  jn.lastflush = monotonicms();
  for (donepacket& d : jn.done)
    if (d.used && d.stage == slotstage::kWaiting) d.stage = slotstage::kInFlush;
  jn.flushing = startflush(parts);
  if (!jn.flushing)
    for (donepacket& d : jn.done)
      if (d.used && d.stage == slotstage::kInFlush) d.stage = slotstage::kWaiting;
}

size_t waitingslots() {
  size_t n = 0;
  for (const donepacket& d : jn.done) n += d.used && d.stage == slotstage::kWaiting;
  return n;
}

// The packets an earlier run tossed whole and had not deleted yet: once
// what it wrote is on disk (a flush of every file system, since which ones
// it wrote is not known), each that is still in the inbound is deleted, and
// one that cannot be keeps its slot (it is never tossed again). True when
// the packet `last` (the header's) is one of them.
bool finishtossed(bool slotsvalid, const pktidentity& last) {
  uint8_t raw[kSlots * kSlotSize] = {};
  bool any = false;
  if (slotsvalid && filereadat(jn.fh, raw, sizeof raw, kSlotsAt) == static_cast<long>(sizeof raw))
    for (size_t i = 0; i < kSlots; i++) any = decodeslot(raw + i * kSlotSize, jn.done[i]) || any;
  if (any && !syncall()) logmsg(1, "Can't flush the file systems to disk: %s", syserror());
  bool lastdone = false;
  for (size_t i = 0; i < kSlots; i++) {
    donepacket& d = jn.done[i];
    if (d.used && sameidentity(d.id, last)) lastdone = true;
    std::string found;
    if (d.used && findpacket(d.name, d.id, found)) {
      if (removefile(pathjoin(cfg.inbound, found))) {
        conmsg(" Toss journal: packet %s, tossed by the run before, deleted\n", found.c_str());
        logmsg(1, "Toss journal: packet %s, tossed by the run before, deleted", found.c_str());
        d = donepacket{};
      } else {
        conmsg(" Error: can't delete packet %s, tossed by the run before (%s)!\n", found.c_str(),
               syserror());
        logmsg(1, "Can't delete packet %s, tossed by the run before: %s", found.c_str(), syserror());
        d.name = found;
        d.stage = slotstage::kFlushed;
      }
    } else {
      d = donepacket{};  // gone already
    }
    writeslot(i);
  }
  return lastdone;
}

bool isdone(const pktidentity& id) {
  for (const donepacket& d : jn.done)
    if (d.used && sameidentity(d.id, id)) return true;
  return false;
}

}  // namespace

bool identifypacket(int h, pktidentity& id) {
  fileident fid;
  if (!handleident(h, fid)) return false;
  uint8_t hdr[kPktHdrSize];
  if (filereadat(h, hdr, kPktHdrSize, 0) != static_cast<long>(kPktHdrSize)) return false;
  id.dev = fid.dev;
  id.ino = fid.ino;
  id.size = fid.size;
  id.hdrcrc = textcrc(hdr, kPktHdrSize);
  return true;
}

bool sameidentity(const pktidentity& a, const pktidentity& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.hdrcrc == b.hdrcrc;
}

void journalrecover() {
  journalclose();
  jn = jstate{};
  std::string dir = run.startdir.empty() ? currentdir() : run.startdir;
  jn.path = nativefull(pathjoin(dir, kJournalFile));
  fileident fid;
  if (!pathident(jn.path, fid) && fileexists(jn.path)) {
    // Not a plain file (a symbolic link, say): never written through.
    conmsg(" Warning: %s is not a plain file, removed\n", jn.path.c_str());
    logmsg(1, "Toss journal %s is not a plain file, removed", jn.path.c_str());
    removefile(jn.path);
  }
  jn.fh = shareopen(jn.path, kReadWrite, kDenyNone, kOpenCreate | kOpenNoFollow);
  if (jn.fh < 0) {
    conmsg(" Warning: can't open the toss journal %s (%s)!\n", jn.path.c_str(), syserror());
    logmsg(1, "Can't open the toss journal %s: %s", jn.path.c_str(), syserror());
    return;
  }
  // The journal belongs to one run at a time: a run that finds it in use
  // never undoes the other one's message, and tosses without a journal.
  // A run killed a moment ago may hold it a little longer than its run lock
  // (the system lets go of the journal's mapping last, later still when a
  // thread of it was waiting for the disk): that is waited for.
  uint64_t since = monotonicms();
  bool locked = lockregion(jn.fh, kOwnerLock, 1);
  while (!locked && monotonicms() - since < kOwnerWaitMs) {
    sleepms(20);
    locked = lockregion(jn.fh, kOwnerLock, 1);
  }
  if (!locked) {
    conmsg(" Warning: the toss journal %s is in use by another run!\n", jn.path.c_str());
    logmsg(1, "Toss journal %s in use by another run", jn.path.c_str());
    fileclose(jn.fh);
    jn.fh = -1;
    return;
  }
  int64_t have = filelength(jn.fh);
  if (have >= 0 && (have >= static_cast<int64_t>(kMapLen) ||
                    filetruncate(jn.fh, static_cast<int64_t>(kMapLen))))
    jn.map = static_cast<char*>(mapshared(jn.fh, kMapLen));
  uint8_t raw[kHdrSize];
  long got = filereadat(jn.fh, raw, kHdrSize, 0);
  jheader h;
  bool blank = got == static_cast<long>(kHdrSize);
  for (long i = 0; blank && i < got; i++) blank = raw[i] == 0;
  if (got <= 0 || blank) {  // a new journal
    writeheader();
    return;
  }
  if (got != static_cast<long>(kHdrSize) || !decodeheader(raw, h)) {
    conmsg(" Warning: toss journal %s is damaged, ignored\n", jn.path.c_str());
    logmsg(1, "Damaged toss journal %s ignored", jn.path.c_str());
    // The slots have checks of their own: packets tossed whole still go.
    finishtossed(true, pktidentity{});
    writeheader();
    filesync(jn.fh);
    return;
  }
  jn.hdr.seq = h.seq + 1;
  if (h.state == kOpen) {
    std::vector<jnote> notes = readnotes(jn.fh, h.seq, h.notesat);
    if (!notes.empty()) {
      int failed = undoall(notes);
      int done = static_cast<int>(notes.size()) - failed;
      // An open message with a settled resume point behind it was an export.
      conmsg(" Toss journal: %d change(s) of an unfinished message undone\n", done);
      logmsg(1, "Toss journal: %d change(s) of an unfinished message undone (packet %s, offset %u)",
             done, h.name.empty() ? "none" : h.name.c_str(), h.offset);
    }
  }
  // A journal of the first form has notes where the slots are now.
  bool tossed = finishtossed(h.notesat == kNotesAt, h.id);
  if ((h.state == kOpen || h.state == kSettled) && !h.name.empty() && !tossed) {
    std::string found;
    if (findpacket(h.name, h.id, found)) {
      jn.haveresume = true;
      jn.resumename = found;
      jn.resumeid = h.id;
      jn.resumeoffset = h.offset;
      jn.hdr.state = kSettled;
      jn.hdr.offset = h.offset;
      jn.hdr.id = h.id;
      jn.hdr.name = found;
    } else {
      conmsg(" Toss journal names packet %s, which is no longer in the inbound; cleared\n",
             h.name.c_str());
      logmsg(1, "Toss journal for packet %s matches no packet in the inbound, cleared",
             h.name.c_str());
    }
  }
  writeheader();
  filesync(jn.fh);
}

bool journalresume(std::string& name, pktidentity& id, uint32_t& offset) {
  if (!jn.haveresume) return false;
  jn.haveresume = false;
  name = jn.resumename;
  id = jn.resumeid;
  offset = jn.resumeoffset;
  return true;
}

void journalpacket(const std::string& name, const pktidentity& id, uint32_t offset) {
  writeheld(jheld::kAll);
  jn.hdr.seq++;
  jn.hdr.state = kSettled;
  jn.hdr.offset = offset;
  jn.hdr.id = id;
  jn.hdr.name = name;
  jn.msgopen = false;
  jn.current.clear();
  if (jn.fh >= 0) {
    fileident fid;
    if (handleident(jn.fh, fid)) notedevice(fid.dev, jn.path);
  }
  writeheader();
}

void journalmessage(uint32_t offset) {
  if (jn.fh < 0) return;
  if (!jn.deferred.empty() && jn.msgopen && !jn.exporting) {
    // A long span is cut short before its notes outgrow the mapped part.
    bool ends = jn.spanends || jn.noteend > static_cast<int64_t>(kMapLen / 2);
    writeheld(ends ? jheld::kAll : jheld::kBoundary, true, offset);
    // ... and so is one whose writer has just written changes of that kind.
    if (jn.spanends) writeheld(jheld::kAll, true, offset);
    jn.spanends = false;
    if (!jn.deferred.empty()) {
      // Still held: this message joins the entry.
      jn.msgstart = jn.current.size();
      jn.msgoffset = offset;
      jn.holding = false;
      jn.pending.clear();
      return;
    }
  }
  jn.exporting = false;
  jn.spanends = false;
  jn.hdr.seq++;
  jn.hdr.state = kOpen;
  jn.hdr.offset = offset;
  jn.msgopen = true;
  jn.hdrdirty = true;
  jn.holding = false;
  jn.pending.clear();
  jn.current.clear();
  jn.msgstart = 0;
  jn.msgoffset = offset;
}

void journalsettle(uint32_t offset) {
  if (jn.fh < 0) return;
  writeheld(jheld::kAll, true, offset);
  jn.exporting = false;
  jn.hdr.seq++;
  jn.hdr.state = kSettled;
  jn.hdr.offset = offset;
  jn.msgopen = false;
  jn.holding = false;
  jn.pending.clear();
  jn.current.clear();
  writeheader();
}

void journalundo() {
  if (jn.fh < 0) return;
  if (!jn.deferred.empty() || jn.msgstart > 0) {
    // Only the failed message is taken back; the ones before it in the
    // entry are done once their held changes are written.
    std::vector<jnote> notes(jn.current.begin() + static_cast<std::ptrdiff_t>(jn.msgstart),
                             jn.current.end());
    jn.current.resize(jn.msgstart);
    // The writers go first: they write what they hold for the messages
    // before, and finish what they have under way (a file of this message
    // still being made), so that the undo finds all this message changed.
    // From the moment they have written, the entry holds this message alone.
    bool held = true;
    if (!jn.deferred.empty()) {
      jn.undoing = &notes;
      held = callheld(jheld::kAllButCurrent, true, jn.msgoffset);
      jn.undoing = nullptr;
    }
    int failed = undoall(notes);
    logmsg(2, "Toss journal: %d change(s) of the message at offset %u undone",
           static_cast<int>(notes.size()) - failed, jn.msgoffset);
    if (failed || !held) journalabort();
    jn.deferred.clear();
    journalsettle(jn.msgoffset);
    return;
  }
  jn.msgopen = false;
  std::vector<jnote> notes;
  notes.swap(jn.current);
  if (!notes.empty()) {
    int failed = undoall(notes);
    logmsg(2, "Toss journal: %d change(s) of the message at offset %u undone",
           static_cast<int>(notes.size()) - failed, jn.hdr.offset);
    // What could not be undone is tried again by the next run.
    if (failed) return;
  }
  if (jn.exporting) {
    journalexportdone();
    return;
  }
  journalsettle(jn.hdr.offset);
}

void journalexport() {
  if (jn.fh < 0 || (jn.msgopen && !jn.exporting)) return;  // inside a tossed message
  jn.hdr.seq++;
  jn.hdr.state = kOpen;
  jn.msgopen = true;
  jn.exporting = true;
  jn.hdrdirty = true;
  jn.holding = false;
  jn.pending.clear();
  jn.current.clear();
}

void journalexportdone() {
  if (jn.fh < 0 || !jn.exporting) return;
  jn.exporting = false;
  jn.msgopen = false;
  jn.current.clear();
  jn.hdr.seq++;
  jn.hdr.state = jn.hdr.name.empty() ? kIdle : kSettled;
  writeheader();
}

bool journaldone(const std::string& name, const pktidentity& id, uint32_t endoffset) {
  if (jn.fh < 0) return false;
  writeheld(jheld::kAll, true, endoffset);
  journalsettle(endoffset);
  if (jn.lastflush == 0) jn.lastflush = monotonicms();
  for (size_t i = 0; i < kSlots; i++) {
    if (jn.done[i].used) continue;
    jn.done[i] = donepacket{name, id, true, slotstage::kWaiting};
    writeslot(i);
    return true;
  }
  // Every slot is taken (by packets that could not be deleted, or by ones
  // in a flush that runs): this one is flushed now and may go at once, its
  // journal settled at its end. What it wrote was all written after any
  // flush that runs had started.
  std::vector<flushpart> parts;
  endflush(true);
  for (const auto& d : jn.devices) parts.push_back(flushpart{d.second, -1, true, ""});
  parts.push_back(flushpart{"", jn.fh, true, ""});
  if (startflush(parts) && flushended(true, parts))
    for (const flushpart& p : parts)
      if (!p.ok) logmsg(1, "Can't flush %s to disk: %s", p.handle >= 0 ? jn.path.c_str() : p.path.c_str(), p.why.c_str());
  return false;
}

bool journalflushdue() {
  size_t waiting = waitingslots(), used = 0;
  for (const donepacket& d : jn.done) used += d.used;
  // With a flush running and the next batch waiting the slots may run out
  // before the batch is full: the next flush is due then.
  return waiting >= kBatchPackets || (waiting > 0 && monotonicms() - jn.lastflush >= kBatchMs) ||
         (waiting > 0 && used == kSlots);
}

std::vector<std::string> journalflush(jflushhow how) {
  std::vector<std::string> names;
  if (jn.fh < 0) return names;
  switch (how) {
    case jflushhow::kPoll:
      endflush(false);
      break;
    case jflushhow::kStart:
      if (waitingslots() > 0) beginflush();
      break;
    case jflushhow::kAll:
      if (waitingslots() > 0) beginflush();
      endflush(true);
      // Packets whose deletion failed are tried again.
      jn.flushdone = true;
      break;
  }
  if (!jn.flushdone) return names;
  jn.flushdone = false;
  for (const donepacket& d : jn.done)
    if (d.used && d.stage == slotstage::kFlushed) names.push_back(d.name);
  return names;
}

void journalflushed(const std::vector<std::string>& deleted) {
  if (jn.fh < 0) return;
  // The header still names the last packet tossed, or the one being tossed
  // (a break): only a packet that is gone leaves it idle.
  bool hdrdone = !jn.msgopen && isdone(jn.hdr.id);
  for (size_t i = 0; i < kSlots; i++) {
    donepacket& d = jn.done[i];
    if (!d.used || d.stage != slotstage::kFlushed ||
        std::find(deleted.begin(), deleted.end(), d.name) == deleted.end())
      continue;
    d = donepacket{};
    writeslot(i);
  }
  if (hdrdone && !isdone(jn.hdr.id)) journalidle();
}

bool journalroom() {
  if (jn.fh < 0) return true;
  for (const donepacket& d : jn.done)
    if (!d.used) return true;
  return false;
}

bool journaltossed(const std::string& name) {
  for (const donepacket& d : jn.done)
    if (d.used && d.name == name) return true;
  return false;
}

void journalidle() {
  if (jn.fh < 0) return;
  writeheld(jheld::kAll);
  jheader idle;
  idle.seq = jn.hdr.seq + 1;
  jn.hdr = idle;
  jn.msgopen = false;
  jn.current.clear();
  writeheader();
}

void journalclose() {
  // A flush that runs is let end; its packets are left to the next run.
  endflush(true);
  // Left for the next run, whose undo of the open entry needs no more.
  dropheld();
  unmapshared(jn.map, kMapLen);
  jn.map = nullptr;
  if (jn.fh >= 0) fileclose(jn.fh);
  jn.fh = -1;
  jn.msgopen = false;
  jn.handles.clear();
}

bool journalopen() { return jn.fh >= 0; }

bool jdefer(jflushfn flush) {
  if (jn.fh < 0 || !jn.msgopen || jn.exporting) return false;
  if (std::find(jn.deferred.begin(), jn.deferred.end(), flush) == jn.deferred.end())
    jn.deferred.push_back(flush);
  return true;
}

void jdeferdone(jflushfn flush) {
  jn.deferred.erase(std::remove(jn.deferred.begin(), jn.deferred.end(), flush), jn.deferred.end());
}

void jheldbefore(bool on) { jn.heldbefore = on && jn.msgopen && !jn.exporting; }

void jheldwritten() {
  if (!jn.heldsettle || jn.fh < 0) return;
  // While another writer still holds changes of these messages, they are
  // not done yet: the entry is settled when the last has written its own.
  if (jn.deferred.size() > 1) return;
  // The messages whose changes were just written are done from this moment
  // on: a run killed now must not take them back, since another program may
  // append behind them before the next run.
  jn.heldsettle = false;
  jn.hdr.seq++;
  if (jn.undoing) {
    // The current message's store failed: the ones before it are done, and
    // a run killed before its undo is finished takes back this one alone.
    jn.hdr.state = kOpen;
    jn.hdr.offset = jn.heldsettleat;
    writeheader();
    for (const jnote& n : *jn.undoing) putnotes(encodenote(jn.hdr.seq, n));
    jn.current.clear();
    jn.msgstart = 0;
    return;
  }
  jn.hdr.state = kSettled;
  jn.hdr.offset = jn.heldsettleat;
  writeheader();
}

void journalabort() {
  dropheld();
  run.curpktoffset = journalresumeat(run.curpktoffset);
  conmsg(" Error: messages could not be stored; the next run takes them back and tosses them again\n");
  logmsg(1, "Held changes could not be written; packet %s kept, the next run goes on at offset %u",
         jn.hdr.name.empty() ? "none" : jn.hdr.name.c_str(), jn.hdr.offset);
  vexit(2);
}

uint32_t journalresumeat(uint32_t otherwise) {
  if (jn.fh < 0 || !jn.msgopen || jn.exporting || jn.hdr.state != kOpen) return otherwise;
  return jn.hdr.offset;
}

void jhold() {
  if (!jn.msgopen) return;
  jn.holding = true;
}

void jflush() {
  if (!jn.holding) return;
  jn.holding = false;
  if (jn.pending.empty()) return;
  std::string bytes;
  bytes.swap(jn.pending);
  putnotes(std::move(bytes));
}

namespace {

// A note of `kind` on the file of an open handle, with its identity; false
// when no note is taken (no message open, not a handle of the layer).
bool handlenotebase(uint8_t kind, int h, jnote& n) {
  if (jn.fh < 0 || !jn.msgopen) return false;
  const jstate::known* k = knownhandle(h);
  if (!k) return false;
  notedevice(k->id.dev, k->path);
  n.kind = kind;
  n.dev = k->id.dev;
  n.ino = k->id.ino;
  n.path = k->path;
  return true;
}

void handlenote(uint8_t kind, int h, int64_t len, int64_t end) {
  jnote n;
  if (!handlenotebase(kind, h, n)) return;
  if (len < 0) {
    fileident now;
    if (!handleident(h, now)) return;
    len = static_cast<int64_t>(now.size);
  }
  n.len = len;
  n.off = end > len ? end : 0;
  emit(n);
}

}  // namespace

void jappend(int h, int64_t len, int64_t end) { handlenote(kNoteCut, h, len, end); }

namespace {

// The guard of a note (see guardholds); false when the guard's handle is not known.
bool encodeguard(const jguard& g, std::string& out) {
  const jstate::known* k = knownhandle(g.h);
  if (!k) return false;
  uint8_t fixed[16];
  put64(fixed, static_cast<uint64_t>(g.off));
  put32(fixed + 8, static_cast<uint32_t>(g.n));
  put32(fixed + 12, textcrc(g.bytes, g.n));
  uint8_t plen[2];
  put16(plen, static_cast<uint16_t>(k->path.size()));
  out.assign(reinterpret_cast<const char*>(plen), 2);
  out += k->path;
  out.append(reinterpret_cast<const char*>(fixed), 16);
  return true;
}

}  // namespace

void jappendif(const jguard& g, int h, int64_t len, const void* bytes, size_t n) {
  std::string guard;
  if (!encodeguard(g, guard)) return jappendbytes(h, len, bytes, n);
  jnote note;
  if (!handlenotebase(kNoteCut, h, note)) return;
  note.len = len;
  note.off = len + static_cast<int64_t>(n);
  note.flags |= kFlagAfter | kFlagGuard;
  uint8_t fixed[8];
  put32(fixed, static_cast<uint32_t>(n));
  put32(fixed + 4, textcrc(bytes, n));
  note.data = guard;
  note.data.append(reinterpret_cast<const char*>(fixed), 8);
  note.data.append(static_cast<const char*>(bytes), std::min(n, kAppendHead));
  emit(note);
}

void jrestoreif(const jguard* g, int h, int64_t off, size_t n, const uint8_t* after,
                const uint8_t* before) {
  std::string guard;
  jnote note;
  if ((g && !encodeguard(*g, guard)) || !handlenotebase(kNoteRestore, h, note)) return;
  if (g) note.flags |= kFlagGuard;
  note.off = off;
  std::string old;
  if (before) {
    old.assign(reinterpret_cast<const char*>(before), n);
  } else {
    old.assign(n, '\0');
    long got = filereadat(h, old.data(), n, off);
    if (got != static_cast<long>(n)) return;
  }
  note.flags |= kFlagAfter;
  note.data = guard + old + std::string(reinterpret_cast<const char*>(after), n);
  note.len = -1;  // the file's length is the other notes' business
  emit(note);
}

void jappendbytes(int h, int64_t len, const void* bytes, size_t n) {
  jnote note;
  if (!handlenotebase(kNoteCut, h, note)) return;
  note.len = len;
  note.off = len + static_cast<int64_t>(n);
  note.flags |= kFlagAfter;
  uint8_t fixed[8];
  put32(fixed, static_cast<uint32_t>(n));
  put32(fixed + 4, textcrc(bytes, n));
  note.data.assign(reinterpret_cast<const char*>(fixed), 8);
  note.data.append(static_cast<const char*>(bytes), std::min(n, kAppendHead));
  emit(note);
}

void jpacket(int h, int64_t len) { handlenote(kNotePacket, h, len, 0); }

void jrestore(int h, int64_t off, size_t n, const uint8_t* after) {
  jnote note;
  if (!handlenotebase(kNoteRestore, h, note)) return;
  note.off = off;
  note.data.assign(n, '\0');
  long got = filereadat(h, note.data.data(), n, off);
  note.data.resize(got > 0 ? static_cast<size_t>(got) : 0);
  if (after && note.data.size() == n) {
    note.flags |= kFlagAfter;
    note.data.append(reinterpret_cast<const char*>(after), n);
  }
  fileident now;
  note.len = handleident(h, now) ? static_cast<int64_t>(now.size) : -1;
  emit(note);
}

void jsavefile(int h) {
  jnote note;
  fileident now;
  if (!handlenotebase(kNoteRestore, h, note) || !handleident(h, now) || now.size > kMaxNoteData)
    return;
  // No identity: the rewritten file takes the name with an inode of its own,
  // and the undo puts the old bytes back into whatever file has the name.
  note.dev = 0;
  note.ino = 0;
  note.data.assign(static_cast<size_t>(now.size), '\0');
  long got = filereadat(h, note.data.data(), note.data.size(), 0);
  note.data.resize(got > 0 ? static_cast<size_t>(got) : 0);
  note.len = static_cast<int64_t>(note.data.size());
  emit(note);
}

void jsavepath(const std::string& path) {
  if (jn.fh < 0 || !jn.msgopen) return;
  fileident id;
  if (!pathident(path, id)) return;
  int h = shareopen(path, kRead, kDenyNone, kOpenNoFollow);
  if (h < 0) return;
  jsavefile(h);
  fileclose(h);
}

void jcreate(const std::string& path) {
  if (jn.fh < 0 || !jn.msgopen) return;
  jnote n;
  n.kind = kNoteCreate;
  n.path = nativefull(path);
  notecreatedir(n.path);
  emit(n);
}

void jcreatepair(const std::string& path, const std::string& temp, const std::string& bytes) {
  if (jn.fh < 0 || !jn.msgopen) return;
  jnote n;
  n.kind = kNotePair;
  n.dev = bytes.size();
  n.ino = textcrc(bytes.data(), std::min(bytes.size(), kPairCrcLen));
  // Names that are absolute already (as newfilename gives them) are not
  // looked up again; the undo finds a file by its name in any case anyway.
  n.path = !path.empty() && path[0] == '/' ? path : nativefull(path);
  n.data = !temp.empty() && temp[0] == '/' ? temp : nativefull(temp);
  notecreatedir(n.path);
  emit(n);
}

bool journalinspect(const std::string& path, journalview& v, std::string& why) {
  v = journalview{};
  int h = shareopen(path, kRead, kDenyNone, kOpenNoFollow);
  if (h < 0) {
    why = strprintf("can't open %s: %s", path.c_str(), syserror());
    return false;
  }
  int64_t len = filelength(h);
  v.size = len > 0 ? static_cast<uint64_t>(len) : 0;
  uint8_t raw[kHdrSize] = {};
  long got = filereadat(h, raw, kHdrSize, 0);
  bool blank = got >= 0;
  for (long i = 0; blank && i < got; i++) blank = raw[i] == 0;
  if (got < 0) {
    why = strprintf("can't read %s: %s", path.c_str(), syserror());
    fileclose(h);
    return false;
  }
  if (blank) {  // as journalrecover takes it: a new journal
    v.blank = true;
    v.state = "idle";
    v.noteend = kNotesAt;
    fileclose(h);
    return true;
  }
  jheader hd;
  if (got != static_cast<long>(kHdrSize) || !decodeheader(raw, hd)) {
    why = got != static_cast<long>(kHdrSize) ? "header cut short" : "header damaged (magic, CRC or state)";
    fileclose(h);
    return false;
  }
  static const char* const states[] = {"idle", "open", "settled"};
  v.seq = hd.seq;
  v.state = states[hd.state];
  v.offset = hd.offset;
  v.id = hd.id;
  v.name = hd.name;
  v.noteend = hd.notesat;
  uint8_t slots[kSlots * kSlotSize] = {};
  if (hd.notesat == kNotesAt && filereadat(h, slots, sizeof slots, kSlotsAt) == static_cast<long>(sizeof slots)) {
    for (size_t i = 0; i < kSlots; i++) {
      donepacket d;
      if (decodeslot(slots + i * kSlotSize, d)) v.tossed.push_back(d.name);
    }
  }
  static const char* const kinds[] = {"unknown", "cut", "packet", "restore", "create", "pair"};
  for (const jnote& n : readnotes(h, hd.seq, hd.notesat)) {
    journalnoteview w;
    w.at = v.noteend;
    w.size = kNoteFixed + n.path.size() + n.data.size() + 4;
    w.kind = n.kind <= kNotePair ? kinds[n.kind] : kinds[0];
    w.after = n.flags & kFlagAfter;
    w.dev = n.dev;
    w.ino = n.ino;
    w.len = n.len;
    w.off = n.off;
    w.path = n.path;
    if (n.kind == kNotePair)
      w.temp = n.data;
    else
      w.datalen = n.data.size();
    v.noteend += w.size;
    v.notes.push_back(std::move(w));
  }
  fileclose(h);
  return true;
}
