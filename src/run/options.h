// The command line: configuration file name and run options.
#pragma once

#include <string>

// True for an option written with a slash: '/' followed by letters and digits
// only ("/et", "/Sdaily"); "/etc/fido/velmaris.cfg" is a path.
bool isslashoption(const std::string& arg);

// Reads the arguments (argv[0] is the program) into the configuration state.
// false: the usage screen is selected (no argument at all, or one that matches
// no option).
bool parseargs(int argc, const char* const* argv);

constexpr size_t kMaxSchedTag = 10;
constexpr size_t kMaxMsFile = 79;
