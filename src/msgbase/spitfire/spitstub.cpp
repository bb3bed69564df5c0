// Stand-in until the Spitfire base is written: nothing is stored there yet.
#include "msgbase/spitfire/spitfire.h"

#include "run/log.h"

bool writespitfire(const arearec& area) {
  conmsg(" Spitfire board %u not supported yet, message not stored\n", area.board);
  return true;
}
