// The Synchronet message base.
#pragma once

#include "config/areas.h"

// Stores the current message in a Synchronet sub-board; false when nothing was stored.
bool writesync(const arearec& area);
