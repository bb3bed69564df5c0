// Route look-ups over the route statements of the configuration file.
#pragma once

#include "config/addr.h"

// Replaces `a` by its route target, or leaves it.
void routefor(netaddr& a);
// The flavour (0 to 4) for an address; `targetonly` limits ROUTE statements
// with a flavour word to their target.
int flavorfor(const netaddr& a, bool targetonly);
