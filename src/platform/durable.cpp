// File identities, positioned reads and writes, flushing to disk and putting
// new files in place: what the toss journal needs to undo a killed toss.
#include <cerrno>
#include <climits>
#include <cstdio>

#include <fcntl.h>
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
  return cwd == "/" ? "/" + native : cwd + "/" + native;
}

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

long filereadat(int h, void* buf, size_t n, int64_t off) {
  ssize_t r;
  do {
    r = pread(h, buf, n, off);
  } while (r < 0 && errno == EINTR);
  if (r < 0) seterrno(errno);
  return r;
}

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
