// Schedules: the SCHED blocks of the configuration file, run by runsched
// (declared with the other jobs in run/jobs.h). The pieces below are what the
// flavour change works from.
#pragma once

#include <string>

#include "config/addr.h"

// The letters a flavour word gives: `flow` for flow files (F, C, H, D) and
// `pkt` for packets (O, C, H, D). False for a word whose first letter names
// no flavour.
bool flavorletters(const std::string& word, char& flow, char& pkt);

// Where the files of one address pattern of a flavour change lie: `dir` is
// the address whose outbound directory holds them (its point set for a point
// directory), `stem` the file name pattern without its extension.
struct flavortarget {
  netaddr dir;
  std::string stem;
};

// Turns a pattern word (All, z:All, net/All, net/node, net/node.point,
// net/node.All, each with an optional zone) into its target, reading the
// parts that are given over the running address `cur` and leaving them there
// for the next word. False for a word that names no address.
bool flavorpattern(const std::string& word, netaddr& cur, flavortarget& t);
