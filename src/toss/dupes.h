// Duplicate detection: the signature of the current message and the
// per-area signature files under SIGDIR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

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

// The signatures of the one open area.
struct dupetable {
  std::unique_ptr<uint8_t[]> ring;  // keep + 10 records in their file form
  size_t recsize = 0;               // 4 (CRC) or 6 (sum); 0 while no ring is allocated
  uint32_t keep = 0;                // SIGKEEP the ring was made for
  uint32_t count = 0;               // records in the ring, oldest first
  std::string path;                 // signature file of the open area; "" when none
  int fh = -1;                      // that file, open for update
  uint32_t filerecs = 0;            // whole records in the file (appends go after them)
  bool rewrite = false;             // the file holds more than the ring: rewrite it at close
  uint32_t sigdate = 0;             // sum method: date value of the current signature
  std::string failed;               // file whose failure was reported last (not repeated)
  std::unordered_map<uint64_t, uint32_t> index;  // ring record (as a number) -> times in the ring
  bool indexed = false;             // index is in step with the ring (made at the area's 2nd look-up)
  uint32_t lookups = 0;             // look-ups since the area was opened
};
extern dupetable dupetab;

// The signature file of an area tag: SIGDIR, the letter bucket (made when
// `makebucket` and missing), the first 8 characters with every one that is no
// letter or digit as "!", and .DUP or .SIG by the method.
std::string dupefile(const std::string& tag, bool makebucket);

// Fills the signature fields of msg from the current message.
void dupesig();
// True when the current message's signature is known for its area.
bool isdupe();
// Records the current message's signature for its area. The record reaches
// the file at once, so a run that is killed keeps it.
void adddupe();

// Start-up: raises a SIGKEEP below 50 and allocates the ring (the run ends
// with status 1 when it cannot). End of run: closes the open area and
// releases the ring.
void loaddupes();
void savedupes();
