// The console and log writers.
#pragma once

#include <cstddef>

__attribute__((format(printf, 1, 2))) void conmsg(const char* fmt, ...);
__attribute__((format(printf, 2, 3))) void logmsg(int level, const char* fmt, ...);
// A log line of a run that ends before it could open the log (another run
// holds it): appended on its own, set apart by an empty line; once the log is
// open, the same as logmsg.
__attribute__((format(printf, 2, 3))) void lognote(int level, const char* fmt, ...);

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
