// FidoNet 4D addresses and the table of the system's own addresses.
#pragma once

#include <cstdint>
#include <string>

struct netaddr {
  uint16_t zone = 0;   // 0: unknown, the primary zone applies
  uint16_t net = 0;
  uint16_t node = 0;
  uint16_t point = 0;  // 0: a node
};

constexpr int kMaxOwnAddrs = 32;

struct ownaddrtable {
  int count = 0;                       // own addresses in use, 0 to 32
  netaddr address[kMaxOwnAddrs];       // configuration order; entry 0 is the primary
  uint16_t fakenet[kMaxOwnAddrs] = {}; // fakenet of each address, 0 = none
  uint32_t hidden = 0;                 // bit i: address i comes from a HIDDEN line
};
extern ownaddrtable ownaddrs;

netaddr parseaddr(const char* text);
void parseaddrrel(netaddr& running, const char* text);
// Text forms; each call returns its own string, so two may be used in one message.
std::string addrtext(const netaddr& a);
std::string addrtextfull(const netaddr& a);
bool addreq(const netaddr& a, const netaddr& b);
int isouraddr(const netaddr& a);   // 1-based index of the matching own address, or 0
int bossindex(const netaddr& a);
void fakenet2addr(netaddr& a);
void addr2fakenet(netaddr& a);
// Adds one own address word (ADDRESS, AKA, HIDDEN); ends the run with status 1
// when the table is full.
void addownaddr(const char* word, bool hidden);
