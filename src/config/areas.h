// The area table: every area of the area file plus the netmail areas, in
// memory or held in the TEMPFILE with a cache of 50 records.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "config/addr.h"

enum areatype : uint8_t {
  kPassThrough = 0,
  kMsgArea = 1,
  kHudsonArea = 2,
  kSpitfireArea = 3,
  kDollarArea = 4,
  kSyncArea = 5,
  kJamArea = 6,
};

constexpr int kMaxLinks = 255;
constexpr int kMaxHudsonBases = 100;
constexpr int kMaxBoards = 200;
constexpr int kMaxOrigins = 250;
constexpr int kAreaBlock = 50;

struct arearec {
  uint8_t type = kPassThrough;  // base type
  uint8_t hudsonbase = 0;       // index in the Hudson base table (type 2)
  uint32_t origmask = 0;        // bit i: own address i+1 is one of the area's addresses
  bool bridgein = false;        // /BRIDGE IN
  bool bridgeout = false;       // /BRIDGE OUT
  uint8_t orgindex = 0;         // index in the origin-line table
  uint16_t board = 0;           // Hudson or Spitfire board
  std::string tag;              // as written in the area file
  std::string path;             // *.MSG directory, Synchronet sub-board, $ path, JAM base; empty = none
  bool haspath = false;         // path given (types 1, 4, 5, 6)
  std::vector<netaddr> links;   // at most 255
  uint32_t taghash = 0;         // 0 marks an empty slot
  // The fields below change during the run.
  uint32_t gatehash = 0;        // /GATE partner, 0 = none
  uint32_t andhash = 0;         // /AND partner, 0 = none
  uint32_t tossed = 0;          // IN
  uint32_t sent = 0;            // OUT
  uint32_t dupes = 0;           // DUPES
  uint32_t linked = 0;          // LINK
  uint32_t purgedage = 0;       // K/A
  uint32_t purgedcount = 0;     // K/N
  uint16_t basework = 0;        // highest *.MSG number and the like
  uint32_t bytes = 0;           // message text bytes tossed
};

struct hudsonbasedir {
  std::string dir;                       // upper case, no trailing backslash
  std::bitset<kMaxBoards> usedboards;    // boards areas use (bit board-1)
  std::bitset<kMaxBoards> tossedboards;  // boards that received messages this run
};
extern std::vector<hudsonbasedir> hudsonbases;  // entry 0 is the MSGDIR base

// Origin-line table: entry 0 is the default origin line.
extern std::vector<std::string> originlines;

uint32_t taghash(const std::string& tag);
arearec* newarea();
void finishareas();
arearec* firstarea(int type);  // type 0: all
arearec* nextarea();
arearec* findhash(uint32_t hash);
arearec* findarea(const std::string& tag);  // empty tag: "Netmail"
arearec* findboard(int base, int board);
int hudsondir(const std::string& dir);
void closeareas();
// Stores one area (a new record with these fields and the hash of the tag;
// links, bridge marks and counters clear); `path` null: none. Gives the record,
// valid until the next area is stored; ends the run with status 2 when no
// memory is left.
arearec* storeareafile(int type, int hudsonbase, int board, const std::string& tag,
                       const char* path, uint32_t origmask, int orgindex, uint32_t andhash,
                       uint32_t gatehash);
// Areas in the table, netmail areas included.
int areacount();
void resetareas();  // empties the table (start of run, tests)

// Reads the area file (cfg.areafile in the start directory) into the table.
void readareafile();
