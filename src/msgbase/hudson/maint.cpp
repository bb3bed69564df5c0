// Helpers of the Hudson maintenance jobs: raw record access, files rebuilt
// under temporary names and put in place together, and the purge test.
#include "msgbase/hudson/maint.h"

#include <cstdio>
#include <ctime>

#include "platform/platform.h"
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

bool createnew(newfile& f, const std::string& target, const char* tempext, const char* backext) {
  f.target = target;
  f.temp = withext(target, tempext);
  f.backext = backext;
  f.h = shareopen(f.temp, kReadWrite, kDenyAll, kOpenCreate | kOpenTruncate);
  return f.h >= 0;
}

void dropnew(const std::vector<newfile*>& files) {
  for (newfile* f : files) {
    if (f->h >= 0) fileclose(f->h);
    f->h = -1;
    if (!f->temp.empty()) removefile(f->temp);
  }
}

bool putinplace(const std::vector<newfile*>& files) {
  struct step {
    std::string actual;   // the target as it is named on disk
    std::string backup;   // where the target went
    bool moved = false;   // target renamed to the backup
    bool placed = false;  // new file renamed to the target
  };
  std::vector<step> steps(files.size());
  bool ok = true;
  for (newfile* f : files) {
    if (f->h >= 0 && !fileclose(f->h)) ok = false;
    f->h = -1;
  }
  for (size_t i = 0; i < files.size() && ok; i++) {
    step& s = steps[i];
    bool exists = fileexists(files[i]->target);
    s.actual = exists ? fsname(files[i]->target) : files[i]->target;
    if (exists) {
      s.backup = withext(s.actual, files[i]->backext);
      if (fileexists(s.backup)) removefile(s.backup);
      if (!renamefile(s.actual, s.backup)) {
        ok = false;
        break;
      }
      s.moved = true;
    }
    if (!renamefile(files[i]->temp, s.actual)) {
      ok = false;
      break;
    }
    s.placed = true;
  }
  if (ok) {
    for (const step& s : steps)
      if (s.moved) removefile(s.backup);
    return true;
  }
  for (size_t i = files.size(); i-- > 0;) {
    step& s = steps[i];
    if (s.placed) renamefile(s.actual, files[i]->temp);
    if (s.moved) renamefile(s.backup, s.actual);
  }
  dropnew(files);
  return false;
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
    a->purgedage = static_cast<uint16_t>(a->purgedage + cnt.byage[b - 1]);
    a->purgedcount = static_cast<uint16_t>(a->purgedcount + cnt.bycount[b - 1]);
  }
}
