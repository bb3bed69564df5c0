// What the Hudson maintenance jobs share: purge limits, the purge test, raw
// record access and files rebuilt under temporary names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/areas.h"
#include "msgbase/hudson/hudson.h"

// Purge limits of one base, one entry per board (board b at b-1); 0 = no limit.
struct purgelimits {
  int maxmsgs[kMaxBoards] = {};
  int maxdays[kMaxBoards] = {};
};

// Fills the limits of base `base` from the PurgeInfo block and the GroupDef
// lines of the configuration file.
void getpurgeinfo(int base, purgelimits& lim);

// Messages purged from one base, per board.
struct purgecounts {
  uint16_t byage[kMaxBoards] = {};
  uint16_t bycount[kMaxBoards] = {};
  unsigned total = 0;
};

// The purge test on one raw 187-byte header record: sets its deleted bit when
// the message is too old or its board holds too many, lowering the counts of
// `info` and raising those of `cnt`. True when the record was purged now.
bool purgetest(uint8_t* rec, const purgelimits& lim, msginfo& info, purgecounts& cnt);
// Adds the counts of base `base` to the K/A and K/N counters of its areas.
void addpurgecounts(int base, const purgecounts& cnt);

// The subject key of linking: upper case, every leading "RE:" removed with
// the blanks behind it, cut to 15 characters.
std::string subjectkey(const std::string& subj);

// Raw header fields patched in place, so that the bytes the system does not
// interpret stay as the BBS wrote them.
constexpr size_t kRawNum = 0;
constexpr size_t kRawPrev = 2;
constexpr size_t kRawNext = 4;
constexpr size_t kRawStart = 8;
constexpr size_t kRawBlocks = 10;
constexpr size_t kRawMsgAttr = 24;
constexpr size_t kRawBoard = 26;
constexpr size_t kRawTo = 42;  // 36-byte "to" field, the same shape as a to-index entry

// Reads up to n bytes at offset off: bytes read, -1 on error.
long readat(int h, int64_t off, void* buf, size_t n);
// Writes n bytes at offset off.
bool writeat(int h, int64_t off, const void* buf, size_t n);
// Size of a file of the current directory, -1 when it is not there.
int64_t sizeoffile(const std::string& name);

// A file rebuilt beside the one it replaces, under the same name with
// another extension, until it is put in place.
struct newfile {
  std::string target;  // the file it replaces
  std::string temp;    // the file being written
  int h = -1;          // open for writing, denying others, until put in place
};
// Creates the temporary file of `target` empty, with the permission bits,
// owner and group of `target` when that exists; false with syserror() set.
// Base files use .NEW; the BBS's own files get an extension of ours, so that
// a sysop's USERS.NEW is never touched.
bool createnew(newfile& f, const std::string& target, const char* tempext = ".NEW");

// Puts every file of a set in place of its target in one step that a crash
// cannot split. The new files are flushed, then a commit record naming them
// is written and flushed in the directory (kRebuildRecord); from then on the
// new set counts as in place: each new file is renamed over its target, and
// the record is removed. A run that finds the record finishes the renames
// (finishrebuild). The targets may be held open by the caller throughout,
// which keeps other programs away from them. Results:
enum placed {
  kPlacedAll,   // every target replaced
  kPlacedNone,  // nothing replaced, the new files deleted
  kPlacedPart,  // the record is written but a rename failed even on retry:
                // the next run that opens the base completes the set
};
[[nodiscard]] placed putinplace(const std::vector<newfile*>& files);
// Closes and deletes the temporary files of a set that is given up.
void dropnew(const std::vector<newfile*>& files);

// The commit record of a set being put in place, in the base directory.
constexpr const char* kRebuildRecord = "VELMARIS.CMT";

// Run at the start of every run that opens the base in `dir`, before anything
// reads it: a commit record left by a crash is finished (the renames it names
// that have not happened are done), a record that was never completed is
// dropped; then the temporary files of rebuilds that never reached their
// record are deleted, and a base file that only exists as an old backup
// (MSG*.BAK without its .BBS) is put back. A record held by a program that is
// still putting its set in place is left to it. Ends the run with status 5
// when a recorded set cannot be completed. `kind` names the base in the
// messages ("Hudson base", "JAM base").
void finishrebuild(const std::string& dir, const char* kind = "Hudson base");

// The three index files built beside their targets from header records fed
// in file order: re-indexing, and packing and purging, which end with the
// index of the headers they write.
struct indexbuild {
  newfile idx, toidx, info;
  msginfo counts;                         // lowest, highest and active numbers so far
  std::vector<uint8_t> idxbuf, toidxbuf;  // entries not yet written
  // Creates MSGIDX.NEW, MSGTOIDX.NEW and MSGINFO.NEW; false with syserror() set.
  bool begin();
  // Indexes one header record. A board out of range is reported and set to
  // 200 in the record itself (`repaired` true). The name of the file whose
  // write failed, or null.
  const char* add(uint8_t* rec, bool& repaired);
  // Writes the entries still held and the MSGINFO.BBS record; as add.
  const char* finish();
  std::vector<newfile*> news() { return {&idx, &toidx, &info}; }
};

// Opens the files a rebuild replaces (names in `names`) for writing, denying
// others, so that nobody uses them until the new ones are in place; false
// (with the handles opened so far closed) when one is in use or missing.
bool holdfiles(const std::vector<const char*>& names, std::vector<int>& held);
void releasefiles(std::vector<int>& held);
