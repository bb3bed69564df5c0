// The console and log writers.
#pragma once

__attribute__((format(printf, 1, 2))) void conmsg(const char* fmt, ...);
__attribute__((format(printf, 2, 3))) void logmsg(int level, const char* fmt, ...);

// Opens LOGFILE (start-up) and closes it (shutdown).
void openlog();
void closelog();
bool logisopen();
