// The inbound packet tosser.
#pragma once

#include <string>

#include "platform/platform.h"

// Tosses every packet of the inbound directory in name order.
void tosspkts();
// The next packet to toss (smallest name not set aside); false when none.
bool nextpkt(direntry& ent);
// The first free name for a packet that cannot be read: NAME.BAD, then
// .BA1 to .BA9, then .B10 to .B99; empty when all are taken.
std::string badpktname(const std::string& name);
