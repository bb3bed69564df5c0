// The toss journal: what a toss that dies in the middle of a message must
// undo, and where it resumes, kept in VELMARIS.JNL in the start directory.
//
// Before the effects of each message the tosser opens a journal entry for it
// (journalmessage); every writer then notes, before it changes a file, what
// gives the file back as it was (jappend, jpacket, jrestore, jsavefile,
// jcreate). The next run (journalrecover, before any job touches a base or
// the outbound) applies the notes of an unfinished message in reverse order
// and resumes the packet at that message, so that every message of the input
// is stored and sent exactly once whatever moment the process died at. Notes
// are written without fsync; before an inbound packet is deleted,
// everything written is flushed to disk (journalflush), once for several.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char* kJournalFile = "VELMARIS.JNL";

// What tells a packet from another one that took its name.
struct pktidentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  uint32_t hdrcrc = 0;  // CRC-32 of its 58 header bytes
};
bool identifypacket(int h, pktidentity& id);  // reads the header through h at offset 0
bool sameidentity(const pktidentity& a, const pktidentity& b);

// Start-up: opens the journal in the start directory and finishes what an
// earlier run left in it. An unfinished message is undone; when the packet it
// belongs to is still in the inbound (same identity) its resume point is kept
// for the toss, otherwise the journal is reported and emptied.
void journalrecover();

// The resume point left by an earlier run: the packet's name in the inbound,
// its identity and the offset of the message to go on with. Given once.
bool journalresume(std::string& name, pktidentity& id, uint32_t& offset);

// A packet is tossed from `offset` on (0: from its start).
void journalpacket(const std::string& name, const pktidentity& id, uint32_t offset);
// The message at `offset` is about to be tossed: the notes that follow belong to it.
void journalmessage(uint32_t offset);
// The messages before `offset` are done: nothing to undo, resume there.
void journalsettle(uint32_t offset);
// Undoes the notes of the current message now (a store failed) and settles at its offset.
void journalundo();
// The packet is done up to `endoffset`: the journal is settled there and the
// packet given a slot of its own, to be deleted after the next flush that
// starts (journalflush; a run that ends first leaves it to the next one, which
// deletes it before anything else and never tosses it again). False when
// there is no journal (delete it now), or no slot is free: then everything
// written has been flushed to disk at once and it may be deleted now.
bool journaldone(const std::string& name, const pktidentity& id, uint32_t endoffset);
// True when the packets that wait for the flush should wait no longer: one
// flush is made for several packets (a flush waits for the disk), but not
// for too many, nor for too long (a power cut costs the work since the last).
bool journalflushdue();
// The flush runs in the background while the toss goes on, for the packets
// that wait when it starts; journalflush gives the packets that may be
// deleted now (their names in the inbound), which the caller deletes, and
// then tells which of them it did (journalflushed). One that could not be
// deleted keeps its slot and is given again after the next flush.
//   kPoll: those of a flush that has ended meanwhile, if one has;
//   kStart: starts the next flush (when one runs still, after waiting for
//           it) and gives the packets of the one before;
//   kAll: flushes everything written and gives every packet tossed (the
//         end of the toss, a break).
enum class jflushhow { kPoll, kStart, kAll };
std::vector<std::string> journalflush(jflushhow how);
void journalflushed(const std::vector<std::string>& deleted);
// True when a packet tossed now gets a slot (or there is no journal). With
// none free, a tossed packet whose deletion failed would be known to no
// journal, and tossed again by the next run.
bool journalroom();
// True when the packet of this name is tossed and waits to be deleted: it is
// never tossed again.
bool journaltossed(const std::string& name);
// The packet is gone (or set aside): the journal holds nothing.
void journalidle();
// Closes the journal (end of the toss; tests).
void journalclose();

// A scanned message (or one of the UNKNOWN directory) is about to be
// exported: the notes that follow belong to it, up to the next one. A run
// that dies before journalexportdone undoes the last one (its copies in the
// outbound and its "sent" mark), so the next scan exports it once. The
// packet resume point the journal holds stays as it is.
void journalexport();
void journalexportdone();

// Notes, taken before a file changes; nothing happens while no message is open.
// jhold() collects the notes that follow and jflush() writes them in one piece
// (before the writes they protect).
void jhold();
void jflush();
// `end`, when known, is where this run's write ends: a file that has grown
// beyond it has had another program append behind us (a BBS, after a kill),
// and is left as it is rather than cut, so that the other program's message
// is never lost. For the same reason `after` are the bytes about to be
// written: they are put back only while the file still holds them.
void jappend(int h, int64_t len, int64_t end = 0);  // the file grows past `len`: cut back to it
// The same for `n` bytes about to be appended at `len`: cut back only while
// the file holds these bytes there (all of them, or the start of them), so
// that what another program appended in their place after a kill stays.
void jappendbytes(int h, int64_t len, const void* bytes, size_t n);
// Changes that belong to a record of this run elsewhere (the index entry and
// the counts of a message whose header is `bytes` at `off` of the file of
// `h`) are taken back only while that record is there as the file's last
// bytes: when a kill came before it was written, what another program wrote
// since in their place is its own, even where it is byte for byte what ours
// would have been; when another program wrote behind it, our message stays.
struct jguard {
  int h;
  int64_t off;
  const void* bytes;
  size_t n;
};
void jappendif(const jguard& g, int h, int64_t len, const void* bytes, size_t n);
// Puts the `n` bytes at `off` back as they are now while the file holds
// `after` there, under the guard when one is given. Unlike jrestore it
// leaves the file's length alone: a record changed in place in a file that
// others append to (a JAM header) never takes their records with it.
// `before`, when given, are the bytes there now, read by the writer already.
void jrestoreif(const jguard* g, int h, int64_t off, size_t n, const uint8_t* after,
                const uint8_t* before = nullptr);
void jpacket(int h, int64_t len);          // the same for a packet, whose end mark comes back
void jrestore(int h, int64_t off, size_t n, const uint8_t* after = nullptr);  // put back
void jsavefile(int h);                     // the whole file is rewritten: put back
void jsavepath(const std::string& path);   // a file about to be removed or replaced: put back
void jcreate(const std::string& path);     // a file about to be made: removed
// A file about to be made under a temporary name and renamed to `path`; on
// undo `path` is removed only when it holds these very bytes (another program
// may have taken the free name meanwhile).
void jcreatepair(const std::string& path, const std::string& temp, const std::string& bytes);

// Changes held back. A writer may keep what tossed messages change in
// memory and write the changes of several messages in one go (a Hudson base:
// its records per inbound packet). It registers the function that writes
// them; while anything is held, the messages that follow join the entry of
// the first message whose changes are held: its offset stays the resume
// point, and a run killed before the held changes are written undoes the
// notes of all of those messages together. Several writers may hold changes
// at once; the journal calls each of their functions
// at each message boundary (kBoundary: the writer may go on holding), before
// it settles or finishes a packet (kAll), when the current message's store
// failed (kAllButCurrent: what it holds for the current message goes, the
// rest is written) and when it gives up (kDrop: nothing is written). The
// writer takes its notes when it writes, and calls jdeferdone once it holds
// nothing. The function gives false when the changes could not be written
// (or, for kAllButCurrent, not told apart from the current message's).
// Only files that are taken back whole (made by the run: message files,
// packets to links) may have several messages of a span; after a message
// that cuts or restores a file (a message base others write into too, whose
// undo leaves their writes and so ours before them), the span ends: kAll at
// the next boundary.
enum class jheld { kBoundary, kAll, kAllButCurrent, kDrop };
using jflushfn = bool (*)(jheld what);
// False when the changes cannot be held (no tossed message is open, no
// journal): the writer then writes them at once.
bool jdefer(jflushfn flush);
void jdeferdone(jflushfn flush);
// The writer has written what it held (called before it lets go of its
// locks): at a boundary the entry is settled there at once, unless another
// writer still holds changes (then it is settled when the last has written).
void jheldwritten();
// The writer writes what it held for the messages before the current one
// (in the middle of the current message, before a wait): the notes it takes
// meanwhile are theirs, and a failed store of the current message leaves them.
void jheldbefore(bool on);
// Held changes could not be written: they are dropped and the run ends
// (status 2). Its entry stays open, so the next run undoes the changes of
// every message since the resume point and tosses them again.
[[noreturn]] void journalabort();
// Where the next run resumes the current packet when this run ends now:
// the offset of the open entry's first message, else `otherwise`.
uint32_t journalresumeat(uint32_t otherwise);

// Tests: the journal's state.
bool journalopen();

// What a journal file holds, read without taking it over (the sysop's
// inspection tool): the header and the notes that belong to its message.
struct journalnoteview {
  uint64_t at = 0;           // offset of the note in the file
  uint64_t size = 0;         // bytes it takes
  const char* kind = "";     // "cut", "packet", "restore", "create", "pair", "unknown"
  bool after = false;        // a restore note holding the new bytes too
  uint64_t dev = 0, ino = 0;  // a pair note: size and CRC-32 of the first bytes of its file
  int64_t len = -1;          // length to cut back to
  int64_t off = 0;
  std::string path;
  uint64_t datalen = 0;      // saved bytes (a pair note: the temporary name)
  std::string temp;          // a pair note's temporary name
};
struct journalview {
  bool blank = false;          // no header yet (a new journal)
  uint32_t seq = 0;
  const char* state = "";      // "idle", "open" (a message was being tossed), "settled"
  uint32_t offset = 0;
  pktidentity id;
  std::string name;
  std::vector<journalnoteview> notes;
  std::vector<std::string> tossed;  // packets tossed whole, to be deleted after a flush
  uint64_t size = 0;           // of the file
  uint64_t noteend = 0;        // where the valid notes end
};
// False with the reason when the file cannot be read or its header is damaged.
bool journalinspect(const std::string& path, journalview& v, std::string& why);
