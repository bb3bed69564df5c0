// Temporary empty bodies of the jobs not written yet. Each line stands alone:
// whoever writes a job in its own folder deletes its line here.
#include "run/jobs.h"

// clang-format off
void reindex() {}
void renum() {}
void packbase() {}
void purgeonly() {}
void scanspitfire(bool, bool) {}
void scansync(bool, bool) {}
void linkmsgs() {}
void archive() {}
void runsched(const std::string&) {}
void unarcmail() {}
void readroutes() {}
void closespitfire() {}
void closesync() {}
// clang-format on
