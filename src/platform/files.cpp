// Files with DOS sharing modes emulated by open-file-description locks on
// sentinel bytes, record locks, busy flags, the run lock and free disk space.
//
// Every open made through the layer holds shared (read) locks on the sentinel
// bytes that describe it, far beyond any real data:
//
//   offset            meaning
//   kSentinel + 0     guard: held exclusively for a moment while an open is decided
//   kSentinel + 1     open for reading
//   kSentinel + 2     open for writing
//   kSentinel + 3     denies reading to others
//   kSentinel + 4     denies writing to others
//
// An open first sets its own bytes and then looks for conflicting ones held by
// other open file descriptions; on a conflict it gives its bytes up and fails.
// Because both sides set before they test, two opens that conflict can never
// both succeed. The guard (which needs a descriptor open for writing) keeps two
// guarded opens from failing each other when they race.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/internal.h"
#include "platform/platform.h"

namespace {

constexpr off_t kSentinel = static_cast<off_t>(1) << 62;
constexpr off_t kGuardByte = kSentinel + 0;
constexpr off_t kReadingByte = kSentinel + 1;  // the writing byte follows it

// What the layer knows about each handle (indexed by descriptor).
struct handleinfo {
  bool open = false;  // opened by shareopen and not yet closed
  int access = 0;     // kRead, kWrite or both, as asked for
  uint64_t serial = 0;  // which open this is (handles are reused)
};
std::vector<handleinfo> handles;
uint64_t opens = 0;  // opens made so far, for the serials

handleinfo* info(int h) {
  if (h < 0 || static_cast<size_t>(h) >= handles.size() || !handles[h].open) return nullptr;
  return &handles[h];
}

int setlock(int fd, int cmd, short type, off_t start, off_t len) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  int r;
  do {
    r = fcntl(fd, cmd, &fl);
  } while (r != 0 && errno == EINTR);
  return r;
}

// True when an open file description other than fd's holds a lock on [start, start+len).
bool othershold(int fd, off_t start, off_t len) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

}  // namespace

bool takeguard(int fd) { return setlock(fd, F_OFD_SETLKW, F_WRLCK, kGuardByte, 1) == 0; }

void dropguard(int fd) { setlock(fd, F_OFD_SETLK, F_UNLCK, kGuardByte, 1); }

bool heldbyothers(int fd) { return othershold(fd, kReadingByte, 2); }

int shareopen(const std::string& path, int access, int share, int flags) {
  access &= kReadWrite;
  if (access == 0) access = kRead;
  bool creating = (flags & kOpenCreate) != 0;
  bool exclusive = creating && (flags & kOpenExclusive) != 0;
  resolved r = resolvepath(path, exclusive);
  const std::string& native = r.path;
  int oflags = O_CLOEXEC;
  oflags |= (access & kWrite) ? O_RDWR : O_RDONLY;
  if (creating) oflags |= O_CREAT;
  if (exclusive) oflags |= O_EXCL;
  if (flags & kOpenAppend) oflags |= O_APPEND;
  bool nofollow = (flags & kOpenNoFollow) != 0;
  if (nofollow) oflags |= O_NOFOLLOW;
  // Opening a file that is there changes no directory.
  bool adds = creating && (exclusive || !r.exists);
  dirnote note;
  if (adds) note = r.noted ? r.note : dirbefore(native);
  int fd = sys.open(native.c_str(), oflags, 0666);
  if (fd < 0 && (access & kWrite) && access != kReadWrite && errno == EACCES)
    fd = sys.open(native.c_str(), (oflags & ~O_RDWR) | O_WRONLY, 0666);  // a write-only file
  if (fd < 0) {
    if (nofollow && errno == ELOOP) seterrtext("symbolic link");
    else seterrno(errno);
    return -1;
  }
  if (adds) dirafter(note, native, true);
  // A directory opens only for reading; opens for writing fail on it.
  struct stat st;
  if (!(access & kWrite) && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
    close(fd);
    seterrtext("access denied");
    return -1;
  }

  bool guarded = (access & kWrite) && takeguard(fd);
  // The sentinel bytes this open holds, and those whose holders conflict with
  // it; runs of neighbouring bytes are set or tested with one call each.
  bool mine[5] = {false, (access & kRead) != 0, (access & kWrite) != 0, (share & kDenyRead) != 0,
                  (share & kDenyWrite) != 0};
  bool theirs[5] = {false, (share & kDenyRead) != 0, (share & kDenyWrite) != 0,
                    (access & kRead) != 0, (access & kWrite) != 0};
  // Every holder of the deny-read byte also holds its reading or writing
  // byte: when both of those conflict, testing it as well changes nothing.
  if (theirs[1] && theirs[2]) theirs[3] = true;
  bool emulated = true;
  bool conflict = false;
  for (int b = 1; b <= 4 && emulated; b++) {
    if (!mine[b] || mine[b - 1]) continue;
    int e = b;
    while (e < 4 && mine[e + 1]) e++;
    if (setlock(fd, F_OFD_SETLK, F_RDLCK, kSentinel + b, e - b + 1) != 0) {
      if (errno == EAGAIN || errno == EACCES) conflict = true;
      else emulated = false;  // no locks here (a write-only file, a file system without locks)
    }
  }
  for (int b = 1; b <= 4 && emulated && !conflict; b++) {
    if (!theirs[b] || theirs[b - 1]) continue;
    int e = b;
    while (e < 4 && theirs[e + 1]) e++;
    conflict = othershold(fd, kSentinel + b, e - b + 1);
  }
  if (conflict) {
    close(fd);  // gives up the guard and every sentinel lock
    seterrtext("access denied");
    return -1;
  }
  if ((flags & kOpenTruncate) && (access & kWrite) && ftruncate(fd, 0) != 0) {
    seterrno(errno);
    close(fd);
    return -1;
  }
  if (guarded) dropguard(fd);
  if (static_cast<size_t>(fd) >= handles.size()) handles.resize(fd + 16);
  handles[fd].open = true;
  handles[fd].access = access;
  handles[fd].serial = ++opens;
  return fd;
}

uint64_t handleserial(int h) {
  handleinfo* hi = info(h);
  return hi ? hi->serial : 0;
}

bool fileclose(int h) {
  if (handleinfo* hi = info(h)) hi->open = false;
  if (h < 0 || close(h) != 0) {
    seterrno(h < 0 ? EBADF : errno);
    return false;
  }
  return true;
}

long fileread(int h, void* buf, size_t n) {
  handleinfo* hi = info(h);
  if (hi != nullptr && (hi->access & kRead) == 0) {
    seterrtext("access denied");
    return -1;
  }
  long r;
  do {
    r = sys.read(h, buf, n);
  } while (r < 0 && errno == EINTR);
  if (r < 0) seterrno(errno);
  return r;
}

long filewrite(int h, const void* buf, size_t n) {
  handleinfo* hi = info(h);
  if (hi != nullptr && (hi->access & kWrite) == 0) {
    seterrtext("access denied");
    return -1;
  }
  long r;
  do {
    r = sys.write(h, buf, n);
  } while (r < 0 && errno == EINTR);
  if (r < 0) seterrno(errno);
  return r;
}

bool filewriteall(int h, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    long r = filewrite(h, p, n);
    if (r < 0) return false;
    if (r == 0) {
      seterrtext("disk full");
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int64_t fileseek(int h, int64_t off, int whence) {
  off_t r = lseek(h, off, whence);
  if (r < 0) seterrno(errno);
  return r;
}

int64_t filetell(int h) { return fileseek(h, 0, SEEK_CUR); }

int64_t filelength(int h) {
  struct stat st;
  if (fstat(h, &st) != 0) {
    seterrno(errno);
    return -1;
  }
  return st.st_size;
}

bool filetruncate(int h, int64_t len) {
  if (sys.ftruncate(h, len) != 0) {
    seterrno(errno);
    return false;
  }
  return true;
}

bool filesync(int h) {
  if (sys.fsync(h) != 0) {
    seterrno(errno);
    return false;
  }
  return true;
}

bool copyperms(int h, const std::string& like) {
  std::string native = fsname(like);
  struct stat st;
  if (stat(native.c_str(), &st) != 0) {
    seterrno(errno);
    return false;
  }
  // Owner and group first: changing them may clear set-id bits, which the
  // mode then puts back. Without the right to give the file away, the group
  // alone may still be ours to set.
  if (fchown(h, st.st_uid, st.st_gid) != 0) (void)fchown(h, static_cast<uid_t>(-1), st.st_gid);
  if (fchmod(h, st.st_mode & 07777) != 0) {
    seterrno(errno);
    return false;
  }
  return true;
}

bool appendonce(const std::string& path, const std::string& text) {
  std::string native = fsname(path);
  dirnote note = dirbefore(native);
  int fd = open(native.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    seterrno(errno);
    return false;
  }
  dirafter(note, native, true);
  long w = sys.write(fd, text.data(), text.size());
  int err = errno;
  close(fd);
  if (w != static_cast<long>(text.size())) {
    seterrno(w < 0 ? err : ENOSPC);
    return false;
  }
  return true;
}

bool lockregion(int h, int64_t off, int64_t len) {
  if (len <= 0) return true;  // an empty region locks nothing
  if (off < 0 || off >= kSentinel || len > kSentinel - off) {
    seterrtext("access denied");
    return false;
  }
  if (sys.lock(h, off, len) != 0) {
    if (errno == EAGAIN || errno == EACCES) seterrtext("lock violation");
    else seterrno(errno);
    return false;
  }
  return true;
}

bool unlockregion(int h, int64_t off, int64_t len) {
  if (len <= 0) return true;
  if (off < 0 || off >= kSentinel || len > kSentinel - off) {
    seterrtext("access denied");
    return false;
  }
  if (setlock(h, F_OFD_SETLK, F_UNLCK, off, len) != 0) {
    seterrno(errno);
    return false;
  }
  return true;
}

namespace {

// The text a busy flag holds: the process id and a line end.
std::string pidtext() {
  char buf[24];
  int n = snprintf(buf, sizeof buf, "%ld\n", static_cast<long>(getpid()));
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

bool writeall(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    long r = sys.write(fd, text.data() + done, text.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

// A flag written in full under no name and then linked to its name: the name
// appears with its text or not at all. -1: the file system cannot do this
// (no O_TMPFILE, no /proc), errno tells nothing then; 0 failed, errno set; 1 made.
int linkedflag(const std::string& native, const std::string& text) {
  size_t slash = native.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : native.substr(0, slash));
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -1;
    return 0;
  }
  if (!writeall(fd, text)) {
    int err = errno;
    close(fd);
    errno = err;
    return 0;
  }
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  int r = linkat(AT_FDCWD, self, AT_FDCWD, native.c_str(), AT_SYMLINK_FOLLOW);
  int err = errno;
  close(fd);
  if (r == 0) return 1;
  if (err == ENOENT && access("/proc/self/fd", F_OK) != 0) return -1;  // no /proc
  if (err == EPERM || err == EOPNOTSUPP) return -1;  // no hard links here
  errno = err;
  return 0;
}

// Decimal digits between optional blanks and line ends; 0 for any other text.
long parsepid(const char* p, size_t n) {
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\t')) i++;
  long v = 0;
  size_t digits = 0;
  while (i < n && p[i] >= '0' && p[i] <= '9') {
    if (++digits > 9) return 0;
    v = v * 10 + (p[i] - '0');
    i++;
  }
  while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\n')) i++;
  return (i == n && digits > 0) ? v : 0;
}

bool processruns(long pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// The run lock's descriptor, kept open (and so locked) until the process ends.
int runlockfd = -1;

}  // namespace

bool createflag(const std::string& path) {
  resolved r = resolvepath(path, true);
  const std::string& native = r.path;
  dirnote note = r.noted ? r.note : dirbefore(native);
  std::string text = pidtext();
  int made = linkedflag(native, text);
  if (made < 0) {
    // Made by name, then written: a failed write takes the flag away again.
    int fd = open(native.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
    made = fd >= 0 ? 1 : 0;
    if (fd >= 0) {
      bool ok = writeall(fd, text);
      int err = errno;
      close(fd);
      if (!ok) {
        unlink(native.c_str());
        errno = err;
        made = 0;
      }
    }
  }
  if (made == 0) {
    seterrno(errno);
    return false;
  }
  dirafter(note, native, true);
  return true;
}

bool dropstaleflag(const std::string& path, long& pid) {
  pid = 0;
  resolved r = resolvepath(path, false);
  const std::string& native = r.path;
  int fd = open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    seterrno(errno);
    return false;
  }
  struct stat st;
  char buf[32];
  long n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < static_cast<off_t>(sizeof buf))
    n = read(fd, buf, sizeof buf);
  close(fd);
  long id = n > 0 ? parsepid(buf, static_cast<size_t>(n)) : 0;
  if (id <= 0 || (id != static_cast<long>(getpid()) && processruns(id))) {
    seterrtext("file exists");
    return false;
  }
  // Still the same file? Another program may have replaced it meanwhile.
  struct stat now;
  if (lstat(native.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    seterrtext("file exists");
    return false;
  }
  dirnote note = r.noted ? r.note : dirbefore(native);
  if (sys.unlink(native.c_str()) != 0) {
    seterrno(errno);
    return false;
  }
  dirafter(note, native, false);
  pid = id;
  return true;
}

lockresult runlock(const std::string& path, long& holder) {
  holder = 0;
  if (runlockfd >= 0) return kLockTaken;
  std::string native = fsname(path);
  dirnote note = dirbefore(native);
  int fd = open(native.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == ELOOP) seterrtext("symbolic link");
    else seterrno(errno);
    return kLockFailed;
  }
  dirafter(note, native, true);
  if (setlock(fd, F_OFD_SETLK, F_WRLCK, 0, 0) != 0) {
    int err = errno;
    if (err != EAGAIN && err != EACCES) {
      close(fd);
      seterrno(err);
      return kLockFailed;
    }
    char buf[32];
    long n = pread(fd, buf, sizeof buf, 0);
    holder = n > 0 ? parsepid(buf, static_cast<size_t>(n)) : 0;
    close(fd);
    seterrtext("locked by another process");
    return kLockBusy;
  }
  std::string text = pidtext();
  if (ftruncate(fd, 0) == 0) {
    long w = pwrite(fd, text.data(), text.size(), 0);
    (void)w;  // the id is for the messages of a waiting run only
  }
  runlockfd = fd;
  return kLockTaken;
}

bool diskfree(const std::string& path, uint64_t& freebytes, uint32_t& clustersize) {
  std::string native = fsname(path);
  struct statvfs vs;
  if (statvfs(native.empty() ? "." : native.c_str(), &vs) != 0) {
    seterrno(errno);
    freebytes = 0;
    clustersize = 0;
    return false;
  }
  uint64_t frag = vs.f_frsize != 0 ? vs.f_frsize : vs.f_bsize;
  freebytes = static_cast<uint64_t>(vs.f_bavail) * frag;
  clustersize = static_cast<uint32_t>(frag);
  return true;
}
