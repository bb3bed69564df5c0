// Reading the Synchronet control directory's MAIN.CFG (SYNCDIR): where the
// data and index directories lie, and the message file header patterns.
#include "msgbase/synchronet/synccfg.h"

#include <cstdlib>
#include <string>

#include "config/config.h"
#include "msgbase/synchronet/syncbase.h"
#include "platform/platform.h"

namespace {

constexpr size_t kMaxCfgBytes = 1 << 20;  // MAIN.CFG is read this far at most
constexpr int kSkipFirst = 6;             // lines before the count line
constexpr size_t kCountMax = 20;          // characters read of the count line
constexpr size_t kPathMax = 30;           // of a directory line
constexpr size_t kPatternMax = 40;        // of a header pattern line
constexpr int kTabWidth = 8;

// MAIN.CFG, line by line.
struct cfgreader {
  std::string text;
  size_t pos = 0;

  // The next line: it ends at LF, CR is dropped, a tab counts as 8 blanks, at
  // most `max` characters are kept (the rest is skipped) and trailing blanks
  // go. The end of the file ends a line, so lines past it are empty.
  std::string line(size_t max) {
    std::string out;
    while (pos < text.size() && text[pos] != '\n') {
      char c = text[pos++];
      if (c == '\r') continue;
      if (c == '\t') {
        for (int i = 0; i < kTabWidth && out.size() < max; i++) out += ' ';
      } else if (out.size() < max) {
        out += c;
      }
    }
    if (pos < text.size()) pos++;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

  void skip(long n) {
    for (long i = 0; i < n && pos < text.size(); i++) line(0);
  }
};

// A directory line with its separator and the subdirectory added. An empty
// line stands for the control directory itself, not for the root.
std::string dirline(const std::string& line, const char* sub) {
  std::string d = line;
  if (!d.empty() && d.back() != '\\' && d.back() != '/') d += '\\';
  return d + sub;
}

bool readfile(const std::string& name, std::string& out) {
  int h = shareopen(name, kRead, kDenyNone);
  if (h < 0) return false;
  char buf[4096];
  long n;
  while (out.size() < kMaxCfgBytes && (n = fileread(h, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  fileclose(h);
  return true;
}

}  // namespace

bool readsyncmaincfg() {
  syncst.seed = static_cast<uint32_t>(nowseconds());
  syncst.seeded = true;
  if (!enterdir(cfg.syncdir)) {
    leavedir();
    return false;
  }
  std::string ctrl = currentdir();
  cfgreader rd;
  bool ok = readfile("MAIN.CFG", rd.text);
  leavedir();
  if (!ok) return false;

  syncst.ctrldir = ctrl;
  rd.skip(kSkipFirst);
  rd.skip(std::strtol(rd.line(kCountMax).c_str(), nullptr, 10));
  syncst.datapath = dirline(rd.line(kPathMax), "DATA\\");
  syncst.indexpath = dirline(rd.line(kPathMax), "INDX\\");
  syncst.execpath = dirline(rd.line(kPathMax), "EXEC\\");
  rd.skip(1);
  syncst.subjpat = rd.line(kPatternMax);
  syncst.frompat = rd.line(kPatternMax);
  syncst.datepat = rd.line(kPatternMax);
  return true;
}
