// The inbound packet tosser: packets in name order, their checks, and the
// decisions taken on every message they hold.
#include "toss/tosser.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "config/areas.h"
#include "config/config.h"
#include "msgbase/msgdir/msgdir.h"
#include "outbound/export.h"
#include "outbound/packmsg.h"
#include "outbound/pktpwd.h"
#include "run/keys.h"
#include "run/log.h"
#include "run/runstate.h"
#include "run/setup.h"
#include "support/strutil.h"
#include "toss/badmsg.h"
#include "toss/dupes.h"
#include "toss/journal.h"
#include "toss/pkt.h"
#include "toss/reader.h"
#include "toss/seenby.h"
#include "toss/storemsg.h"

namespace {

// Packets met this run that must not be taken again (a rename that failed,
// a packet that could not be opened or deleted).
std::set<std::string> passed;

enum class msgresult { kDone, kWriteFailed };

// A bad copy that could not be written keeps the message in its packet.
msgresult rejected(int reason) {
  return badmsg(reason) ? msgresult::kDone : msgresult::kWriteFailed;
}

bool isx(const std::string& name) { return !name.empty() && (name[0] == 'X' || name[0] == 'x'); }

// A plain DOS name: 1-8 characters, a dot, 1-3 characters, no separators.
bool is83(const std::string& name) {
  size_t dot = name.find('.');
  if (dot == std::string::npos || dot == 0 || dot > 8) return false;
  size_t ext = name.size() - dot - 1;
  if (ext == 0 || ext > 3 || name.find('.', dot + 1) != std::string::npos) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ' ' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

std::vector<direntry> listpkts() {
  std::vector<direntry> v;
  findfiles(".", "*.PKT", kFindFiles, v);
  return v;
}

// Packets whose names do not fit 8.3 get a free 8.3 name first, so the
// current packet name and the resume record always hold them.
void shortennames() {
  for (const direntry& e : listpkts()) {
    if (is83(e.name)) continue;
    bool done = false;
    uint32_t base = textcrc(e.name);
    for (uint32_t i = 0; i < 256 && !done; i++) {
      std::string nn = strprintf("%08X.PKT", base + i);
      if (!fileexists(nn) && renamefile(e.name, nn)) {
        logmsg(2, "Renamed packet %.40s to %s", e.name.c_str(), nn.c_str());
        done = true;
      }
    }
    if (!done) {
      conmsg(" Can't give packet %.50s a DOS name, left alone\n", e.name.c_str());
      logmsg(1, "Packet %.40s left alone, no DOS name free", e.name.c_str());
    }
  }
}

// Packets set aside by an earlier run come back.
void restoresetaside() {
  for (const direntry& e : listpkts()) {
    if (!isx(e.name)) continue;
    std::string nn = e.name;
    nn[0] = '0';
    if (!renamefile(e.name, nn)) logmsg(1, "Can't rename %s back to %s", e.name.c_str(), nn.c_str());
  }
}

bool setaside(const std::string& name) {
  std::string nn = name;
  nn[0] = 'X';
  passed.insert(name);
  if (renamefile(name, nn)) return true;
  logmsg(1, "Can't set packet %s aside", name.c_str());
  return false;
}

// Renames an unreadable packet to its .BAD name; gives the new name, or the
// old one when every name was taken.
std::string renamebad(const std::string& name) {
  passed.insert(name);
  std::string nn = badpktname(name);
  if (!nn.empty() && renamefile(name, nn)) return nn;
  logmsg(1, "Can't rename bad packet %s", name.c_str());
  return name;
}

bool readheader(int fh, pkthdr& h) {
  uint8_t buf[kPktHdrSize];
  if (fileread(fh, buf, sizeof buf) != static_cast<long>(sizeof buf)) return false;
  decodepkthdr(buf, h);
  return true;
}

// Low disk space on the outbound drive: the toss run must stop.
bool diskislow() {
  if (cfg.threshold == 0) return false;
  uint64_t freebytes = 0;
  uint32_t cluster = 0;
  if (!diskfree(cfg.outbound, freebytes, cluster) || cluster == 0) return false;
  uint64_t need = (static_cast<uint64_t>(cfg.threshold) * 1048576u + cluster - 1) / cluster;
  if (need < freebytes / cluster) return false;
  conmsg(" Disk space low on outbound drive!\n Aborting with untossed packets!\n");
  logmsg(1, "Outbound disk space low");
  logmsg(1, "Aborting with untossed packets");
  return true;
}

// Reads and removes the resume record. Gives the packet name and offset, or
// false when there is none or it cannot be trusted.
bool takeresume(std::string& name, uint32_t& offset) {
  if (!fileexists(kResumeFile)) return false;
  fileident plain;
  if (!pathident(kResumeFile, plain)) {
    // A symbolic link or worse, placed by someone else: never read.
    removefile(kResumeFile);
    conmsg(" Resume record %s is not a plain file, ignored\n", kResumeFile);
    logmsg(1, "Resume record that is not a plain file ignored");
    return false;
  }
  uint8_t rec[kResumeSize] = {};
  int h = shareopen(kResumeFile, kRead, kDenyWrite, kOpenNoFollow);
  long got = h >= 0 ? fileread(h, rec, sizeof rec) : -1;
  if (h >= 0) fileclose(h);
  removefile(kResumeFile);
  if (got != static_cast<long>(kResumeSize)) {
    conmsg(" Resume record in %s is damaged, ignored\n", kResumeFile);
    logmsg(1, "Damaged resume record ignored");
    return false;
  }
  decoderesume(rec, name, offset);
  // The record lies where a remote system can drop files: only a plain
  // packet name in this directory is taken from it.
  if (!is83(name) || name.find("..") != std::string::npos) {
    conmsg(" Resume record names no valid packet, ignored\n");
    logmsg(1, "Invalid resume record ignored");
    return false;
  }
  return true;
}

// Where an interrupted toss goes on. The toss journal decides: the resume
// record is honoured only where it agrees with it, since other systems can
// place files in the inbound. Without a journal the record stands alone.
bool takeresumepoint(std::string& name, pktidentity& id, uint32_t& offset, bool& known) {
  std::string mname;
  uint32_t moffset = 0;
  bool record = takeresume(mname, moffset);
  known = false;
  if (!journalopen()) {
    name = mname;
    offset = moffset;
    return record;
  }
  std::string jname;
  uint32_t joffset = 0;
  bool journal = journalresume(jname, id, joffset);
  if (record && !(journal && strieq(mname, jname) && moffset == joffset)) {
    conmsg(" Resume record %s does not agree with the toss journal, ignored\n", kResumeFile);
    logmsg(1, "Resume record for %s at %lu ignored: the toss journal does not agree",
           mname.c_str(), static_cast<unsigned long>(moffset));
  }
  if (!journal) return false;
  name = jname;
  offset = joffset;
  known = true;
  return true;
}

std::string viamark() { return strprintf("\n\x01Via Velmaris at %s ", addrtext(ownaddrs.address[0]).c_str()); }

bool ownnetnode(const netaddr& a, uint16_t& point) {
  for (int i = 0; i < ownaddrs.count; i++) {
    const netaddr& o = ownaddrs.address[i];
    if (o.net == a.net && o.node == a.node) {
      point = o.point;
      return true;
    }
  }
  return false;
}

bool securelink(const arearec* area) {
  netaddr from = msg.pktorig;
  fakenet2addr(from);
  for (netaddr l : area->links) {
    fakenet2addr(l);
    if (l.net == from.net && l.node == from.node && l.point == from.point) return true;
  }
  return false;
}

bool circularpath() {
  for (int i = 0; i < pathlist.count; i++)
    for (int j = i + 1; j < pathlist.count; j++) {
      const netaddr& a = pathlist.a[i];
      const netaddr& b = pathlist.a[j];
      if (a.net == b.net && a.node == b.node && a.point == b.point) return true;
    }
  return false;
}

// Netmail for another system.
msgresult transitnetmail() {
  conmsg(" Message for %s, ", addrtext(msg.dest).c_str());
  if (cfg.noforward) {
    conmsg("NOFORWARD in effect\n");
    return rejected(kBadNoForward);
  }
  if (cfg.nonetpack || (cfg.stopsign && !cfg.tossnet)) {
    msg.flagsb |= kFlagTransit;
    if (!newmsgfile(findmsgarea(""))) return msgresult::kWriteFailed;
    if (!cfg.nonetpack) conmsg("STOPSIGN active, ");
    conmsg("*.MSG created\n");
    logmsg(2, "Netmail from %s to %s, *.MSG created", addrtext(msg.orig).c_str(),
           addrtext(msg.dest).c_str());
    return msgresult::kDone;
  }
  std::string from = addrtext(msg.orig), to = addrtext(msg.dest);
  if (!packmsg()) return msgresult::kWriteFailed;
  if (cfg.keepnetmail) {
    msg.flagsa |= kFlagSent;
    msg.flagsa &= static_cast<uint8_t>(~kFlagKillSent);
    if (!newmsgfile(findmsgarea(""))) return msgresult::kWriteFailed;
    conmsg("forwarded, copy kept\n");
  } else {
    conmsg("forwarded\n");
  }
  logmsg(2, "Netmail from %s to %s, forwarded", from.c_str(), to.c_str());
  stats.forwarded++;
  return msgresult::kDone;
}

// Stores the message in its area, the /AND partner and the /GATE area.
msgresult deliver(arearec* area) {
  bool echo = !msg.area.empty();
  uint32_t hash = area->taghash;
  if (echo && cfg.dupecheck && isdupe()) {
    conmsg(" Duplicate message from %s for area %s\n", addrtext(msg.orig).c_str(), msg.area.c_str());
    stats.dupes++;
    area->dupes++;
    return rejected(kBadDupe);
  }
  stats.processed++;
  if (!cfg.quiet) conmsg(" (%s) - ", area->tag.c_str());
  if (echo) {
    seenbuf[0] = '\0';
    forwardecho(area);
    if (forwardfailed) return msgresult::kWriteFailed;
    area = findhash(hash);
    if (!area) return msgresult::kDone;
  }
  if (cfg.nopvtecho && echo) msg.flagsa &= static_cast<uint8_t>(~kFlagPrivate);

  // The area and its /AND partner are stored before the gate, which changes the message.
  uint32_t andhash = area->andhash, gatehash = area->gatehash;
  std::string tag = msg.area;  // the gate renames the message
  bool counted = area->board != 0;
  if (!storemsg(area)) return msgresult::kWriteFailed;
  if (andhash) {
    if (arearec* partner = findhash(andhash)) {
      partner->tossed++;
      if (!storemsg(partner, storecopy::kToExport)) return msgresult::kWriteFailed;
    }
  }
  if (gatehash) {
    if (arearec* gate = findhash(gatehash)) {
      savedmsg before = savemsg();
      gatemsg(gate);
      gate = findhash(gatehash);
      bool stored = !gate || gate->type == kPassThrough || storemsg(gate);
      restoremsg(before);
      if (!stored) return msgresult::kWriteFailed;
    }
  }
  // Recorded only once every copy is stored, so a message kept for another
  // try is not taken for its own duplicate.
  msg.area = tag;
  if (echo && cfg.dupecheck) adddupe();
  if ((area = findhash(hash)) != nullptr) {
    area->tossed++;
    area->bytes += static_cast<uint32_t>(std::strlen(kludgebuf) + std::strlen(msg.text) + 14);
  }
  if (!cfg.quiet) conmsg("%s\n", counted ? "tossed" : "");
  return msgresult::kDone;
}

msgresult tossmsg(bool goodpwd) {
  bool echo = !msg.area.empty();
  if (echo && !goodpwd) {
    msgresult r = rejected(kBadPassword);
    conmsg(" Echomail message (area %s) in unprotected packet, bad message created!\n",
           msg.area.c_str());
    return r;
  }
  uint16_t point;
  if (((cfg.importboss && msg.dest.point == 0) || (cfg.fakepoints && msg.dest.point != 0)) &&
      ownnetnode(msg.dest, point))
    msg.dest.point = point;
  if (!echo && cfg.forceprivate && isouraddr(msg.dest)) msg.flagsa |= kFlagPrivate;

  if (echo && !isouraddr(msg.dest)) {
    conmsg(" Routed echomail -- ");
    if (cfg.routecho) {
      // The reader took its SEEN-BY and PATH lines off: they travel on.
      seenbuf[0] = '\0';
      dedupeseen();
      writeseenby(0, ownaddrs.address[0]);
      if (!packmsg()) return msgresult::kWriteFailed;
      conmsg("ROUTECHO active, message forwarded\n");
    } else {
      if (!badmsg(kBadRoutedEcho)) return msgresult::kWriteFailed;
      conmsg("bad message created\n");
    }
    return msgresult::kDone;
  }

  arearec* area = findarea(msg.area);
  if (!area) {
    if (!cfg.quiet) conmsg(" Unknown area %s!\n", strupper(msg.area).c_str());
    return rejected(kBadUnknownArea);
  }
  if (echo && cfg.secure && !securelink(area)) {
    return rejected(kBadInsecure);
  }
  uint32_t hash = area->taghash;
  if (!echo && !isouraddr(msg.dest) && textfind(msg.text, viamark().c_str()) >= 0)
    if (!badmsg(kBadRubber)) return msgresult::kWriteFailed;
  if (echo && cfg.checkpath && circularpath()) {
    conmsg(" circular path detected! Bad msg created!\n");
    logmsg(1, "Msg from %s, circular path detected", addrtext(msg.orig).c_str());
    return rejected(kBadCircular);
  }
  if (!echo && !cfg.importall && !isouraddr(msg.dest)) return transitnetmail();

  area = findhash(hash);
  if (!area) return msgresult::kDone;
  return deliver(area);
}

// Deletes a packet whose messages are all stored and on disk.
bool deletepacket(const std::string& name) {
  if (removefile(name)) {
    conmsg(" Packet tossed and deleted.\n");
    return true;
  }
  passed.insert(name);
  conmsg(" Error: can't delete packet %s!\n", name.c_str());
  logmsg(1, "Can't delete tossed packet %s", name.c_str());
  return false;
}

// The tossed packets that wait for the flush: deleted once they are
// flushed to disk (`how`: see journalflush).
void deletetossed(jflushhow how = jflushhow::kAll) {
  std::vector<std::string> deleted;
  for (const std::string& name : journalflush(how))
    if (deletepacket(name)) deleted.push_back(name);
  journalflushed(deleted);
}

// Tosses one open packet. False when the toss run must end (a message could
// not be written): the packet stays, with the resume point at that message.
bool tossopen(int fh, const std::string& name, const pkthdr& hdr, const pktidentity& id) {
  stats.packets++;
  if (hdr.pkttype != 2) {
    stats.packets--;
    fileclose(fh);
    std::string nn = renamebad(name);
    conmsg(" Error: Packet type %d!? I can't read this type!\n", hdr.pkttype);
    conmsg(" Packet renamed to %s\n", nn.c_str());
    logmsg(1, "Error in %s -- pkt type %d?!", name.c_str(), hdr.pkttype);
    logmsg(1, "Renamed packet to %s", nn.c_str());
    run.curpkt.clear();
    run.curpktoffset = 0;
    return true;
  }
  pkthdr h = hdr;
  fixauxnet(h);
  pktdef = zonerule(h);
  netaddr dest{pktdef.destzone, h.destnet, h.destnode, pktdef.destpoint};
  netaddr hdrdest = dest;
  fakenet2addr(dest);
  netaddr orig{pktdef.origzone, h.orignet, h.orignode, pktdef.origpoint};
  conmsg("from %s -- ", addrtext(orig).c_str());
  uint16_t point;
  if (dest.point == 0 && ownnetnode(dest, point)) {
    dest.point = point;
    pktdef.destpoint = point;
  }
  msg.pktdest = dest;
  msg.pktorig = orig;

  bool touchless = false;
  for (const netaddr& n : cfg.notouch) {
    if (addreq(n, hdrdest)) {
      conmsg("for %s, selective NOTOUCH active, ignoring\n", addrtext(dest).c_str());
      touchless = true;
      break;
    }
  }
  if (!touchless && cfg.notouchswitch && !isouraddr(dest)) {
    conmsg("for %s, NOTOUCH active, ignoring\n", addrtext(dest).c_str());
    touchless = true;
  }
  if (touchless) {
    fileclose(fh);
    setaside(name);
    run.curpkt.clear();
    run.curpktoffset = 0;
    return true;
  }

  conmsg("unpacking...\n");
  logmsg(2, "Unpacking %s, from %s", name.c_str(), addrtext(orig).c_str());
  uint8_t pwd[kPktPwdLen] = {};
  std::memcpy(pwd, h.password.data(), std::min(h.password.size(), kPktPwdLen));
  bool goodpwd = checkpktpwd(orig, pwd);
  if (!goodpwd) {
    conmsg(" Password error! No echomail will be imported from this packet.\n");
    logmsg(1, "Password error in %s from %s! No echomail will be imported.", name.c_str(),
           addrtext(orig).c_str());
  }

  uint32_t resumeat = run.curpktoffset;
  newpacket();
  if (resumeat) {
    fileseek(fh, resumeat, SEEK_SET);
    run.curpktoffset = resumeat;
  }
  journalpacket(name, id, resumeat);
  for (;;) {
    if (keyready()) {
      // The operator's pause holds no busy flag, nor a message base's locks:
      // the messages before this one are done.
      journalsettle(run.curpktoffset);
      packflush();
    }
    if (escpause() || breakpressed()) {
      // Every message before this one is done: the next run goes on here.
      journalsettle(run.curpktoffset);
      deletetossed();
      breakexit();
    }
    journalmessage(run.curpktoffset);
    if (readmsg(fh) != 0) break;
    msg.pktdest = dest;
    msg.pktorig = orig;
    msg.fromoutside = true;
    // "Local" means written on this system; a packet cannot make it so.
    msg.flagsb &= static_cast<uint8_t>(~kFlagLocal);
    bool failed = msg.skip ? msg.badfailed : tossmsg(goodpwd) == msgresult::kWriteFailed;
    if (failed) {
      // What the message did before the failure (copies sent to links, a
      // store in the area) is undone, so the next try does it once.
      journalundo();
      fileclose(fh);
      packflush();
      conmsg(" Error: message could not be stored; packet %s kept for a later run\n", name.c_str());
      logmsg(1, "Message could not be stored, packet %s kept", name.c_str());
      run.endstatus = 2;  // the run goes on with its other jobs, but must not pass for a good one
      return false;
    }
    msgdone();
  }
  fileclose(fh);
  // Signature files trimmed during the packet are rewritten now, once, so
  // that the flush before the packet is deleted covers them too.
  flushdupes();
  // The packet goes only once its messages are on disk; the flush for that
  // waits for the disk, so it is made for several packets at once, in the
  // background while the next ones are tossed.
  bool waits = journaldone(name, id, run.curpktoffset);
  packflush();
  if (!waits) {
    if (deletepacket(name)) journalidle();
  } else {
    deletetossed(journalflushdue() ? jflushhow::kStart : jflushhow::kPoll);
  }
  run.curpkt.clear();
  run.curpktoffset = 0;
  return true;
}

// One pass of the packet steps. False when the toss run ends.
bool tossnext(const direntry& ent) {
  if (escpause()) {
    deletetossed();
    breakexit();
  }
  if (diskislow()) return false;
  if (!journalroom()) {
    deletetossed();
    if (!journalroom()) {
      // Every slot holds a packet that could not be deleted.
      conmsg(" Error: tossed packets could not be deleted; the rest of the inbound is left for a later run\n");
      logmsg(1, "Toss journal full of packets that could not be deleted; the rest of the inbound left for a later run");
      return false;
    }
  }

  std::string name;
  uint32_t offset = 0;
  pktidentity want;
  bool known = false;
  if (takeresumepoint(name, want, offset, known)) {
    fileident plain;
    if (!fileexists(name) || !pathident(name, plain)) {
      conmsg(" Can't find %s to continue it!\n", name.c_str());
      run.curpkt.clear();
      return true;
    }
    conmsg(" Resuming interrupted packet %s -- ", name.c_str());
    logmsg(1, "Resuming interrupted packet %s", name.c_str());
    int fh = shareopen(name, kRead, kDenyWrite, kOpenNoFollow);
    pkthdr h;
    pktidentity id;
    if (fh < 0 || !readheader(fh, h) || !identifypacket(fh, id)) {
      if (fh >= 0) fileclose(fh);
      conmsg(" File error: Unable to read packet header!\n");
      renamebad(name);
      return true;
    }
    if (known && !sameidentity(id, want)) {
      // Another packet under the name: it is tossed whole.
      logmsg(1, "Packet %s is not the one interrupted, tossed from its start", name.c_str());
      offset = 0;
    }
    run.curpkt = name;
    run.curpktoffset = offset;
    return tossopen(fh, name, h, id);
  }

  name = ent.name;
  if (name.empty()) return true;
  conmsg(" Searching packet %s -- ", name.c_str());
  int fh = shareopen(name, kRead, kDenyWrite, kOpenNoFollow);
  if (fh < 0) {
    passed.insert(name);
    conmsg("can't open it (%s), left for a later run\n", syserror());
    logmsg(1, "Can't open packet %s, left for a later run", name.c_str());
    return true;
  }
  run.curpkt = name;
  run.curpktoffset = 0;
  pkthdr h;
  pktidentity id;
  if (!readheader(fh, h) || !identifypacket(fh, id)) {
    fileclose(fh);
    std::string nn = renamebad(name);
    conmsg(" bad packet, renaming to %s...\n", nn.c_str());
    logmsg(1, "Bad packet renamed to %s", nn.c_str());
    run.curpkt.clear();
    return true;
  }
  return tossopen(fh, name, h, id);
}

}  // namespace

std::string badpktname(const std::string& name) {
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  for (int i = 0; i < 100; i++) {
    std::string ext = i == 0 ? "BAD" : i < 10 ? strprintf("BA%d", i) : strprintf("B%02d", i);
    std::string nn = stem + "." + ext;
    if (!fileexists(nn)) return nn;
  }
  return "";
}

bool nextpkt(direntry& ent) {
  // Asked before every packet: the names alone, no look at each packet.
  std::vector<std::string> names;
  findnames(".", "*.PKT", kFindFiles, names);
  const std::string* best = nullptr;
  for (const std::string& n : names) {
    if (isx(n) || passed.count(n) || journaltossed(n)) continue;
    if (!best || n < *best) best = &n;
  }
  if (!best) return false;
  ent = direntry{};
  ent.name = *best;
  return true;
}

void tosspkts() {
  passed.clear();
  if (!enterdir(cfg.inbound)) {
    leavedir();
    conmsg(" Error: can't enter inbound directory %s\n", cfg.inbound.c_str());
    logmsg(1, "Can't enter inbound directory %s", cfg.inbound.c_str());
    return;
  }
  shortennames();
  restoresetaside();
  direntry ent;
  if (!nextpkt(ent) && !fileexists(kResumeFile)) {
    conmsg(" No packet mail found in inbound directory.\n");
    logmsg(3, "No mail packets in inbound area");
    leavedir();
    return;
  }
  // Outbound packets stay open while one inbound packet is tossed.
  packhold(true);
  for (;;) {
    bool have = nextpkt(ent);
    if (!have && !fileexists(kResumeFile)) break;
    if (!have) ent = direntry{};
    if (!tossnext(ent)) break;
  }
  deletetossed();
  packhold(false);
  leavedir();
}
