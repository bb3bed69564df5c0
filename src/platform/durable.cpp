// File identities, positioned reads and writes, flushing to disk and putting
// new files in place: what the toss journal needs to undo a killed toss.
#include <cerrno>
#include <climits>
#include <cstdio>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/internal.h"
#include "platform/platform.h"

bool handleident(int h, fileident& id) {
  struct stat st;
  if (fstat(h, &st) != 0) {
    seterrno(errno);
    return false;
  }
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Uses lstat, so a symbolic link is judged itself and refused, never followed. On failure id keeps
// its old contents.
bool pathident(const std::string& path, fileident& id, bool dirsok) {
  std::string native = fsname(path);
  struct stat st;
  if (lstat(native.c_str(), &st) != 0) {
    seterrno(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) && !(dirsok && S_ISDIR(st.st_mode))) {
    seterrtext("not a regular file");
    return false;
  }
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = static_cast<uint64_t>(st.st_size);
  return true;
}

// The kernel keeps a link to each open file here. readlink adds no terminating zero, so the length
// it returns bounds the string; a failure gives an empty string and sets no error text.
std::string handlepath(int h) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", h);
  char buf[PATH_MAX];
  ssize_t n = readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string nativefull(const std::string& path) {
  std::string native = fsname(path);
  if (!native.empty() && native[0] == '/') return native;
  const std::string& cwd = cwdcached();
  if (native.empty()) return cwd;
  // With the root as current directory, "a.pkt" becomes "/a.pkt" rather than "//a.pkt".
  return cwd == "/" ? "/" + native : cwd + "/" + native;
}

// native is filled in as a full path even when the answer is false, so the result alone tells
// whether the name is free.
bool newfilename(const std::string& path, std::string& native) {
  resolved r = resolvepath(path, true);
  native = r.path;
  if (native.empty() || native[0] != '/') {
    const std::string& cwd = cwdcached();
    native = native.empty() ? cwd : cwd == "/" ? "/" + native : cwd + "/" + native;
  }
  if (r.exists) return false;
  // Without an index of the directory only the exact name can be asked for.
  return r.noted || !fileexists(native);
}

namespace {

// A file holding `data` made without a name in the directory `dir`: its
// descriptor, or -1 with `failed` telling why (kNoUnnamed, kMakeNoDir,
// kMakeFailed; syserror() is set for the last two).
int unnamedfile(const std::string& dir, const std::string& data, makewhole& failed) {
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      failed = kNoUnnamed;
      return -1;
    }
    seterrno(errno);
    failed = kMakeNoDir;
    return -1;
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    long w = sys.write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w < 0) seterrno(errno);
      else seterrtext("disk full");
      close(fd);
      failed = kMakeFailed;
      return -1;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return fd;
}

// Gives the unnamed file `fd` the name `native`, never replacing a file,
// and closes it.
makewhole linkunnamed(int fd, const std::string& native) {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  int r = linkat(AT_FDCWD, self, AT_FDCWD, native.c_str(), AT_SYMLINK_FOLLOW);
  int err = errno;
  close(fd);
  if (r == 0) return kMadeWhole;
  seterrno(err);
  if (err == EEXIST) return kNameTaken;
  // No /proc, or a file system that cannot link: the temporary name will do.
  if (err == ENOENT || err == EPERM || err == EOPNOTSUPP || err == EXDEV) return kNoUnnamed;
  return kMakeFailed;
}

}  // namespace

makewhole makefilewhole(const std::string& native, const std::string& data) {
  size_t slash = native.rfind('/');
  if (slash == std::string::npos) return kNoUnnamed;
  makewhole failed = kMakeFailed;
  int fd = unnamedfile(slash == 0 ? "/" : native.substr(0, slash), data, failed);
  if (fd < 0) return failed;
  dirnote note = dirbefore(native);
  makewhole r = linkunnamed(fd, native);
  if (r == kMadeWhole) dirafter(note, native, true);
  return r;
}

bool opennewfiledir(const std::string& path, newfiledir& d) {
  std::string native = nativefull(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  struct stat st;
  if (stat(native.c_str(), &st) != 0) {
    seterrno(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    seterrtext("not a directory");
    return false;
  }
  d.native = native;
  d.dev = st.st_dev;
  d.ino = st.st_ino;
  return true;
}

std::string newfilepath(const newfiledir& d, const std::string& name) {
  return (d.native == "/" ? "/" : d.native + "/") + newcomponent(name);
}

makewhole makeunnamedin(const std::string& dir, const std::string& native, const std::string& data) {
  makewhole failed = kMakeFailed;
  int fd = unnamedfile(dir, data, failed);
  if (fd < 0) return failed;
  return linkunnamed(fd, native);
}

makewhole makefilein(const newfiledir& d, const std::string& name, const std::string& data) {
  makewhole r = makeunnamedin(d.native, newfilepath(d, name), data);
  // The directory's index, when there is one, is dropped rather than kept
  // up (a look at the directory before and after, a name in memory per
  // file): it is read again when a name there is next looked up.
  if (r == kMadeWhole) dirforget(dirid{d.dev, d.ino});
  return r;
}

// Leaves the handle's file position alone. The count may be short, and is 0 at the end of the
// file.
long filereadat(int h, void* buf, size_t n, int64_t off) {
  ssize_t r;
  do {
    r = pread(h, buf, n, off);
  } while (r < 0 && errno == EINTR);
  if (r < 0) seterrno(errno);
  return r;
}

// A short write continues where it stopped: if 6 of 10 bytes at offset 100 are taken, the next
// call writes 4 at 106. The handle must not be in append mode, where Linux ignores the offset.
bool filewriteat(int h, const void* buf, size_t n, int64_t off) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = pwrite(h, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r < 0) seterrno(errno);
      else seterrtext("disk full");
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
    off += r;
  }
  return true;
}

// Changes reach the file itself, and the mapping stays valid after h is closed. A len of 0 fails.
void* mapshared(int h, size_t len) {
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, h, 0);
  if (p == MAP_FAILED) {
    seterrno(errno);
    return nullptr;
  }
  return p;
}

void unmapshared(void* p, size_t len) {
  if (p) munmap(p, len);
}

// The path only selects the file system: syncfs flushes everything on it, not just this file.
bool syncfilesystem(const std::string& path) {
  std::string native = fsname(path);
  int fd = open(native.empty() ? "." : native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    seterrno(errno);
    return false;
  }
  bool ok = syncfs(fd) == 0;
  if (!ok) seterrno(errno);
  close(fd);
  return ok;
}

bool syncall() {
  sync();
  return true;
}
