// The packet writer: the current message into the outbound packet of its
// destination, in the BinkleyTerm outbound layout or the work directory.
#pragma once

#include <string>

#include "config/addr.h"
#include "toss/pkt.h"

#include <vector>

// A packet packmsg keeps open between messages while holding (packhold).
struct heldpacket {
  std::string path;  // the packet as the texts show it (outbound or WORKDIR path)
  std::string dir;   // the directory it is in, native and absolute
  std::string name;  // its name there
  std::string flag;  // the busy flag held for it there, "" for none
  int handle = -1;   // open for reading and writing, others denied writing
  int64_t len = 0;   // its length as this run last wrote it
  uint64_t dev = 0, ino = 0;  // the file the handle has open
  netaddr orig, dest;         // of its header, should it have to be started again
  // Within a tossed packet, the messages packed for it and not written yet
  // (without the end mark); they are written when the toss journal asks.
  std::string pending;
  size_t mark = 0;  // where the current message's bytes begin in `pending`
};

struct packstate {
  unsigned busywaitms = 30000;  // how long packmsg waits for a busy flag another program holds
  unsigned busypollms = 100;    // how often it looks again meanwhile
  bool holding = false;            // packets stay open between messages (packhold)
  std::vector<heldpacket> held;    // the packets kept open, oldest first
  bool deferred = false;           // messages wait in `pending` (the journal knows)
};
extern packstate pack;

// Writes the current message into the packet of its destination. May change
// the message: addresses (fakenet forms), names (SYSOPCVT), the subject of a
// file attach and the flavour. False when the message was not written.
bool packmsg();

// packhold(true): from now on packmsg keeps each packet it writes open, with
// the busy flag it took for it, for the next messages to the same
// destination, until packflush() closes them all and gives their flags back.
// Within a message the toss journal has open, the messages for a held
// packet are collected and written together when the journal asks (256 KB
// at most are held); otherwise a packet is complete on disk after
// every message. packhold(false) flushes and ends the holding. The tosser
// holds while it tosses and flushes after each inbound packet, so no flag
// stays longer.
void packhold(bool on);
void packflush();

// Makes the outbound directory of `a` exist and enters it (the caller leaves
// it with leavedir). Gives 1 for a point directory, else 0. Ends the run with
// status 2 when the directory cannot be created or entered.
int outbounddir(const netaddr& a);

// The outbound directory of `a` as a path (zone extension and point directory
// in lower case), and the same in capitals for console and log texts.
std::string outboundpath(const netaddr& a, bool display = false);

// "%08X.OUX" of the CRC-32 of "zone:net/node.point": the packet name in WORKDIR.
std::string workpktname(const netaddr& a);

// The own address that is the packet origin for a destination.
netaddr pickaka(const netaddr& dest);

// The header of a packet about to be created from msg.pktorig to msg.pktdest,
// dated now, with the PKTPWD password of the destination.
pkthdr newpkthdr();
pkthdr newpkthdr(const netaddr& orig, const netaddr& dest);

// Name of a packet outside WORKDIR: "%04X%04X" (or "%08X" in a point
// directory) and the extension of the flavour.
std::string outpktname(const netaddr& pktdest, bool pointdir, int flavour);

// Name of the destination's busy flag in its outbound directory (lower case).
std::string busyflagname(const netaddr& pktdest, bool pointdir);

// Clears the state of the outbound writers (start of a run, tests).
void resetoutbound();
