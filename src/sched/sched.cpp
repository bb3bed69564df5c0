// Schedules: the polls, file attaches, file requests and flavour changes of
// one SCHED block of the configuration file.
#include "sched/sched.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "config/config.h"
#include "outbound/bundle.h"
#include "outbound/flowfile.h"
#include "outbound/packmsg.h"
#include "outbound/route.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/bfile.h"
#include "support/strutil.h"

namespace {

constexpr size_t kSchedLine = 250;  // characters of a configuration line read here

using words = std::vector<std::string>;

bool isdigitch(char c) { return c >= '0' && c <= '9'; }

uint16_t readnum(const std::string& s) {
  uint16_t v = 0;
  for (size_t i = 0; i < s.size() && isdigitch(s[i]); i++)
    v = static_cast<uint16_t>(v * 10 + (s[i] - '0'));
  return v;
}

bool ownpoint(const netaddr& a) { return a.point != 0 && bossindex(a) != 0; }

// The address as the outbound files name it: a point of an own node that has
// a fakenet in its fakenet form.
netaddr fileaddr(netaddr a) {
  addr2fakenet(a);
  return a;
}

void reportfail(const char* what, const std::string& file) {
  std::string full = pathjoin(currentdir(), file);
  const char* why = syserror();
  conmsg(" Error: can't %s %s: %s\n", what, full.c_str(), why);
  logmsg(1, "Can't %s %s: %s", what, full.c_str(), why);
}

// Appends text (lines ending in CR LF, or nothing) to a file in the current
// directory, creating it.
bool appendtext(const std::string& name, const std::string& text) {
  int h = shareopen(name, kWrite, kDenyWrite, kOpenCreate | kOpenAppend | kOpenNoFollow);
  bool ok = h >= 0 && filewriteall(h, text.data(), text.size());
  if (h >= 0 && !fileclose(h)) ok = false;
  if (!ok) reportfail("write", name);
  return ok;
}

// A file to send as a flow file line for the mailer: a native absolute path,
// relative names taken in the start directory. A leading '#' (truncate after
// sending) or '^' (delete after sending) the sysop wrote stays in front.
std::string flowline(const std::string& word) {
  std::string mark, path = word;
  if (!path.empty() && (path[0] == '#' || path[0] == '^')) {
    mark = path.substr(0, 1);
    path = path.substr(1);
  }
  std::string base = run.startdir.empty() ? currentdir() : run.startdir;
  return mark + fsname(absolutepath(path, base));
}

// Whether word `i` of a command is an address; reported when it is not.
bool isaddrword(const words& w, size_t i, const std::string& tag) {
  if (i < w.size() && isdigitch(w[i][0])) return true;
  std::string word = i < w.size() ? w[i] : "";
  conmsg(" Bad address \"%s\" for %s in sched %s, ignored\n", word.c_str(), w[0].c_str(),
         tag.c_str());
  logmsg(1, "Bad address \"%s\" for %s in sched %s", word.c_str(), w[0].c_str(), tag.c_str());
  return false;
}

// The address word of an attach or request.
bool cmdaddr(const words& w, const std::string& tag, netaddr& a) {
  if (!isaddrword(w, 1, tag)) return false;
  a = fileaddr(parseaddr(w[1].c_str()));
  return true;
}

void poll(const words& w, const std::string& tag) {
  netaddr cur = ownaddrs.address[0];
  for (size_t i = 1; i < w.size(); i++) {
    if (!isaddrword(w, i, tag)) continue;
    parseaddrrel(cur, w[i].c_str());
    netaddr a = fileaddr(cur);
    std::string who = addrtext(a);
    bool point = outbounddir(a) == 1;
    std::string flow = flowname(a, 'C');
    std::string flag = busyflagname(a, point);
    if (fileexists(flow)) {
      conmsg(" Crashmail already waiting for %s, poll not needed\n", who.c_str());
      logmsg(3, "No poll needed for %s", who.c_str());
    } else if (!waitflag(flag)) {
      reportbusy(a, flow);
    } else {
      if (!fileexists(flow) && appendtext(flow, "")) {
        conmsg(" Poll created for %s\n", who.c_str());
        logmsg(3, "Poll created for %s", who.c_str());
      }
      dropflag(flag);
    }
    leavedir();
  }
}

// Attach (files to send, in the normal flow file) and Request (file names to
// ask for, in the request file).
void sendorask(const words& w, const std::string& tag, bool request) {
  netaddr a;
  if (!cmdaddr(w, tag, a)) return;
  std::string who = addrtext(a);
  bool point = outbounddir(a) == 1;
  std::string name = !request ? flowname(a, 'F')
                     : point  ? strprintf("%08X.REQ", a.point)
                              : strprintf("%04X%04X.REQ", a.net, a.node);
  std::string flag = busyflagname(a, point);
  if (!waitflag(flag)) {
    reportbusy(a, name);
    leavedir();
    return;
  }
  std::string lines;
  for (size_t i = 2; i < w.size(); i++) {
    std::string file = strupper(w[i]);
    if (request) {
      conmsg(" File-requesting %s from %s\n", file.c_str(), who.c_str());
      logmsg(3, "F'Req %s from %s", file.c_str(), who.c_str());
      lines += file + "\r\n";
    } else {
      conmsg(" File-attaching %s for %s\n", file.c_str(), who.c_str());
      logmsg(3, "F'Att %s for %s", file.c_str(), who.c_str());
      lines += flowline(w[i]) + "\r\n";
    }
  }
  appendtext(name, lines);
  dropflag(flag);
  leavedir();
}

void attach(const words& w, const std::string& tag) { sendorask(w, tag, false); }
void request(const words& w, const std::string& tag) { sendorask(w, tag, true); }

// The lines of a flow file, each ended by CR LF; empty lines left out.
bool flowlines(const std::string& name, std::string& out) {
  int h = shareopen(name, kRead, kDenyWrite, kOpenNoFollow);
  if (h < 0) return false;
  std::string bytes;
  char buf[4096];
  long n;
  while ((n = fileread(h, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
  fileclose(h);
  if (n < 0) return false;
  out.clear();
  size_t from = 0;
  while (from < bytes.size()) {
    size_t end = bytes.find_first_of("\r\n", from);
    if (end == std::string::npos) end = bytes.size();
    if (end > from) out += bytes.substr(from, end - from) + "\r\n";
    from = end + 1;
  }
  return true;
}

// Gives flow file `from` the name `to`; when `to` exists, `from` is added to
// it and deleted.
bool moveflow(const std::string& from, const std::string& to) {
  if (!fileexists(to) && renamefile(from, to)) return true;
  if (!fileexists(to)) {
    reportfail("rename", from);
    return false;
  }
  std::string lines;
  if (!flowlines(from, lines)) {
    reportfail("read", from);
    return false;
  }
  if (!lines.empty() && !appendtext(to, lines)) return false;
  if (!removefile(from)) {
    reportfail("delete", from);
    return false;
  }
  return true;
}

// The same for packets: `from` joins an existing `to` after its messages.
bool movepacket(const std::string& from, const std::string& to) {
  if (!fileexists(to) && renamefile(from, to)) return true;
  if (!fileexists(to)) {
    reportfail("rename", from);
    return false;
  }
  if (!joinpacket(from, to)) {
    std::string full = pathjoin(currentdir(), from);
    conmsg(" Error: can't append %s to %s\n", full.c_str(), to.c_str());
    logmsg(1, "Can't append %s to %s", full.c_str(), to.c_str());
    return false;
  }
  if (!removefile(from)) {
    reportfail("delete", from);
    return false;
  }
  return true;
}

// Gives the files of the current directory that match `pattern` (a name
// ending in ".?LO" or ".?UT") the extension letter `letter`.
void reflavor(const std::string& pattern, char letter, bool pointdir, bool packets) {
  std::vector<direntry> found;
  findfiles(".", pattern, kFindFiles, found);
  std::sort(found.begin(), found.end(),
            [](const direntry& x, const direntry& y) { return x.name < y.name; });
  for (const direntry& e : found) {
    std::string want = strupper(e.name);
    if (want.size() < 4 || want[want.size() - 4] != '.') continue;
    want[want.size() - 3] = letter;
    if (strieq(want, e.name)) continue;
    netaddr who = pntaddr(e.name);
    std::string shown = addrtext(who);
    conmsg("     %s\n", shown.c_str());
    logmsg(3, "    %s", shown.c_str());
    std::string flag = busyflagname(who, pointdir);
    if (!waitflag(flag)) {
      reportbusy(who, e.name);
      continue;
    }
    if (packets) {
      movepacket(e.name, want);
    } else {
      moveflow(e.name, want);
    }
    dropflag(flag);
  }
}

void flavor(const words& w, const std::string& tag) {
  std::string word = w.size() > 1 ? strupper(w[1]) : "";
  char flow, pkt;
  if (!flavorletters(word, flow, pkt)) {
    conmsg(" Unrecognised flavor \"%s\" in sched %s, ignored\n", word.c_str(), tag.c_str());
    logmsg(1, "Unknown flavor \"%s\" in sched %s, ignored", word.c_str(), tag.c_str());
    return;
  }
  conmsg(" Flavor change: %s\n", word.c_str());
  logmsg(3, "Flavor change: %s", word.c_str());
  netaddr cur = ownaddrs.address[0];
  cur.point = 0;
  for (size_t i = 2; i < w.size(); i++) {
    flavortarget t;
    if (!flavorpattern(w[i], cur, t)) continue;
    // A directory that is not there holds nothing to change.
    if (enterdir(outboundpath(t.dir))) {
      bool point = ownpoint(t.dir);
      reflavor(t.stem + ".?LO", flow, point, false);
      reflavor(t.stem + ".?UT", pkt, point, true);
    }
    leavedir();
  }
}

struct schedcmd {
  const char* name;
  void (*run)(const words& w, const std::string& tag);
};

constexpr schedcmd kCommands[] = {
    {"POLL", poll},
    {"ATTACH", attach},
    {"REQUEST", request},
    {"FLAVOR", flavor},
};

}  // namespace

bool flavorletters(const std::string& word, char& flow, char& pkt) {
  char c =
      word.empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  switch (c) {
    case 'N':
    case 'F':
      flow = 'F';
      pkt = 'O';
      return true;
    case 'I':
    case 'C':
      flow = pkt = 'C';
      return true;
    case 'H':
    case 'D':
      flow = pkt = c;
      return true;
    default:
      return false;
  }
}

bool flavorpattern(const std::string& word, netaddr& cur, flavortarget& t) {
  netaddr a = cur;
  a.point = 0;
  std::string rest = word;
  size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    if (uint16_t z = readnum(rest.substr(0, colon))) a.zone = z;
    rest = rest.substr(colon + 1);
  }
  bool zoneall = istarts(rest, "ALL"), netall = false, pointall = false;
  if (!zoneall) {
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
      if (uint16_t n = readnum(rest.substr(0, slash))) a.net = n;
      rest = rest.substr(slash + 1);
      netall = istarts(rest, "ALL");
    }
    if (!netall) {
      size_t dot = rest.find('.');
      std::string node = rest.substr(0, dot);
      if (!node.empty() && !isdigitch(node[0])) return false;
      if (!node.empty()) a.node = readnum(node);
      if (dot != std::string::npos) {
        std::string point = rest.substr(dot + 1);
        pointall = istarts(point, "ALL");
        if (!pointall) {
          if (point.empty() || !isdigitch(point[0])) return false;
          a.point = readnum(point);
        }
      }
    }
  }
  cur = a;
  cur.point = 0;

  netaddr zone{a.zone, 0, 0, 0};
  netaddr node{a.zone, a.net, a.node, 0};
  t.dir = zone;
  if (zoneall) {
    t.stem = "????????";
  } else if (netall) {
    t.stem = strprintf("%04X????", a.net);
  } else if (pointall && isouraddr(node)) {
    // Every point of an own node: its point directory, or its fakenet.
    netaddr p = node;
    p.point = 1;
    netaddr f = fileaddr(p);
    if (f.point == 0) {
      t.dir = netaddr{f.zone, 0, 0, 0};
      t.stem = strprintf("%04X????", f.net);
    } else {
      t.dir = p;
      t.stem = "*";
    }
  } else if (a.point != 0 && ownpoint(a)) {
    netaddr f = fileaddr(a);
    if (f.point == 0) {
      t.dir = netaddr{f.zone, 0, 0, 0};
      t.stem = strprintf("%04X%04X", f.net, f.node);
    } else {
      t.dir = a;
      t.stem = strprintf("%08X", a.point);
    }
  } else {
    // A node, or a point of another system, whose mail goes with its node's.
    t.stem = strprintf("%04X%04X", a.net, a.node);
  }
  return true;
}

void runsched(const std::string& tag) {
  std::string want = strupper(tag);
  bfile* f = bopen(instartdir(cfg.configname), "rR");
  if (!f) {
    conmsg(" Error: configuration file vanished in runsched()!\n\n");
    logmsg(1, "Error: Config file vanished in runsched()!");
    vexit(1);
  }
  bsetbuf(f, 4096);
  conmsg(" Running schedule %s...\n", want.c_str());
  logmsg(2, "Running schedule %s", want.c_str());

  char line[kSchedLine + 1];
  bool found = false;
  while (!found && bgets(f, line, sizeof line)) {
    words w = splitwords(stripcomment(line));
    found = w.size() >= 2 && strieq(w[0], "SCHED") && strieq(w[1], want);
  }
  if (!found) {
    conmsg(" Sched %s not found!\n", want.c_str());
    logmsg(1, "Can't find sched %s", want.c_str());
    bclose(f);
    return;
  }

  while (bgets(f, line, sizeof line)) {
    words w = splitwords(stripcomment(line));
    if (w.empty()) continue;
    if (strieq(w[0], "END")) break;
    const schedcmd* cmd = nullptr;
    for (const schedcmd& c : kCommands)
      if (strieq(w[0], c.name)) cmd = &c;
    if (cmd) {
      cmd->run(w, want);
    } else {
      conmsg(" Unrecognised command \"%s\" in sched %s, ignored\n", w[0].c_str(), want.c_str());
      logmsg(1, "Unknown cmd \"%s\" in sched %s, ignored", w[0].c_str(), want.c_str());
    }
  }
  conmsg(" Schedule completed\n");
  logmsg(2, "Schedule completed");
  bclose(f);
}
