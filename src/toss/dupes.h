// Duplicate detection: the signature of the current message and the
// per-area signature files under SIGDIR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

constexpr uint32_t kMinSigKeep = 50;  // a smaller SIGKEEP is raised to this
constexpr uint32_t kSigSlack = 10;    // ring room above SIGKEEP; CRC records dropped at once

// .DUP record (CRC method), 4 bytes; the file is these records, oldest first.
//
//  off width field
//    0  u32  CRC-32 signature
constexpr size_t kDupRecSize = 4;
void encodeduprec(uint32_t crc, uint8_t* out);
uint32_t decodeduprec(const uint8_t* in);

// .SIG record (sum method), 6 bytes; the file is these records, oldest first.
//
//  off width field
//    0  u16  name-and-subject sum
//    2  u32  date value, seconds since 1970
constexpr size_t kSigRecSize = 6;
struct sigrec {
  uint16_t sum = 0;
  uint32_t date = 0;
};
void encodesigrec(const sigrec& r, uint8_t* out);
void decodesigrec(const uint8_t* in, sigrec& r);

// The signatures of one area held in memory, with its signature file open.
struct dupering {
  std::unique_ptr<uint8_t[]> ring;  // keep + 10 records in their file form
  uint32_t count = 0;               // records in the ring, oldest first
  std::unique_ptr<uint64_t[]> index;  // CRC method: the ring's CRCs and their counts
  uint32_t indexmask = 0;           // its slots less one (a power of two less one)
  std::string path;                 // its signature file; "" while the ring is free
  int fh = -1;                      // that file, open for update
  uint32_t filerecs = 0;            // whole records in the file (appends go after them)
  int64_t filelen = 0;              // the file's length in bytes (a piece of a record included)
  bool rewrite = false;             // the file holds more than the ring: rewrite it
  uint32_t held = 0;                // newest records of the ring not in the file yet
  uint64_t used = 0;                // when it was last looked up (the oldest goes first)
};

// The areas whose signatures are held: a few, so that mail whose areas take
// turns does not close and read a signature file at every message, and never
// more than a bounded amount of memory.
struct dupetable {
  std::vector<std::unique_ptr<dupering>> rings;         // at most maxrings
  std::unordered_map<std::string, dupering*> bytag;     // area tag -> its held ring
  size_t maxrings = 0;              // by SIGKEEP: kMaxRings, fewer for large rings
  size_t recsize = 0;               // 4 (CRC) or 6 (sum); 0 while no ring is allocated
  uint32_t keep = 0;                // SIGKEEP the rings were made for
  uint64_t clock = 0;               // look-ups so far (the rings' `used`)
  uint32_t sigdate = 0;             // sum method: date value of the current signature
  std::string failed;               // file whose failure was reported last (not repeated)
  // New records of tossed messages are held and written together (at the
  // end of the packet, or once they have waited long enough), their
  // messages taken back by the journal when a run is killed before.
  bool holding = false;             // records are held
  uint64_t heldsince = 0;           // since then
  dupering* current = nullptr;      // the ring the current message's record is held in
};
extern dupetable dupetab;

constexpr size_t kMaxRings = 64;                    // held areas (open signature files)
constexpr uint64_t kRingMemory = 6u * 1024 * 1024;  // their rings and indexes together

// The signature file of an area tag: SIGDIR, the letter bucket (made when
// `makebucket` and missing), the first 8 characters with every one that is no
// letter or digit as "!", and .DUP or .SIG by the method.
std::string dupefile(const std::string& tag, bool makebucket);

// Fills the signature fields of msg from the current message.
void dupesig();
// True when the current message's signature is known for its area.
bool isdupe();
// Records the current message's signature for its area. Inside a tossed
// packet the record is held with the toss journal (see jdefer) and written
// with the others of the packet; elsewhere it reaches the file at once.
void adddupe();
// Rewrites the signature files of held areas whose rings were trimmed, so
// that each holds exactly its ring; before an inbound packet is deleted (the
// journal's flush then covers them).
void flushdupes();

// Start-up: raises a SIGKEEP below 50 and allocates the first ring (the run
// ends with status 1 when it cannot). End of run: closes the held areas
// (their files rewritten where trimmed) and releases the rings.
void loaddupes();
void savedupes();
