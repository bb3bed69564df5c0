// Start-up and shutdown of a run, and the resume record of a half-tossed packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Prepares the run after the command line: configuration, SHARE detection, log,
// unarchiving, work buffers, areas, duplicates, routes. Ends the program on a
// fatal error; afterwards shutdown runs at every exit through vexit.
void setup();
// Reports and records the run and closes everything; runs at most once.
void shutdown();

// SHARE detection: opens `path` twice deny-all. false when even the first open
// fails; otherwise `loaded` tells whether the second open was refused.
bool detectshare(const std::string& path, bool& loaded);

// Velmaris.Max in the inbound directory, 17 bytes:
//   offset  width  field
//   0       13     name of the packet being tossed, zero-terminated
//   13      4      offset of its next message not yet processed (LE)
constexpr size_t kResumeSize = 17;
constexpr size_t kResumeName = 0;
constexpr size_t kResumeNameWidth = 13;
constexpr size_t kResumeOffset = 13;
constexpr const char* kResumeFile = "VELMARIS.MAX";

void encoderesume(uint8_t* p, const std::string& pktname, uint32_t offset);
void decoderesume(const uint8_t* p, std::string& pktname, uint32_t& offset);
// Writes run.curpkt and run.curpktoffset into the inbound directory, replacing
// an older record.
bool writeresume();
