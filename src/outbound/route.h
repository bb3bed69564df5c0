// Route statements of the configuration file and the look-ups over them:
// route targets, flavours, archivers, and the re-addressing of packets.
#pragma once

#include <string>
#include <vector>

#include "config/addr.h"

// One route statement: its text (comment and outer blanks removed) and words.
struct routestmt {
  std::string text;
  std::vector<std::string> words;  // words[0] is the keyword
};

struct routestate {
  std::vector<routestmt> stmts;  // ROUTE, NOROUTE, flavour, ARCDEF and USE lines, in file order
};
extern routestate routes;

// Reads the route statements from the configuration file (in the start
// directory); ends the run with status 1 when the file has vanished.
void storerouteinfo();
// Start-up's name for the same job.
void readroutes();
// Forgets the statements (start of a run, tests).
void resetroutes();

// Whether `a` matches the address list words[first...]; `firstonly` limits the
// test to the first word. With `namedpoints`, points of the system's own nodes
// match only a word that names their point.
bool matchaddr(const netaddr& a, const std::vector<std::string>& words, size_t first,
               bool firstonly, bool namedpoints = false);

// Replaces `a` by its route target, or leaves it; zone 0 becomes the primary zone.
void routefor(netaddr& a);
// The flavour (0 to 4) for an address; `targetonly` limits ROUTE statements
// with a flavour word to their target.
int flavorfor(const netaddr& a, bool targetonly);
// The archiver command line for the bundles of `a`; empty means no archiving.
std::string archiverfor(const netaddr& a);
// The command line of the archiver called `name` (NoArc: empty; unknown: the
// first ARCDEF's), trailing blanks removed.
std::string arcdefcmd(const std::string& name);

// Re-addresses the packet `name` in the current directory to its route target
// (packets named *.PKT are not routed again). `before` and `after` receive its
// destination before and after routing. False when the file cannot be opened
// or holds no whole header.
bool reroutepkt(const std::string& name, netaddr& before, netaddr& after);

// The address an outbound file name in the current directory stands for.
netaddr pntaddr(const std::string& name);
