// Compressed inbound mail: the unpacker built into Velmaris. ZIP and LHA
// bundles are read with libarchive, ARJ and ARC bundles with the installed
// arj and arc tools; only plain packets come out of them.
#pragma once

#include <cstdint>
#include <string>

struct unpackstate {
  uint64_t memberlimit = 64ull << 20;   // bytes one member may claim or unpack to
  uint64_t bundlelimit = 256ull << 20;  // bytes all members of one bundle may unpack to
  bool usetools = true;                 // ARJ and ARC bundles through the arj and arc tools
};
extern unpackstate unpacking;

// What became of one file.
enum unpackresult {
  kUnpacked = 0,  // its packets are in the inbound and the file is gone
  kUnpackBad,     // it could not be read, or held members that were refused: renamed to .BAD
  kUnpackLeft,    // left as it is for a later run (its tool is missing, it is in use, ...)
  kNotBundle,     // not a mail bundle: left alone
};

// Unpacks one bundle file into the inbound directory `inbound` (on the same
// file system; normally the bundle lies in it): its packets are moved in
// without replacing any file, then the bundle is deleted; refused members
// and unreadable bundles are reported on the console, in the log and in the
// reasons file. Day-named files are always taken as bundles; other files
// only when their first bytes say ZIP, ARJ, ARC or LHA and they hold packets.
unpackresult unpackbundle(const std::string& bundle, const std::string& inbound);

// Finishes the work of earlier runs that ended while unpacking, then unpacks
// every bundle of the inbound directory (INBOUND). Start-up calls it when
// tossing and no UNARC unarchiver is configured.
void unpackinbound();
