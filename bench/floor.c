/* floor - what the file system alone costs for the bytes a toss writes.
 *
 *   floor files  PACK OUTDIR   create every file of PACK under OUTDIR
 *   floor append PACK FILE     append every file's bytes to FILE, one write each
 *
 * PACK is a list of records: u16 directory length, the directory (relative),
 * u16 name length, the name, u32 byte count, the bytes (all little-endian).
 * It is read whole before the clock starts; the directories are made then
 * too. Each file is made as a tosser makes a new message: open with
 * O_CREAT|O_EXCL, one write, close. Prints "files N bytes B seconds S".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

struct rec {
  const char *dir;
  const char *name;
  const unsigned char *bytes;
  uint32_t len;
};

static unsigned get16(const unsigned char *p) { return p[0] | (unsigned)p[1] << 8; }
static uint32_t get32(const unsigned char *p) {
  return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void die(const char *what, const char *name) {
  fprintf(stderr, "floor: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

static unsigned char *readall(const char *path, size_t *len) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) die("open", path);
  struct stat st;
  if (fstat(fd, &st) < 0) die("stat", path);
  unsigned char *buf = malloc((size_t)st.st_size + 1);
  if (!buf) die("memory for", path);
  size_t got = 0;
  while (got < (size_t)st.st_size) {
    ssize_t n = read(fd, buf + got, (size_t)st.st_size - got);
    if (n <= 0) die("read", path);
    got += (size_t)n;
  }
  close(fd);
  *len = got;
  return buf;
}

/* Splits the pack into records; names become NUL-terminated copies. */
static struct rec *parse(unsigned char *buf, size_t len, size_t *count) {
  size_t cap = 1024, n = 0, at = 0;
  struct rec *r = malloc(cap * sizeof *r);
  while (r && at < len) {
    if (n == cap) {
      cap *= 2;
      r = realloc(r, cap * sizeof *r);
      if (!r) break;
    }
    if (len - at < 2) goto bad;
    unsigned dl = get16(buf + at);
    at += 2;
    if (len - at < dl + 2) goto bad;
    char *dir = strndup((const char *)buf + at, dl);
    at += dl;
    unsigned nl = get16(buf + at);
    at += 2;
    if (len - at < nl + 4) goto bad;
    char *name = strndup((const char *)buf + at, nl);
    at += nl;
    uint32_t bl = get32(buf + at);
    at += 4;
    if (len - at < bl) goto bad;
    r[n].dir = dir;
    r[n].name = name;
    r[n].bytes = buf + at;
    r[n].len = bl;
    at += bl;
    n++;
  }
  if (!r) {
    fprintf(stderr, "floor: out of memory\n");
    exit(1);
  }
  *count = n;
  return r;
bad:
  fprintf(stderr, "floor: the pack is cut short at byte %zu\n", at);
  exit(1);
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void writeall(int fd, const unsigned char *p, size_t len, const char *name) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n <= 0) die("write", name);
    p += n;
    len -= (size_t)n;
  }
}

int main(int argc, char **argv) {
  if (argc != 4 || (strcmp(argv[1], "files") != 0 && strcmp(argv[1], "append") != 0)) {
    fprintf(stderr, "usage: floor files PACK OUTDIR | floor append PACK FILE\n");
    return 2;
  }
  size_t len, n;
  unsigned char *buf = readall(argv[2], &len);
  struct rec *r = parse(buf, len, &n);
  int files = strcmp(argv[1], "files") == 0;
  uint64_t bytes = 0;
  char path[4096];
  if (files) {
    if (mkdir(argv[3], 0755) < 0 && errno != EEXIST) die("mkdir", argv[3]);
    /* the directories in the order they first come (a toss has a few) */
    const char **made = malloc(n * sizeof *made);
    size_t nmade = 0;
    for (size_t i = 0; made && i < n; i++) {
      size_t j = 0;
      while (j < nmade && strcmp(made[j], r[i].dir) != 0) j++;
      if (j < nmade) continue;
      made[nmade++] = r[i].dir;
      snprintf(path, sizeof path, "%s/%s", argv[3], r[i].dir);
      if (mkdir(path, 0755) < 0 && errno != EEXIST) die("mkdir", path);
    }
    free(made);
  }
  double t0 = now();
  if (files) {
    for (size_t i = 0; i < n; i++) {
      snprintf(path, sizeof path, "%s/%s/%s", argv[3], r[i].dir, r[i].name);
      int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) die("create", path);
      writeall(fd, r[i].bytes, r[i].len, path);
      if (close(fd) < 0) die("close", path);
      bytes += r[i].len;
    }
  } else {
    int fd = open(argv[3], O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) die("create", argv[3]);
    for (size_t i = 0; i < n; i++) {
      writeall(fd, r[i].bytes, r[i].len, argv[3]);
      bytes += r[i].len;
    }
    if (close(fd) < 0) die("close", argv[3]);
  }
  double t1 = now();
  printf("files %zu bytes %llu seconds %.4f\n", n, (unsigned long long)bytes, t1 - t0);
  return 0;
}
