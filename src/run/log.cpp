// The console writer and the log file: its opening, levels and line formats.
#include "run/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "config/config.h"
#include "platform/platform.h"
#include "run/runstate.h"
#include "support/strutil.h"
#include "support/window.h"

namespace {

struct logstate {
  int handle = -1;  // the open log file, -1: none
};
logstate lg;

struct constate {
  int window = -1;  // main window of the text-window console, -1: plain standard output
};
constate con;

constexpr const char* kLevelChars = "!+:$";  // BINK level characters, levels 1 to 4

}  // namespace

namespace {

// The text with every "\n" made "\r\n", as the log files are written.
std::string crlftext(const char* text, size_t len) {
  std::string out;
  out.reserve(len + 8);
  for (size_t i = 0; i < len; i++) {
    if (text[i] == '\n') out += '\r';
    out += text[i];
  }
  return out;
}

}  // namespace

bool writetext(int handle, const char* text, size_t len) {
  std::string out = crlftext(text, len);
  return filewriteall(handle, out.data(), out.size());
}

void conmsg(const char* fmt, ...) {
  char buf[kConLine + 1];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < kConLine ? static_cast<size_t>(n) : kConLine;
  // A text cut at the limit keeps its line end, so the next one starts on a
  // line of its own.
  if (static_cast<size_t>(n) > kConLine) {
    va_start(ap, fmt);
    std::string full(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(full.data(), full.size(), fmt, ap);
    va_end(ap);
    if (full[static_cast<size_t>(n) - 1] == '\n') buf[len - 1] = '\n';
  }
  if (cfg.plain || con.window < 0 || !winactive()) {
    conwrite(buf, len);
    return;
  }
  // An external program may have had the screen: the windows come back first.
  dosscreen(false);
  buf[len] = '\0';
  winwrite(con.window, buf);
}

void setconwindow(int win) { con.window = win; }

int conwindow() { return con.window; }

namespace {

// One log line with its level mark and time, ended by "\n".
std::string logline(int level, const char* text) {
  struct tm now {};
  localnow(now);
  if (cfg.logtype == kLogFd)
    return strprintf("> %02d:%02d:%02d  %s\n", now.tm_hour, now.tm_min, now.tm_sec, text);
  int idx = level < 1 ? 0 : (level > 4 ? 3 : level - 1);
  return strprintf("%c %02d %.3s %02d:%02d:%02d VLMRS %s\n", kLevelChars[idx], now.tm_mday,
                   kMonths[now.tm_mon], now.tm_hour, now.tm_min, now.tm_sec, text);
}

}  // namespace

void logmsg(int level, const char* fmt, ...) {
  if (lg.handle < 0 || level > cfg.loglevel) return;
  char text[kLogText + 1];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  std::string line = logline(level, text);
  writetext(lg.handle, line.data(), line.size());  // a failed write is ignored
}

void lognote(int level, const char* fmt, ...) {
  char text[kLogText + 1];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (lg.handle >= 0) {
    logmsg(level, "%s", text);
    return;
  }
  if (cfg.logfile.empty() || level > (cfg.loglevel == 0 ? 2 : cfg.loglevel)) return;
  std::string line = "\n" + logline(level, text);
  appendonce(instartdir(cfg.logfile), crlftext(line.data(), line.size()));  // a failed write is ignored
}

void openlog() {
  closelog();
  if (cfg.logfile.empty()) return;
  std::string shown = strupper(cfg.logfile);
  // The name is opened as the sysop wrote it; the upper-case form is for the console.
  std::string path = instartdir(cfg.logfile);
  int h = shareopen(path, kWrite, kDenyWrite, kOpenCreate | kOpenAppend);
  if (h < 0) {
    conmsg(" Can't open logfile %s!\n", shown.c_str());
    return;
  }
  fileseek(h, 0, SEEK_END);
  lg.handle = h;
  writetext(h, "\n", 1);  // sets this run's lines apart from the last run's
  if (cfg.loglevel == 0) cfg.loglevel = 2;
}

void closelog() {
  if (lg.handle >= 0) fileclose(lg.handle);
  lg.handle = -1;
}

bool logisopen() { return lg.handle >= 0; }
