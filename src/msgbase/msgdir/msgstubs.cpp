// TEMPORARY STUB: bad messages are not built yet. Until they are, a message
// handed here is only counted. Delete this file when the real badmsg lands.
#include "run/runstate.h"
#include "toss/badmsg.h"

void badmsg(int) { stats.bad++; }
