// A whole Hudson base read into memory, for inspecting it and checking that its
// files agree with each other (the sysop's reader tool and the tests).
#pragma once

#include <string>
#include <vector>

#include "msgbase/hudson/hudson.h"

struct hudsonimage {
  std::vector<msghdr> hdrs;                                           // MSGHDR.BBS in file order
  std::vector<msgidx> idx;                                            // MSGIDX.BBS
  std::vector<std::string> toidx;                                     // MSGTOIDX.BBS
  std::vector<uint8_t> txt;                                           // MSGTXT.BBS as it is
  msginfo info;                                                       // MSGINFO.BBS
  int64_t hdrbytes = 0, idxbytes = 0, toidxbytes = 0, infobytes = 0;  // file sizes
};

// Reads the five files of the base in `dir` (deny none); false when one is missing.
bool loadbase(const std::string& dir, hudsonimage& img, std::string& why);
// The text of a message: its blocks' strings one after the other.
std::string msgtext(const hudsonimage& img, const msghdr& h);
// Everything in which the files disagree; empty for a consistent base.
std::vector<std::string> verifybase(const hudsonimage& img);
