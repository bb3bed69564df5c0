// Packet passwords: the PKTPWD lines of the configuration file.
#pragma once

#include <cstdint>
#include <string>

#include "config/addr.h"

// The password configured for an address (at most 8 characters), or "".
// The configuration file is read for it once, at the first call.
std::string findpktpwd(const netaddr& a);
// The next findpktpwd reads the configuration file again.
void forgetpktpwds();
// True when no password is defined for the packet origin, or when the header's
// 8-byte password field equals its first 8 characters, letter case ignored.
bool checkpktpwd(const netaddr& pktorigin, const uint8_t* hdrpwd);
// Writes the password of `dest` into an 8-byte header field, NUL-padded.
void setpktpwd(const netaddr& dest, uint8_t* hdrpwd);
