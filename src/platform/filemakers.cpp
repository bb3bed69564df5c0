// Files made in the background by a few threads of their own: where a toss
// spends nearly all its time in the file system entering new names, and
// ext4 enters names into different directories at the same time.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/internal.h"
#include "platform/platform.h"

namespace {

#ifndef VELMARIS_FILEMAKERS
#define VELMARIS_FILEMAKERS 4
#endif
// More threads than this gain little: the main thread, which reads and
// hands over the messages, is then the slower side.
constexpr int kMaxMakers = VELMARIS_FILEMAKERS;
// Bytes handed over and not yet written; a message file is a kilobyte or two.
constexpr size_t kPendingMax = 4u * 1024u * 1024u;
constexpr size_t kStackSize = 256u * 1024u;
// A thread that waits for work is woken once this many files wait for it
// (or when the caller waits for them): each wake-up costs a system call on
// either side, and a thread woken for every file sleeps again at once.
constexpr size_t kWakeAt = 16;

struct job {
  uint64_t ticket = 0;
  std::string dir;   // native, where the unnamed file is made
  std::string path;  // native, the name it is given
  std::string data;
  dirid id;
  size_t bytes = 0;  // counted against kPendingMax until it is finished
  makewhole result = kMakeFailed;
  std::string why;
};

struct pool;
struct maker {
  pool* owner = nullptr;
  pthread_t thread{};
  std::deque<job*> queue;
  std::condition_variable work;
  bool idle = false;  // waiting for work, not yet woken
};

struct pool {
  std::mutex mu;
  std::condition_variable done;  // a file is finished
  std::vector<maker*> makers;
  bool stopping = false;
  std::deque<job*> finished;
  size_t pending = 0;   // bytes handed over and not finished
  size_t underway = 0;  // files handed over and not finished
  uint64_t nextticket = 1;
  // The thread each directory's files go to, given out in turn.
  std::map<std::pair<uint64_t, uint64_t>, size_t> assigned;
  size_t nextmaker = 0;
};

int makercount = -1;  // not yet known
pool* thepool = nullptr;
// Pools a forked child found in its parent's state: their threads are not
// the child's (nor perhaps the state of their locks). Kept reachable, never
// used or freed.
std::vector<pool*>* forsaken = new std::vector<pool*>;

void* makerloop(void* arg) {
  maker* m = static_cast<maker*>(arg);
  pool* p = m->owner;
  std::unique_lock<std::mutex> lock(p->mu);
  std::deque<job*> batch;
  for (;;) {
    while (!p->stopping && m->queue.empty()) {
      m->idle = true;
      m->work.wait(lock);
    }
    m->idle = false;
    if (p->stopping) return nullptr;
    // All that waits is taken at once, in its order, and handed back together.
    batch.swap(m->queue);
    lock.unlock();
    for (job* j : batch) {
      j->result = makeunnamedin(j->dir, j->path, j->data);
      if (j->result == kMadeWhole) {
        j->data = std::string();
      } else {
        j->why = syserror();
      }
    }
    lock.lock();
    for (job* j : batch) {
      p->pending -= j->bytes;
      p->underway--;
      p->finished.push_back(j);
    }
    batch.clear();
    p->done.notify_all();
  }
}

// Wakes the threads that wait while files wait for them (the caller holds p->mu).
void wake(pool* p, size_t atleast) {
  for (maker* m : p->makers)
    if (m->idle && !m->queue.empty() && m->queue.size() >= atleast) {
      m->idle = false;
      m->work.notify_one();
    }
}

// The end of the process: files not begun are left (the caller's journal
// has the next run make them again), the threads are stopped.
void stopmakers() {
  pool* p = thepool;
  if (!p) return;
  {
    std::lock_guard<std::mutex> lock(p->mu);
    p->stopping = true;
    for (maker* m : p->makers) m->work.notify_all();
  }
  for (maker* m : p->makers) pthread_join(m->thread, nullptr);
  thepool = nullptr;
  for (maker* m : p->makers) {
    for (job* j : m->queue) delete j;
    delete m;
  }
  for (job* j : p->finished) delete j;
  delete p;
}

void forked() {
  if (thepool) forsaken->push_back(thepool);
  thepool = nullptr;
}

int processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

pool* startpool() {
  if (thepool) return thepool;
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    pthread_atfork(nullptr, nullptr, forked);
    std::atexit(stopmakers);
  }
  pool* p = new pool;
  thepool = p;
  // The threads take signals as the main thread does: the break handler only
  // sets the flag, and a signal sent to one of them (strace's) is not lost.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  for (int i = 0; i < makercount; i++) {
    maker* m = new maker;
    m->owner = p;
    if (pthread_create(&m->thread, &attr, makerloop, m) != 0) {
      delete m;
      break;
    }
    p->makers.push_back(m);
  }
  pthread_attr_destroy(&attr);
  return p;
}

}  // namespace

int filemakers() {
  if (makercount < 0) {
    int n = std::min(kMaxMakers, processors());
    makercount = n < 2 ? 0 : n;
  }
  if (makercount > 0 && startpool()->makers.empty()) makercount = 0;
  return makercount;
}

uint64_t makefilelater(const newfiledir& d, const std::string& name, std::string data) {
  job* j = new job;
  j->dir = d.native;
  j->path = newfilepath(d, name);
  j->data = std::move(data);
  j->id = dirid{d.dev, d.ino};
  // The directory's index, when there is one, is read again when a name
  // there is next looked up.
  dirforget(j->id);
  if (filemakers() == 0) {
    pool* p = startpool();
    j->ticket = p->nextticket++;
    j->result = makeunnamedin(j->dir, j->path, j->data);
    if (j->result == kMadeWhole) j->data = std::string();
    else j->why = syserror();
    p->finished.push_back(j);
    return j->ticket;
  }
  pool* p = thepool;
  j->bytes = j->data.size() + j->path.size() + j->dir.size();
  std::unique_lock<std::mutex> lock(p->mu);
  while (p->pending > 0 && p->pending + j->bytes > kPendingMax) {
    wake(p, 1);
    p->done.wait(lock);
  }
  j->ticket = p->nextticket++;
  auto key = std::make_pair(d.dev, d.ino);
  auto it = p->assigned.find(key);
  if (it == p->assigned.end())
    it = p->assigned.emplace(key, p->nextmaker++ % p->makers.size()).first;
  maker* m = p->makers[it->second];
  // A directory's files stay with one thread while the others have work of
  // their own (two threads entering names in one directory take turns);
  // when they fall idle, they help: ext4 enters one name at a time in a
  // directory but makes and writes the unnamed files side by side, which is
  // what a single area, DUPES or BADMSG gains from.
  for (maker* o : p->makers)
    if (o->queue.size() + kWakeAt < m->queue.size()) m = o;
  p->pending += j->bytes;
  p->underway++;
  m->queue.push_back(j);
  if (m->idle && m->queue.size() >= kWakeAt) {
    m->idle = false;
    m->work.notify_one();
  }
  return j->ticket;
}

void filesmade(std::vector<madefile>& out, bool wait) {
  out.clear();
  pool* p = thepool;
  if (!p) return;
  std::deque<job*> got;
  {
    std::unique_lock<std::mutex> lock(p->mu);
    if (wait) wake(p, 1);
    while (wait && p->underway > 0) p->done.wait(lock);
    got.swap(p->finished);
  }
  std::sort(got.begin(), got.end(), [](const job* a, const job* b) { return a->ticket < b->ticket; });
  for (job* j : got) {
    if (j->result == kMadeWhole) dirforget(j->id);
    madefile f;
    f.ticket = j->ticket;
    f.result = j->result;
    f.why = std::move(j->why);
    f.data = std::move(j->data);
    out.push_back(std::move(f));
    delete j;
  }
}
