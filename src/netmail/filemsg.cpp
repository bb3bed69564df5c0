// A text file turned into a netmail message from Velmaris to the sysop.
#include <cstdint>
#include <string>

#include "config/addr.h"
#include "config/areas.h"
#include "config/config.h"
#include "netmail/netmail.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/strutil.h"
#include "toss/msgrec.h"
#include "toss/pkt.h"
#include "toss/storemsg.h"

namespace {

constexpr size_t kDateMax = 19;  // characters of a message date text

// The current message as an empty netmail from Velmaris to the sysop.
void automessage() {
  netaddr own = ownaddrs.address[0];
  uint32_t now = static_cast<uint32_t>(nowseconds());
  msg.orig = msg.dest = msg.pktorig = msg.pktdest = own;
  msg.area.clear();
  msg.to = cfg.sysop.substr(0, kToNameMax);
  msg.from = "Velmaris";
  msg.subj = "Auto-Message";
  msg.datevalue = now;
  // The date text is cut to 19 characters, the longest this message takes.
  msg.date = makedate(now).substr(0, kDateMax);
  msg.flagsa = kFlagPrivate;  // normal flavour
  msg.flagsb = kFlagLocal;
  kludgebuf[0] = '\0';
  seenbuf[0] = '\0';
  pktbuf[0] = '\0';
  msg.kludges = kludgebuf;
  msg.seenby = seenbuf;
  msg.text = pktbuf;
  // An empty text still counts 1, because the length includes the closing NUL; filetonetmail keeps
  // to that with got + 1.
  msg.textlen = 1;
  msg.readoff = 0;
  msg.skip = false;
  msg.fromoutside = false;
}

}  // namespace

// Stores the file as the text of a fresh message and deletes it only after storemsg reports
// success, so a failed run leaves it for another try. Each way out calls leavedir, also when
// enterdir failed.
void filetonetmail(const std::string& name) {
  automessage();
  std::string upper = strupper(name);
  if (!enterdir(run.startdir)) {
    leavedir();
    conmsg(" Error: Can't access file \"%s\"\n", upper.c_str());
    logmsg(1, "Can't access %s, can't make netmail of it", upper.c_str());
    return;
  }
  int h = shareopen(upper, kRead, kDenyWrite);
  if (h < 0) {
    conmsg(" Error: Can't access file \"%s\"\n", upper.c_str());
    logmsg(1, "Can't access %s, can't make netmail of it", upper.c_str());
    leavedir();
    return;
  }
  // The bytes go straight into pktbuf, which msg.text already points to since automessage. One
  // read may bring less than asked for, so the loop appends at got until nothing more comes or the
  // limit is reached. With got at most 50000, the length is at most 50001 and fits its 16 bits.
  size_t got = 0;
  while (got < kFileMsgMax) {
    long n = fileread(h, pktbuf + got, kFileMsgMax - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  fileclose(h);
  pktbuf[got] = '\0';
  msg.textlen = static_cast<uint16_t>(got + 1);

  // The area is looked up by its tag, and a missing one counts as a failed store.
  arearec* net = findarea("Netmail");
  if (!net || !storemsg(net)) {
    conmsg(" Error: file \"%s\" not stored as netmail, file kept\n", upper.c_str());
    logmsg(1, "File -> netmail failed: %s kept", upper.c_str());
    leavedir();
    return;
  }
  if (!removefile(upper)) {
    std::string why = syserror();
    conmsg(" Error: can't delete \"%s\" after making netmail of it: %s\n", upper.c_str(),
           why.c_str());
    logmsg(1, "Can't delete %s: %s", upper.c_str(), why.c_str());
  } else {
    conmsg(" File \"%s\" is now a netmail message to SysOp (deleted)\n", upper.c_str());
    logmsg(2, "File -> netmail: %s", upper.c_str());
  }
  leavedir();
}
