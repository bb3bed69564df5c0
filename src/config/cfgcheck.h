// The checks made after the configuration file is read.
#pragma once

// Required settings in their fixed order, the zone of the other own addresses,
// and the directories (WORKDIR is created when missing). Ends the run with
// status 1 on the first failure; otherwise shows " Config looks good.".
void checkconfig();
