// The toss of the netmail directory: mail for this system into the netmail
// boards, sent mail deleted (KILLSENT), mail in transit packed (STOPSIGN).
#include <cstdint>
#include <string>
#include <vector>

#include "config/addr.h"
#include "config/areas.h"
#include "config/config.h"
#include "msgbase/hudson/hudson.h"
#include "msgbase/jam/writejam.h"
#include "msgbase/msgdir/msgdir.h"
#include "msgbase/spitfire/spitfire.h"
#include "netmail/netmail.h"
#include "outbound/packmsg.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/keys.h"
#include "run/log.h"
#include "support/strutil.h"
#include "toss/msgrec.h"
#include "toss/seenby.h"

namespace {

// The netmail board `board` of a base type: the area the table has for it, or
// one made up for the board.
arearec boardarea(int type, uint16_t board) {
  // Only Hudson boards are looked up in the area table. A Spitfire board, or a Hudson board the
  // table lacks, gets the record built below.
  if (type == kHudsonArea)
    if (arearec* a = findboard(0, board)) return *a;
  arearec a;
  a.type = static_cast<uint8_t>(type);
  a.board = board;
  a.tag = "Netmail";
  return a;
}

// The list ends at its first empty entry: with "A", "", "B" the name "B" is never compared.
bool isnotoss(const std::string& to) {
  for (const std::string& n : cfg.notoss) {
    if (n.empty()) break;
    if (strieq(to, n)) return true;
  }
  return false;
}

// A failure is reported here, so callers print only on success. The error text is fetched before
// any output, which might change the system's last error.
bool deletefile(const std::string& name) {
  if (removefile(name)) return true;
  std::string why = syserror();
  conmsg("can't delete %s: %s\n", name.c_str(), why.c_str());
  logmsg(1, "Can't delete netmail %s: %s", name.c_str(), why.c_str());
  return false;
}

// Whether the file's header now carries the Sent attribute.
bool issent(const std::string& name) {
  int h = shareopen(name, kRead, kDenyNone);
  if (h < 0) return false;
  uint8_t raw[kMsgHdrSize];
  // A header cut short counts as not sent; hd is decoded and tested only after a full read.
  bool ok = fileread(h, raw, kMsgHdrSize) == static_cast<long>(kMsgHdrSize);
  fileclose(h);
  msgfilehdr hd;
  if (ok) decodemsgfilehdr(raw, hd);
  return ok && (hd.attr & kMsgSent);
}

// Mail for this system: into the netmail boards, unless it is for a NOTOSS name.
void tossours(const std::string& name) {
  // Hudson and Spitfire each need both their switch and a nonzero board number; JAM needs only a
  // netmail area name.
  bool hud = cfg.hudson && cfg.netboard;
  bool sf = cfg.spitfire && cfg.sfnetboard;
  bool jam = !cfg.jamnetmail.empty();
  if (!hud && !sf && !jam) {
    conmsg("ignored\n");
    return;
  }
  if (isnotoss(msg.to)) {
    conmsg("for \"%s\", not tossed\n", msg.to.c_str());
    return;
  }
  bool ok = true;
  // Each write stands left of the &&, so a failure in one base doesn't skip the next, while ok
  // stays false once any has failed and the file is kept.
  if (hud) ok = writehudson(boardarea(kHudsonArea, cfg.netboard)) && ok;
  if (sf) ok = writespitfire(boardarea(kSpitfireArea, cfg.sfnetboard)) && ok;
  if (jam) ok = writejam(jamnetarea()) && ok;
  if (!ok) {
    conmsg("not tossed, message kept\n");
    logmsg(1, "Netmail %s not tossed, kept", name.c_str());
    return;
  }
  if (deletefile(name)) conmsg("tossed and deleted\n");
}

// Mail in transit under STOPSIGN: into the outbound packet of its destination.
void packtransit(const std::string& name) {
  if (!packmsg()) {
    conmsg("not forwarded, message kept\n");
    logmsg(1, "Netmail %s not forwarded, kept", name.c_str());
    return;
  }
  conmsg("forwarded");
  if (cfg.keepnetmail) {
    conmsg(", copy kept");
    // The result is checked by reading the header back from disk: a kept copy without the Sent
    // attribute would look like unsent transit mail to the next run and be packed again.
    marksent(name);
    if (!issent(name)) {
      conmsg(", but can't be marked sent\n");
      logmsg(1, "Forwarded netmail %s can't be marked sent", name.c_str());
      return;
    }
  } else if (!removefile(name)) {
    std::string why = syserror();
    conmsg(", can't delete %s: %s\n", name.c_str(), why.c_str());
    logmsg(1, "Can't delete forwarded netmail %s: %s", name.c_str(), why.c_str());
    return;
  }
  conmsg("\n");
}

}  // namespace

// Works through the directory one file at a time: readmsgfile loads the message into the shared
// msg, which tossours and packtransit then rely on, taking the file name only for marking,
// deleting and reports.
void tossnetdir() {
  if (!enterdir(cfg.maildir)) {
    // leavedir pairs with enterdir even when entering failed.
    leavedir();
    conmsg(" Error: can't enter netmail directory %s\n", cfg.maildir.c_str());
    logmsg(1, "Can't enter netmail directory %s", cfg.maildir.c_str());
    return;
  }
  std::vector<direntry> files;
  findfiles(".", "*.MSG", kFindFiles, files);
  if (files.empty()) {
    conmsg(" Netmail directory is empty\n");
    logmsg(3, "Netmail directory empty");
    leavedir();
    return;
  }
  for (const direntry& e : files) {
    // A break is honoured only between files, so it doesn't stop a message between its toss or
    // packing and the deletion of its file.
    if (escpause() || breakpressed()) breakexit();
    // The list was taken before the loop, so a file may have gone since.
    if (!fileexists(e.name)) continue;
    if (!readmsgfile(e.name)) {
      conmsg(" Scanning %s -- can't read, left alone\n", e.name.c_str());
      logmsg(1, "Can't read netmail %s", e.name.c_str());
      continue;
    }
    splitmsg("");
    msg.fromoutside = !writtenhere();
    std::string from = addrtext(msg.orig), to = addrtext(msg.dest);
    conmsg(" Scanning %s -- from %s to ", e.name.c_str(), from.c_str());
    conmsg("%s -- ", to.c_str());
    // The order of the tests matters. Mail for one of our addresses is tossed even when flagged
    // Sent, and Sent is tested before transit so that a kept copy isn't packed twice. Unsent local
    // mail for other systems stays as it is, even under STOPSIGN.
    if (isouraddr(msg.dest)) {
      tossours(e.name);
    } else if (msg.flagsa & kFlagSent) {
      conmsg("already sent, ");
      if (cfg.killsent) {
        if (deletefile(e.name)) conmsg("now deleted\n");
      } else {
        conmsg("ignored\n");
      }
    } else if (!(msg.flagsb & kFlagLocal) && cfg.stopsign) {
      packtransit(e.name);
    } else {
      conmsg("unsent\n");
    }
  }
  conmsg("\n");
  leavedir();
}
