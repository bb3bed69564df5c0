// Reading the PurgeInfo block and the GroupDef lines of the configuration file.
#include "config/purgeinfo.h"

#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "platform/platform.h"
#include "run/runstate.h"
#include "support/bfile.h"
#include "support/strutil.h"

namespace {

constexpr size_t kPurgeLine = 1020;     // longest configuration line read
constexpr size_t kPurgeBufSize = 4096;  // read buffer of the configuration file

// A limit word of the configuration: a missing or negative number is no limit.
int limitword(const std::vector<std::string>& w, size_t i) {
  if (i >= w.size()) return 0;
  int v = std::atoi(w[i].c_str());
  return v < 0 ? 0 : v;
}

bool readline(bfile* f, std::vector<std::string>& words) {
  char line[kPurgeLine + 1];
  if (!bgets(f, line, sizeof line)) return false;
  words = splitwords(line);
  return true;
}

// The areas of group `name` listed on the GroupDef lines from `from` to the
// end of the file get the group's limits.
void applygroup(bfile* f, long from, const std::string& name, int msgs, int days, purgeinfo& info) {
  long back = btell(f);
  bseek(f, from, SEEK_SET);
  std::vector<std::string> w;
  while (readline(f, w)) {
    if (w.size() < 2 || !strieq(w[0], "GroupDef") || !strieq(w[1], name)) continue;
    for (size_t i = 2; i < w.size(); i++) info.rules.push_back({w[i], msgs, days});
  }
  bseek(f, back, SEEK_SET);
}

}  // namespace

purgeinfo readpurgeinfo() {
  purgeinfo info;
  enterdir(run.startdir);
  bfile* f = bopen(fsname(cfg.configname), "rRW");
  if (f) {
    bsetbuf(f, kPurgeBufSize);
    long block = -1, groupdef = -1;
    std::vector<std::string> w;
    for (;;) {
      long at = btell(f);
      if (!readline(f, w)) break;
      if (w.empty()) continue;
      if (strieq(w[0], "Purgeinfo")) block = btell(f);
      if (strieq(w[0], "GroupDef") && groupdef < 0) groupdef = at;
      if (block >= 0 && groupdef >= 0) break;
    }
    if (block >= 0) {
      bseek(f, block, SEEK_SET);
      while (readline(f, w)) {
        if (w.empty()) continue;
        if (strieq(w[0], "End")) break;
        if (strieq(w[0], "Group")) {
          if (w.size() < 2) continue;
          int msgs = limitword(w, 2), days = limitword(w, 3);
          if (strieq(w[1], "Default")) {
            info.defmsgs = msgs;
            info.defdays = days;
          }
          if (groupdef >= 0) applygroup(f, groupdef, w[1], msgs, days, info);
        } else {
          info.rules.push_back({w[0], limitword(w, 1), limitword(w, 2)});
        }
      }
    }
    bclose(f);
  }
  leavedir();
  return info;
}
