// Run statistics reported at shutdown: totals, the area table, ECHOSTAT, total time.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "config/areas.h"

// Reports the run: totals on the console and in the log, the console table
// (plain mode), the ECHOSTAT file, the per-area log lines and the total time.
void reportstats();

// "MSG ", "Hud ", "!07 " ... by the area's base type.
std::string typecode(const arearec& a);
// The per-area log line, or "" when all its counters are zero.
std::string arealogline(const arearec& a);
// The console table row of an area.
std::string arearow(const arearec& a);
// "1:15" or "1:02:05".
std::string elapsedtext(long seconds);
