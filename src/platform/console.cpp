// The console side of the layer: raw keyboard input with BIOS key codes, the
// break flag, the terminal size, idle time and console output.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/internal.h"
#include "platform/platform.h"

namespace {

// Keyboard state.
struct termios savedterm;          // terminal settings at keyboardinit
volatile sig_atomic_t rawmode = 0; // 1 while standard input is in raw mode
bool exitregistered = false;       // keyboardrestore registered with atexit
unsigned char inbuf[64];           // bytes read from the terminal, not yet handed out
size_t inlen = 0;

// Screen state.
volatile sig_atomic_t altscreen = 0;   // 1 while the console windows hold the alternate screen
volatile sig_atomic_t screenback = 0;  // 1 after a stop and continue: the screen must be redrawn
bool signalsinstalled = false;         // fatal and job-control handlers in place

// Entering the alternate screen also turns off line wrap (a cell in the last
// column of the last row must not scroll) and hides the cursor; leaving undoes both.
constexpr char kAltEnter[] = "\x1b[?1049h\x1b[?7l\x1b[?25l";
constexpr char kAltLeave[] = "\x1b[0m\x1b[?25h\x1b[?7h\x1b[?1049l";

// Writes to standard output; safe in a signal handler.
void rawout(const char* s, size_t n) {
  while (n > 0) {
    ssize_t r = write(STDOUT_FILENO, s, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    s += r;
    n -= static_cast<size_t>(r);
  }
}

// Console output state.
constexpr size_t kConBufSize = 64 * 1024;
char* conbuf = nullptr;  // collected output while standard output is no terminal; null: none
size_t conlen = 0;       // bytes in conbuf

// Standard input: 1 a terminal, 0 not, -1 not asked yet. Asked once by
// keyboardinit (or the first use), forgotten by keyboardrestore.
int stdinterm = -1;

bool interminal() {
  if (stdinterm < 0) stdinterm = isatty(STDIN_FILENO) ? 1 : 0;
  return stdinterm == 1;
}

// Writes out the collected console output; safe in a signal handler.
void flushconbuf() {
  if (conbuf == nullptr || conlen == 0) return;
  size_t n = conlen;
  conlen = 0;
  rawout(conbuf, n);
}

// Break state.
volatile sig_atomic_t breakflag = 0;  // set by the break handler, never cleared
int bellfd = -1;                      // terminal the break bell goes to, -1 for none

void setraw() {
  struct termios t = savedterm;
  t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) rawmode = 1;
}

// Fatal signals put the terminal back, then take their default action.
void fatalsignal(int sig) {
  flushconbuf();
  if (rawmode) tcsetattr(STDIN_FILENO, TCSANOW, &savedterm);
  if (altscreen) rawout(kAltLeave, sizeof kAltLeave - 1);
  signal(sig, SIG_DFL);
  raise(sig);
}

void stopsignal(int) {
  if (rawmode) tcsetattr(STDIN_FILENO, TCSANOW, &savedterm);
  if (altscreen) rawout(kAltLeave, sizeof kAltLeave - 1);
  raise(SIGSTOP);
}

void contsignal(int) {
  if (rawmode) {
    struct termios t = savedterm;
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
  }
  if (altscreen) {
    rawout(kAltEnter, sizeof kAltEnter - 1);
    screenback = 1;
  }
}

void breakhandler(int sig) {
  breakflag = 1;
  if (bellfd >= 0 && (sig == SIGINT || sig == SIGTERM)) {
    ssize_t r = write(bellfd, "\a", 1);
    (void)r;
  }
}

void fillinput() {
  if (inlen >= sizeof inbuf) return;
  struct pollfd pf = {STDIN_FILENO, POLLIN, 0};
  while (inlen < sizeof inbuf && poll(&pf, 1, 0) == 1 && (pf.revents & POLLIN)) {
    ssize_t r = read(STDIN_FILENO, inbuf + inlen, sizeof inbuf - inlen);
    if (r <= 0) break;
    inlen += static_cast<size_t>(r);
  }
}

void consume(size_t n) {
  memmove(inbuf, inbuf + n, inlen - n);
  inlen -= n;
}

// BIOS scan codes of the keys of "ESC [ n ~" sequences, by n.
int tildekey(int n) {
  switch (n) {
    case 1: case 7: return 0x47;   // Home
    case 2: return 0x52;           // Ins
    case 3: return 0x53;           // Del
    case 4: case 8: return 0x4F;   // End
    case 5: return 0x49;           // PgUp
    case 6: return 0x51;           // PgDn
    case 11: case 12: case 13: case 14: case 15: return 0x3B + (n - 11);  // F1..F5
    case 17: case 18: case 19: case 20: case 21: return 0x40 + (n - 17);  // F6..F10
    case 23: return 0x85;          // F11
    case 24: return 0x86;          // F12
    default: return 0;
  }
}

// BIOS scan codes of the final letters of "ESC [ x" and "ESC O x" sequences.
int letterkey(char c) {
  switch (c) {
    case 'A': return 0x48;  // Up
    case 'B': return 0x50;  // Down
    case 'C': return 0x4D;  // Right
    case 'D': return 0x4B;  // Left
    case 'H': return 0x47;  // Home
    case 'F': return 0x4F;  // End
    case 'P': return 0x3B;  // F1
    case 'Q': return 0x3C;  // F2
    case 'R': return 0x3D;  // F3
    case 'S': return 0x3E;  // F4
    default: return 0;
  }
}

// Decodes an escape sequence at the start of inbuf (inbuf[0] is ESC). Gives the
// key code and the bytes it took, 27 and 1 for a lone Escape, 0 for a sequence
// of no known key (its bytes are still taken).
int decodeescape(size_t& used) {
  used = 1;
  if (inlen < 2 || (inbuf[1] != '[' && inbuf[1] != 'O')) return 27;
  size_t i = 2;
  if (inbuf[1] == '[' && i < inlen && inbuf[i] == '[') {  // Linux console F1..F5: ESC [ [ A..E
    if (i + 1 >= inlen) {
      used = inlen;
      return 0;
    }
    used = i + 2;
    char c = static_cast<char>(inbuf[i + 1]);
    return (c >= 'A' && c <= 'E') ? 256 + 0x3B + (c - 'A') : 0;
  }
  int first = -1;
  int n = 0;
  bool digits = false;
  while (i < inlen && ((inbuf[i] >= '0' && inbuf[i] <= '9') || inbuf[i] == ';')) {
    if (inbuf[i] == ';') {
      if (first < 0) first = n;
      n = 0;
    } else {
      n = n * 10 + (inbuf[i] - '0');
      digits = true;
    }
    i++;
  }
  if (first < 0) first = n;
  if (i >= inlen) {
    used = inlen;
    return 0;
  }
  char final = static_cast<char>(inbuf[i]);
  used = i + 1;
  int scan = 0;
  if (final == '~') scan = digits ? tildekey(first) : 0;
  else scan = letterkey(final);
  return scan != 0 ? 256 + scan : 0;
}

// Fatal signals and job-control stops put the terminal back (keys and screen).
void installtermsignals() {
  if (signalsinstalled) return;
  signalsinstalled = true;
  const int fatal[] = {SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGPIPE};
  for (int sig : fatal) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(sig, fatalsignal);
  }
  signal(SIGTSTP, stopsignal);
  signal(SIGCONT, contsignal);
}

}  // namespace

void keyboardinit() {
  if (rawmode) return;
  stdinterm = isatty(STDIN_FILENO) ? 1 : 0;
  if (stdinterm == 0) return;
  if (tcgetattr(STDIN_FILENO, &savedterm) != 0) return;
  if (!exitregistered) {
    atexit(keyboardrestore);
    exitregistered = true;
    installtermsignals();
  }
  setraw();
}

bool keyboardraw() { return rawmode != 0; }

void keyboardrestore() {
  stdinterm = -1;
  if (!rawmode) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &savedterm);
  rawmode = 0;
}

int pollkey() {
  if (!interminal()) return -1;
  for (;;) {
    fillinput();
    if (inlen == 0) return -1;
    int c = inbuf[0];
    if (c != 27) {
      consume(1);
      if (c == '\n') return 13;    // Enter gives CR as on DOS
      if (c == 0x7F) return 8;     // the Backspace key
      return c == 0 ? -1 : c;
    }
    size_t used;
    int key = decodeescape(used);
    consume(used);
    if (key != 0) return key;
  }
}

bool stdinisterminal() { return interminal(); }

bool stdoutisterminal() { return isatty(STDOUT_FILENO) != 0; }

void screensize(int& cols, int& rows) {
  cols = 80;
  rows = 25;
  struct winsize ws;
  const int fds[] = {STDOUT_FILENO, STDIN_FILENO, STDERR_FILENO};
  for (int fd : fds) {
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      cols = ws.ws_col;
      rows = ws.ws_row;
      return;
    }
  }
}

void installbreak() {
  bellfd = isatty(STDOUT_FILENO) ? STDOUT_FILENO : (isatty(STDERR_FILENO) ? STDERR_FILENO : -1);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = breakhandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // A hang-up or a reader gone away ends the run at its next safe point,
  // as Ctrl-Break does, and never half-way through a write.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &sa, nullptr);
}

bool breakpressed() { return breakflag != 0; }

void setbreakflag() { breakflag = 1; }

void clearbreakflag() { breakflag = 0; }

void idleslice() { sleepms(5); }

void screenalternate(bool on) {
  if (on == (altscreen != 0)) return;
  if (on) {
    installtermsignals();
    altscreen = 1;
    rawout(kAltEnter, sizeof kAltEnter - 1);
  } else {
    rawout(kAltLeave, sizeof kAltLeave - 1);
    altscreen = 0;
  }
}

bool screenlost() {
  if (!screenback) return false;
  screenback = 0;
  return true;
}

namespace {
std::string* consink = nullptr;
}

void concapture(std::string* sink) { consink = sink; }

void conwrite(const char* s, size_t n) {
  if (consink) {
    consink->append(s, n);
    return;
  }
  if (conbuf == nullptr) {
    rawout(s, n);
    return;
  }
  if (conlen + n > kConBufSize) flushconbuf();
  if (n >= kConBufSize) {
    rawout(s, n);
    return;
  }
  memcpy(conbuf + conlen, s, n);
  conlen += n;
}

void conbuffer() {
  if (conbuf != nullptr || isatty(STDOUT_FILENO)) return;
  conbuf = static_cast<char*>(malloc(kConBufSize));
  if (conbuf == nullptr) return;  // unbuffered, as on a terminal
  conlen = 0;
  atexit(conflush);
  installtermsignals();
}

void conflush() { flushconbuf(); }
