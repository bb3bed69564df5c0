// The console and log writers.
#pragma once

#include <cstddef>

__attribute__((format(printf, 1, 2))) void conmsg(const char* fmt, ...);
__attribute__((format(printf, 2, 3))) void logmsg(int level, const char* fmt, ...);

// The window console texts are written into (the main window of the run's
// screen layout); -1, the default, for the plain console on standard output.
void setconwindow(int win);
int conwindow();

// Opens LOGFILE (start-up) and closes it (shutdown).
void openlog();
void closelog();
bool logisopen();

// Writes text to an open file the way a DOS text-mode file stores it: every
// "\n" becomes CR LF. One write for the whole text.
bool writetext(int handle, const char* text, size_t len);

constexpr size_t kConLine = 128;  // a console text is cut to this many characters
constexpr size_t kLogText = 81;   // a log message is cut to this many characters
