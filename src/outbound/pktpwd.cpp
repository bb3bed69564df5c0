// Packet passwords: the PKTPWD lines of the configuration file.
#include "outbound/pktpwd.h"

#include <cstring>
#include <vector>

#include "config/config.h"
#include "platform/platform.h"
#include "run/runstate.h"
#include "support/bfile.h"
#include "support/strutil.h"

// Scans the configuration file afresh on each look-up, keeping nothing between calls, and either
// compares the password found with a packet header's field or fills that field from it.
constexpr size_t kPwdLen = 8;

static uint16_t zoneof(uint16_t z) { return z ? z : ownaddrs.address[0].zone; }

namespace {

// The PKTPWD lines as the configuration file held them when first asked:
// every inbound packet and every new outbound one asks, and the file is read
// once a run (and again when the run reads its routes anew).
struct pwdline {
  netaddr addr;
  std::string pwd;  // its first kPwdLen characters
};
struct pwdtable {
  bool loaded = false;
  std::string path;
  std::vector<pwdline> lines;  // in file order: the first that matches counts
};
pwdtable pwds;

bool loadpwds(const std::string& path) {
  bfile* f = bopen(path, "rR");
  if (!f) return false;
  bsetbuf(f, 4096);
  pwds = pwdtable{};
  char line[251];
  while (bgets(f, line, sizeof line)) {
    if (!istarts(line, "PKTPWD ")) continue;
    std::vector<std::string> w = splitwords(stripcomment(line));
    if (w.size() < 3) continue;
    pwds.lines.push_back(pwdline{parseaddr(w[1].c_str()), w[2].substr(0, kPwdLen)});
  }
  bclose(f);
  pwds.loaded = true;
  pwds.path = path;
  return true;
}

}  // namespace

void forgetpktpwds() { pwds = pwdtable{}; }

std::string findpktpwd(const netaddr& a) {
  std::string path = cfg.configname;
  if (!path.empty() && path[0] != '/' && !run.startdir.empty()) path = pathjoin(run.startdir, path);
  if ((!pwds.loaded || pwds.path != path) && !loadpwds(path)) return "";
  for (const pwdline& l : pwds.lines) {
    const netaddr& p = l.addr;
    // The zone of an address without one is the primary zone of the moment.
    if (zoneof(p.zone) == zoneof(a.zone) && p.net == a.net && p.node == a.node && p.point == a.point)
      return l.pwd;
  }
  return "";
}

bool checkpktpwd(const netaddr& pktorigin, const uint8_t* hdrpwd) {
  std::string want = findpktpwd(pktorigin);
  if (want.empty()) return true;
  // A password of 8 characters fills the field and leaves no NUL, hence the bounded length.
  std::string got(reinterpret_cast<const char*>(hdrpwd), strnlen(reinterpret_cast<const char*>(hdrpwd), kPwdLen));
  return strieq(want, got);
}

void setpktpwd(const netaddr& dest, uint8_t* hdrpwd) {
  // Clearing first pads a short password and wipes the old one when dest has none.
  std::memset(hdrpwd, 0, kPwdLen);
  std::string p = findpktpwd(dest);
  std::memcpy(hdrpwd, p.data(), p.size() < kPwdLen ? p.size() : kPwdLen);
}
