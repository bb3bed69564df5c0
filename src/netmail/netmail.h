// The netmail directory: forwarding by name, list-sending, the toss into the
// netmail boards, and text files turned into netmail to the sysop. The jobs
// themselves (scannetmail, tossnetdir, filetonetmail) are declared with the
// other jobs of a run in run/jobs.h.
#pragma once

#include <string>

#include "config/addr.h"

constexpr size_t kToNameMax = 35;      // characters of a message's to-name
constexpr size_t kFileMsgMax = 50000;  // bytes of a file that become a message text

// Makes a re-addressed copy of the netmail file `file` (current directory) in
// the netmail area: to `toname` (cut to 35 characters) at `to`, with the
// forwarding note unless SILENTFWD. Gives 1 when the copy was written, 0 when
// the file is not addressed to this system, cannot be read, or the copy could
// not be written. The file itself is left alone.
int forwardmsg(const std::string& toname, const netaddr& to, const std::string& file);

// Whether the current message, just read from the netmail directory, counts as
// written on this system: Local attribute, no In-transit attribute, and an own
// address as its origin. Only such mail may send or request files.
bool writtenhere();
