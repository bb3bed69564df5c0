// Stand-in until the Spitfire base is written: nothing can be stored there
// yet, and saying so keeps the message where it came from.
#include "msgbase/spitfire/spitfire.h"

#include "run/log.h"

bool writespitfire(const arearec& area) {
  conmsg(" Spitfire board %u not supported yet, message not stored\n", area.board);
  return false;
}
