// The clock: local time, the time-zone name, a monotonic millisecond count and sleeps.
#include <cerrno>
#include <ctime>

#include "platform/platform.h"

time_t nowseconds() { return time(nullptr); }

void localnow(struct tm& out) { localtm(time(nullptr), out); }

void localtm(time_t t, struct tm& out) {
  if (localtime_r(&t, &out) == nullptr) {
    struct tm zero = {};
    out = zero;
  }
}

// mktime, but without its fresh look at the time-zone file on every call: the
// wall-clock fields are counted as UTC (timegm), and the zone offset that
// localtime_r (which reads the zone once) gives for the result is taken off
// until it no longer changes. A time that falls in a gap of a forward change
// is read with the offset before the change; one repeated by a backward
// change is searched from the offset of the previous call, so it comes out as
// mktime's does. The fields are
// normalised and completed like mktime's.
namespace {
long lastoffset = 0;  // zone offset of the previous makelocal result
}  // namespace

time_t makelocal(struct tm& t) {
  struct tm wall = t;
  wall.tm_isdst = 0;
  time_t w = timegm(&wall);
  if (w == static_cast<time_t>(-1) && wall.tm_year != 69) return static_cast<time_t>(-1);
  time_t guess = w - lastoffset;
  time_t prev = guess;
  struct tm lt;
  for (int i = 0; i < 6; i++) {
    if (localtime_r(&guess, &lt) == nullptr) return static_cast<time_t>(-1);
    time_t next = w - lt.tm_gmtoff;
    if (next == guess) break;
    if (next == prev) {  // a gap: the two offsets point at each other
      guess = next > guess ? next : guess;
      break;
    }
    prev = guess;
    guess = next;
  }
  if (localtime_r(&guess, &lt) == nullptr) return static_cast<time_t>(-1);
  t = lt;
  lastoffset = lt.tm_gmtoff;
  return guess;
}

std::string zonename() {
  struct tm now;
  localnow(now);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Z", &now);
  return std::string(buf, n);
}

uint64_t monotonicms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void sleepms(unsigned ms) {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
