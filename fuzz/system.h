// The small FidoNet system the whole-run fuzz targets work on: the
// configuration, an area of every base type, and the BBS tree of the
// Synchronet base.
#pragma once

#include <string>

#include "harness.h"

namespace fuzz {

// Bits of a target's first input byte that add configuration lines.
enum {
  kOptSecure = 1,      // SECURE, and a packet password for 2:250/2
  kOptKeepAttrs = 2,   // KEEPATTRS, FORCEPRIVATE
  kOptNoCheckOrg = 4,  // NOCHECKORG, STRIPCTL, STRIPHIGH
  kOptDupes = 8,       // OLDDUPE, SHOWARRIVED
  kOptShare = 16,      // SHARE, IMPORTALL, USEMSGZONE
  kOptRoute = 32,      // routes, a point and a fakenet
};

// Writes Velmaris.Cfg and AREAS.BBS and makes the directories: *.MSG area
// TEST.ECHO in echo/test, Hudson TEST.HUD on board 3 in hudson/, Spitfire
// SF.ECHO on board 5 in sf/, Synchronet SYNC.ECHO in sbbs/, all linked to
// 2:250/2 and 2:250/3; netmail boards in the Hudson and Spitfire bases.
inline void makesystem(int opts, const std::string& extra = "") {
  const std::string& r = scratch();
  for (const char* d : {"in", "out", "netmail", "bad", "dupes", "unknown", "sigs", "echo/test",
                        "hudson", "sf", "sbbs/ctrl", "sbbs/data/subs/general", "sbbs/indx/subs"})
    mkdirs(d);
  std::string cfg = baseconfig() + "MSGDIR " + r + "/hudson\nNETBOARD 1\nSFMSGDIR " + r +
                    "/sf\nSFNETBOARD 1\nSYNCDIR " + r + "/sbbs\nSYSTEM Fuzz system\n";
  if (opts & kOptSecure) cfg += "SECURE\nPKTPWD 2:250/2 SECRET\n";
  if (opts & kOptKeepAttrs) cfg += "KEEPATTRS\nFORCEPRIVATE\n";
  if (opts & kOptNoCheckOrg) cfg += "NOCHECKORG\nSTRIPCTL\nSTRIPHIGH\n";
  if (opts & kOptDupes) cfg += "OLDDUPE\nSHOWARRIVED\n";
  if (opts & kOptShare) cfg += "SHARE\nIMPORTALL\nUSEMSGZONE\n";
  if (opts & kOptRoute)
    cfg += "ADDRESS 2:250/1.7 100\nBOSSOF 100\nROUTE CRASH 2:250/3 2:*\nHOLD 2:250/2\n";
  put("Velmaris.Cfg", cfg + extra);
  put("AREAS.BBS", "Fuzz system\n" + r + "/echo/test TEST.ECHO 2:250/2 2:250/3\n" +
                       "3 TEST.HUD 2:250/2 2:250/3\n!5 SF.ECHO 2:250/2 2:250/3\n" +
                       "%general SYNC.ECHO 2:250/2 2:250/3\n");
  put("sbbs/ctrl/MAIN.CFG",
      "l1\r\nl2\r\nl3\r\nl4\r\nl5\r\nl6\r\n0\r\n..\\\r\n..\\\r\n..\\\r\n-\r\n"
      "Subj: %s\r\nFrom: %s\r\nDate: %s\r\n");
}

}  // namespace fuzz

namespace fuzz {

// A packet from 2:250/2 to 2:250/1 with one echomail for each of the four
// areas and a netmail to the sysop, written from the packet layout.
inline std::string smallpacket() {
  std::string p;
  auto w16 = [&p](unsigned v) {
    p.push_back(static_cast<char>(v & 0xFF));
    p.push_back(static_cast<char>(v >> 8));
  };
  // origin node, destination node, year, month, day, hour, minute, second, baud, type
  for (unsigned v : {2u, 1u, 1993u, 2u, 5u, 14u, 7u, 59u, 0u, 2u}) w16(v);
  w16(250);  // origin net
  w16(250);  // destination net
  p += std::string("\xfe\x00", 2) + std::string(8, '\0');
  for (unsigned v : {2u, 2u, 0u, 0x0100u}) w16(v);  // zones, aux net, capability copy
  p += std::string(2, '\0');
  for (unsigned v : {1u, 2u, 2u, 0u, 0u}) w16(v);  // capability, zones, points
  p += std::string(4, '\0');
  auto message = [&](const std::string& to, const std::string& text) {
    for (unsigned v : {2u, 2u, 1u, 250u, 250u, 0u, 0u}) w16(v);
    for (const std::string& s : {std::string("05 Mar 93  14:07:59"), to,
                                 std::string("Joe Sender"), std::string("Subject"), text}) {
      p += s;
      p.push_back('\0');
    }
  };
  for (const char* area : {"TEST.ECHO", "TEST.HUD", "SF.ECHO", "SYNC.ECHO"})
    message("All", std::string("AREA:") + area + "\r\x01MSGID: 2:250/2 1234abcd\rHello\r" +
                       "--- test\r * Origin: far (2:250/2)\rSEEN-BY: 250/2\r\x01PATH: 250/2\r");
  message("Test Sysop", "\x01INTL 2:250/1 2:250/2\rNetmail here\r");
  w16(0);
  return p;
}

}  // namespace fuzz
