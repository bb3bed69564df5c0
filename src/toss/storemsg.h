// Storing the current message into the message base of an area.
#pragma once

#include "config/areas.h"

// Stores the current message into the base of `area` by its base type; a
// missing area does nothing. False when the base could not be written.
bool storemsg(arearec* area);
