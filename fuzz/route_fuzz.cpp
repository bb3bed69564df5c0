// Fuzz target: route statements (ROUTE, NOROUTE, the flavours, ARCDEF, USE)
// and PKTPWD lines of a configuration file, read as the outbound does and
// asked about a set of addresses: fixed ones and every word of the input
// that reads as an address. An outbound packet is re-addressed through them.
#include <cstdlib>
#include <string>
#include <vector>

#include "config/addr.h"
#include "config/config.h"
#include "harness.h"
#include "outbound/pktpwd.h"
#include "outbound/route.h"
#include "platform/platform.h"
#include "run/runstate.h"
#include "support/strutil.h"
#include "system.h"

void fuzz::fuzzone(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  put("Velmaris.Cfg", text);
  put("out/00FA0002.OUT", smallpacket());
  run.startdir = scratch();
  cfg.configname = "Velmaris.Cfg";
  addownaddr("2:250/1", false);
  addownaddr("2:250/1.7", false);
  addownaddr("1:100/5", true);

  std::vector<netaddr> addrs = {{2, 250, 1, 0}, {2, 250, 2, 0}, {2, 250, 1, 7}, {1, 100, 5, 0},
                                {0, 250, 3, 0},  {3, 1, 1, 1}};
  for (const std::string& w : splitwords(text)) {
    if (addrs.size() >= 40) break;
    if (w.find('/') != std::string::npos || w.find(':') != std::string::npos)
      addrs.push_back(parseaddr(w.c_str()));
  }
  guarded([&] {
    storerouteinfo();
    for (netaddr a : addrs) {
      for (const routestmt& s : routes.stmts) {
        matchaddr(a, s.words, 1, false);
        matchaddr(a, s.words, 1, true, true);
      }
      flavorfor(a, true);
      flavorfor(a, false);
      archiverfor(a);
      uint8_t pwd[8];
      setpktpwd(a, pwd);
      checkpktpwd(a, pwd);
      findpktpwd(a);
      routefor(a);
    }
    arcdefcmd("ZIP");
    arcdefcmd("NoArc");
    if (enterdir("out")) {
      netaddr before, after;
      reroutepkt("00FA0002.OUT", before, after);
      pntaddr("00FA0002.OUT");
      pntaddr("00fa0001.pnt");
    }
    leavedir();
  });
}
