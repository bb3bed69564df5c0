// velmaris-inspect: shows what Velmaris reads and writes -- packets, the
// message bases, the duplicate signature files, the resume record and the
// toss journal -- and checks that a base's files agree with each other.
//
// Every verb builds its report as one tree of values; the tree is printed as
// plain text or, with --json, as JSON, so that both forms always say the same.
// Nothing is ever written: files are opened for reading, deny none.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/addr.h"
#include "config/config.h"
#include "msgbase/hudson/hudsonread.h"
#include "msgbase/msgdir/msgdir.h"
#include "msgbase/spitfire/spitfire.h"
#include "msgbase/synchronet/syncbase.h"
#include "msgbase/synchronet/synccfg.h"
#include "platform/platform.h"
#include "run/setup.h"
#include "support/bytes.h"
#include "support/strutil.h"
#include "toss/dupes.h"
#include "toss/journal.h"
#include "toss/msgview.h"
#include "toss/pkt.h"

namespace {

constexpr int kGood = 0, kBroken = 1, kUsage = 2;
constexpr uint64_t kMaxRead = 512ull * 1024 * 1024;  // a file larger than this is not read whole

// ---------------------------------------------------------------------------
// The report: a tree of values.

struct val {
  enum kind { knull, kbool, knum, kstr, karr, kobj };
  kind k = knull;
  bool b = false;
  std::string s;  // a string, or a number's digits
  std::vector<val> a;
  std::vector<std::pair<std::string, val>> o;
  bool table = false;  // an array of flat objects: text form one line each

  static val str(const std::string& x) {
    val v;
    v.k = kstr;
    v.s = x;
    return v;
  }
  static val num(long long x) {
    val v;
    v.k = knum;
    v.s = std::to_string(x);
    return v;
  }
  static val unum(unsigned long long x) {
    val v;
    v.k = knum;
    v.s = std::to_string(x);
    return v;
  }
  static val boolean(bool x) {
    val v;
    v.k = kbool;
    v.b = x;
    return v;
  }
  static val arr(bool tab = false) {
    val v;
    v.k = karr;
    v.table = tab;
    return v;
  }
  static val obj() {
    val v;
    v.k = kobj;
    return v;
  }
  static val strs(const std::vector<std::string>& xs) {
    val v = arr();
    for (const std::string& x : xs) v.a.push_back(str(x));
    return v;
  }
  val& set(const std::string& key, val v) {
    o.emplace_back(key, std::move(v));
    return o.back().second;
  }
  val& set(const std::string& key, const std::string& x) { return set(key, str(x)); }
  val& set(const std::string& key, const char* x) { return set(key, str(x)); }
  val& setn(const std::string& key, long long x) { return set(key, num(x)); }
  val& setu(const std::string& key, unsigned long long x) { return set(key, unum(x)); }
  val& setb(const std::string& key, bool x) { return set(key, boolean(x)); }
  val& push(val v) {
    a.push_back(std::move(v));
    return a.back();
  }
};

// JSON: strings are bytes, and a byte of 128 or more is written as the code
// point of the same value (as if the text were Latin-1), so that a script
// gets the bytes back by encoding the string as Latin-1.
void jsonstr(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F)
          out += strprintf("\\u%04x", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

void jsonval(std::string& out, const val& v, int ind) {
  std::string pad(static_cast<size_t>(ind + 2), ' ');
  switch (v.k) {
    case val::knull: out += "null"; break;
    case val::kbool: out += v.b ? "true" : "false"; break;
    case val::knum: out += v.s; break;
    case val::kstr: jsonstr(out, v.s); break;
    case val::karr:
      if (v.a.empty()) {
        out += "[]";
        break;
      }
      out += "[\n";
      for (size_t i = 0; i < v.a.size(); i++) {
        out += pad;
        jsonval(out, v.a[i], ind + 2);
        out += i + 1 < v.a.size() ? ",\n" : "\n";
      }
      out += std::string(static_cast<size_t>(ind), ' ') + "]";
      break;
    case val::kobj:
      if (v.o.empty()) {
        out += "{}";
        break;
      }
      out += "{\n";
      for (size_t i = 0; i < v.o.size(); i++) {
        out += pad;
        jsonstr(out, v.o[i].first);
        out += ": ";
        jsonval(out, v.o[i].second, ind + 2);
        out += i + 1 < v.o.size() ? ",\n" : "\n";
      }
      out += std::string(static_cast<size_t>(ind), ' ') + "}";
      break;
  }
}

// Plain text: control bytes as ^A and the like, everything else as it is.
std::string plain(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20) {
      out += '^';
      out += static_cast<char>(c + '@');
    } else if (c == 0x7F) {
      out += "^?";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string scalartext(const val& v) {
  switch (v.k) {
    case val::knull: return "-";
    case val::kbool: return v.b ? "yes" : "no";
    case val::knum: return v.s;
    case val::kstr: return plain(v.s);
    default: return "";
  }
}

bool scalar(const val& v) { return v.k != val::karr && v.k != val::kobj; }

void line(std::string& out, int ind, const std::string& text) {
  out += std::string(static_cast<size_t>(ind), ' ') + text + "\n";
}

void textobj(std::string& out, const val& v, int ind);

void texttable(std::string& out, const val& v, int ind) {
  std::vector<std::string> keys;
  for (const auto& kv : v.a[0].o) {
    keys.push_back(kv.first);
    std::replace(keys.back().begin(), keys.back().end(), '_', ' ');
  }
  std::vector<std::vector<std::string>> rows;
  std::vector<size_t> width(keys.size());
  for (size_t c = 0; c < keys.size(); c++) width[c] = keys[c].size();
  for (const val& r : v.a) {
    std::vector<std::string> cells(keys.size());
    for (size_t c = 0; c < keys.size() && c < r.o.size(); c++) {
      cells[c] = scalartext(r.o[c].second);
      width[c] = std::max(width[c], cells[c].size());
    }
    rows.push_back(std::move(cells));
  }
  auto emit = [&](const std::vector<std::string>& cells) {
    std::string l;
    for (size_t c = 0; c < cells.size(); c++) {
      l += cells[c];
      if (c + 1 < cells.size()) l += std::string(width[c] - cells[c].size() + 2, ' ');
    }
    while (!l.empty() && l.back() == ' ') l.pop_back();
    line(out, ind, l);
  };
  emit(keys);
  for (const auto& r : rows) emit(r);
}

void textmember(std::string& out, const std::string& name, const val& x, int ind) {
  std::string key = name;
  std::replace(key.begin(), key.end(), '_', ' ');
  if (scalar(x)) {
    std::string t = scalartext(x);
    line(out, ind, t.empty() ? key + ":" : key + ": " + t);
  } else if (x.k == val::karr && x.a.empty()) {
    line(out, ind, key + ": none");
  } else if (x.k == val::karr && x.table) {
    line(out, ind, key + ":");
    texttable(out, x, ind + 2);
  } else if (x.k == val::karr) {
    line(out, ind, key + ":");
    for (size_t i = 0; i < x.a.size(); i++) {
      const val& e = x.a[i];
      if (scalar(e)) {
        line(out, ind + 2, scalartext(e));
      } else {
        if (i > 0) out += "\n";
        textobj(out, e, ind + 2);
      }
    }
  } else {
    line(out, ind, key + ":");
    textobj(out, x, ind + 2);
  }
}

void textobj(std::string& out, const val& v, int ind) {
  for (const auto& kv : v.o) textmember(out, kv.first, kv.second, ind);
}

struct options {
  bool json = false;
};
options opt;

void print(const val& v) {
  std::string out;
  if (opt.json) {
    jsonval(out, v, 0);
    out += "\n";
  } else {
    textobj(out, v, 0);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// ---------------------------------------------------------------------------
// Common pieces

int fail(const std::string& why) {
  std::fprintf(stderr, "velmaris-inspect: %s\n", why.c_str());
  return kUsage;
}

// A whole file, read for looking at it; false with the reason.
bool readwhole(const std::string& path, std::string& out, std::string& why) {
  out.clear();
  if (!fileexists(path)) {
    why = direxists(path) ? path + " is a directory" : "no file " + path;
    return false;
  }
  int h = shareopen(path, kRead, kDenyNone, kOpenNoFollow);
  if (h < 0) {
    why = strprintf("can't open %s: %s", path.c_str(), syserror());
    return false;
  }
  int64_t len = filelength(h);
  if (len < 0 || static_cast<uint64_t>(len) > kMaxRead) {
    fileclose(h);
    why = strprintf("%s is too large to read whole", path.c_str());
    return false;
  }
  out.resize(static_cast<size_t>(len));
  size_t got = 0;
  while (got < out.size()) {
    long n = fileread(h, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  fileclose(h);
  return true;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string hex(unsigned long long v, int digits) {
  return strprintf("0x%0*llX", digits, v);
}

// Seconds since 1970 as local date and time text.
[[maybe_unused]] std::string timetext(uint32_t t) {
  struct tm tm {};
  localtm(static_cast<time_t>(t), tm);
  return strprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                   tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A message text's parts into a report object.
void settext(val& m, const std::string& text) {
  textview t = viewtext(text);
  if (t.hasarea) m.set("area", t.area);
  m.set("kludges", val::strs(t.kludges));
  m.set("text", val::strs(t.body));
  m.set("seenby", val::strs(t.seenby));
  m.set("path", val::strs(t.path));
}

// The result of a check: what is wrong, what is only odd, and the status.
int checkresult(val& r, const std::vector<std::string>& problems,
                const std::vector<std::string>& notes, const std::string& summary) {
  r.setb("sound", problems.empty());
  r.set("problems", val::strs(problems));
  if (!notes.empty()) r.set("notes", val::strs(notes));
  r.set("summary", summary);
  print(r);
  return problems.empty() ? kGood : kBroken;
}

// Numbers given on the command line after the fixed arguments.
bool numbers(const std::vector<std::string>& args, size_t from, std::vector<long>& out) {
  for (size_t i = from; i < args.size(); i++) {
    char* end = nullptr;
    long n = std::strtol(args[i].c_str(), &end, 10);
    if (args[i].empty() || *end) return false;
    out.push_back(n);
  }
  return true;
}

bool wanted(const std::vector<long>& which, long n) {
  return which.empty() || std::find(which.begin(), which.end(), n) != which.end();
}

// ---------------------------------------------------------------------------
// packet

std::string pktdate(const pkthdr& h) {
  return strprintf("%04u-%02u-%02u %02u:%02u:%02u", h.year, h.month + 1u, h.day, h.hour, h.minute,
                   h.second);
}

val pkthdrval(const std::string& path, const pktview& v) {
  val r = val::obj();
  r.set("packet", path);
  r.setu("size", v.size);
  if (!v.hashdr) return r;
  const pkthdr& raw = v.hdr;
  pkthdr h = raw;
  fixauxnet(h);
  pktdefaults d = zonerule(h);
  val hd = val::obj();
  hd.set("from", addrtextfull(netaddr{d.origzone, h.orignet, h.orignode, d.origpoint}));
  hd.set("to", addrtextfull(netaddr{d.destzone, h.destnet, h.destnode, d.destpoint}));
  hd.set("date", pktdate(raw));
  hd.setu("type", raw.pkttype);
  hd.set("password", raw.password);
  hd.set("product", hex(static_cast<unsigned>(raw.prodcodehi << 8 | raw.prodcode), 4));
  hd.set("revision", strprintf("%u.%u", raw.revmajor, raw.revminor));
  hd.set("capability", hex(raw.capword, 4));
  uint16_t swapped = static_cast<uint16_t>((raw.capvalid >> 8) | (raw.capvalid << 8));
  hd.setb("capability_confirmed", swapped != 0 && swapped == raw.capword);
  hd.setu("baud", raw.baud);
  hd.setu("auxiliary_net", raw.auxnet);
  hd.set("zones", strprintf("%u -> %u (old place %u -> %u)", raw.origzone, raw.destzone,
                            raw.origzoneq, raw.destzoneq));
  hd.set("product_data", strprintf("%02X %02X %02X %02X", raw.proddata[0], raw.proddata[1],
                                   raw.proddata[2], raw.proddata[3]));
  r.set("header", std::move(hd));
  return r;
}

val pktmsgval(const pktmsgview& m) {
  val x = val::obj();
  x.setu("offset", m.offset);
  x.setu("size", m.size);
  x.set("from", m.from);
  x.set("from_address", strprintf("%u/%u", m.m.orignet, m.m.orignode));
  x.set("to", m.to);
  x.set("to_address", strprintf("%u/%u", m.m.destnet, m.m.destnode));
  x.set("subject", m.subj);
  x.set("date", m.date);
  x.set("attributes", hex(m.m.attr, 4));
  x.set("attribute_names", attrnames(m.m.attr));
  x.setu("cost", m.m.cost);
  settext(x, m.text);
  return x;
}

int packetverb(const std::string& verb, const std::vector<std::string>& args) {
  if (args.size() != 1) return fail("usage: velmaris-inspect packet show|list|check FILE");
  std::string path = fsname(args[0]);
  std::string data, why;
  if (!readwhole(path, data, why)) return fail(why);
  pktview v;
  viewpacket(bytes(data), data.size(), v);
  val r = pkthdrval(args[0], v);
  r.setu("count", v.msgs.size());
  if (verb == "check") {
    return checkresult(r, v.damage, v.notes,
                       strprintf("%zu messages, %s", v.msgs.size(),
                                 v.damage.empty() ? "packet sound" : "packet damaged"));
  }
  if (verb == "list") {
    val rows = val::arr(true);
    for (const pktmsgview& m : v.msgs) {
      textview t = viewtext(m.text);
      val row = val::obj();
      row.setu("offset", m.offset);
      row.set("area", t.hasarea ? t.area : "(netmail)");
      row.set("from", m.from);
      row.set("to", m.to);
      row.set("subject", m.subj);
      rows.push(std::move(row));
    }
    r.set("messages", std::move(rows));
  } else if (verb == "show") {
    val msgs = val::arr();
    for (const pktmsgview& m : v.msgs) msgs.push(pktmsgval(m));
    r.set("messages", std::move(msgs));
  } else {
    return fail("packet: unknown verb " + verb);
  }
  r.set("damage", val::strs(v.damage));
  if (!v.notes.empty()) r.set("notes", val::strs(v.notes));
  print(r);
  return kGood;
}

// ---------------------------------------------------------------------------
// *.MSG directories

struct msgfileinfo {
  unsigned long number = 0;
  std::string name;
  uint64_t size = 0;
};

// The n.MSG files of a directory in number order; other names go to `odd`.
bool msgfiles(const std::string& dir, std::vector<msgfileinfo>& out, std::vector<std::string>& odd) {
  std::vector<direntry> ents;
  if (!findfiles(dir, "*.MSG", kFindFiles, ents)) return false;
  for (const direntry& e : ents) {
    size_t dot = e.name.find('.');
    std::string stem = e.name.substr(0, dot);
    bool digits = !stem.empty() && stem.size() <= 5 &&
                  stem.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::strtoul(stem.c_str(), nullptr, 10) > 0xFFFF) {
      odd.push_back(e.name);
      continue;
    }
    out.push_back(msgfileinfo{std::strtoul(stem.c_str(), nullptr, 10), e.name, e.size});
  }
  std::sort(out.begin(), out.end(), [](const msgfileinfo& a, const msgfileinfo& b) {
    return a.number != b.number ? a.number < b.number : a.name < b.name;
  });
  return true;
}

// A message file: its header and text (the text up to its zero byte).
bool readmsgfileat(const std::string& path, msgfilehdr& h, std::string& text, uint64_t& size,
                   std::string& why) {
  std::string data;
  if (!readwhole(path, data, why)) return false;
  size = data.size();
  if (data.size() < kMsgHdrSize) {
    why = strprintf("%zu bytes, shorter than a message header (190)", data.size());
    return false;
  }
  decodemsgfilehdr(bytes(data), h);
  text = data.substr(kMsgHdrSize);
  size_t z = text.find('\0');
  if (z != std::string::npos) text.resize(z);
  return true;
}

int msgverb(const std::string& verb, const std::vector<std::string>& args) {
  if (args.empty() || (verb != "show" && args.size() != 1))
    return fail("usage: velmaris-inspect msg list|check DIR, msg show DIR [NUMBER...]");
  std::string dir = fsname(args[0]);
  if (!direxists(dir)) return fail("no directory " + args[0]);
  std::vector<long> which;
  if (!numbers(args, 1, which)) return fail("msg show: message numbers are numbers");
  std::vector<msgfileinfo> files;
  std::vector<std::string> odd;
  if (!msgfiles(dir, files, odd)) return fail("can't read the directory " + args[0]);

  val r = val::obj();
  r.set("directory", args[0]);
  r.setu("count", files.size());
  uint16_t hwm = 0;
  {
    msgfilehdr h;
    std::string text, why;
    uint64_t size = 0;
    for (const msgfileinfo& f : files)
      if (f.number == 1 && readmsgfileat(pathjoin(dir, f.name), h, text, size, why))
        hwm = h.replyto;
    r.setu("high_water_mark", hwm);
  }

  if (verb == "check") {
    std::vector<std::string> problems, notes;
    for (size_t i = 0; i < files.size(); i++) {
      const msgfileinfo& f = files[i];
      if (i > 0 && files[i - 1].number == f.number)
        problems.push_back(strprintf("%s and %s have the same number", files[i - 1].name.c_str(),
                                     f.name.c_str()));
      msgfilehdr h;
      std::string text, why;
      uint64_t size = 0;
      if (!readmsgfileat(pathjoin(dir, f.name), h, text, size, why))
        problems.push_back(f.name + ": " + why);
      else if (size > kMsgHdrSize + kMsgTextMax)
        notes.push_back(strprintf("%s: text of %llu bytes, of which Velmaris reads 50000",
                                  f.name.c_str(),
                                  static_cast<unsigned long long>(size - kMsgHdrSize)));
    }
    for (const std::string& o : odd) notes.push_back(o + ": not a message number, ignored");
    unsigned long highest = files.empty() ? 0 : files.back().number;
    if (hwm > highest)
      notes.push_back(strprintf("high water mark %u is above the highest message %lu", hwm, highest));
    return checkresult(r, problems, notes,
                       strprintf("%zu messages, %s", files.size(),
                                 problems.empty() ? "directory sound" : "directory damaged"));
  }
  if (verb != "list" && verb != "show") return fail("msg: unknown verb " + verb);

  val rows = val::arr(verb == "list");
  std::vector<std::string> unreadable;
  for (const msgfileinfo& f : files) {
    if (!wanted(which, static_cast<long>(f.number))) continue;
    msgfilehdr h;
    std::string text, why;
    uint64_t size = 0;
    if (!readmsgfileat(pathjoin(dir, f.name), h, text, size, why)) {
      unreadable.push_back(f.name + ": " + why);
      continue;
    }
    val x = val::obj();
    x.setu("number", f.number);
    x.set("from", h.from);
    x.set("to", h.to);
    x.set("subject", h.subj);
    if (verb == "list") {
      x.set("attributes", attrnames(h.attr));
      rows.push(std::move(x));
      continue;
    }
    x.set("file", f.name);
    x.setu("size", size);
    x.set("date", h.date);
    x.set("from_address", strprintf("%u/%u", h.orignet, h.orignode));
    x.set("to_address", strprintf("%u/%u", h.destnet, h.destnode));
    // Zones and points with USEMSGZONE, the message's date and time written without.
    x.set("zone_point_words", strprintf("%u %u %u %u", h.destzone, h.origzone, h.destpoint, h.origpoint));
    x.set("attributes", hex(h.attr, 4));
    x.set("attribute_names", attrnames(h.attr));
    x.setu("times_read", h.timesread);
    x.setu("cost", h.cost);
    x.setu("reply_to", h.replyto);
    x.setu("next_reply", h.nextreply);
    settext(x, text);
    rows.push(std::move(x));
  }
  r.set("messages", std::move(rows));
  if (!unreadable.empty()) r.set("unreadable", val::strs(unreadable));
  print(r);
  return kGood;
}

// ---------------------------------------------------------------------------
// Hudson

void hudtext(std::string& out, const std::string& s) {
  for (unsigned char c : s) {
    if (c == '\r')
      out += '\n';
    else if (c < 32)
      out += strprintf("^%c", c + '@');
    else
      out += static_cast<char>(c);
  }
  if (!s.empty() && s.back() != '\r') out += '\n';
}

val hudhdrval(const hudsonimage& img, size_t r) {
  const msghdr& h = img.hdrs[r];
  val x = val::obj();
  x.setu("record", r);
  x.setn("number", h.msgnum);
  x.setn("board", h.board);
  x.setb("deleted", h.msgattr & kMaDeleted);
  x.set("from", h.from);
  x.set("from_address", strprintf("%u:%d/%d", h.origzone, h.orignet, h.orignode));
  x.set("to", h.to);
  x.set("to_address", strprintf("%u:%d/%d", h.destzone, h.destnet, h.destnode));
  x.set("subject", h.subj);
  x.set("posted", h.postdate + " " + h.posttime);
  x.setn("arrival_day", arrivalday(h));
  x.setn("previous_reply", h.prevreply);
  x.setn("next_reply", h.nextreply);
  x.setn("times_read", h.timesread);
  x.setu("start_block", h.startblock);
  x.setu("blocks", h.numblocks);
  x.setn("cost", h.cost);
  x.set("message_attributes", hex(h.msgattr, 2));
  x.set("network_attributes", hex(h.netattr, 2));
  if (r < img.idx.size()) {
    x.setn("index_number", img.idx[r].msgnum);
    x.setn("index_board", img.idx[r].board);
  }
  if (r < img.toidx.size()) x.set("to_index", img.toidx[r]);
  settext(x, msgtext(img, h));
  return x;
}

// The text form of the Hudson verbs is the one scripts (the demo) have read
// from the start; JSON comes from the same image.
int hudsonverb(const std::string& verb, const std::vector<std::string>& args) {
  if (args.empty() || (verb != "show" && verb != "list" && args.size() != 1) || args.size() > 64)
    return fail("usage: velmaris-inspect hudson boards|headers|check DIR, hudson list DIR [BOARD], "
                "hudson show DIR [NUMBER...]");
  std::vector<long> which;
  if (!numbers(args, 1, which)) return fail("hudson: boards and message numbers are numbers");
  hudsonimage img;
  std::string why;
  if (!loadbase(fsname(args[0]), img, why)) return fail(why);
  std::string out;
  val r = val::obj();
  r.set("base", args[0]);

  if (verb == "boards") {
    out += strprintf("lowest %d, highest %d, active %u\n", img.info.low, img.info.high,
                     img.info.active);
    r.setn("lowest", img.info.low);
    r.setn("highest", img.info.high);
    r.setu("active", img.info.active);
    val rows = val::arr(true);
    for (int b = 0; b < kMaxBoards; b++) {
      if (!img.info.board[b]) continue;
      out += strprintf("board %3d: %u\n", b + 1, img.info.board[b]);
      val row = val::obj();
      row.setn("board", b + 1);
      row.setu("messages", img.info.board[b]);
      rows.push(std::move(row));
    }
    r.set("boards", std::move(rows));
  } else if (verb == "list") {
    if (which.size() > 1) return fail("hudson list: one board at most");
    val rows = val::arr(true);
    for (size_t n = 0; n < img.hdrs.size(); n++) {
      const msghdr& h = img.hdrs[n];
      if (!which.empty() && h.board != which[0]) continue;
      out += strprintf("%5zu #%-5d board %3d %c %-20s -> %-20s %s\n", n, h.msgnum, h.board,
                       (h.msgattr & kMaDeleted) ? 'D' : ' ', plain(h.from).c_str(),
                       plain(h.to).c_str(), plain(h.subj).c_str());
      val row = val::obj();
      row.setu("record", n);
      row.setn("number", h.msgnum);
      row.setn("board", h.board);
      row.setb("deleted", h.msgattr & kMaDeleted);
      row.set("from", h.from);
      row.set("to", h.to);
      row.set("subject", h.subj);
      rows.push(std::move(row));
    }
    r.set("messages", std::move(rows));
  } else if (verb == "headers" || verb == "show") {
    val msgs = val::arr();
    for (size_t n = 0; n < img.hdrs.size(); n++) {
      const msghdr& h = img.hdrs[n];
      if (!wanted(which, h.msgnum)) continue;
      out += strprintf("record %zu\n", n);
      out += strprintf("  number %d, replies %d/%d, read %d, board %d\n", h.msgnum, h.prevreply,
                       h.nextreply, h.timesread, h.board);
      out += strprintf("  blocks %u+%u, cost %d, attributes 0x%02X/0x%02X\n", h.startblock,
                       h.numblocks, h.cost, h.msgattr, h.netattr);
      out += strprintf("  from %s at %u:%d/%d\n", plain(h.from).c_str(), h.origzone, h.orignet,
                       h.orignode);
      out += strprintf("  to   %s at %u:%d/%d\n", plain(h.to).c_str(), h.destzone, h.destnet,
                       h.destnode);
      out += strprintf("  subject %s\n", plain(h.subj).c_str());
      out += strprintf("  posted %s %s", plain(h.postdate).c_str(), plain(h.posttime).c_str());
      if (arrivalday(h)) out += strprintf(", arrived on day %d", arrivalday(h));
      out += "\n";
      if (n < img.idx.size())
        out += strprintf("  index #%d board %d, to-index \"%s\"\n", img.idx[n].msgnum,
                         img.idx[n].board, n < img.toidx.size() ? plain(img.toidx[n]).c_str() : "");
      hudtext(out, msgtext(img, h));
      msgs.push(hudhdrval(img, n));
    }
    r.set("messages", std::move(msgs));
  } else if (verb == "check") {
    std::vector<std::string> bad = verifybase(img);
    for (const std::string& s : bad) out += plain(s) + "\n";
    if (bad.empty()) out += strprintf("%zu messages, base consistent\n", img.hdrs.size());
    r.setu("count", img.hdrs.size());
    if (opt.json) return checkresult(r, bad, {}, strprintf("%zu messages, %s", img.hdrs.size(),
                                     bad.empty() ? "base consistent" : "base damaged"));
    std::fwrite(out.data(), 1, out.size(), stdout);
    return bad.empty() ? kGood : kBroken;
  } else {
    return fail("hudson: unknown verb " + verb);
  }
  if (opt.json)
    print(r);
  else
    std::fwrite(out.data(), 1, out.size(), stdout);
  return kGood;
}

// ---------------------------------------------------------------------------
// The command line

const char* const kHelp =
    "usage: velmaris-inspect [--json] KIND VERB PATH [ARGUMENT...]\n"
    "\n"
    "Shows the files Velmaris reads and writes and checks message bases. Files\n"
    "are only read (deny none), never changed; paths are found in any letter\n"
    "case, as Velmaris finds them.\n"
    "\n"
    "  packet show FILE            the packet header and every message: header\n"
    "                              fields, AREA, control lines, text, SEEN-BY, PATH\n"
    "  packet list FILE            the header and one line per message\n"
    "  packet check FILE           the packet's structure\n"
    "\n"
    "  msg list DIR                one line per message of a *.MSG directory\n"
    "  msg show DIR [NUMBER...]    header and text of the messages (all without NUMBER)\n"
    "  msg check DIR               every n.MSG holds a whole header\n"
    "\n"
    "  hudson boards DIR           active messages per board (MSGINFO.BBS)\n"
    "  hudson list DIR [BOARD]     one line per header record\n"
    "  hudson show DIR [NUMBER...] every header field and the text (all without NUMBER)\n"
    "  hudson headers DIR          the same as show for every message\n"
    "  hudson check DIR            the five files agree with each other\n"
    "\n"
    "  --json                      the report as JSON (one object) instead of text;\n"
    "                              bytes 128-255 of texts become U+0080..U+00FF\n"
    "  --help                      this text\n"
    "\n"
    "Exit status: 0 done (check: the base is sound), 1 check found damage,\n"
    "2 wrong usage or a file that cannot be read.\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--json") {
      opt.json = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return kGood;
    } else if (a.size() > 1 && a[0] == '-' && args.size() < 2) {
      std::fputs(kHelp, stderr);
      return fail("unknown option " + a);
    } else {
      args.push_back(a);
    }
  }
  if (args.size() < 2) {
    std::fputs(kHelp, stderr);
    return kUsage;
  }
  std::string kind = args[0], verb = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (kind == "packet" || kind == "pkt") return packetverb(verb, rest);
  if (kind == "msg") return msgverb(verb, rest);
  if (kind == "hudson") return hudsonverb(verb, rest);
  std::fputs(kHelp, stderr);
  return fail("unknown kind " + kind);
}
