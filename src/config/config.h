// The configuration state: every setting of the configuration file and the
// run options of the command line that set the same switches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/addr.h"

enum retearmode { kRetearAdd = 0, kRetearReplace, kRetearNo, kRetearUse };
enum useintlmode { kIntlUnset = 0, kIntlYes, kIntlNo };
enum logtypes { kLogBink = 0, kLogFd = 1 };

constexpr int kMaxNotouch = 10;
constexpr int kMaxNotoss = 10;
constexpr int kMaxForwards = 50;
constexpr int kMaxLists = 20;
constexpr int kMaxAddToSeen = 255;

struct fwdrec {
  std::string matchname;  // name to match, at most 79 characters
  std::string toname;     // name to deliver to, at most 79 characters
  netaddr to;             // address to deliver to
};

struct cfgstate {
  // Command line
  std::string configname = "Velmaris.Cfg";  // configuration file as given
  bool tossecho = false;     // -ET
  bool scanecho = false;     // -ES
  int scanecholimit = 0;     // -ESn: last n Spitfire echomail messages, 0 = all
  bool tossnet = false;      // -NT
  bool scannet = false;      // -NS
  int scannetlimit = 0;      // -NSn
  std::string msfile;        // -MS file, empty = none
  std::string schedtag;      // -S tag, cut to 10, empty = none
  bool linkafter = false;    // -L (also set by -R)
  bool purgepack = false;    // -P
  bool purgeonly = false;    // -PO
  bool rebuildindex = false; // -I
  bool renumber = false;     // -R
  bool diag = false;         // -D
  bool plain = false;        // -X (or standard output not a terminal)

  // System and addresses
  std::string sysop;         // SYSOP, white space reduced, at most 79
  std::string sysopcvt;      // SYSOPCVT
  uint16_t bossof = 0;       // BOSSOF fakenet, 0 = not set
  bool fakepoints = false;   // FAKEPOINTS
  bool importboss = true;    // IMPORTBOSS (default on), NOIMPORTBOSS
  bool dboss = false;        // D'BOSS
  bool fuzzyzone = false;    // FUZZYZONE
  bool usemsgzone = false;   // USEMSGZONE
  std::string system;        // SYSTEM: default origin line, at most 65

  // Directories and files
  std::string maildir;       // MAILDIR (required)
  std::string inbound;       // INBOUND (required)
  std::string outbound;      // OUTBOUND, trailing backslash removed (required)
  std::string msgdir;        // MSGDIR, trailing backslash removed; first line only
  uint16_t netboard = 0;     // NETBOARD
  bool hudson = false;       // Hudson bases in use (MSGDIR or NETBOARD)
  std::string sfmsgdir;      // SFMSGDIR
  uint16_t sfnetboard = 0;   // SFNETBOARD
  bool spitfire = false;     // Spitfire in use (SFMSGDIR or SFNETBOARD)
  std::string jamnetmail;    // JAMNETMAIL: JAM base for netmail to this system, without extension
  std::string syncdir;       // SYNCDIR with "\CTRL" appended
  bool synchronet = false;   // SYNCDIR given
  std::string areafile;      // AREAFILE, default "AREAS.BBS"
  std::string badmsg;        // BADMSG
  std::string unknown;       // UNKNOWN
  std::string dupes;         // DUPES
  std::string sigdir;        // SIGDIR
  std::string workdir;       // WORKDIR, backslash added when missing
  std::string tempfile;      // TEMPFILE
  std::string dbqueue;       // DBQUEUE, trailing backslash removed
  std::string echostat;      // ECHOSTAT
  std::string logfile;       // LOGFILE
  int loglevel = 0;          // LOGLEVEL, lowest three bits
  int logtype = kLogBink;    // LOGTYPE
  uint32_t lockwait = 60;    // LOCKWAIT: seconds a run waits for another run of the system

  // Archiving and outbound
  bool arcdef = false;       // an ARCDEF line exists
  std::string unarc;         // UNARC command
  uint32_t arcsize = 0;      // ARCSIZE
  uint32_t pktsize = 0;      // PKTSIZE
  uint32_t threshold = 0;    // THRESHOLD
  bool noflo = false;        // NOFLO (also sets NONETPACK)
  bool nomergeflo = false;   // NOMERGEFLO
  bool tulma = false;        // TULMA
  bool swap = false;         // SWAP
  bool tosscan = false;      // TOSSCAN
  int useintl = kIntlUnset;  // USEINTL

  // Tossing and forwarding
  bool secure = false;       // SECURE
  bool routecho = false;     // ROUTECHO
  bool noforward = false;    // NOFORWARD
  bool nonetpack = false;    // NONETPACK
  bool stopsign = false;     // STOPSIGN
  bool checkpath = false;    // CHECKPATH
  bool forceprivate = false; // FORCEPRIVATE
  bool importall = false;    // IMPORTALL
  bool nocheckorg = false;   // NOCHECKORG
  bool keepattrs = false;    // KEEPATTRS
  bool keepnetmail = false;  // KEEPNETMAIL
  bool nopvtecho = false;    // NOPVTECHO
  bool allseen = false;      // ALLSEEN
  bool zonepure = false;     // ZONEPURE
  std::vector<netaddr> addtoseen;  // ADDTOSEEN net/node pairs, up to 255
  bool notouchswitch = false;      // NOTOUCH without addresses
  std::vector<netaddr> notouch;    // NOTOUCH addresses, up to 10
  std::vector<std::string> notoss; // NOTOSS texts, up to 10
  std::vector<fwdrec> forwards;    // FORWARD records, up to 50
  bool silentfwd = false;    // SILENTFWD
  bool showarrived = false;  // SHOWARRIVED
  bool seatbelt = true;      // off with NOSEATBELT

  // Duplicates
  bool dupecheck = false;    // on with DUPES or SIGDIR, off with NODUPE
  bool olddupe = false;      // OLDDUPE; NEWDUPE (default) clears it
  uint32_t sigkeep = 2000;   // SIGKEEP

  // Scanning and export
  bool scanall = false;      // SCANALL or -ALL
  bool scanaftertoss = false;// SCANAFTERTOSS
  bool killsent = false;     // KILLSENT
  bool forcekillsent = false;// FORCEKILLSENT
  bool seedhwm = false;      // SEEDHWM
  int retear = kRetearAdd;   // RETEAR mode
  std::string reteartext;    // RETEAR USE text, at most 35
  char striphigh = 0;        // STRIPHIGH replacement, 0 = off
  char stripctl = 0;         // STRIPCTL replacement, 0 = off
  bool restrict_ = false;    // RESTRICT
  bool fixdates = false;     // FIXDATES

  // Run control
  bool quiet = false;        // QUIET or -Q
  bool link = false;         // LINK
  bool nolink = false;       // NOLINK
  bool nowarn = false;       // NOWARN
  bool nowatchclock = false; // NOWATCHCLOCK
  bool share = false;        // SHARE (accepted; detection decides)

  std::vector<std::string> lists;  // LIST block names, up to 20
};
extern cfgstate cfg;

// Reads and checks the configuration file cfg.configname; ends the run with
// status 1 on a fatal problem.
void readconfig();
