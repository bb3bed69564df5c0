// The purge limits of the configuration file: the PurgeInfo block and the
// GroupDef lines that give a group's limits to the areas it lists.
#pragma once

#include <string>
#include <vector>

// A limit as the block gives it: the word that names where it applies (an
// area tag, "Netmail", a board number, "n@directory") and its limits, 0 for
// none. A later rule for the same place replaces an earlier one.
struct purgerule {
  std::string word;
  int msgs = 0;
  int days = 0;
};

struct purgeinfo {
  std::vector<purgerule> rules;  // in the order they apply
  int defmsgs = 0;               // the "Default" group's limits, for every place
  int defdays = 0;               // no rule names
};

// Reads the block: a line of the block is a rule for its first word; a Group
// line is a rule for every area that the GroupDef lines of its group list
// (from the first GroupDef line of the file to its end), and the group
// "Default" also sets the default limits.
purgeinfo readpurgeinfo();
