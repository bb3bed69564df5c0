// TEMPORARY STUBS: placeholders until duplicate detection and bad messages
// are built. Delete this file when their real definitions land.
#include "toss/dupes.h"

void dupesig() {}
bool isdupe() { return false; }
void adddupe() {}
