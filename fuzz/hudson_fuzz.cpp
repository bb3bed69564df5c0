// Fuzz target: a hostile Hudson base. Its five files (and the BBS's
// LASTREAD.BBS and USERS.BBS) come from the input; they are read whole as
// the sysop's reader tool does, then one job runs on them in a whole run:
// the scan, a maintenance job (-L, -P, -PO, -I, -R) or a toss of a small
// packet into them. Input: job byte, then the seven files (harness split).
#include <string>
#include <vector>

#include "harness.h"
#include "msgbase/hudson/hudsonread.h"
#include "system.h"

void fuzz::fuzzone(const uint8_t* data, size_t size) {
  if (size == 0) return;
  static const char* const jobs[] = {"-ES", "-L", "-P", "-PO", "-I", "-R", "-ET"};
  int job = data[0] % 7;
  std::vector<std::string> parts = split(data + 1, size - 1, 7);
  makesystem(data[0] & kOptShare, "PurgeInfo\n  TEST.HUD 3 30\n  netmail 2\nEnd\n");
  static const char* const files[] = {"MSGHDR.BBS",   "MSGTXT.BBS",   "MSGIDX.BBS", "MSGTOIDX.BBS",
                                      "MSGINFO.BBS",  "LASTREAD.BBS", "USERS.BBS"};
  for (int i = 0; i < 7; i++)
    if (i < 5 || !parts[i].empty()) put(std::string("hudson/") + files[i], parts[i]);
  if (job == 6) put("in/00000001.PKT", smallpacket());

  hudsonimage img;
  std::string why;
  if (loadbase(scratch() + "/hudson", img, why)) {
    verifybase(img);
    for (const msghdr& h : img.hdrs) msgtext(img, h);
  }
  if (job == 0)
    runvelmaris({"-ES", "-NS", "-X"});
  else
    runvelmaris({jobs[job], "-X"});
}
