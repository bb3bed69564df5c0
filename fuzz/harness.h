// What every fuzz target shares: the end of a run turned into an exception the
// target survives, a scratch directory per process, in-process runs of the
// program on a small system there, and inputs split into the files they fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fuzz {

// Thrown by the exit hook: the run ended with this status.
struct runended {
  int status;
};

// Each target defines the work on one input. The harness calls it with a
// reset run state, an empty scratch directory as the current directory, the
// files a previous input left open closed and the directory stack empty;
// afterwards it goes back to the directory the fuzzer was started in.
//
// Once per process it installs the exit hook, takes UTC as the local zone,
// reads standard input from /dev/null, sends the program's console output
// into /dev/null (kept with VELMARIS_FUZZ_VERBOSE=1) and, unless one is
// given, puts crash files into the start directory (-artifact_prefix).
void fuzzone(const uint8_t* data, size_t size);

// The scratch directory (absolute).
const std::string& scratch();

// Writes a file below the scratch directory, making its directories.
void put(const std::string& rel, const std::string& bytes);
void mkdirs(const std::string& rel);
// The file's bytes, "" when it is missing.
std::string get(const std::string& rel);

// Calls f; a run that ends inside it gives its exit status, -1 when f returned.
int guarded(const std::function<void()>& f);

// One whole run of the program in this process, as main() does it, with
// these options (the program name is added): command line, start-up, the
// jobs, the end. The exit status.
int runvelmaris(const std::vector<std::string>& args);

// The input cut at every "\n@@@@\n" into at most `maxparts` parts (the last
// part keeps any further separators); missing parts are empty.
std::vector<std::string> split(const uint8_t* data, size_t size, size_t maxparts);

// The lines of a small FidoNet system in the scratch directory: own address
// 2:250/1, directories in/ out/ netmail/ bad/ dupes/ unknown/ sigs/ (which
// the target makes), a log at level 3, quiet.
std::string baseconfig();

}  // namespace fuzz
