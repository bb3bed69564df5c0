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

time_t makelocal(struct tm& t) { return mktime(&t); }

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
