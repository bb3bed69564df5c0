// The jobs of a run, called by the run sequence and by start-up and shutdown.
// Each is implemented in the folder of its subsystem.
#pragma once

#include <string>

// Hudson base maintenance (msgbase/hudson).
void reindex();
void renum();
int checkbase();  // 0: the base is consistent; otherwise the kind of fault
void finishrebuilds();  // rebuilds that a crash interrupted, finished or dropped
void packbase();
void purgeonly();
void linkmsgs();
void closehudson();

// File to netmail (netmail): the file, relative to the start directory,
// becomes a netmail to the sysop and is deleted.
void filetonetmail(const std::string& name);

// Scans for outbound mail: netmail and/or echomail.
void scan4mail(bool net, bool echo);      // Hudson
void scanspitfire(bool net, bool echo);   // Spitfire
void scansync(bool net, bool echo);       // Synchronet
void scanmsgareas(bool net, bool echo);   // *.MSG areas
void scanjam(bool net, bool echo);        // JAM areas and the JAMNETMAIL base

// Tossing.
void rescanunknown();  // the UNKNOWN directory again
void tosspkts();       // inbound packets
void writereasons();   // the reasons summary in the reasons file

// Netmail directory: forwarding, list-sending, toss into the netmail board.
void scannetmail();
void tossnetdir();

// Outbound: bundles and flow files; the unarchiver for inbound bundles; routes.
void archive();
void unarcmail();
void unpackinbound();  // the built-in unpacker, when no UNARC is set
void readroutes();

// Schedules.
void runsched(const std::string& tag);

// Duplicate tables.
void loaddupes();
void savedupes();

// Open areas of the Spitfire, Synchronet and JAM bases.
void closespitfire();
void closesync();
void closejam();
// Drops the JAM records the toss holds and lets their locks go (at an exit:
// the toss journal's open entry has the next run toss those messages again).
void dropjam();

// JAM maintenance (msgbase/jam): purging (-PO) or purging and packing (-P)
// every JAM area, and packs a crash interrupted, finished or dropped.
void purgejam(bool pack);
void finishjamrebuilds();
