// Mail bundles: outbound packets compressed by the external archivers, the
// end-of-run archiving, and the running of archivers and the unarchiver.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "config/addr.h"

struct bundlestate {
  time_t lastpkttime = 0;  // last time value used for a run-unique packet name
  std::string lastname;    // the packet name made from it
  bool namesloaded = false;  // VELMARIS.PKN has been read in this run
  bool unsaved = false;      // a name was handed out that VELMARIS.PKN could not record
};
extern bundlestate bundles;

// The file in the start directory that keeps the highest packet name time
// handed out, so that a later run never makes a name an earlier one used.
constexpr const char* kPktNameFile = "VELMARIS.PKN";

// Routes and compresses every normal-flavour packet of the work directory or
// the outbound directories; called once at the end of every run.
void archive();

// Handles one packet in the current directory; `pktname` is updated when the
// packet gets a new name. `fromarchive` is set when the end-of-run archiving
// calls; the packet writer calls with it clear, and then a packet for which no
// archiver applies is left alone.
void bundlepkt(std::string& pktname, bool fromarchive);

// Runs a command line and waits for it; with a destination, first tells for
// whom it archives. Gives the program's exit status, -1 when nothing ran.
int runcmd(const std::string& cmdline, const netaddr* dest = nullptr);

// Runs the unarchiver (UNARC) in the inbound directory.
void unarcmail();

// Renames the packet `name` in the current directory to a run-unique
// "ddhhmmss.PKT" name, which it stores in `name`. False when no name was free.
bool uniquepkt(std::string& name);

// The leading hexadecimal digits of a text as a number (any letter case).
uint32_t hexzone(const std::string& text);

// The two-letter day code of the run's start day ("Su" .. "Sa").
std::string daycode(int weekday);

// Base name of the bundles for `a` ("%04X%04X" net and node difference from
// the own address of its zone, or "%08X" for a point of an own node).
std::string bundlebase(const netaddr& a);

// Appends the messages of packet `src` to the packet `dst` in place of its end
// mark (`dst` is made with the whole of `src` when missing); `src` stays.
// False when `src` is no whole packet or the write fails; `dst` is then as it was.
bool joinpacket(const std::string& src, const std::string& dst);

// Clears the bundling state (start of a run, tests).
void resetbundles();
