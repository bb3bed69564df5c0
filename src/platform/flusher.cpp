// Flushing to disk in the background: a worker thread waits for the disk
// while the caller goes on with its work.
//
// The worker touches nothing but the descriptors handed to it (opened or
// duplicated here, in the caller's thread, and closed by the worker) and the
// error numbers it leaves in its job; every text, every log line and every
// other state of the layer stays with the caller. It blocks every signal, so
// that the break keys and the terminal's signals still reach the main thread.
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/internal.h"
#include "platform/platform.h"

namespace {

// One descriptor of a flush: syncfs of its file system, or fsync of the file.
struct flushfd {
  int fd = -1;
  bool wholefs = false;
  int err = 0;   // set by the worker
  size_t part = 0;  // its part of the caller's list
};

// What the caller and the worker share, always under `lock`.
struct flushworker {
  pid_t pid = 0;  // the process the thread runs in (a fork child has none)
  std::mutex lock;
  std::condition_variable wake;  // a job is there, or it is done
  bool busy = false;             // a job is given and not yet taken back
  bool done = false;             // ... and the worker has finished it
  std::vector<flushfd> fds;
  int (*fsyncfn)(int) = nullptr;
};
// Made once per process and never destroyed: the thread may still wait on it
// while the process exits.
flushworker* worker = nullptr;

// What the caller knows of the flush it started (touched by the caller only).
std::vector<flushpart> started;
bool running = false;
pid_t startedby = 0;  // the process that started it

void runjob(std::vector<flushfd>& fds, int (*fsyncfn)(int)) {
  for (flushfd& f : fds) {
    int r = f.wholefs ? syncfs(f.fd) : fsyncfn(f.fd);
    f.err = r == 0 ? 0 : errno;
    close(f.fd);
  }
}

void workerloop(flushworker* w) {
  std::unique_lock<std::mutex> hold(w->lock);
  for (;;) {
    w->wake.wait(hold, [w] { return w->busy && !w->done; });
    std::vector<flushfd> fds = std::move(w->fds);
    int (*fsyncfn)(int) = w->fsyncfn;
    hold.unlock();
    runjob(fds, fsyncfn);
    hold.lock();
    w->fds = std::move(fds);
    w->done = true;
    w->wake.notify_all();
  }
}

// The worker of this process, started when first asked for; null when no
// thread can be had.
flushworker* getworker() {
  if (worker && worker->pid == getpid()) return worker;
  // A fork child inherits the memory but not the thread: it starts its own,
  // and leaves the parent's state alone (its lock may have been held).
  auto* w = new flushworker;
  w->pid = getpid();
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  bool ok = true;
  try {
    std::thread(workerloop, w).detach();
  } catch (...) {
    ok = false;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!ok) {
    delete w;
    return nullptr;
  }
  worker = w;
  return w;
}

void collect(const std::vector<flushfd>& fds) {
  for (const flushfd& f : fds) {
    if (f.err == 0) continue;
    seterrno(f.err);
    started[f.part].ok = false;
    started[f.part].why = syserror();
  }
}

// The descriptors of the parts of `started`, opened and duplicated in the
// caller's thread; a part that cannot be is marked failed at once.
std::vector<flushfd> openparts() {
  std::vector<flushfd> fds;
  for (size_t i = 0; i < started.size(); i++) {
    flushpart& p = started[i];
    p.ok = true;
    p.why.clear();
    flushfd f;
    f.part = i;
    if (p.handle >= 0) {
      f.fd = fcntl(p.handle, F_DUPFD_CLOEXEC, 0);
    } else {
      f.wholefs = true;
      std::string native = fsname(p.path);
      f.fd = open(native.empty() ? "." : native.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (f.fd < 0) {
      seterrno(errno);
      p.ok = false;
      p.why = syserror();
      continue;
    }
    fds.push_back(f);
  }
  return fds;
}

}  // namespace

bool startflush(const std::vector<flushpart>& parts) {
  if (running && startedby == getpid()) return false;
  started = parts;
  std::vector<flushfd> fds = openparts();
  running = true;
  startedby = getpid();
  flushworker* w = getworker();
  if (!w) {
    // No thread: the flush is made here and now.
    runjob(fds, sys.fsync);
    collect(fds);
    return true;
  }
  std::lock_guard<std::mutex> hold(w->lock);
  w->fds = std::move(fds);
  w->fsyncfn = sys.fsync;
  w->busy = true;
  w->done = false;
  w->wake.notify_all();
  return true;
}

bool flushended(bool wait, std::vector<flushpart>& parts) {
  if (!running) return false;
  flushworker* w = worker && worker->pid == getpid() ? worker : nullptr;
  if (startedby != getpid()) {
    // A fork child, with the flush its parent started: the parent's thread
    // makes it, not one of this process, so it is made here and now.
    std::vector<flushfd> fds = openparts();
    runjob(fds, sys.fsync);
    collect(fds);
  } else if (w) {
    std::unique_lock<std::mutex> hold(w->lock);
    if (w->busy) {
      if (!w->done && !wait) return false;
      w->wake.wait(hold, [w] { return w->done; });
      std::vector<flushfd> fds = std::move(w->fds);
      w->fds.clear();
      w->busy = false;
      w->done = false;
      hold.unlock();
      collect(fds);
    }
  }
  running = false;
  parts = std::move(started);
  started.clear();
  return true;
}
