// The Synchronet scanner: index entries newer than a sub-board's FIDO_PTR.DAB
// that the BBS wrote are read from their message files and exported.
#include <cstring>
#include <string>
#include <vector>

#include "config/addr.h"
#include "config/areas.h"
#include "msgbase/synchronet/syncbase.h"
#include "outbound/export.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/log.h"
#include "support/strutil.h"
#include "toss/journal.h"
#include "toss/msgrec.h"
#include "toss/pkt.h"
#include "toss/seenby.h"

namespace {

constexpr size_t kMaxMsgFile = 32768;  // bytes of a message file that are read
constexpr size_t kMaxTo = 35;
constexpr size_t kMaxFrom = 35;
constexpr size_t kMaxSubj = 71;

// What the scan needs of an area, kept apart from the area table, whose
// records may be reloaded while messages are exported.
struct areaid {
  std::string tag;
  std::string path;
  uint32_t hash = 0;
  bool bridgeout = false;
};

arearec* refetch(const areaid& id) {
  arearec* a = findhash(id.hash);
  if (a && a->type == kSyncArea && a->tag == id.tag && a->path == id.path) return a;
  for (a = firstarea(kSyncArea); a; a = nextarea())
    if (a->tag == id.tag && a->path == id.path) return a;
  return nullptr;
}

bool startsnocase(const std::string& s, const char* prefix) {
  size_t n = std::strlen(prefix);
  return s.size() >= n && strieq(s.substr(0, n), prefix);
}

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// The next line of the index, as nextline of the writer reads it.
bool indexline(const std::string& s, size_t& pos, std::string& out) {
  out.clear();
  if (pos >= s.size() || s[pos] == '\x1a') return false;
  while (pos < s.size() && s[pos] != '\n' && s[pos] != '\x1a') {
    if (s[pos] != '\r' && out.size() < kEntryLineMax) out += s[pos];
    pos++;
  }
  if (pos < s.size() && s[pos] == '\n') pos++;
  return true;
}

bool readall(int h, std::string& out, size_t max) {
  out.clear();
  if (fileseek(h, 0, SEEK_SET) != 0) return false;
  char buf[4096];
  while (out.size() < max) {
    size_t want = max - out.size() < sizeof buf ? max - out.size() : sizeof buf;
    long n = fileread(h, buf, want);
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

uint32_t readptr() {
  int h = shareopen(kPtrFile, kRead, kDenyNone);
  if (h < 0) return 0;
  uint8_t p[kPtrSize] = {};
  long n = fileread(h, p, kPtrSize);
  fileclose(h);
  return n == static_cast<long>(kPtrSize) ? decodeptr(p) : 0;
}

void writeptr(uint32_t t, const std::string& tag) {
  uint8_t p[kPtrSize];
  encodeptr(t, p);
  if (fileexists(kPtrFile)) jsavepath(kPtrFile);
  else jcreate(kPtrFile);
  int h = shareopen(kPtrFile, kWrite, kDenyWrite, kOpenCreate);
  bool ok = h >= 0 && filewriteall(h, p, kPtrSize) && filetruncate(h, kPtrSize);
  if (h >= 0) ok = fileclose(h) && ok;
  if (!ok) {
    std::string why = syserror();
    conmsg(" Error writing %s in area %s (%s)!\n", kPtrFile, tag.c_str(), why.c_str());
    logmsg(1, "Error writing %s in area %s: %s", kPtrFile, tag.c_str(), why.c_str());
  }
}

// The text of a message file, as read in text mode: CR LF is one LF, Ctrl-Z
// ends it. False when it cannot be opened or read.
bool readmsgfile(const std::string& name, std::string& text) {
  int h = shareopen(name, kRead, kDenyNone);
  if (h < 0) return false;
  std::string raw;
  bool ok = readall(h, raw, kMaxMsgFile);
  fileclose(h);
  if (!ok) return false;
  text.clear();
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] == '\x1a') break;
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  return true;
}

// The current message from an index entry and its file's text; false when
// the file has no body (fewer than three line ends). The empty line that
// closes the three header lines belongs to the header, as the writer makes it.
bool loadmsg(const areaid& id, const ixtentry& e, const std::string& text) {
  size_t at = 0;
  for (int i = 0; i < 3; i++) {
    at = text.find('\n', at);
    if (at == std::string::npos) return false;
    at++;
  }
  if (at < text.size() && text[at] == '\n') at++;
  std::string body = text.substr(at);
  size_t nul = body.find('\0');
  if (nul != std::string::npos) body.resize(nul);
  for (char& c : body)
    if (c == '\n') c = '\r';

  netaddr own = ownaddrs.count > 0 ? ownaddrs.address[0] : netaddr{};
  msg.orig = msg.dest = msg.pktorig = msg.pktdest = own;
  msg.area = id.tag;
  msg.to = cut(e.to, kMaxTo);
  msg.from = cut(e.from, kMaxFrom);
  msg.subj = cut(e.subj, kMaxSubj);
  msg.datevalue = e.msgtime;
  msg.date = makedate(e.msgtime);
  msg.flagsa = 0;
  msg.flagsb = kFlagLocal;
  msg.skip = false;
  msg.fromoutside = false;
  setscannedbody(body);
  return true;
}

// A file name the index gives: a plain name inside the message directory.
bool plainname(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':') return false;
  return name != "." && name != "..";
}

// What became of one entry.
enum class entryresult { kDone, kHold };

entryresult exportentry(const areaid& id, const ixtentry& e) {
  std::string file = e.name + ".MSG";
  std::string text;
  if (!plainname(e.name) || !readmsgfile(file, text)) {
    conmsg(" Couldn't access %s in area %s!\n", file.c_str(), id.tag.c_str());
    logmsg(1, "Couldn't access %s in area %s!", file.c_str(), id.tag.c_str());
    // A file that is there but cannot be read now is tried again next time.
    return plainname(e.name) && fileexists(file) ? entryresult::kHold : entryresult::kDone;
  }
  if (!loadmsg(id, e, text)) return entryresult::kDone;
  arearec* a = refetch(id);
  if (!a) return entryresult::kHold;
  tearorigin(a);
  msg.textlen = static_cast<uint16_t>(std::strlen(msg.text));
  msg.readoff = 0;
  splitmsg(id.tag.c_str());

  conmsg(" Area %s -- ", id.tag.c_str());
  a = refetch(id);
  if (!a) return entryresult::kHold;
  bool somewhere = !a->links.empty() || a->gatehash != 0;
  int sent = exportechomsg(a);
  if (id.bridgeout) {
    logmsg(3, "Area %s exported", id.tag.c_str());
    conmsg("\n");
    return entryresult::kDone;
  }
  if (sent == 0 && somewhere) {
    conmsg("-- not sent, message kept\n");
    logmsg(1, "Area %s: %s not exported, left unsent", id.tag.c_str(), file.c_str());
    return entryresult::kHold;
  }
  logmsg(3, "Area %s exported", id.tag.c_str());
  conmsg("-- marked as sent\n");
  return entryresult::kDone;
}

// Inside the message directory: the entries of the index after the pointer.
void scanentries(const areaid& id) {
  uint32_t last = readptr();
  std::string index;
  if (syncst.ixt < 0 || !readall(syncst.ixt, index, static_cast<size_t>(-1))) return;
  size_t pos = 0;
  std::string l1, l2, l3;
  indexline(index, pos, l1);
  indexline(index, pos, l1);
  while (indexline(index, pos, l1)) {
    indexline(index, pos, l2);
    indexline(index, pos, l3);
    if (startsnocase(l1, "FN") || startsnocase(l3, "NE:")) continue;
    ixtentry e = decodeentry(l1, l2, l3);
    if (e.msgtime <= last) continue;
    if (exportentry(id, e) == entryresult::kHold) break;
    last = e.msgtime;
  }
  if (!id.bridgeout) writeptr(last, id.tag);
}

void scanarea(const areaid& id) {
  arearec* a = refetch(id);
  if (!a) return;
  if (!opensyncarea(*a)) {
    conmsg(" Could not access area %s -- skipped...\n", id.tag.c_str());
    logmsg(1, "Couldn't access area %s -- skipped", id.tag.c_str());
    return;
  }
  std::string msgdir = syncst.datapath + "SUBS\\" + strupper(id.path);
  bool inctrl = enterdir(syncst.ctrldir);
  if (inctrl && enterdir(msgdir)) {
    scanentries(id);
  } else {
    conmsg(" Could not access area %s -- skipped...\n", id.tag.c_str());
    logmsg(1, "Couldn't access area %s -- skipped", id.tag.c_str());
  }
  if (inctrl) leavedir();
  leavedir();
}

}  // namespace

void scansync(bool, bool) {
  conmsg(" Scanning Synchronet-style message areas for unsent messages...\n");
  std::vector<areaid> ids;
  for (arearec* a = firstarea(kSyncArea); a; a = nextarea())
    ids.push_back(areaid{a->tag, a->path, a->taghash, a->bridgeout});
  for (const areaid& id : ids) scanarea(id);
}

void closesync() { closesyncarea(); }
