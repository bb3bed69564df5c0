// The Spitfire message base.
#pragma once

#include "config/areas.h"

// Stores the current message in a Spitfire board; false when nothing was stored.
bool writespitfire(const arearec& area);
