// Reading the Synchronet control directory's MAIN.CFG (SYNCDIR).
#include "msgbase/synchronet/synccfg.h"

// TEMPORARY STUB: the MAIN.CFG reader comes with the Synchronet base; until
// then SYNCDIR is accepted without reading anything.
bool readsyncmaincfg() { return true; }
