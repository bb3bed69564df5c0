// Reading the Synchronet control directory's MAIN.CFG (SYNCDIR).
#pragma once

// Reads MAIN.CFG in cfg.syncdir; false when it cannot be read.
bool readsyncmaincfg();
