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
  std::string target;            // the file it replaces
  std::string temp;              // the file being written
  const char* backext = ".BAK";  // extension the target takes while it is replaced
  int h = -1;                    // open for writing, denying others
};
// Creates the temporary file of `target` empty; false with syserror() set.
// Base files use .NEW and .BAK; the BBS's own files get extensions of ours,
// so that a sysop's USERS.BAK is never touched.
bool createnew(newfile& f, const std::string& target, const char* tempext = ".NEW",
               const char* backext = ".BAK");
// Puts every file of the set in place of its target: the targets take their
// backup names, the new files take theirs, and the backups are deleted. When
// a rename fails, every step taken is undone and the new files are deleted,
// so either all targets are replaced or none. False when none were.
bool putinplace(const std::vector<newfile*>& files);
// Closes and deletes the temporary files of a set that is given up.
void dropnew(const std::vector<newfile*>& files);
