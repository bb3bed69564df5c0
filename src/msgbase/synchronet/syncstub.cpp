// Stand-in until the Synchronet base is written: nothing can be stored there
// yet, and saying so keeps the message where it came from.
#include "msgbase/synchronet/syncbase.h"

#include "run/log.h"

bool writesync(const arearec& area) {
  conmsg(" Synchronet sub-board %s not supported yet, message not stored\n", area.path.c_str());
  return false;
}
