// The banner, the usage screen and the fixed order of the jobs of a run.
#pragma once

// "Velmaris, version ..." and the configuration file in use.
void showbanner();
// The options, then the distribution terms behind the L key; the caller ends
// the program with status 0.
void usagescreen();
// Every job of the run, in order, after start-up (steps 2 to 11).
void runjobs();
