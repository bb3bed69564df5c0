// DOS-shaped paths on Linux: drive mapping, case-insensitive resolution with a
// per-directory index of folded names, wildcards, directory scans, renames and
// deletes, and the directory stack.
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/internal.h"
#include "platform/platform.h"

namespace {

// ---------------------------------------------------------------------------
// Drive mapping and the current directory

bool lowernames = false;     // LOWERCASE: names made in capitals are created in lower case
std::string drivemaps[26];  // native directory of each mapped drive letter, "" when unmapped
std::string cwd;            // current directory, "" until first asked

int driveindex(char letter) {
  int c = toupper(static_cast<unsigned char>(letter));
  return (c >= 'A' && c <= 'Z') ? c - 'A' : -1;
}

bool hasdrive(const std::string& p) {
  return p.size() >= 2 && p[1] == ':' && driveindex(p[0]) >= 0;
}

bool issep(char c) { return c == '/' || c == '\\'; }

std::string folded(const std::string& s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

// ---------------------------------------------------------------------------
// Directory index: for each directory looked into (by device and inode), the
// entry names by their upper-case form, each with the names on disk that fold
// to it in directory order. It is trusted while the directory's mtime is the
// one seen when it was built or last updated by our own change, so a look-up
// costs one stat of the directory. (A foreign change within the same timestamp
// tick as our scan or our own change goes unseen until the directory changes
// again; the exact name is tried before the index where that matters.)

struct dirindex {
  struct timespec mtime = {0, 0};
  std::unordered_map<std::string, std::vector<std::string>> names;  // folded -> names on disk
};

struct diridhash {
  size_t operator()(const dirid& d) const {
    return std::hash<uint64_t>()(d.ino * 31u + d.dev);
  }
};

constexpr size_t kMaxIndexes = 512;  // directories kept before the cache is emptied
std::unordered_map<dirid, dirindex, diridhash> indexes;

dirid idof(const struct stat& st) {
  return dirid{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool samestamp(const dirindex& ix, const struct stat& st) {
  return ix.mtime.tv_sec == st.st_mtim.tv_sec && ix.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

void addname(dirindex& ix, const std::string& name) {
  std::vector<std::string>& v = ix.names[folded(name)];
  for (const std::string& n : v)
    if (n == name) return;
  v.push_back(name);
}

void dropname(dirindex& ix, const std::string& name) {
  auto it = ix.names.find(folded(name));
  if (it == ix.names.end()) return;
  std::vector<std::string>& v = it->second;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == name) {
      v.erase(v.begin() + static_cast<long>(i));
      break;
    }
  }
  if (v.empty()) ix.names.erase(it);
}

// The directory part of a native path as a name to stat ("." for "").
const char* dirarg(const std::string& dir) { return dir.empty() ? "." : dir.c_str(); }

// The index of a directory (native, "" for the current one, may end in '/'),
// current; nullptr when the directory cannot be read. `st` gets its status.
dirindex* getindex(const std::string& dir, struct stat& st) {
  if (stat(dirarg(dir), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  auto it = indexes.find(idof(st));
  if (it != indexes.end() && samestamp(it->second, st)) return &it->second;
  // The stamp is taken from the directory actually read, before reading it,
  // so a change made meanwhile shows as a newer mtime next time.
  int fd = open(dirarg(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dp = nullptr;
  if (fstat(fd, &st) != 0 || (dp = fdopendir(fd)) == nullptr) {
    close(fd);
    return nullptr;
  }
  if (indexes.size() >= kMaxIndexes) indexes.clear();
  dirindex& ix = indexes[idof(st)];
  ix.names.clear();
  ix.mtime = st.st_mtim;
  while (struct dirent* de = readdir(dp)) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    addname(ix, de->d_name);
  }
  closedir(dp);
  return &ix;
}

bool entryexists(const std::string& p) {
  struct stat st;
  return lstat(p.empty() ? "." : p.c_str(), &st) == 0;
}

// Absolute directory parts found lately under another letter case (area
// directories are upper-cased): the form written, with '/' at the end, to the
// form on disk. Trusted for a short while, so that a file name in such a
// directory is not resolved component by component every time; the directory
// itself is still looked at on each use.
struct founddir {
  std::string ondisk;
  uint64_t at = 0;  // monotonicms() when it was resolved
};
constexpr uint64_t kFoundDirMs = 1000;
std::unordered_map<std::string, founddir> founddirs;

// The name in an index that equals `name` ignoring case: the exact one when
// it is there, else the first in directory order; "" when there is none.
std::string indexname(const dirindex& ix, const std::string& name) {
  auto it = ix.names.find(folded(name));
  if (it == ix.names.end() || it->second.empty()) return "";
  for (const std::string& n : it->second)
    if (n == name) return n;
  return it->second.front();
}

// The name on disk in `dir` (native, "" for the current directory, else ending
// in '/') that equals `name` ignoring case; "" when there is none.
std::string lookupname(const std::string& dir, const std::string& name) {
  struct stat st;
  dirindex* ix = getindex(dir, st);
  return ix == nullptr ? "" : indexname(*ix, name);
}

// Splits a native path into its directory part (with trailing '/', or "") and name.
void splitnative(const std::string& p, std::string& dir, std::string& name) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) {
    dir.clear();
    name = p;
  } else {
    dir = p.substr(0, slash + 1);
    name = p.substr(slash + 1);
  }
}

}  // namespace

std::string newcomponent(const std::string& comp) {
  if (!lowernames) return comp;
  for (char c : comp)
    if (c >= 'a' && c <= 'z') return comp;
  std::string low(comp);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return low;
}

namespace {

// Resolves each component of `rest` below `out` ("" or ending in '/').
std::string resolvefrom(std::string out, const std::string& rest) {
  bool resolving = true;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == '/') i++;
    if (i >= rest.size()) break;
    size_t end = rest.find('/', i);
    if (end == std::string::npos) end = rest.size();
    std::string comp = rest.substr(i, end - i);
    i = end;
    std::string cand = out + comp;
    if (comp != "." && comp != "..") {
      if (resolving && !entryexists(cand)) {
        std::string ondisk = lookupname(out, comp);
        resolving = !ondisk.empty();  // nothing below a missing component can exist
        cand = out + (resolving ? ondisk : newcomponent(comp));
      } else if (!resolving) {
        cand = out + newcomponent(comp);
      }
    }
    out = cand;
    if (i < rest.size()) out += '/';
  }
  return out;
}

// ---------------------------------------------------------------------------
// Wildcards: a name is a base and an extension (after its last dot); pattern
// parts match with '*' as any run and '?' as any one character or, at the end
// of the name part, nothing (DOS pads names with blanks that '?' matches).

bool matchpart(const char* p, const char* n) {
  while (*p != '\0') {
    if (*p == '*') {
      while (*p == '*') p++;
      if (*p == '\0') return true;
      for (const char* t = n; ; t++) {
        if (matchpart(p, t)) return true;
        if (*t == '\0') return false;
      }
    }
    if (*p == '?') {
      p++;
      if (*n != '\0') n++;
      continue;
    }
    if (toupper(static_cast<unsigned char>(*p)) != toupper(static_cast<unsigned char>(*n)))
      return false;
    p++;
    n++;
  }
  return *n == '\0';
}

void splitext(const std::string& s, std::string& base, std::string& ext) {
  size_t dot = s.rfind('.');
  if (dot == std::string::npos) {
    base = s;
    ext.clear();
  } else {
    base = s.substr(0, dot);
    ext = s.substr(dot + 1);
  }
}

bool statentry(const std::string& nativepath, const std::string& name, direntry& ent) {
  struct stat st;
  if (stat(nativepath.c_str(), &st) != 0) {
    seterrno(errno);
    return false;
  }
  ent.name = name;
  ent.size = static_cast<uint64_t>(st.st_size);
  ent.mtime = st.st_mtime;
  ent.isdir = S_ISDIR(st.st_mode);
  return true;
}

// ---------------------------------------------------------------------------
// The directory stack: the directories saved by enterdir. Enters beyond the
// limit are counted (so that each still pairs with one leave) but change nothing.

std::vector<std::string> dirstack;  // saved directories, innermost last
int stackdepth = 0;                 // enters not yet left, including refused ones

}  // namespace

// ---------------------------------------------------------------------------

const std::string& cwdcached() {
  if (cwd.empty()) {
    char buf[4096];
    if (getcwd(buf, sizeof buf) != nullptr) cwd = buf;
    else cwd = "/";
  }
  return cwd;
}

dirnote dirbefore(const std::string& nativepath) {
  dirnote note;
  if (indexes.empty()) return note;
  std::string dir, name;
  splitnative(nativepath, dir, name);
  struct stat st;
  if (stat(dirarg(dir), &st) != 0) return note;
  note.id = idof(st);
  auto it = indexes.find(note.id);
  note.current = it != indexes.end() && samestamp(it->second, st);
  return note;
}

void dirafter(const dirnote& note, const std::string& nativepath, bool added) {
  if (indexes.empty()) return;
  std::string dir, name;
  splitnative(nativepath, dir, name);
  struct stat st;
  if (stat(dirarg(dir), &st) != 0) {
    indexes.erase(note.id);
    return;
  }
  auto it = indexes.find(idof(st));
  if (it == indexes.end()) return;
  if (!note.current || !(note.id == idof(st))) {
    indexes.erase(it);
    return;
  }
  if (added) addname(it->second, name);
  else dropname(it->second, name);
  it->second.mtime = st.st_mtim;
}

void dirforget(const dirid& id) { indexes.erase(id); }

void setdrivemap(char letter, const std::string& nativedir) {
  int i = driveindex(letter);
  if (i >= 0) drivemaps[i] = nativedir;
}

void setlowernames(bool on) { lowernames = on; }

void cleardrivemaps() {
  for (std::string& m : drivemaps) m.clear();
}

void flushdircache() {
  indexes.clear();
  founddirs.clear();
}

resolved resolvepath(const std::string& path, bool creating) {
  resolved r;
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  std::string root;
  size_t start = 0;
  if (hasdrive(p)) {
    const std::string& m = drivemaps[driveindex(p[0])];
    root = m.empty() ? "/" : m;
    if (root.back() != '/') root += '/';
    start = 2;
  } else if (!p.empty() && p[0] == '/') {
    root = "/";
  }
  std::string rest = p.substr(start);
  if (!root.empty()) {
    size_t lead = 0;
    while (lead < rest.size() && rest[lead] == '/') lead++;
    rest.erase(0, lead);
  }
  bool trailing = !rest.empty() && rest.back() == '/';
  std::string whole = root + rest;
  std::string dir, name;
  splitnative(whole, dir, name);
  bool plain = !name.empty() && name != "." && name != "..";
  // The usual cases first: the path exists as written, or its directory does.
  if (!(creating && plain) && !whole.empty() && lstat(whole.c_str(), &r.st) == 0) {
    r.path = whole;
    r.exists = true;
    r.stated = !S_ISLNK(r.st.st_mode);
    return r;
  }
  if (!plain) {
    r.path = resolvefrom(root, rest);
    if (trailing && (r.path.empty() || r.path.back() != '/')) r.path += '/';
    return r;
  }
  struct stat st;
  dirindex* ix = getindex(dir, st);
  if (ix == nullptr && dir.size() > root.size()) {
    std::string written = dir;
    uint64_t now = monotonicms();
    auto it = root.empty() ? founddirs.end() : founddirs.find(written);
    if (it != founddirs.end() && now - it->second.at < kFoundDirMs) {
      dir = it->second.ondisk;
      ix = getindex(dir, st);
    }
    if (ix == nullptr) {
      dir = resolvefrom(root, written.substr(root.size()));
      ix = getindex(dir, st);
      if (ix != nullptr && !root.empty() && dir != written) {
        if (founddirs.size() >= kMaxIndexes) founddirs.clear();
        founddirs[written] = founddir{dir, now};
      }
    }
  }
  if (ix == nullptr) {
    r.path = dir + newcomponent(name);  // nothing below a missing directory exists
    return r;
  }
  r.noted = true;
  r.note.id = idof(st);
  r.note.current = true;
  std::string ondisk = indexname(*ix, name);
  r.exists = !ondisk.empty();
  r.path = dir + (r.exists ? ondisk : newcomponent(name));
  return r;
}

std::string fsname(const std::string& path) { return resolvepath(path, false).path; }

std::string pathbase(const std::string& path) {
  size_t i = path.size();
  while (i > 0 && !issep(path[i - 1])) i--;
  if (i == 0 && hasdrive(path)) i = 2;
  return path.substr(i);
}

std::string pathdir(const std::string& path) {
  size_t i = path.size();
  while (i > 0 && !issep(path[i - 1])) i--;
  if (i == 0) return hasdrive(path) ? path.substr(0, 2) : std::string();
  // Keep the separator of a root ("/", "C:\"), drop it elsewhere.
  if (i == 1 || (i == 3 && hasdrive(path))) return path.substr(0, i);
  return path.substr(0, i - 1);
}

std::string pathjoin(const std::string& dir, const std::string& name) {
  size_t skip = 0;
  while (skip < name.size() && issep(name[skip])) skip++;
  std::string n = name.substr(skip);
  if (dir.empty()) return n;
  if (issep(dir.back()) || (dir.size() == 2 && hasdrive(dir))) return dir + n;
  char sep = (dir.find('\\') != std::string::npos && dir.find('/') == std::string::npos) ? '\\' : '/';
  return dir + sep + n;
}

std::string absolutepath(const std::string& path, const std::string& base) {
  if (path.empty() || base.empty() || issep(path[0]) || hasdrive(path)) return path;
  return pathjoin(base, path);
}

bool wildmatch(const std::string& pattern, const std::string& name) {
  std::string pbase, pext, nbase, next;
  splitext(pattern, pbase, pext);
  splitext(name, nbase, next);
  return matchpart(pbase.c_str(), nbase.c_str()) && matchpart(pext.c_str(), next.c_str());
}

bool findfiles(const std::string& dir, const std::string& pattern, int what,
               std::vector<direntry>& out) {
  out.clear();
  std::string native = fsname(dir);
  if (native.empty()) native = ".";
  DIR* dp = opendir(native.c_str());
  if (dp == nullptr) {
    seterrno(errno);
    return false;
  }
  std::string prefix = native;
  if (prefix.back() != '/') prefix += '/';
  while (struct dirent* de = readdir(dp)) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    if (!wildmatch(pattern, de->d_name)) continue;
    direntry ent;
    if (!statentry(prefix + de->d_name, de->d_name, ent)) continue;
    if (ent.isdir ? (what & kFindDirs) == 0 : (what & kFindFiles) == 0) continue;
    out.push_back(ent);
  }
  closedir(dp);
  return true;
}

bool findnames(const std::string& dir, const std::string& pattern, int what,
               std::vector<std::string>& out) {
  out.clear();
  std::string native = fsname(dir);
  if (native.empty()) native = ".";
  DIR* dp = opendir(native.c_str());
  if (dp == nullptr) {
    seterrno(errno);
    return false;
  }
  std::string prefix = native;
  if (prefix.back() != '/') prefix += '/';
  while (struct dirent* de = readdir(dp)) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    if (!wildmatch(pattern, de->d_name)) continue;
    bool isdir = de->d_type == DT_DIR;
    if (de->d_type != DT_REG && de->d_type != DT_DIR) {
      struct stat st;
      if (stat((prefix + de->d_name).c_str(), &st) != 0) continue;
      isdir = S_ISDIR(st.st_mode);
    }
    if (isdir ? (what & kFindDirs) == 0 : (what & kFindFiles) == 0) continue;
    out.push_back(de->d_name);
  }
  closedir(dp);
  return true;
}

bool findlinks(const std::string& dir, const std::string& pattern, std::vector<std::string>& out) {
  out.clear();
  std::string native = fsname(dir);
  if (native.empty()) native = ".";
  DIR* dp = opendir(native.c_str());
  if (dp == nullptr) {
    seterrno(errno);
    return false;
  }
  std::string prefix = native;
  if (prefix.back() != '/') prefix += '/';
  while (struct dirent* de = readdir(dp)) {
    if (de->d_type != DT_LNK && de->d_type != DT_UNKNOWN) continue;
    if (!wildmatch(pattern, de->d_name)) continue;
    struct stat st;
    if (lstat((prefix + de->d_name).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      out.push_back(de->d_name);
  }
  closedir(dp);
  return true;
}

bool findfirst(const std::string& pathpattern, int what, findstate& st, direntry& ent) {
  st.entries.clear();
  st.next = 0;
  std::string dir = pathdir(pathpattern);
  std::string pattern = pathbase(pathpattern);
  if (!findfiles(dir, pattern, what, st.entries)) return false;
  if (st.entries.empty()) seterrtext("no more files");
  return findnext(st, ent);
}

bool findnext(findstate& st, direntry& ent) {
  if (st.next >= st.entries.size()) {
    seterrtext("no more files");
    return false;
  }
  ent = st.entries[st.next++];
  return true;
}

bool fileexists(const std::string& path) {
  resolved r = resolvepath(path, false);
  if (r.stated) return S_ISREG(r.st.st_mode);
  struct stat st;
  return stat(r.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool direxists(const std::string& path) {
  resolved r = resolvepath(path, false);
  if (r.stated) return S_ISDIR(r.st.st_mode);
  struct stat st;
  return stat(r.path.empty() ? "." : r.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool filestat(const std::string& path, direntry& ent) {
  resolved r = resolvepath(path, false);
  const std::string& native = r.path;
  std::string base = native;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  size_t slash = base.rfind('/');
  std::string name = slash == std::string::npos ? base : base.substr(slash + 1);
  if (!r.stated) return statentry(native.empty() ? "." : native, name, ent);
  ent.name = name;
  ent.size = static_cast<uint64_t>(r.st.st_size);
  ent.mtime = r.st.st_mtime;
  ent.isdir = S_ISDIR(r.st.st_mode);
  return true;
}

bool makedir(const std::string& path) {
  std::string native = fsname(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  dirnote note = dirbefore(native);
  if (mkdir(native.c_str(), 0777) == 0) {
    dirafter(note, native, true);
    return true;
  }
  int err = errno;
  struct stat st;
  if (err == EEXIST && stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  seterrno(err);
  return false;
}

namespace {

// A file about to be deleted or renamed, opened to look at its sharing
// locks; kept open (and guarded) until the change is made.
struct heldcheck {
  int fd = -1;
  bool guarded = false;
  void release() {
    if (fd < 0) return;
    if (guarded) dropguard(fd);
    close(fd);
    fd = -1;
  }
};

// False, with "access denied", while another open file description of this
// layer holds the file, as DOS with SHARE refused.
bool notheld(const std::string& native, heldcheck& h) {
  h.fd = open(native.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (h.fd < 0) h.fd = open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  h.guarded = h.fd >= 0 && takeguard(h.fd);
  if (h.fd >= 0 && heldbyothers(h.fd)) {
    h.release();
    seterrtext("access denied");
    return false;
  }
  return true;
}

}  // namespace

bool removefile(const std::string& path) {
  resolved r = resolvepath(path, false);
  const std::string& native = r.path;
  heldcheck held;
  if (!notheld(native, held)) return false;
  dirnote note = r.noted ? r.note : dirbefore(native);
  bool ok = sys.unlink(native.c_str()) == 0;
  int err = errno;
  held.release();
  if (!ok) {
    seterrno(err);
    return false;
  }
  dirafter(note, native, false);
  return true;
}

bool renamefile(const std::string& from, const std::string& to) {
  resolved rfrom = resolvepath(from, false);
  resolved rto = resolvepath(to, false);
  const std::string& nfrom = rfrom.path;
  const std::string& nto = rto.path;
  heldcheck held;
  if (!notheld(nfrom, held)) return false;
  dirnote nfromnote = rfrom.noted ? rfrom.note : dirbefore(nfrom);
  dirnote ntonote = rto.noted ? rto.note : dirbefore(nto);
  bool ok = sys.rename(nfrom.c_str(), nto.c_str()) == 0;
  int err = errno;
  held.release();
  if (!ok) {
    seterrno(err);
    return false;
  }
  dirafter(nfromnote, nfrom, false);
  if (ntonote.id == nfromnote.id) ntonote.current = nfromnote.current;
  dirafter(ntonote, nto, true);
  return true;
}

bool syncdir(const std::string& dir) {
  std::string native = fsname(dir);
  int fd = open(native.empty() ? "." : native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    seterrno(errno);
    return false;
  }
  bool ok = sys.fsync(fd) == 0;
  int err = errno;
  close(fd);
  if (!ok) seterrno(err);
  return ok;
}

namespace {

// dirafter for a rename within the directory `dir`, with one look at it.
void dirrenamed(const dirnote& note, const std::string& dir, const std::string& from,
                const std::string& to) {
  if (indexes.empty()) return;
  struct stat st;
  if (stat(dirarg(dir), &st) != 0) {
    indexes.erase(note.id);
    return;
  }
  auto it = indexes.find(idof(st));
  if (it == indexes.end()) return;
  if (!note.current || !(note.id == idof(st))) {
    indexes.erase(it);
    return;
  }
  dropname(it->second, from);
  addname(it->second, to);
  it->second.mtime = st.st_mtim;
}

// Renames `from` to `to`, replacing it or never; with `checkto` a `to` that
// another open file description holds is refused.
bool movefile(const std::string& from, const std::string& to, bool replace, bool checkto) {
  resolved rfrom = resolvepath(from, false);
  resolved rto = resolvepath(to, false);
  const std::string& nfrom = rfrom.path;
  const std::string& nto = rto.path;
  heldcheck held;
  if (checkto && rto.exists && !notheld(nto, held)) return false;
  // Within one directory (a temporary name beside the file) the directory is
  // looked at once before the rename and once after it.
  std::string fromdir, fromname, todir, toname;
  splitnative(nfrom, fromdir, fromname);
  splitnative(nto, todir, toname);
  bool samedir = fromdir == todir;
  dirnote tonote = rto.noted ? rto.note : dirbefore(nto);
  dirnote fromnote = rfrom.noted ? rfrom.note : samedir ? tonote : dirbefore(nfrom);
  bool ok = replace ? sys.replace(nfrom.c_str(), nto.c_str()) == 0
                    : sys.rename(nfrom.c_str(), nto.c_str()) == 0;
  int err = errno;
  held.release();
  if (!ok) {
    seterrno(err);
    return false;
  }
  if (samedir && fromnote.id == tonote.id) {
    dirnote both = tonote;
    both.current = fromnote.current && tonote.current;
    dirrenamed(both, todir, fromname, toname);
    return true;
  }
  dirafter(fromnote, nfrom, false);
  if (tonote.id == fromnote.id) tonote.current = fromnote.current;
  dirafter(tonote, nto, true);
  return true;
}

}  // namespace

bool publishfile(const std::string& from, const std::string& to, bool replace) {
  return movefile(from, to, replace, replace);
}

// Rebuilds replace files their own run holds open: no look for holders.
bool replacefile(const std::string& from, const std::string& to) {
  return movefile(from, to, true, false);
}

std::string currentdir() {
  cwd.clear();
  return cwdcached();
}

bool changedir(const std::string& path) {
  std::string native = fsname(path);
  if (native.empty()) native = ".";
  if (chdir(native.c_str()) != 0) {
    seterrno(errno);
    return false;
  }
  cwd.clear();
  return true;
}

bool enterdir(const std::string& path) {
  stackdepth++;
  if (stackdepth > kDirStackDepth) {
    seterrtext("directory stack full");
    return false;
  }
  dirstack.push_back(cwdcached());
  std::string p(path);
  // A trailing separator is ignored, except for a root ("/", "C:\").
  while (p.size() > 1 && issep(p.back()) && !(p.size() == 3 && hasdrive(p))) p.pop_back();
  if (p.size() == 2 && hasdrive(p)) p += '\\';
  return changedir(p);
}

void leavedir() {
  if (stackdepth == 0) return;
  stackdepth--;
  if (stackdepth >= kDirStackDepth) return;
  std::string back = dirstack.back();
  dirstack.pop_back();
  if (chdir(back.c_str()) == 0) {
    cwd = back;
  } else {
    seterrno(errno);
    cwd.clear();
  }
}

int dirdepth() { return stackdepth; }
