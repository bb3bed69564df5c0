// Operator keys over the platform's key source: the look-ahead queue, plain and
// timed waits, the Escape pause, the break exit and the idle routines.
#include "run/keys.h"

#include <deque>
#include <vector>

#include "platform/platform.h"
#include "run/log.h"
#include "run/runstate.h"

namespace {

constexpr size_t kQueueSize = 80;
constexpr int kEscape = 27;

struct idleentry {
  void (*routine)() = nullptr;
  bool enabled = true;  // taken into runidle
  bool busy = false;    // running now; never entered twice
};

enum { kIdleUnknown = 0, kIdleDos = 1, kIdleDesqview = 2, kIdleOs2 = 3 };

struct keystate {
  std::deque<int> queue;          // look-ahead, handed out before the key source
  std::vector<idleentry> idlers;  // registration order
  int idlemode = kIdleUnknown;    // detected by the first defaultidle call
};
keystate ks;

// Typed-ahead cursor movement that a later key makes pointless.
bool droppable(int code) {
  return code == 328 || code == 329 || code == 331 || code == 333 || code == 336 ||
         code == 337 || code == 500;
}

// Takes one waiting key from the platform into the queue.
bool pollintoqueue() {
  int k = pollkey();
  if (k < 0) return false;
  if (ks.queue.size() < kQueueSize) ks.queue.push_back(k);
  return true;
}

// The first key worth handing out, with cursor keys dropped while more are waiting.
int takekey() {
  int k = getkey();
  while (droppable(k) && keyready()) k = getkey();
  ungetkey(k);
  return getkey();
}

}  // namespace

bool keyready() { return !ks.queue.empty() || pollintoqueue(); }

int getkey() {
  if (ks.queue.empty()) {
    conflush();  // the operator sees what the key answers
    letgobeforewait();
  }
  while (ks.queue.empty()) {
    if (!stdinisterminal()) return 0;  // no key can ever come
    if (!pollintoqueue()) idleslice();
  }
  int k = ks.queue.front();
  ks.queue.pop_front();
  return k;
}

void ungetkey(int code) {
  ks.queue.push_front(code);
  if (ks.queue.size() > kQueueSize) ks.queue.pop_back();
}

int waitkey() { return timedkey(0); }

int timedkey(int seconds) {
  conflush();
  time_t start = nowseconds();
  if (!keyready() && stdinisterminal()) letgobeforewait();
  while (!keyready()) {
    // Unattended (no terminal) nothing can come; after a break the run must
    // reach its next safe point instead of sitting in a wait.
    if (!stdinisterminal() || breakpressed()) return 0;
    if (seconds > 0 && nowseconds() - start >= seconds) return 0;
    runidle();
  }
  return takekey();
}

void flushkeys() {
  ks.queue.clear();
  while (pollkey() >= 0) {
  }
}

bool escpause() {
  if (!keyready()) return false;
  if (getkey() != kEscape) return false;
  conmsg("\n ESCAPE key pressed; Velmaris paused. Press ESCAPE again to quit,\n");
  conmsg(" any other key (or wait 60 seconds) to continue processing.\n");
  flushkeys();
  return timedkey(60) == kEscape;
}

void breakexit() {
  conmsg("\n\n *** BREAK DETECTED ***\n\n");
  logmsg(1, "Ctrl-Break pressed!");
  vexit(6);
}

void addidle(void (*routine)()) {
  idleentry e;
  e.routine = routine;
  ks.idlers.push_back(e);
}

void runidle() {
  if (ks.idlers.empty()) {
    defaultidle();
    return;
  }
  for (size_t i = 0; i < ks.idlers.size(); i++) {
    if (!ks.idlers[i].enabled || ks.idlers[i].busy) continue;
    ks.idlers[i].busy = true;
    ks.idlers[i].routine();
    ks.idlers[i].busy = false;
  }
}

void defaultidle() {
  // There is no DESQview or OS/2 here: giving up the processor is the DOS
  // idle call's place.
  if (ks.idlemode == kIdleUnknown) ks.idlemode = kIdleDos;
  idleslice();
}

void resetkeys() { ks = keystate{}; }
