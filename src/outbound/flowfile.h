// Flow files, request files and queue entries that hand files to the mailer.
#pragma once

#include <string>

#include "config/addr.h"

// Dispositions of an attached file after it is sent.
enum { kAttachLeave = 0, kAttachTruncate = 1, kAttachDelete = 2 };

// Records the blank-separated file paths in `files` to be sent to `dest` with
// a flavour (0 to 4). The destination's outbound directory is the current one.
void attachfile(const std::string& files, const netaddr& dest, int disposition, int flavour);
// Records the blank-separated file names in `files` to be requested from
// `dest`; flavour 0 lets the route statements decide.
void requestfile(const std::string& files, const netaddr& dest, int flavour);
