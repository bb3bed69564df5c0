// The netmail scan: mail for FORWARD names is re-addressed, mail to "List
// <name>" is copied to the members of that LIST block.
#include <cstring>
#include <string>
#include <vector>

#include "config/addr.h"
#include "config/config.h"
#include "msgbase/msgdir/msgdir.h"
#include "netmail/netmail.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/keys.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/bfile.h"
#include "support/strutil.h"
#include "toss/badmsg.h"
#include "toss/msgrec.h"
#include "toss/seenby.h"

namespace {

constexpr size_t kCfgLineMax = 1020;  // a configuration line as the reader takes it

std::string cutname(const std::string& name) {
  std::string s = name.size() > kToNameMax ? name.substr(0, kToNameMax) : name;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

bool islistname(const std::string& to) { return to.size() >= 5 && istarts(to, "List "); }

// The list name and the password given after it in a "List ..." to-name.
void listwords(const std::string& to, std::string& name, std::string& pwd) {
  std::vector<std::string> w = splitwords(to.substr(5));
  name = w.size() > 0 ? w[0] : "";
  pwd = w.size() > 1 ? w[1] : "";
}

// Rewrites the kludge part of a copy: INTL lines go (the writer makes the one
// the new addresses need; an old one would send the copy back here), and
// without `files` the FLAGS words that attach, request, kill or truncate files.
void copykludges(bool files) {
  std::string out;
  const char* p = kludgebuf;
  while (*p) {
    const char* e = p;
    while (*e && *e != '\r' && *e != '\n') e++;
    std::string line(p, static_cast<size_t>(e - p));
    p = *e ? e + 1 : e;
    if (line.empty() || line.compare(0, 5, "\x01INTL") == 0) continue;
    if (!files && istarts(line,
                          "\x01"
                          "FLAGS")) {
      std::string kept;
      for (const std::string& w : splitwords(line.substr(6))) {
        std::string k = strupper(w.substr(0, 3));
        if (k == "ATT" || k == "FRQ" || k == "KFS" || k == "TFS") continue;
        kept += w + " ";
      }
      if (kept.empty()) continue;
      line =
          "\x01"
          "FLAGS " +
          kept;
    }
    out += line + "\r";
  }
  std::memcpy(kludgebuf, out.c_str(), out.size() + 1);  // never longer than before
  msg.kludges = kludgebuf;
}

// Puts `note` in front of the body, which stays in the work buffer.
void prependnote(const std::string& note) {
  std::string body = note + (msg.text ? msg.text : "");
  if (body.size() > kWorkBufSize - 1) body.resize(kWorkBufSize - 1);
  std::memcpy(pktbuf, body.c_str(), body.size() + 1);
  msg.text = pktbuf;
  msg.textlen = static_cast<uint16_t>(body.size() > 0xFFFF ? 0xFFFF : body.size());
  msg.readoff = 0;
}

// Reads a netmail file as netmail; false when it cannot be read. `tag` gets
// the area tag its text names (netmail has none).
bool readnetfile(const std::string& file, std::string& tag) {
  if (!readmsgfile(file)) return false;
  tag = msg.area;
  splitmsg("");
  return true;
}

enum class listresult { kDone, kNoList, kNoConfig };

// A LIST block as the configuration file holds it now.
struct listblock {
  std::string password;
  std::vector<std::string> members;  // member lines, comments removed
};

// Finds the block of list `name` in the configuration file.
listresult readlist(const std::string& name, listblock& block) {
  bfile* f = bopen(fsname(instartdir(cfg.configname)), "rR");
  if (!f) return listresult::kNoConfig;
  char buf[kCfgLineMax];
  bool found = false;
  while (bgets(f, buf, sizeof buf)) {
    std::vector<std::string> w = splitwords(stripcomment(buf));
    if (!found) {
      if (w.size() >= 2 && strieq(w[0], "List") && strieq(w[1], name)) {
        found = true;
        block.password = w.size() > 2 ? w[2] : "";
      }
      continue;
    }
    if (!w.empty() && strieq(w[0], "End")) break;
    if (w.empty()) continue;
    block.members.push_back(stripcomment(buf));
  }
  bclose(f);
  return found ? listresult::kDone : listresult::kNoList;
}

// Copies the file to every member of the list its to-name names, or makes it
// a bad message; the original is deleted only when every copy was written.
void listsend(const std::string& file) {
  std::string name, given;
  listwords(msg.to, name, given);
  conmsg(" Message %s is list-sent to list %s -- \n", file.c_str(), strupper(name).c_str());

  bool known = false;
  for (const std::string& l : cfg.lists)
    if (strieq(l, name)) known = true;
  listblock block;
  listresult r = known ? readlist(name, block) : listresult::kNoList;
  if (r == listresult::kNoConfig) {
    conmsg("    -- Can't read config file %s, message kept\n", strupper(cfg.configname).c_str());
    logmsg(1, "Can't read %s for list %s", strupper(cfg.configname).c_str(), name.c_str());
    return;
  }
  if (r == listresult::kNoList) {
    conmsg("    -- Can't find list!!!\n");
    logmsg(2, "Unknown list name %s", name.c_str());
    badmsg(kBadNoList);
    return;
  }
  if (!strieq(given, block.password)) {
    conmsg("    -- List-sent message had bad password! -- ");
    logmsg(1, "List-sent message had bad password!");
    if (!cfg.badmsg.empty()) {
      conmsg("put in BADMSG directory\n");
      badmsg(kBadListPwd);
    } else {
      conmsg("ignored\n");
    }
    return;
  }
  if (!given.empty()) conmsg("    -- List password checks out\n");

  int failed = 0;
  for (const std::string& line : block.members) {
    size_t at = line.find('@');
    std::string member = cutname(reducespace(line.substr(0, at)));
    netaddr to = ownaddrs.address[0];
    if (at != std::string::npos) {
      std::string a = reducespace(line.substr(at + 1));
      if (!a.empty()) to = parseaddr(a.c_str());
    }
    conmsg("    -- Forwarding to %s at %s\n", member.c_str(), addrtext(to).c_str());
    if (!forwardmsg(member, to, file)) failed++;
  }
  if (failed) {
    conmsg("    -- Original kept: %d cop%s not written.\n", failed, failed == 1 ? "y" : "ies");
    logmsg(1, "List-sent message %s kept, %d copies not written", file.c_str(), failed);
    return;
  }
  if (!removefile(file)) {
    std::string why = syserror();
    conmsg("    -- Can't delete original: %s\n", why.c_str());
    logmsg(1, "Can't delete list-sent message %s: %s", file.c_str(), why.c_str());
    return;
  }
  conmsg("    -- Original deleted.\n");
}

// Forwards the current message when its to-name is a FORWARD name. True when
// a FORWARD name matched (forwarded or not).
bool forwardbyname(const std::string& file) {
  std::string to = reducespace(msg.to);
  for (const fwdrec& f : cfg.forwards) {
    if (!strieq(to, f.matchname)) continue;
    if (!forwardmsg(f.toname, f.to, file)) {
      conmsg(" Message %s is for %s -- not forwarded, message kept\n", file.c_str(),
             f.matchname.c_str());
      logmsg(1, "Message %s for %s not forwarded", file.c_str(), f.matchname.c_str());
      return true;
    }
    conmsg(" Message %s is for %s -- forwarding\n", file.c_str(), f.matchname.c_str());
    logmsg(2, "Message %s forwarded for %s", file.c_str(), f.matchname.c_str());
    if (!removefile(file)) {
      std::string why = syserror();
      conmsg(" Error: can't delete forwarded message %s: %s\n", file.c_str(), why.c_str());
      logmsg(1, "Can't delete forwarded message %s: %s", file.c_str(), why.c_str());
    }
    return true;
  }
  return false;
}

}  // namespace

bool writtenhere() {
  return (msg.flagsb & kFlagLocal) && !(msgfile.hdr.attr & kMsgTransit) && isouraddr(msg.orig);
}

int forwardmsg(const std::string& toname, const netaddr& to, const std::string& file) {
  std::string tag;
  if (!readnetfile(file, tag) || !isouraddr(msg.dest)) return 0;

  std::string was = msg.to;
  if (islistname(was)) {
    std::string name, pwd;
    listwords(was, name, pwd);
    was = "List " + strupper(name);  // the password stays out of every copy
  }
  // Mail from elsewhere sends and requests no files from here, also when forwarded.
  bool files = writtenhere();
  if (!files) {
    msg.flagsa &= static_cast<uint8_t>(~kFlagFile);
    msg.flagsb &= static_cast<uint8_t>(~(kFlagFileReq | kFlagKillFile | kFlagTruncFile));
  }
  copykludges(files);

  msg.to = cutname(toname);
  msg.dest = to;
  msg.pktdest = to;
  msg.fromoutside = !files;
  if (!cfg.silentfwd)
    prependnote(strprintf("Message originally to %s, forwarded at %s by Velmaris\r\r", was.c_str(),
                          addrtext(ownaddrs.address[0]).c_str()));
  return newmsgfile(findmsgarea("")) ? 1 : 0;
}

void scannetmail() {
  if (!enterdir(cfg.maildir)) {
    leavedir();
    conmsg(" Error: can't enter netmail directory %s\n", cfg.maildir.c_str());
    logmsg(1, "Can't enter netmail directory %s", cfg.maildir.c_str());
    return;
  }
  std::vector<direntry> files;
  findfiles(".", "*.MSG", kFindFiles, files);
  if (!files.empty()) conmsg(" Scanning netmail messages...\n");
  for (const direntry& e : files) {
    if (escpause() || breakpressed()) breakexit();
    std::string tag;
    if (!fileexists(e.name) || !readnetfile(e.name, tag)) continue;
    if (!tag.empty() || !isouraddr(msg.dest)) continue;
    if (forwardbyname(e.name)) continue;
    if (islistname(msg.to)) listsend(e.name);
  }
  leavedir();
}
