// The raw calls of the platform layer (swappable for fault injection) and syserror().
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "platform/internal.h"
#include "platform/platform.h"

namespace {

long rawwrite(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }

long rawread(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }

// Renames without replacing: renameat2 with RENAME_NOREPLACE, or where the file
// system cannot do that, link the new name and unlink the old one (link fails
// when the new name is taken). Directories cannot be linked; for them the
// existence test and the rename are two steps.
int rawrename(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from, to) == 0) {
    if (::unlink(from) == 0) return 0;
    int err = errno;
    ::unlink(to);
    errno = err;
    return -1;
  }
  if (errno != EPERM) return -1;
  if (::access(to, F_OK) == 0 || errno != ENOENT) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from, to);
}

int rawunlink(const char* path) { return ::unlink(path); }

// A record lock: an open-file-description write lock that fails at once. A
// descriptor opened read-only cannot hold a write lock; it gets a read lock,
// which still keeps writers' locks out.
int rawlock(int fd, int64_t off, int64_t len) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = off;
  fl.l_len = len;
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
  if (errno != EBADF) return -1;
  fl.l_type = F_RDLCK;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : -1;
}

int rawreplace(const char* from, const char* to) { return ::rename(from, to); }

int rawfsync(int fd) { return ::fsync(fd); }

int rawftruncate(int fd, int64_t len) { return ::ftruncate(fd, static_cast<off_t>(len)); }

int rawopen(const char* path, int flags, int mode) { return ::open(path, flags, mode); }

// Each thread has its own, so that a reason is never torn by another
// thread's failure.
thread_local char errtext[128] = "no error";

}  // namespace

syscalls sys = {rawwrite,   rawread,  rawrename,    rawunlink, rawlock,
                rawreplace, rawfsync, rawftruncate, rawopen};

void resetsyscalls() {
  sys = syscalls{rawwrite,   rawread,  rawrename,    rawunlink, rawlock,
                 rawreplace, rawfsync, rawftruncate, rawopen};
}

void seterrno(int err) {
  const char* text;
  switch (err) {
    case EACCES:
    case EPERM:
    case EAGAIN:
    case EBUSY:
    case ETXTBSY:
    case EISDIR:
    case EROFS: text = "access denied"; break;
    case ENOENT: text = "file not found"; break;
    case ENOTDIR: text = "path not found"; break;
    case EEXIST:
    case ENOTEMPTY: text = "file exists"; break;
    case EMFILE:
    case ENFILE: text = "too many open files"; break;
    case EBADF: text = "invalid handle"; break;
    case ENOSPC:
    case EDQUOT: text = "disk full"; break;
    case ENOMEM: text = "insufficient memory"; break;
    default: text = strerror(err); break;
  }
  snprintf(errtext, sizeof errtext, "%s", text);
}

void seterrtext(const char* text) { snprintf(errtext, sizeof errtext, "%s", text); }

const char* syserror() { return errtext; }
