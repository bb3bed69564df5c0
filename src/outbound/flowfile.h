// Flow files, request files and queue entries that hand files to the mailer,
// and the busy flags that keep the mailer and this program apart.
#pragma once

#include <string>
#include <vector>

#include "config/addr.h"

// Dispositions of an attached file after it is sent.
enum { kAttachLeave = 0, kAttachTruncate = 1, kAttachDelete = 2 };

// Records the blank-separated file paths in `files` to be sent to `dest` with
// a flavour (0 to 4). The destination's outbound directory is the current one.
// The destination's busy flag is taken while its flow file changes, unless
// the caller holds it already (`flagheld`). False when nothing was recorded.
bool attachfile(const std::string& files, const netaddr& dest, int disposition, int flavour,
                bool flagheld = false);
// Records the blank-separated file names in `files` to be requested from
// `dest`; flavour 0 lets the route statements decide.
bool requestfile(const std::string& files, const netaddr& dest, int flavour);

// Three or more base-36 digits, most significant first ("000" for 0).
std::string base36(unsigned v);
// Name of the D'Bridge queue file of a destination.
std::string queuename(const netaddr& dest);
// Name of the flow file of a destination with a flavour letter ('F', 'C', ...),
// in capitals: "%08X" for a point of an own node, else "%04X%04X" of net/node.
std::string flowname(const netaddr& dest, char letter);
// The flow file letter of a flavour: C crash and immediate, H hold, D direct, F else.
char flowletter(int flavour);

// Busy flags this run holds, by full path, each with a count of its holders.
struct heldflag {
  std::string path;
  int count = 0;
};
struct flagstate {
  std::vector<heldflag> held;  // flags made by this run and not yet deleted
};
extern flagstate busyflags;

// Takes the busy flag `name` in the current directory: true when it was made
// now or is ours already; false when another program holds it. A flag left by
// a process that no longer runs is deleted first (with a log line).
bool holdflag(const std::string& name);
// Gives one hold back; the flag is deleted when the last hold goes. Flags of
// other programs are never deleted.
void dropflag(const std::string& name);
// Takes a busy flag in the current directory, waiting up to the packet
// writer's busy wait when another program holds it; a break during the wait
// ends the run (status 6).
bool waitflag(const std::string& name);
// Reports that `file` of `dest` was not written because its flag is held.
void reportbusy(const netaddr& dest, const std::string& file);
// Deletes every flag this run still holds (end of a run, tests).
void dropallflags();
// Deletes the busy flags in the outbound (its zone and point directories
// too) whose process no longer runs, each with a log line: a run killed
// while it held one must not keep the mailer from the link.
void dropstaleflags();
