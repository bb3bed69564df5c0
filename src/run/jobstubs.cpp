// Temporary empty bodies of the jobs not written yet. Each line stands alone:
// whoever writes a job in its own folder deletes its line here.
#include "run/jobs.h"

// clang-format off
// clang-format on
