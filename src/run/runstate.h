// Run values fixed at start-up and the run counters reported at shutdown.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

constexpr const char* kVersion = "1.10 alpha-3";

struct runstate {
  std::string startdir;       // current directory when the program started
  int yearday = 0;            // 1..366 at the start of the run
  int weekday = 0;            // 0 Sunday .. 6
  std::string arrivedline;    // "\x01Arrived %d %b %y\r" with the start date
  bool sharemode = false;     // SHARE detected
  time_t starttime = 0;       // when the log was opened
  bool warning = false;       // a Hudson base needs renumbering or is full
  bool setupdone = false;     // shutdown is registered
  bool shutdowndone = false;  // shutdown has run (or is running)
  std::string curpkt;         // packet being tossed (empty: none), for the resume record
  uint32_t curpktoffset = 0;  // offset of its next message not yet processed
  bool lookonly = false;      // the configuration is only looked at: no directory is made
  int endstatus = 0;          // exit status of a run that reaches its end (2: a toss stopped on a
                              // failed write; 100: a message too big was kept as a bad message)
};
extern runstate run;

struct runcounters {
  uint32_t processed = 0;  // messages read from inbound packets
  uint32_t packets = 0;    // inbound packets handled
  uint32_t dupes = 0;      // duplicate messages dropped
  uint32_t grunged = 0;    // damaged messages skipped
  uint32_t forwarded = 0;  // netmail forwarded to other systems
  uint32_t bad = 0;        // messages stored as bad messages
};
extern runcounters stats;

extern const char* const kMonths[12];  // "Jan" .. "Dec"

// Ends the program with a status; once start-up has finished, shutdown runs first.
[[noreturn]] void vexit(int status);
// Where vexit hands the status after shutdown: null ends the process. A
// harness that runs the program's code many times in one process sets a
// function that leaves the run another way; it must not return.
extern void (*exithook)(int status);

// Given by the writers that hold what other programs may wait for (a
// message base's locks): called before the run waits (for a key, for a busy
// flag, for another program's lock), each lets go of what it holds, so that
// nobody waits for our wait. Adding one twice adds it once.
void addbeforewait(void (*letgo)());
void letgobeforewait();

// A file name of the configuration taken in the start directory: relative
// names are joined to it, absolute and drive-letter names stay as they are.
std::string instartdir(const std::string& name);

// Clears every global of the run (configuration, addresses, areas, counters);
// tests call it in SetUp.
void resetrunstate();
