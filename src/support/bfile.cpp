// Buffered file layer: files with sharing modes, an optional read buffer for
// fast line reading, record locks, and a list of open files closed at exit.
#include "support/bfile.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace {

constexpr size_t kDefaultBuffer = 4096;  // "B" without bsetbuf
constexpr size_t kPrintfMax = 1024;      // longest bprintf text

// Only bwrite looks at kModeText; reading handles text and binary files alike.
enum : unsigned {
  kModeRead = 1,
  kModeWrite = 2,
  kModeAppend = 4,
  kModeText = 8,
  kModeBuffered = 16,
};

}  // namespace

// pos is the position that counts, not the handle's own offset: rawread and non-append writes seek
// to it first, so bseek need only change a number. The buffer mirrors file bytes bufstart up to
// bufstart + buflen, and buflen 0 means nothing is cached.
struct bfile {
  std::string name;            // the path passed to bopen
  std::vector<char> buffer;    // read buffer; empty = unbuffered
  int64_t bufstart = 0;        // file position of buffer[0]
  size_t buflen = 0;           // valid bytes in the buffer
  unsigned mode = 0;           // kMode* flags
  int share = kDenyAll;        // what others may do meanwhile
  int handle = -1;             // platform file handle
  int64_t pos = 0;             // our file position
  std::vector<std::pair<long, long>> locks;  // record locks held (offset, length)
  bfile* next = nullptr;       // next in the open-file list
};

namespace {

bfile* openfiles = nullptr;  // head of the list of open files
bool exitregistered = false;

void atexitclose() { bcloseall(); }

// Compares addresses without reading through f, so bclose can turn away a pointer that is not in
// the list.
bool inlist(bfile* f) {
  for (bfile* p = openfiles; p; p = p->next)
    if (p == f) return true;
  return false;
}

// Reads at the file position into dest until count bytes or the end.
long rawread(bfile* f, char* dest, size_t count) {
  if (fileseek(f->handle, f->pos, SEEK_SET) < 0) return -1;
  size_t got = 0;
  while (got < count) {
    long n = fileread(f->handle, dest + got, count - got);
    // An error after some bytes counts as a short read; -1 is returned only when nothing was read.
    // Advancing f->pos is left to the caller.
    if (n < 0) return got > 0 ? static_cast<long>(got) : -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<long>(got);
}

// Append mode skips the seek, since the handle was opened with kOpenAppend, and learns its
// position from filetell afterwards. Failure returns 0 and leaves pos alone; an empty write
// returns 0 too.
long rawwrite(bfile* f, const char* src, size_t count) {
  if (!(f->mode & kModeAppend) && fileseek(f->handle, f->pos, SEEK_SET) < 0) return 0;
  if (!filewriteall(f->handle, src, count)) return 0;
  int64_t p = filetell(f->handle);
  if (p >= 0) f->pos = p;
  return static_cast<long>(count);
}

}  // namespace

// Small letters choose access and text mode, 'B' buffering, and capital R and W what others may do
// meanwhile. For example, "rR" reads and shares as kDenyWrite, while "r" alone stays kDenyAll.
// Returns null when the open fails.
bfile* bopen(const std::string& path, const char* mode) {
  if (!exitregistered) {
    exitregistered = true;
    std::atexit(atexitclose);
  }
  unsigned m = 0;
  bool othersread = false, otherswrite = false;
  for (const char* p = mode; *p; p++) {
    switch (*p) {
      case 'r': m |= kModeRead; break;
      case 'w': m |= kModeWrite; break;
      case 'a': m |= kModeAppend | kModeWrite; break;
      case 'b': m &= ~kModeText; break;
      case 't': m |= kModeText; break;
      case 'B': m |= kModeBuffered; break;
      case 'R': othersread = true; break;
      case 'W': otherswrite = true; break;
      default: break;
    }
  }
  // A mode without any access letter means reading.
  if (!(m & (kModeRead | kModeWrite))) m |= kModeRead;

  int access = kRead;
  if ((m & kModeRead) && (m & kModeWrite)) access = kReadWrite;
  else if (m & kModeWrite) access = kWrite;
  int flags = 0;
  if (m & kModeWrite) flags |= kOpenCreate;
  if (m & kModeAppend) flags |= kOpenAppend;
  // Only a plain 'w' empties the file; "rw" and "a" keep what is there.
  if ((m & kModeWrite) && !(m & kModeRead) && !(m & kModeAppend)) flags |= kOpenTruncate;

  int share = kDenyAll;
  if (othersread && otherswrite) share = kDenyNone;
  else if (othersread) share = kDenyWrite;
  else if (otherswrite) share = kDenyRead;

  int h = shareopen(path, access, share, flags);
  if (h < 0) return nullptr;

  bfile* f = new bfile;
  f->name = path;
  f->mode = m;
  f->share = share;
  f->handle = h;
  // Starts pos at the end, so btell and beof are right before the first append.
  if (m & kModeAppend) {
    int64_t end = filelength(h);
    f->pos = end > 0 ? end : 0;
  }
  if ((m & kModeBuffered) && (m & kModeRead)) f->buffer.resize(kDefaultBuffer);
  f->next = openfiles;
  openfiles = f;
  return f;
}

// Works with or without 'B' in the mode; size 0 turns buffering off. Cached bytes are dropped but
// pos is kept, so the next read continues at the same place.
void bsetbuf(bfile* f, size_t size) {
  if (!f) return;
  f->buffer.assign(size, 0);
  f->buffer.shrink_to_fit();
  f->bufstart = 0;
  f->buflen = 0;
}

long bread(bfile* f, void* dest, size_t count) {
  if (!f || count == 0) return 0;
  char* out = static_cast<char*>(dest);
  size_t bufsize = f->buffer.size();
  if (bufsize > 0) {
    int64_t end = f->bufstart + static_cast<int64_t>(f->buflen);
    // Served from memory only when the whole request is cached. With 4096 bytes cached from 0, 100
    // bytes at 4000 would end at 4100, so the buffer is refilled from 4000 instead of being joined
    // to new data.
    if (f->pos >= f->bufstart && f->pos + static_cast<int64_t>(count) <= end) {
      std::memcpy(out, f->buffer.data() + (f->pos - f->bufstart), count);
      f->pos += static_cast<int64_t>(count);
      return static_cast<long>(count);
    }
    if (count < bufsize) {
      // rawread overwrites the buffer, so the old range is made invalid first; a failed read then
      // leaves no stale bytes to be served.
      f->buflen = 0;
      long n = rawread(f, f->buffer.data(), bufsize);
      if (n <= 0) return 0;
      f->bufstart = f->pos;
      f->buflen = static_cast<size_t>(n);
      size_t give = count < f->buflen ? count : f->buflen;
      std::memcpy(out, f->buffer.data(), give);
      f->pos += static_cast<int64_t>(give);
      return static_cast<long>(give);
    }
  }
  // Unbuffered files and requests of at least the buffer's size go straight to dest, leaving the
  // cached range valid. Both an error and the end of the file return 0.
  long n = rawread(f, out, count);
  if (n <= 0) return 0;
  f->pos += n;
  return n;
}

// Returns 1 for a line, even an empty one, and 0 at the end of the file. It reads ahead, finds the
// line end, then puts pos back just behind it; with a buffer the bytes read too far usually come
// from memory next time.
int bgets(bfile* f, char* dest, size_t maximum) {
  if (!f || maximum == 0) return 0;
  dest[0] = '\0';
  if (maximum < 2) return 0;
  int64_t start = f->pos;
  // Two bytes beyond the line's room are looked at too, so that a line that
  // just fills the room still takes its line end (CR LF included) with it.
  std::vector<char> tmp(maximum + 1);
  long n = bread(f, tmp.data(), tmp.size());
  if (n <= 0) return 0;
  size_t got = static_cast<size_t>(n);
  size_t room = maximum - 1;
  // With maximum 251, room is 250 and up to 252 bytes are read, but the search stops after 251: a
  // line end may sit right after a full line, and the last byte serves only to complete a pair.
  size_t scan = got < room + 1 ? got : room + 1;
  size_t len = 0;
  while (len < scan) {
    char c = tmp[len];
    // NUL and 0x1A end a line as well, and are consumed like a line end.
    if (c == '\r' || c == '\n' || c == '\0' || c == 0x1A) break;
    len++;
  }
  size_t next;
  if (len < scan) {
    char c = tmp[len];
    next = len + 1;
    // CR LF and LF CR count as one line end; two equal characters are two, giving an empty line
    // between them.
    if (next < got && ((c == '\r' && tmp[next] == '\n') || (c == '\n' && tmp[next] == '\r')))
      next++;
  } else {
    if (len > room) len = room;  // no line end in reach: hand out a piece
    next = len;
  }
  std::memcpy(dest, tmp.data(), len);
  dest[len] = '\0';
  // The rest of an overlong line is returned by the next call.
  f->pos = start + static_cast<int64_t>(next);
  return 1;
}

long bwrite(bfile* f, const void* src, size_t count) {
  if (!f) return -1;
  if (!(f->mode & kModeWrite)) return 0;
  f->buflen = 0;  // the buffer may hold bytes this write replaces
  const char* s = static_cast<const char*>(src);
  if (!(f->mode & kModeText)) return rawwrite(f, s, count);
  std::string out;
  out.reserve(count + count / 16 + 2);
  // Each '\n' gains a '\r', so callers pass bare '\n' in text mode.
  for (size_t i = 0; i < count; i++) {
    if (s[i] == '\n') out += '\r';
    out += s[i];
  }
  if (rawwrite(f, out.data(), out.size()) == 0 && !out.empty()) return 0;
  // Counts the caller's bytes, not those added: "a\n" returns 2 though 3 are written.
  return static_cast<long>(count);
}

long bprintf(bfile* f, const char* fmt, ...) {
  if (!f) return -1;
  char text[kPrintfMax + 1];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  // vsnprintf returns the full length wanted, so 1500 is cut to the 1024 characters that text
  // holds.
  size_t len = static_cast<size_t>(n) < kPrintfMax ? static_cast<size_t>(n) : kPrintfMax;
  return bwrite(f, text, len);
}

long bseek(bfile* f, long offset, int whence) {
  if (!f) return -1;
  int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = f->pos;
  } else if (whence == SEEK_END) {
    base = filelength(f->handle);
    if (base < 0) return -1;
  } else if (whence != SEEK_SET) {
    return -1;
  }
  // Positions past the end are accepted; a negative one is refused and pos stays unchanged.
  int64_t p = base + offset;
  if (p < 0) return -1;
  f->pos = p;
  return static_cast<long>(p);
}

long btell(bfile* f) { return f ? static_cast<long>(f->pos) : -1; }

// Asks for the current length each time, and returns 1 as soon as pos reaches it, without a failed
// read first.
int beof(bfile* f) {
  if (!f) return -1;
  int64_t len = filelength(f->handle);
  if (len < 0) return -1;
  return f->pos >= len ? 1 : 0;
}

int bclose(bfile* f) {
  if (!f || !inlist(f)) return 0;
  for (bfile** pp = &openfiles; *pp; pp = &(*pp)->next) {
    if (*pp == f) {
      *pp = f->next;
      break;
    }
  }
  // Locks are released while the handle is still open, since unlockregion needs it.
  for (const auto& l : f->locks) unlockregion(f->handle, l.first, l.second);
  fileclose(f->handle);
  delete f;
  return 1;
}

bool block(bfile* f, long offset, long len) {
  if (!f) return false;
  if (!lockregion(f->handle, offset, len)) return false;
  // Remembered so that bclose can release locks still held.
  f->locks.emplace_back(offset, len);
  return true;
}

bool bunlock(bfile* f, long offset, long len) {
  if (!f) return false;
  for (auto it = f->locks.begin(); it != f->locks.end(); ++it) {
    // Offset and length must both match a lock taken by block; part of a region cannot be
    // released.
    if (it->first == offset && it->second == len) {
      f->locks.erase(it);
      return unlockregion(f->handle, offset, len);
    }
  }
  return false;
}

void bcloseall() {
  while (openfiles) bclose(openfiles);
}
