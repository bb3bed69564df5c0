// Helpers of the Hudson maintenance jobs: raw record access, files rebuilt
// under temporary names and put in place together, and the purge test.
#include "msgbase/hudson/maint.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/strutil.h"

long readat(int h, int64_t off, void* buf, size_t n) {
  if (fileseek(h, off, SEEK_SET) < 0) return -1;
  uint8_t* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    long r = fileread(h, p + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<long>(got);
}

bool writeat(int h, int64_t off, const void* buf, size_t n) {
  return fileseek(h, off, SEEK_SET) >= 0 && filewriteall(h, buf, n);
}

int64_t sizeoffile(const std::string& name) {
  direntry ent;
  if (!filestat(name, ent) || ent.isdir) return -1;
  return static_cast<int64_t>(ent.size);
}

namespace {

// The name with its extension replaced, in capitals: MSGHDR.BBS -> MSGHDR.NEW.
std::string withext(const std::string& name, const char* ext) {
  std::string base = pathbase(name);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  std::string dir = pathdir(name);
  std::string n = strupper(base) + ext;
  return dir.empty() ? n : pathjoin(dir, n);
}

}  // namespace

bool createnew(newfile& f, const std::string& target, const char* tempext) {
  f.target = target;
  f.temp = withext(target, tempext);
  f.h = shareopen(f.temp, kReadWrite, kDenyAll, kOpenCreate | kOpenTruncate);
  if (f.h < 0) return false;
  if (fileexists(target)) copyperms(f.h, target);
  return true;
}

void dropnew(const std::vector<newfile*>& files) {
  for (newfile* f : files) {
    if (f->h >= 0) fileclose(f->h);
    f->h = -1;
    if (!f->temp.empty()) removefile(f->temp);
  }
}

namespace {

// The commit record, as text lines ending in CR LF:
//
//   Velmaris rebuild
//   <temporary name> TAB <target name>     one line per file of the set
//   end <number of files>
//
// A record without its end line was cut short by a crash before any file of
// its set was renamed.
constexpr const char* kRecordHead = "Velmaris rebuild";
constexpr size_t kRecordMax = 4096;

struct renamepair {
  std::string temp, target;
};

// Writes and flushes the record of a set and flushes the directory; the
// handle stays open (denying others) until the set is in place, -1 on failure.
int writerecord(const std::vector<renamepair>& pairs) {
  int h = shareopen(kRebuildRecord, kReadWrite, kDenyAll, kOpenCreate | kOpenExclusive);
  if (h < 0) return -1;
  std::string text = std::string(kRecordHead) + "\r\n";
  for (const renamepair& p : pairs) text += p.temp + "\t" + p.target + "\r\n";
  text += strprintf("end %zu\r\n", pairs.size());
  if (filewriteall(h, text.data(), text.size()) && filesync(h) && syncdir(".")) return h;
  fileclose(h);
  removefile(kRebuildRecord);
  return -1;
}

// A name of a record: a file of the base directory itself.
bool plainname(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find_first_of("/\\:") == std::string::npos;
}

// Reads a record; false when it is incomplete or not one.
bool readrecord(int h, std::vector<renamepair>& pairs) {
  char buf[kRecordMax + 1];
  long got = readat(h, 0, buf, kRecordMax);
  if (got <= 0) return false;
  buf[got] = 0;
  std::vector<std::string> lines;
  std::string text(buf, static_cast<size_t>(got));
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) return false;  // a line cut short
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  if (lines.size() < 2 || lines[0] != kRecordHead) return false;
  if (lines.back() != strprintf("end %zu", lines.size() - 2)) return false;
  for (size_t i = 1; i + 1 < lines.size(); i++) {
    size_t tab = lines[i].find('\t');
    if (tab == std::string::npos) return false;
    renamepair p{lines[i].substr(0, tab), lines[i].substr(tab + 1)};
    if (!plainname(p.temp) || !plainname(p.target)) return false;
    pairs.push_back(p);
  }
  return true;
}

// Renames every new file of a recorded set that is still there over its
// target. Done again after a crash, it takes up where the first pass stopped.
// False when a rename failed; `moved` counts those made.
bool renameall(const std::vector<renamepair>& pairs, int& moved) {
  bool ok = true;
  for (const renamepair& p : pairs) {
    if (!fileexists(p.temp)) continue;
    if (replacefile(p.temp, p.target))
      moved++;
    else
      ok = false;
  }
  return ok;
}

constexpr int kRecordWaits = 20;        // tries to open a record another program holds
constexpr unsigned kRecordWaitMs = 50;  // between two tries

}  // namespace

placed putinplace(const std::vector<newfile*>& files) {
  std::vector<renamepair> pairs;
  for (newfile* f : files) {
    if (!filesync(f->h)) {
      dropnew(files);
      return kPlacedNone;
    }
    // The names as they are on disk, in the current directory.
    std::string target = fileexists(f->target) ? pathbase(fsname(f->target)) : f->target;
    pairs.push_back({f->temp, target});
  }
  int rec = writerecord(pairs);
  if (rec < 0) {
    dropnew(files);
    return kPlacedNone;
  }
  size_t done = 0;
  while (done < pairs.size() && replacefile(pairs[done].temp, pairs[done].target)) done++;
  if (done == 0) {
    // Nothing moved: the set is given up, its files before its record, so
    // that a run finding the record finds nothing left to rename.
    dropnew(files);
    fileclose(rec);
    removefile(kRebuildRecord);
    return kPlacedNone;
  }
  // Once a file has moved, the set is decided; the rest follows.
  int moved = 0;
  bool ok = done == pairs.size() || renameall(pairs, moved);
  for (newfile* f : files) {
    if (f->h >= 0) fileclose(f->h);
    f->h = -1;
  }
  if (ok) ok = syncdir(".");
  fileclose(rec);
  if (!ok) return kPlacedPart;
  removefile(kRebuildRecord);
  return kPlacedAll;
}

void finishrebuild(const std::string& dir, const char* kind) {
  if (!enterdir(dir)) {
    leavedir();  // a base not made yet: its check creates it
    return;
  }
  bool busy = false;
  if (fileexists(kRebuildRecord)) {
    int h = -1;
    for (int i = 0; i < kRecordWaits; i++) {
      h = shareopen(kRebuildRecord, kRead, kDenyAll);
      if (h >= 0 || !fileexists(kRebuildRecord)) break;
      sleepms(kRecordWaitMs);
    }
    if (h >= 0) {
      std::vector<renamepair> pairs;
      int moved = 0;
      if (readrecord(h, pairs)) {
        if (!renameall(pairs, moved) || !syncdir(".")) {
          fileclose(h);
          conmsg(" Can't finish the interrupted rebuild of %s %s!!\n", kind, dir.c_str());
          logmsg(1, "Can't finish the interrupted rebuild of %s: %s", dir.c_str(), syserror());
          leavedir();
          vexit(5);
        }
        // With nothing left to rename, the crash came after the last step.
        if (moved > 0) {
          conmsg(" Finished the interrupted rebuild of %s %s\n", kind, dir.c_str());
          logmsg(1, "Finished the interrupted rebuild of %s", dir.c_str());
        }
      } else {
        logmsg(1, "Dropped the unfinished rebuild of %s", dir.c_str());
      }
      fileclose(h);
      removefile(kRebuildRecord);
    }
    busy = fileexists(kRebuildRecord);  // another program is putting its set in place
  }
  if (!busy) {
    // Files a rebuild was writing when it stopped; one that its program
    // still holds open cannot be deleted and stays.
    for (const char* pattern : {"MSG*.NEW", "LASTREAD.NW$", "CURRENT.NW$", "USERS.NW$"}) {
      std::vector<direntry> left;
      if (!findfiles(".", pattern, kFindFiles, left)) continue;
      for (const direntry& e : left)
        if (!fileexists(kRebuildRecord)) removefile(e.name);
    }
    std::vector<direntry> old;
    if (findfiles(".", "MSG*.BAK", kFindFiles, old)) {
      for (const direntry& e : old) {
        std::string bbs = withext(e.name, ".BBS");
        if (fileexists(bbs) || !renamefile(e.name, bbs)) continue;
        logmsg(1, "Put back %s from %s in %s", bbs.c_str(), e.name.c_str(), dir.c_str());
      }
    }
  }
  leavedir();
}

bool holdfiles(const std::vector<const char*>& names, std::vector<int>& held) {
  for (const char* n : names) {
    int h = shareopen(n, kWrite, kDenyAll);
    if (h < 0) {
      releasefiles(held);
      return false;
    }
    held.push_back(h);
  }
  return true;
}

void releasefiles(std::vector<int>& held) {
  for (int h : held) fileclose(h);
  held.clear();
}

// ---------------------------------------------------------------------------

namespace {

constexpr int kInvalidBoardTo = 200;  // where messages with a board out of range go
constexpr size_t kIndexRun = 267;     // entries written at a time

}  // namespace

bool indexbuild::begin() {
  counts = msginfo();
  counts.low = -1;  // 65535: above every number
  idxbuf.clear();
  toidxbuf.clear();
  return createnew(idx, "MSGIDX.BBS") && createnew(toidx, "MSGTOIDX.BBS") &&
         createnew(info, "MSGINFO.BBS");
}

const char* indexbuild::add(uint8_t* rec, bool& repaired) {
  repaired = false;
  msghdr h;
  decodehdr(rec, h);
  size_t at = idxbuf.size(), toat = toidxbuf.size();
  idxbuf.resize(at + kIdxSize);
  toidxbuf.resize(toat + kToIdxSize);
  if (h.msgattr & kMaDeleted) {
    encodeidx(msgidx{-1, 0}, idxbuf.data() + at);
    encodetoidx(kDeletedTo, toidxbuf.data() + toat);
  } else {
    if (h.msgnum == 0) {
      conmsg("\n Invalid message number (%d) in MSGHDR.BBS -- fix by renumbering!\n", h.msgnum);
      logmsg(1, "Invalid msgnum %d", h.msgnum);
    }
    if (h.board < 1 || h.board > kMaxBoards) {
      conmsg("\n Invalid board number (%d) in message #%d\n Mapping to board 200\n", h.board,
             h.msgnum);
      logmsg(1, "Invalid board number (%d)", h.board);
      h.board = kInvalidBoardTo;
      rec[kRawBoard] = static_cast<uint8_t>(h.board);
      repaired = true;
    }
    uint16_t num = static_cast<uint16_t>(h.msgnum);
    if (num < static_cast<uint16_t>(counts.low)) counts.low = h.msgnum;
    if (num > static_cast<uint16_t>(counts.high)) counts.high = h.msgnum;
    counts.active++;
    counts.board[h.board - 1]++;
    encodeidx(msgidx{h.msgnum, h.board}, idxbuf.data() + at);
    std::memcpy(toidxbuf.data() + toat, rec + kRawTo, kToIdxSize);
  }
  if (idxbuf.size() < kIndexRun * kIdxSize) return nullptr;
  if (!filewriteall(idx.h, idxbuf.data(), idxbuf.size())) return "MSGIDX.NEW";
  if (!filewriteall(toidx.h, toidxbuf.data(), toidxbuf.size())) return "MSGTOIDX.NEW";
  idxbuf.clear();
  toidxbuf.clear();
  return nullptr;
}

const char* indexbuild::finish() {
  if (!idxbuf.empty() && !filewriteall(idx.h, idxbuf.data(), idxbuf.size())) return "MSGIDX.NEW";
  if (!toidxbuf.empty() && !filewriteall(toidx.h, toidxbuf.data(), toidxbuf.size()))
    return "MSGTOIDX.NEW";
  idxbuf.clear();
  toidxbuf.clear();
  uint8_t rec[kInfoSize];
  encodeinfo(counts, rec);
  if (!filewriteall(info.h, rec, sizeof rec)) return "MSGINFO.NEW";
  return nullptr;
}

// ---------------------------------------------------------------------------

namespace {

// Day of the year (1..366) of a post date "mm-dd-yy" at local midnight; 0 when
// the text is no date.
int postday(const std::string& date) {
  int mon = 0, day = 0, year = 0;
  if (std::sscanf(date.c_str(), "%d-%d-%d", &mon, &day, &year) != 3) return 0;
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || year < 0 || year > 99) return 0;
  struct tm t {};
  t.tm_year = (year < 70 ? 2000 + year : 1900 + year) - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_isdst = -1;
  if (makelocal(t) == static_cast<time_t>(-1)) return 0;
  return t.tm_yday + 1;
}

void lower(uint16_t& count) {
  if (count > 0) count--;
}

}  // namespace

bool purgetest(uint8_t* rec, const purgelimits& lim, msginfo& info, purgecounts& cnt) {
  int board = rec[kRawBoard];
  if ((rec[kRawMsgAttr] & kMaDeleted) || board < 1 || board > kMaxBoards) return false;
  int maxdays = lim.maxdays[board - 1];
  int maxmsgs = lim.maxmsgs[board - 1];
  bool byage = false, bycount = false;
  if (maxdays != 0) {
    msghdr h;
    decodehdr(rec, h);
    int day = arrivalday(h);
    if (day == 0) day = postday(h.postdate);
    if (day != 0) {  // a message without a readable date has no age
      int age = run.yearday - day;
      while (age < 0) age += 365;
      byage = age > maxdays;
    }
  }
  if (!byage && maxmsgs != 0 && info.board[board - 1] > maxmsgs) bycount = true;
  if (!byage && !bycount) return false;
  rec[kRawMsgAttr] |= kMaDeleted;
  lower(info.board[board - 1]);
  lower(info.active);
  if (byage)
    cnt.byage[board - 1]++;
  else
    cnt.bycount[board - 1]++;
  cnt.total++;
  return true;
}

void addpurgecounts(int base, const purgecounts& cnt) {
  for (int b = 1; b <= kMaxBoards; b++) {
    if (!cnt.byage[b - 1] && !cnt.bycount[b - 1]) continue;
    arearec* a = findboard(base, b);
    if (!a) continue;
    a->purgedage += static_cast<uint32_t>(cnt.byage[b - 1]);
    a->purgedcount += static_cast<uint32_t>(cnt.bycount[b - 1]);
  }
}
