// Storing the current message into the message base of an area.
#pragma once

#include "config/areas.h"

// What a copy stored in a *.MSG echomail area is to the scan. The tosser has
// sent the message to the area's links already: its copy is stored as sent
// (unless the area is /BRIDGE IN), and the scan passes it over. The copy for
// an /AND partner waits for the partner's scan, which sends it to the
// partner's links.
enum class storecopy { kForwarded, kToExport };

// Stores the current message into the base of `area` by its base type; a
// missing area does nothing. False when the base could not be written.
bool storemsg(arearec* area, storecopy copy = storecopy::kForwarded);

// The current message's control lines hold the "Processed" mark of a toss or
// an export here before: its tear and origin lines are there already.
bool hasprocessed();
