// velmaris-inspect: shows what Velmaris reads and writes -- packets, the
// message bases, the duplicate signature files, the resume record and the
// toss journal -- and checks that a base's files agree with each other.
//
// Every verb builds its report as one tree of values; the tree is printed as
// plain text or, with --json, as JSON, so that both forms always say the same.
// Nothing is ever written: files are opened for reading, deny none.
#include <algorithm>
#include <cctype>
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
#include "msgbase/jam/jam.h"
#include "msgbase/msgdir/msgdir.h"
#include "msgbase/spitfire/spitfire.h"
#include "msgbase/synchronet/syncbase.h"
#include "msgbase/synchronet/synccfg.h"
#include "platform/platform.h"
#include "config/areas.h"
#include "run/runstate.h"
#include "run/setup.h"
#include "support/bytes.h"
#include "support/strutil.h"
#include "toss/dupes.h"
#include "toss/journal.h"
#include "toss/msgview.h"
#include "toss/pkt.h"

namespace {

// A verb's return value becomes the exit status of the program. kBroken comes from the check verbs
// alone, through checkresult or the text branch of hudson check. A show or list that meets damage
// still ends with kGood, and fail turns each refused request into kUsage.
constexpr int kGood = 0, kBroken = 1, kUsage = 2;
// The limit itself still passes: readwhole refuses a length above 536,870,912 bytes, not one equal
// to it. jamverb holds the .jdx file against the same limit before the index is loaded.
constexpr uint64_t kMaxRead = 512ull * 1024 * 1024;  // a file larger than this is not read whole

// ---------------------------------------------------------------------------
// The report: a tree of values.

struct val {
  // The order carries no meaning, but the split does: karr and kobj hold other values and are
  // walked by recursion, the rest are scalars that fit on one line. A new kind needs a case in
  // jsonval and scalartext, and scalar must put it on the right side.
  enum kind { knull, kbool, knum, kstr, karr, kobj };
  // A value that is never given a kind prints as null in JSON and as "-" in text.
  kind k = knull;
  bool b = false;
  std::string s;  // a string, or a number's digits
  std::vector<val> a;
  // An object's members in order (two vectors: a vector of pairs holding
  // this very type is not allowed while the type is incomplete).
  std::vector<std::string> keys;
  // keys[i] names vals[i]. The printers walk both with one index, so members have to be added
  // through set, which appends to both. Setting a name twice does not replace the first value:
  // both would be printed.
  std::vector<val> vals;
  // It has no effect on the JSON form. The text form takes its headings from the first row and
  // fills columns by position, so the rows of one table must set the same keys in the same order.
  bool table = false;  // an array of flat objects: text form one line each

  static val str(const std::string& x) {
    val v;
    v.k = kstr;
    v.s = x;
    return v;
  }
  // Numbers are kept as decimal digits, not in a numeric member. That way signed and unsigned
  // 64-bit values share one field without losing range, and both printers copy the digits out
  // unchanged.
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
  // The reference returned points into vals and holds only until the next set on the same object,
  // which may move the vector's storage. To build a nested object, fill it first and move it in,
  // as the verbs below do.
  val& set(const std::string& key, val v) {
    keys.push_back(key);
    vals.push_back(std::move(v));
    return vals.back();
  }
  val& set(const std::string& key, const std::string& x) { return set(key, str(x)); }
  // The pointer must not be null, since a std::string is made from it. A value that may be absent
  // has to be replaced before the call, as jamfieldtext does with an empty string.
  val& set(const std::string& key, const char* x) { return set(key, str(x)); }
  // The number and flag setters have names of their own because overloads of set on long long,
  // unsigned long long and bool would be ambiguous for a plain unsigned argument.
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
        // DEL and the bytes above it are escaped along with the control bytes, so the JSON written
        // is pure ASCII whatever character set the messages used.
        if (c < 0x20 || c >= 0x7F)
          out += strprintf("\\u%04x", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

// ind is the column at which the line holding this value begins. The value's first line is not
// indented here, as the caller has already written the padding or the key; members go to ind + 2
// and the closing bracket returns to ind. The root is printed with 0, its members stand at column
// 2 and their members at 4.
void jsonval(std::string& out, const val& v, int ind) {
  std::string pad(static_cast<size_t>(ind + 2), ' ');
  switch (v.k) {
    case val::knull: out += "null"; break;
    case val::kbool: out += v.b ? "true" : "false"; break;
    case val::knum: out += v.s; break;
    case val::kstr: jsonstr(out, v.s); break;
    case val::karr:
      // Written on one line, because the general path would open the bracket, break the line and
      // close it again with nothing between.
      if (v.a.empty()) {
        out += "[]";
        break;
      }
      out += "[\n";
      for (size_t i = 0; i < v.a.size(); i++) {
        out += pad;
        jsonval(out, v.a[i], ind + 2);
        // JSON allows no comma after the last element, so the separator depends on whether another
        // one follows. The object branch does the same.
        out += i + 1 < v.a.size() ? ",\n" : "\n";
      }
      out += std::string(static_cast<size_t>(ind), ' ') + "]";
      break;
    case val::kobj:
      if (v.keys.empty()) {
        out += "{}";
        break;
      }
      out += "{\n";
      for (size_t i = 0; i < v.keys.size(); i++) {
        out += pad;
        // Keys go through the same escaping as string values. They keep their underscores here,
        // while the text form turns them into blanks.
        jsonstr(out, v.keys[i]);
        out += ": ";
        jsonval(out, v.vals[i], ind + 2);
        out += i + 1 < v.keys.size() ? ",\n" : "\n";
      }
      out += std::string(static_cast<size_t>(ind), ' ') + "}";
      break;
  }
}

// Plain text: control bytes as ^A and the like, everything else as it is.
std::string plain(const std::string& s) {
  // Adding '@' (64) maps a control byte to its caret letter: 0x01 becomes ^A, 0x0A becomes ^J,
  // 0x1B becomes ^[. As line breaks are converted too, a value cannot break out of its line or its
  // table row. The result may be longer than the input, so column widths have to be measured after
  // this step.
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

// Gives the text for one cell or one "name: value" line. Arrays and objects yield an empty string,
// so callers that can meet them ask scalar first; in a table row a nested value would show as an
// empty cell.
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

// Declared ahead because textmember and textobj call each other: an object prints its members, and
// a member may be an object again.
void textobj(std::string& out, const val& v, int ind);

// Works in two passes: the first turns the cells into text and finds the widest entry of each
// column, the second pads and prints. v.a must not be empty, since the headings are read from its
// first row; textmember prints an empty table as "none" and does not come here.
void texttable(std::string& out, const val& v, int ind) {
  std::vector<std::string> keys;
  for (const std::string& k : v.a[0].keys) {
    keys.push_back(k);
    std::replace(keys.back().begin(), keys.back().end(), '_', ' ');
  }
  std::vector<std::vector<std::string>> rows;
  std::vector<size_t> width(keys.size());
  // Widths start at the headings, so a column of short values is still as wide as its name.
  for (size_t c = 0; c < keys.size(); c++) width[c] = keys[c].size();
  for (const val& r : v.a) {
    std::vector<std::string> cells(keys.size());
    // Both bounds are needed. A row with fewer members than the first leaves its last cells empty,
    // and members beyond the headings are not shown.
    for (size_t c = 0; c < keys.size() && c < r.vals.size(); c++) {
      cells[c] = scalartext(r.vals[c]);
      width[c] = std::max(width[c], cells[c].size());
    }
    rows.push_back(std::move(cells));
  }
  auto emit = [&](const std::vector<std::string>& cells) {
    // The last column gets no padding, and blanks left behind by empty cells at the end of a row
    // are cut off again, so no line ends in spaces.
    std::string l;
    for (size_t c = 0; c < cells.size(); c++) {
      l += cells[c];
      // The width is never below the cell's own size, because the pass above took the maximum, so
      // the subtraction cannot wrap. With "Joe Sysop" as the widest cell under "from", the heading
      // gets 9 - 4 + 2 = 7 blanks.
      if (c + 1 < cells.size()) l += std::string(width[c] - cells[c].size() + 2, ' ');
    }
    while (!l.empty() && l.back() == ' ') l.pop_back();
    line(out, ind, l);
  };
  emit(keys);
  for (const auto& r : rows) emit(r);
}

// Chooses the layout by kind: a scalar on the line of its name, an empty array as "none", a table
// or list indented by 2 below the name, an object likewise. The order of the tests matters:
// emptiness has to be settled before texttable is reached, because that reads the first row.
void textmember(std::string& out, const std::string& name, const val& x, int ind) {
  std::string key = name;
  std::replace(key.begin(), key.end(), '_', ' ');
  if (scalar(x)) {
    std::string t = scalartext(x);
    // An empty value prints as "name:" without a blank behind the colon.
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
        // Objects in a list are parted by an empty line, as between the messages of a show verb.
        // Scalars follow each other without one.
        if (i > 0) out += "\n";
        textobj(out, e, ind + 2);
      }
    }
  } else {
    line(out, ind, key + ":");
    textobj(out, x, ind + 2);
  }
}

// Members come out in the order they were set, so the order of the set calls in a verb is the
// layout of its report.
void textobj(std::string& out, const val& v, int ind) {
  for (size_t i = 0; i < v.keys.size(); i++) textmember(out, v.keys[i], v.vals[i], ind);
}

struct options {
  bool json = false;
};
// Filled by main while it reads the command line, before a verb runs. Only print and hudsonverb
// look at it; the other verbs build the same tree whichever form is asked for.
options opt;

// Builds the whole report in memory and hands it over in one write. The verbs come here as their
// last step, so a request refused on the way leaves standard output empty. v has to be an object,
// as textobj prints named members only.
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
  // The message goes to standard error, so a script reading JSON from standard output never finds
  // it mixed in. Returning the status lets callers write "return fail(...)" in one step.
  std::fprintf(stderr, "velmaris-inspect: %s\n", why.c_str());
  return kUsage;
}

// A whole file, read for looking at it; false with the reason.
bool readwhole(const std::string& path, std::string& out, std::string& why) {
  // Emptied first, so a failed call does not leave an earlier file's bytes in out. On each false
  // return why holds a sentence that callers pass to fail or put into the report.
  out.clear();
  if (!fileexists(path)) {
    // The file test has already failed here; the directory test only picks the better reason for
    // someone who named a directory where a file is needed.
    why = direxists(path) ? path + " is a directory" : "no file " + path;
    return false;
  }
  int h = shareopen(path, kRead, kDenyNone, kOpenNoFollow);
  if (h < 0) {
    why = strprintf("can't open %s: %s", path.c_str(), syserror());
    return false;
  }
  int64_t len = filelength(h);
  // The sign is tested before the cast: a length of -1 turned into an unsigned number would be
  // huge, and here it is refused with the same message as a file that is too large.
  if (len < 0 || static_cast<uint64_t>(len) > kMaxRead) {
    fileclose(h);
    why = strprintf("%s is too large to read whole", path.c_str());
    return false;
  }
  out.resize(static_cast<size_t>(len));
  size_t got = 0;
  // One read may return fewer bytes than asked for, so reading goes on behind what has arrived
  // until the buffer is full or a call returns nothing more.
  while (got < out.size()) {
    long n = fileread(h, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts the buffer to what was read. Without it, a file that became shorter after its length was
  // taken would end in zero bytes that the decoders would take for data.
  out.resize(got);
  fileclose(h);
  return true;
}

// The pointer belongs to s and holds only while s lives unchanged, so it must not be taken from a
// temporary that is gone before the decoder runs.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// digits is a minimum, not a limit: hex(0x2A, 4) gives 0x002A, and a value that needs more places
// is printed in full.
std::string hex(unsigned long long v, int digits) {
  return strprintf("0x%0*llX", digits, v);
}

// Seconds since 1970 as local date and time text.
std::string timetext(uint32_t t) {
  // Zero is not special here and prints as the start of 1970 in local time. Where zero means "no
  // time", the caller tests for it first, as jamwhen and the last_written fields do. The text
  // depends on the time zone of the machine it runs on.
  struct tm tm {};
  localtm(static_cast<time_t>(t), tm);
  return strprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                   tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A message text, split into its lines of each kind, into a report object.
void settextlines(val& m, const textview& t) {
  // The area appears only when the text has one, so its absence marks netmail. The four lists
  // below are set even when empty, so a script can rely on finding them.
  if (t.hasarea) m.set("area", t.area);
  m.set("kludges", val::strs(t.kludges));
  m.set("text", val::strs(t.body));
  m.set("seenby", val::strs(t.seenby));
  m.set("path", val::strs(t.path));
}

// For texts that can be shown as stored. JAM needs settextlines directly, because it adds lines
// from its subfields between splitting the text and reporting it.
void settext(val& m, const std::string& text) { settextlines(m, viewtext(text)); }

// The result of a check: what is wrong, what is only odd, and the status.
int checkresult(val& r, const std::vector<std::string>& problems,
                const std::vector<std::string>& notes, const std::string& summary) {
  // Only problems decide "sound" and the exit status; notes are printed as remarks and leave the
  // status at 0. This also prints the report, so a caller must have set its own fields beforehand
  // and must not print again.
  r.setb("sound", problems.empty());
  r.set("problems", val::strs(problems));
  if (!notes.empty()) r.set("remarks", val::strs(notes));
  r.set("summary", summary);
  print(r);
  return problems.empty() ? kGood : kBroken;
}

// Numbers given on the command line after the fixed arguments.
bool numbers(const std::vector<std::string>& args, size_t from, std::vector<long>& out) {
  // from may lie past the end of args, which gives an empty list and true, and wanted then takes
  // that as "all". On false, out may already hold the numbers in front of the bad one.
  for (size_t i = from; i < args.size(); i++) {
    char* end = nullptr;
    long n = std::strtol(args[i].c_str(), &end, 10);
    // strtol stops at the first character it can't use, so anything left over refuses the word:
    // "12x" fails, "-5" passes. The empty string needs its own test, because there the end pointer
    // stands on the terminating zero as well.
    if (args[i].empty() || *end) return false;
    out.push_back(n);
  }
  return true;
}

// An empty list stands for no choice made, so everything is shown. A number that matches nothing
// is not an error; the report then simply has no entry for it.
bool wanted(const std::vector<long>& which, long n) {
  return which.empty() || std::find(which.begin(), which.end(), n) != which.end();
}

// ---------------------------------------------------------------------------
// packet

std::string pktdate(const pkthdr& h) {
  // The header counts months from 0, so a stored 2 is shown as 03. The other fields are printed as
  // they stand and are not checked for range, so a damaged date stays visible.
  return strprintf("%04u-%02u-%02u %02u:%02u:%02u", h.year, h.month + 1u, h.day, h.hour, h.minute,
                   h.second);
}

// Uses two views of the header: the addresses come from a corrected copy, and the other fields
// from the header as read. A packet too short for a header gives only its name and size, and the
// damage list tells the rest.
val pkthdrval(const std::string& path, const pktview& v) {
  val r = val::obj();
  r.set("packet", path);
  r.setu("size", v.size);
  if (!v.hashdr) return r;
  const pkthdr& raw = v.hdr;
  pkthdr h = raw;
  // fixauxnet works on the copy h, so auxiliary_net below still shows what the packet holds. It
  // has to run before zonerule, which takes the corrected header and supplies the zones and points
  // for the two addresses.
  fixauxnet(h);
  pktdefaults d = zonerule(h);
  val hd = val::obj();
  hd.set("from", addrtextfull(netaddr{d.origzone, h.orignet, h.orignode, d.origpoint}));
  hd.set("to", addrtextfull(netaddr{d.destzone, h.destnet, h.destnode, d.destpoint}));
  hd.set("date", pktdate(raw));
  hd.setu("type", raw.pkttype);
  hd.set("password", raw.password);
  // The product code is stored as two separate bytes; a high byte of 0x01 and a low byte of 0xFE
  // are shown as 0x01FE.
  hd.set("product", hex(static_cast<unsigned>(raw.prodcodehi << 8 | raw.prodcode), 4));
  hd.set("revision", strprintf("%u.%u", raw.revmajor, raw.revminor));
  hd.set("capability", hex(raw.capword, 4));
  // The second copy of the capability word has its bytes exchanged: 0x0100 there swaps to 0x0001
  // and confirms a capability word of 0x0001. Two zero words are equal as well, but they announce
  // nothing, so zero does not count as confirmed.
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

// The addresses are net/node only; a zone or point, if the message has one, shows up among its
// control lines. The offset leads back to the message's place in the packet file, which helps when
// comparing with a damage report.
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

// The packet is read and taken apart before the verb is looked at, so a file that can't be read is
// reported ahead of an unknown verb. data stays alive until the end of the function, as long as
// the view made from it.
int packetverb(const std::string& verb, const std::vector<std::string>& args) {
  if (args.size() != 1) return fail("usage: velmaris-inspect packet show|list|check FILE");
  std::string path = fsname(args[0]);
  std::string data, why;
  if (!readwhole(path, data, why)) return fail(why);
  pktview v;
  viewpacket(bytes(data), data.size(), v);
  // The report names the file as it was typed, while path holds the name as found on disk.
  val r = pkthdrval(args[0], v);
  r.setu("count", v.msgs.size());
  // Returns before the damage list is added below, since checkresult reports the same entries
  // under "problems".
  if (verb == "check") {
    return checkresult(r, v.damage, v.notes,
                       strprintf("%zu messages, %s", v.msgs.size(),
                                 v.damage.empty() ? "packet sound" : "packet damaged"));
  }
  if (verb == "list") {
    // Each row sets the same five keys, which the table form depends on. Netmail therefore gets a
    // placeholder in the area column instead of leaving the key out.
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
  // Set even when empty, so that the text form says "damage: none". Damage does not change the
  // status here; only the check verb does that.
  r.set("damage", val::strs(v.damage));
  if (!v.notes.empty()) r.set("remarks", val::strs(v.notes));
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
  // False means the directory could not be searched. An empty directory is no failure and leaves
  // both lists empty.
  if (!findfiles(dir, "*.MSG", kFindFiles, ents)) return false;
  for (const direntry& e : ents) {
    size_t dot = e.name.find('.');
    std::string stem = e.name.substr(0, dot);
    // At most five digits keeps strtoul far from overflow, and the limit below keeps the number
    // within 16 bits. So 00012.MSG is message 12, while 70000.MSG and README.MSG go to odd.
    bool digits = !stem.empty() && stem.size() <= 5 &&
                  stem.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::strtoul(stem.c_str(), nullptr, 10) > 0xFFFF) {
      odd.push_back(e.name);
      continue;
    }
    out.push_back(msgfileinfo{std::strtoul(stem.c_str(), nullptr, 10), e.name, e.size});
  }
  std::sort(out.begin(), out.end(), [](const msgfileinfo& a, const msgfileinfo& b) {
    // Equal numbers, as in 1.MSG and 01.MSG, end up side by side, and msg check finds duplicates
    // by comparing neighbours only. The name as second key makes the order the same on each run.
    return a.number != b.number ? a.number < b.number : a.name < b.name;
  });
  return true;
}

// A message file: its header and text (the text up to its zero byte).
bool readmsgfileat(const std::string& path, msgfilehdr& h, std::string& text, uint64_t& size,
                   std::string& why) {
  std::string data;
  if (!readwhole(path, data, why)) return false;
  // Taken before the length test and before the text is cut, so it is the size of the file, not of
  // the text. msg check compares this value with the text limit.
  size = data.size();
  if (data.size() < kMsgHdrSize) {
    why = strprintf("%zu bytes, shorter than a message header (190)", data.size());
    return false;
  }
  decodemsgfilehdr(bytes(data), h);
  text = data.substr(kMsgHdrSize);
  // A text without a zero byte runs to the end of the file. Bytes behind the first zero are left
  // out of the text but still count in size.
  size_t z = text.find('\0');
  if (z != std::string::npos) text.resize(z);
  return true;
}

int msgverb(const std::string& verb, const std::vector<std::string>& args) {
  // Only show takes message numbers; list and check want the directory alone.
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
  // The mark is kept in the reply field of message 1. It stays 0 when there is no such file or
  // when it can't be read, and the check then has nothing to compare.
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
      // Works only because msgfiles has sorted by number. Three files of one number give two
      // findings, one for each neighbouring pair.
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
    // Names that are no message number do not make a directory damaged, so they are remarks and
    // leave the status alone.
    for (const std::string& o : odd) notes.push_back(o + ": not a message number, ignored");
    // The list is sorted, so its last entry has the highest number; an empty directory must not be
    // asked for its last entry.
    unsigned long highest = files.empty() ? 0 : files.back().number;
    if (hwm > highest)
      notes.push_back(strprintf("high water mark %u is above the highest message %lu", hwm, highest));
    return checkresult(r, problems, notes,
                       strprintf("%zu messages, %s", files.size(),
                                 problems.empty() ? "directory sound" : "directory damaged"));
  }
  if (verb != "list" && verb != "show") return fail("msg: unknown verb " + verb);

  // A list row stays flat and goes into a table. With show, each message holds lists of its own,
  // which a table cell could not display.
  val rows = val::arr(verb == "list");
  std::vector<std::string> unreadable;
  for (const msgfileinfo& f : files) {
    if (!wanted(which, static_cast<long>(f.number))) continue;
    msgfilehdr h;
    std::string text, why;
    uint64_t size = 0;
    if (!readmsgfileat(pathjoin(dir, f.name), h, text, size, why)) {
      // One bad file does not end the report: it is noted with its reason, and the messages after
      // it are still shown.
      unreadable.push_back(f.name + ": " + why);
      continue;
    }
    val x = val::obj();
    x.setu("number", f.number);
    x.set("from", h.from);
    x.set("to", h.to);
    x.set("subject", h.subj);
    // The list row ends here, before the text lines, which are arrays, are added to the object.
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
  // CR ends a line in the stored text and becomes a newline; other control bytes are shown in
  // caret form, so a line feed prints as ^J. A text whose last line has no CR gets a newline at
  // the end, while an empty text adds nothing.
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

// r is a record position in the header file, not a message number, and must be below
// img.hdrs.size(). The index files are matched to the header by that same position.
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
  // The index files can be shorter than the header file in a damaged base. The fields are then
  // left out instead of reading past the end, so a missing index_number tells that the record has
  // no index entry.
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
  // show and list may be followed by numbers, the others take the directory alone. No verb here
  // accepts more than 64 arguments, which means a directory and up to 63 message numbers.
  if (args.empty() || (verb != "show" && verb != "list" && args.size() != 1) || args.size() > 64)
    return fail("usage: velmaris-inspect hudson boards|headers|check DIR, hudson list DIR [BOARD], "
                "hudson show DIR [NUMBER...]");
  std::vector<long> which;
  if (!numbers(args, 1, which)) return fail("hudson: boards and message numbers are numbers");
  hudsonimage img;
  std::string why;
  if (!loadbase(fsname(args[0]), img, why)) return fail(why);
  // The text and the tree are filled side by side in each branch, and only one of them is printed
  // at the end. A new field has to be added in both places to show up in both forms.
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
    // Boards are numbered from 1 but stored from 0: the count in board[0] belongs to board 1.
    // Boards without active messages are skipped.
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
    // For list the number is a board, for show it is a message number, though both arrive in the
    // same vector. Board and message can't be combined in one call.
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
    // headers and show share this branch: headers got no numbers past the argument test, so its
    // list is empty and each record is wanted. Deleted records are shown too, and two records with
    // the same number both appear.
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
      // A day of 0 counts as not known and is left out of the text line. The JSON form carries it
      // as 0.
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
    // The findings are passed through plain, as they may quote names from a damaged base with
    // control bytes in them.
    for (const std::string& s : bad) out += plain(s) + "\n";
    if (bad.empty()) out += strprintf("%zu messages, base consistent\n", img.hdrs.size());
    r.setu("count", img.hdrs.size());
    // Only the JSON form uses the common check report. The text form prints one finding per line,
    // or a single line for a sound base, and therefore maps the result to the exit status itself.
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
// Spitfire

// A board's three files as they are.
struct sfimage {
  // recs[i] and idxs[i] describe the same message. The raw bytes are kept beside the decoded
  // records, because sfcheck needs the file lengths to see a record cut short and sftext reads the
  // text out of dat.
  unsigned board = 0;
  std::string ptr, idx, dat;
  std::vector<std::string> missing;  // files of the board that are not there
  std::vector<sfptr> recs;
  std::vector<sfidx> idxs;
};

bool loadsfboard(const std::string& dir, unsigned board, sfimage& img, std::string& why) {
  // Resets what an earlier load left, so no records of another board can remain in front of the
  // new ones.
  img = sfimage{};
  img.board = board;
  // This array and exts below go by the same index, so their order has to agree: the first pointer
  // receives the IDX file, the second PTR, the third DAT.
  std::string* files[3] = {&img.idx, &img.ptr, &img.dat};
  static const char* const exts[3] = {"IDX", "PTR", "DAT"};
  for (int i = 0; i < 3; i++) {
    std::string name = sfname(static_cast<uint16_t>(board), exts[i]);
    std::string path = fsname(pathjoin(dir, name));
    if (!fileexists(path)) {
      // One or two absent files still give a usable image, and sfcheck names them. Only when all
      // three are gone does the board count as not there.
      img.missing.push_back(name);
      continue;
    }
    if (!readwhole(path, *files[i], why)) return false;
  }
  if (img.missing.size() == 3) {
    why = strprintf("no board %u (%s) in %s", board, sfname(static_cast<uint16_t>(board), "*").c_str(),
                    dir.c_str());
    return false;
  }
  // The condition asks for a whole record, so trailing bytes are not decoded and the read stays
  // inside the buffer. sfcheck reports such a remainder from the file length.
  for (size_t off = 0; off + kSfPtrSize <= img.ptr.size(); off += kSfPtrSize) {
    img.recs.emplace_back();
    decodeptr(bytes(img.ptr) + off, img.recs.back());
  }
  for (size_t off = 0; off + kSfIdxSize <= img.idx.size(); off += kSfIdxSize) {
    img.idxs.emplace_back();
    decodesfidx(bytes(img.idx) + off, img.idxs.back());
  }
  return true;
}

// The division drops a partial record at the end, so a position below this count always has its
// full kSfDatSize bytes.
size_t datrecords(const sfimage& img) { return img.dat.size() / kSfDatSize; }

// A message's text as Velmaris reads it back, with the "@" control lines
// of the stored form shown as the ^A lines they stand for.
std::string sftext(const sfimage& img, const sfptr& r) {
  std::string s;
  // Bounded twice: by the message's own count and by the records the DAT file holds, so a pointer
  // past the end yields a shorter text instead of a read outside the file. The sum is formed as
  // size_t, so it can't wrap in the record's narrower fields.
  for (size_t i = r.first; i < size_t{r.first} + r.count && i < datrecords(img); i++)
    s += decodedat(bytes(img.dat) + i * kSfDatSize);
  sfloadtext(s.data(), s.size());
  for (size_t i = 0; i < s.size(); i++) {
    bool start = i == 0 || s[i - 1] == '\r';
    // Only an "@" at the start of a line and followed by a capital letter is changed: "@MSGID"
    // turns into a control line, while "@home" and "@ 5" stay text. The replacement is a single
    // byte, so positions in the string do not shift and the loop can go on in place.
    if (start && s[i] == '@' && i + 1 < s.size() && s[i + 1] >= 'A' && s[i + 1] <= 'Z') s[i] = '\x01';
  }
  return s;
}

// The boards of a directory: the numbers of its SFMSGnn files.
std::vector<unsigned> sfboards(const std::string& dir) {
  std::vector<direntry> ents;
  std::vector<unsigned> out;
  // The result is not tested: a directory that can't be searched gives an empty list, the same as
  // one without boards.
  findfiles(dir, "SFMSG*.*", kFindFiles, ents);
  for (const direntry& e : ents) {
    std::string n = strupper(e.name);
    // The shortest name that can match is five letters, two digits, a dot and three letters, which
    // makes 11 characters.
    if (n.size() < 11 || n.compare(0, 5, "SFMSG") != 0) continue;
    size_t dot = n.find('.');
    std::string num = n.substr(5, dot - 5);
    std::string ext = dot == std::string::npos ? "" : n.substr(dot + 1);
    if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ext != "PTR" && ext != "IDX" && ext != "DAT") continue;
    unsigned b = static_cast<unsigned>(std::strtoul(num.c_str(), nullptr, 10));
    // A board normally has three files that lead to the same number, so SFMSG01.PTR, .IDX and .DAT
    // must add board 1 only once. A board with just one of its files left is still listed, and the
    // check can then name the others as missing.
    if (b >= 1 && b <= 0xFFFF && std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Adds to the lists instead of clearing them, so that checking a whole directory can gather the
// findings of all its boards. Each line therefore begins with the board's file name.
void sfcheck(const sfimage& img, std::vector<std::string>& problems, std::vector<std::string>& notes) {
  // An empty extension gives the board's name with a dot at the end, which is removed to leave the
  // stem that the messages put in front of their own extensions.
  std::string p = sfname(static_cast<uint16_t>(img.board), "");
  p.pop_back();  // the dot
  for (const std::string& m : img.missing) problems.push_back(m + " is missing");
  if (img.ptr.size() % kSfPtrSize) problems.push_back(p + ".PTR ends in a partial record");
  if (img.idx.size() % kSfIdxSize) problems.push_back(p + ".IDX ends in a partial record");
  if (img.dat.size() % kSfDatSize) problems.push_back(p + ".DAT ends in a partial record");
  if (img.recs.size() != img.idxs.size())
    problems.push_back(strprintf("%s: %zu pointer records, %zu index records", p.c_str(), img.recs.size(),
                                 img.idxs.size()));
  std::vector<std::pair<size_t, size_t>> spans;  // text records in use, with the record
  for (size_t i = 0; i < img.recs.size(); i++) {
    const sfptr& r = img.recs[i];
    std::string at = strprintf("%s record %zu (#%u)", p.c_str(), i, r.msgnum);
    if (r.msgnum != r.msgnum2) problems.push_back(at + strprintf(": second number copy %u", r.msgnum2));
    // Numbers must rise strictly, so an equal number is reported as well as a smaller one.
    if (i > 0 && r.msgnum <= img.recs[i - 1].msgnum)
      problems.push_back(at + strprintf(": number not above the one before (%u)", img.recs[i - 1].msgnum));
    if (r.board != img.board) problems.push_back(at + strprintf(": board field %u", r.board));
    // first 10 with count 3 uses the records 10, 11 and 12, so the DAT file must hold at least 13.
    // A message that fails here is kept out of spans, as its range says nothing reliable about
    // sharing.
    if (size_t{r.first} + r.count > datrecords(img))
      problems.push_back(at + strprintf(": text records %u..%u, the DAT file holds %zu", r.first,
                                        r.first + r.count, datrecords(img)));
    else
      spans.emplace_back(r.first, i);
    if (r.mark != 1) notes.push_back(at + strprintf(": byte 152 is %u, not 1", r.mark));
    // Records without an index entry are skipped, because the differing counts were reported once
    // above. Otherwise one cut index file would bring a line for each record behind its end.
    if (i < img.idxs.size()) {
      const sfidx& x = img.idxs[i];
      if (x.msgnum != r.msgnum || x.msgnum2 != r.msgnum)
        problems.push_back(at + strprintf(": index entry numbers %u/%u", x.msgnum, x.msgnum2));
      if (x.fromcrc != textcrc(r.from)) problems.push_back(at + ": index check value of the from name differs");
      if (x.tocrc != textcrc(r.to)) problems.push_back(at + ": index check value of the to name differs");
    }
  }
  // Sorting by the first text record puts ranges that may overlap next to each other, so one pass
  // over neighbours is enough for a look. With a start at 4 and a count of 3 the range ends before
  // 7; a neighbour starting at 6 shares a record with it. Messages without text records are passed
  // over.
  std::sort(spans.begin(), spans.end());
  for (size_t k = 1; k < spans.size(); k++) {
    const sfptr& a = img.recs[spans[k - 1].second];
    if (a.count && size_t{a.first} + a.count > spans[k].first && img.recs[spans[k].second].count)
      notes.push_back(strprintf("%s records %zu and %zu share text records", p.c_str(), spans[k - 1].second,
                                spans[k].second));
  }
}

// With whole false the object ends after the flags and holds scalars only, as the table of the
// list verb needs. i must be a valid position in img.recs.
val sfrecval(const sfimage& img, size_t i, bool whole) {
  const sfptr& r = img.recs[i];
  val x = val::obj();
  x.setu("record", i);
  x.setu("number", r.msgnum);
  x.set("date", r.date);
  x.set("from", r.from);
  x.set("to", r.to);
  x.set("subject", r.subj);
  std::string flags;
  // Collects the names of the fields that are set, joined by blanks. For example, a private
  // message that has been sent gives "Pvt Sent", and one with nothing set gives an empty string.
  for (auto [on, name] : {std::pair<bool, const char*>{r.deleted != 0, "Deleted"},
                          {r.priv != 0, "Pvt"}, {r.received != 0, "Rcvd"}, {r.sent != 0, "Sent"},
                          {r.killsent != 0, "K/S"}})
    if (on) flags += flags.empty() ? name : std::string(" ") + name;
  x.set("flags", flags);
  if (!whole) return x;
  x.set("second_to", r.to2);
  x.set("netmail_destination", r.dest);
  x.setu("board_field", r.board);
  x.setu("first_text_record", r.first);
  x.setu("text_records", r.count);
  settext(x, sftext(img, r));
  return x;
}

// The number right after the directory is the board, and further ones are message numbers. boards
// and check without a board share the loop over the whole directory; everything else loads a
// single board.
int spitfireverb(const std::string& verb, const std::vector<std::string>& args) {
  const char* use = "usage: velmaris-inspect spitfire boards DIR, spitfire list|check DIR BOARD, "
                    "spitfire show DIR BOARD [NUMBER...], spitfire check DIR";
  if (args.empty()) return fail(use);
  std::string dir = fsname(args[0]);
  if (!direxists(dir)) return fail("no directory " + args[0]);
  std::vector<long> nums;
  if (!numbers(args, 1, nums)) return fail("spitfire: boards and message numbers are numbers");
  val r = val::obj();
  r.set("directory", args[0]);
  std::string why;

  if (verb == "boards" || (verb == "check" && args.size() == 1)) {
    if (args.size() != 1) return fail(use);
    val rows = val::arr(true);
    std::vector<std::string> problems, notes;
    size_t total = 0;
    for (unsigned b : sfboards(dir)) {
      sfimage img;
      // A file that exists but can't be read ends the whole command with status 2. Missing files
      // do not come this way, as loadsfboard accepts a board that has at least one.
      if (!loadsfboard(dir, b, img, why)) return fail(why);
      val row = val::obj();
      row.setu("board", b);
      row.setu("messages", img.recs.size());
      row.setu("index_entries", img.idxs.size());
      row.setu("text_records", datrecords(img));
      rows.push(std::move(row));
      // Runs for boards as well, where the findings are dropped; only the check verb reports them.
      sfcheck(img, problems, notes);
      total += img.recs.size();
    }
    if (verb == "check")
      return checkresult(r, problems, notes,
                         strprintf("%zu boards, %zu messages, %s", rows.a.size(), total,
                                   problems.empty() ? "base sound" : "base damaged"));
    r.set("boards", std::move(rows));
    print(r);
    return kGood;
  }
  // This range test is what makes the narrowing casts of the board number below keep its value.
  if (nums.empty() || nums[0] < 1 || nums[0] > 0xFFFF) return fail(use);
  if (verb != "show" && args.size() != 2) return fail(use);
  sfimage img;
  if (!loadsfboard(dir, static_cast<unsigned>(nums[0]), img, why)) return fail(why);
  r.setn("board", nums[0]);
  r.setu("count", img.recs.size());
  if (verb == "check") {
    std::vector<std::string> problems, notes;
    sfcheck(img, problems, notes);
    return checkresult(r, problems, notes,
                       strprintf("%zu messages, %s", img.recs.size(),
                                 problems.empty() ? "board sound" : "board damaged"));
  }
  if (verb != "list" && verb != "show") return fail("spitfire: unknown verb " + verb);
  // Skips the board, which stands in front of the message numbers. When only a board was given the
  // list is empty, which means all messages.
  std::vector<long> which(nums.begin() + 1, nums.end());
  val msgs = val::arr(verb == "list");
  for (size_t i = 0; i < img.recs.size(); i++)
    if (wanted(which, static_cast<long>(img.recs[i].msgnum))) msgs.push(sfrecval(img, i, verb == "show"));
  r.set("messages", std::move(msgs));
  print(r);
  return kGood;
}

// ---------------------------------------------------------------------------
// Synchronet

struct syncplace {
  std::string ctrl;      // the control directory
  std::string indexdir;  // where the sub-boards' .IXT files lie
  std::string datadir;   // where their message directories lie
};

// SYNCDIR (or its CTRL directory itself) through MAIN.CFG, as a run reads it.
bool findsync(const std::string& arg, syncplace& sp, std::string& why) {
  // Accepts either the directory that holds MAIN.CFG or the one above its CTRL directory. Callers
  // may pass cfg.syncdir itself, as areacount does; arg is therefore copied here and not used
  // again once cfg.syncdir is overwritten below.
  std::string dir = fsname(arg);
  std::string ctrl = fileexists(fsname(pathjoin(dir, "MAIN.CFG"))) ? dir : fsname(pathjoin(dir, "CTRL"));
  // The reader takes no arguments: it works from this global setting and leaves its results in
  // syncst. The assignment has to come before the call, and the paths below are valid only after
  // the call has succeeded.
  cfg.syncdir = ctrl;
  if (!readsyncmaincfg()) {
    why = "can't read " + pathjoin(ctrl, "MAIN.CFG");
    return false;
  }
  sp.ctrl = syncst.ctrldir;
  // SUBS is put directly behind the configured path, without a separator between them, so a path
  // that is not empty has to bring its own. The result is taken as relative to the control
  // directory.
  sp.indexdir = fsname(pathjoin(sp.ctrl, syncst.indexpath + "SUBS"));
  sp.datadir = fsname(pathjoin(sp.ctrl, syncst.datapath + "SUBS"));
  return true;
}

// The next line of an index as the writer and the scanner read it.
bool ixtline(const std::string& s, size_t& pos, std::string& out) {
  // False means the end of the index, either the end of the bytes or a Ctrl-Z. An empty line
  // returns true with an empty string, so it still counts as one of the three lines of an entry.
  out.clear();
  if (pos >= s.size() || s[pos] == '\x1a') return false;
  while (pos < s.size() && s[pos] != '\n' && s[pos] != '\x1a') {
    // A line that is too long is cut at kEntryLineMax, but its remaining bytes are still passed
    // over. Were they left for the next call, the rest would count as a new line and shift all
    // entries behind it.
    if (s[pos] != '\r' && out.size() < kEntryLineMax) out += s[pos];
    pos++;
  }
  // Steps over the newline but not over a Ctrl-Z, so that the next call sees it and ends there.
  if (pos < s.size() && s[pos] == '\n') pos++;
  return true;
}

struct subimage {
  std::string code;
  ixthdr hdr;
  std::vector<ixtentry> entries;
  std::vector<std::string> line1;  // each entry's first line as it is
  size_t leftover = 0;             // lines of a last entry that is not whole
  std::string msgdir;
};

bool loadsub(const syncplace& sp, const std::string& code, subimage& sub, std::string& why) {
  sub = subimage{};
  sub.code = strupper(code);
  std::string path = fsname(pathjoin(sp.indexdir, sub.code + ".IXT"));
  std::string text;
  if (!readwhole(path, text, why)) return false;
  // Returns where the entries begin, so the lines below are counted from behind the header.
  size_t pos = decodeixthdr(text, sub.hdr);
  std::vector<std::string> lines;
  std::string l;
  while (ixtline(text, pos, l)) lines.push_back(l);
  // Integer division rounds down to whole entries: 8 lines give 8 / 3 * 3 = 6, hence two entries
  // and 2 lines left over. The remainder is only counted, for subcheck to report.
  size_t whole = lines.size() / 3 * 3;
  for (size_t i = 0; i < whole; i += 3) {
    sub.entries.push_back(decodeentry(lines[i], lines[i + 1], lines[i + 2]));
    // Pushed together with the decoded entry so that the positions agree. The check needs the line
    // as written, since the decoded fields no longer show its columns.
    sub.line1.push_back(lines[i]);
  }
  sub.leftover = lines.size() - whole;
  sub.msgdir = fsname(pathjoin(sp.datadir, sub.code));
  return true;
}

std::string msgpath(const subimage& sub, const ixtentry& e) {
  return fsname(pathjoin(sub.msgdir, e.name + ".MSG"));
}

// Tests for eight hexadecimal digits from at onwards; a string that ends earlier is refused before
// a character is read. The cast matters because isxdigit is not defined for negative values, which
// bytes above 127 would be where char is signed.
bool hexword(const std::string& s, size_t at) {
  if (s.size() < at + 8) return false;
  for (size_t i = at; i < at + 8; i++)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

void subcheck(const subimage& sub, std::vector<std::string>& problems, std::vector<std::string>& notes) {
  std::string p = sub.code;
  // The count in the index header and the entries that follow it are written in different places,
  // so either can be out of step with the other.
  if (sub.hdr.count != sub.entries.size())
    problems.push_back(strprintf("%s: the index counts %u messages and holds %zu entries", p.c_str(),
                                 sub.hdr.count, sub.entries.size()));
  if (sub.leftover)
    problems.push_back(strprintf("%s: the index ends in an entry of %zu line(s), not 3", p.c_str(), sub.leftover));
  std::vector<std::string> names;
  for (size_t i = 0; i < sub.entries.size(); i++) {
    const ixtentry& e = sub.entries[i];
    const std::string& l1 = sub.line1[i];
    std::string at = strprintf("%s entry %zu", p.c_str(), i + 1);
    // The length is tested first, as the later conditions read fixed columns: a blank behind the
    // eight-character name and then the time in hexadecimal. The search for the message file comes
    // only after the line has passed, because a name from a malformed line proves nothing.
    if (e.name.empty() || l1.size() < kEntryFromAt || l1[8] != ' ' || !hexword(l1, kEntryTimeAt))
      problems.push_back(at + ": first line is not \"NAME TIME FROM\": " + plain(l1));
    else if (!fileexists(msgpath(sub, e)))
      problems.push_back(at + ": no message file " + e.name + ".MSG");
    // Added for malformed entries too, and in capitals, as the files found below are compared in
    // capitals.
    names.push_back(strupper(e.name + ".MSG"));
  }
  std::string ptr = fsname(pathjoin(sub.msgdir, kPtrFile));
  direntry st;
  // The pointer file may be absent, which is no finding. When present, only its length is checked
  // and its content is not read.
  if (fileexists(ptr) && filestat(ptr, st) && st.size != kPtrSize)
    problems.push_back(strprintf("%s: %s holds %llu bytes, not 4", p.c_str(), kPtrFile,
                                 static_cast<unsigned long long>(st.size)));
  std::vector<direntry> files;
  findfiles(sub.msgdir, "*.MSG", kFindFiles, files);
  // A message file without an index entry is a remark and does not make the sub-board damaged; the
  // opposite case, an entry without its file, is a problem.
  for (const direntry& f : files)
    if (std::find(names.begin(), names.end(), strupper(f.name)) == names.end())
      notes.push_back(p + ": " + f.name + " is in no index entry");
}

// A message file as the scanner reads it: text mode, CR LF as one line end,
// Ctrl-Z ends it; three header lines, an empty one, then the body.
void syncmsgval(val& x, const std::string& path) {
  std::string raw, why;
  if (!readwhole(path, raw, why)) {
    // The entry's index fields have been set by the caller and stay in the report; only the header
    // lines and the body are left out.
    x.set("file_damage", why);
    return;
  }
  std::string text;
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] == '\x1a') break;
    // Drops the CR of a CR LF pair and keeps the LF; a CR standing alone stays in the text.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  std::vector<std::string> lines;
  size_t pos = 0;
  // The bound includes the size itself, so the piece behind the last newline is taken as a line
  // even when it is empty. On the last line e becomes the size and pos goes one past it, which
  // ends the loop.
  while (pos <= text.size()) {
    size_t e = text.find('\n', pos);
    if (e == std::string::npos) e = text.size();
    lines.push_back(text.substr(pos, e - pos));
    pos = e + 1;
  }
  val head = val::arr();
  size_t i = 0;
  for (; i < lines.size() && i < 3; i++) head.push(val::str(lines[i]));
  x.set("file_header", std::move(head));
  if (i < lines.size()) i++;  // the empty line
  std::string body;
  // The body is joined again with CR, the line end used in the stored texts of the other bases,
  // because viewtext is handed the same form each time.
  for (; i < lines.size(); i++) body += lines[i] + "\r";
  settext(x, body);
}

// The configuration is read first for each verb, since the index and message directories are known
// only through it. subs and check without a code share one loop over all index files.
int syncverb(const std::string& verb, const std::vector<std::string>& args) {
  const char* use = "usage: velmaris-inspect sync subs|check SYNCDIR, sync list|check SYNCDIR CODE, "
                    "sync show SYNCDIR CODE [ENTRY...]";
  if (args.empty()) return fail(use);
  syncplace sp;
  std::string why;
  if (!findsync(args[0], sp, why)) return fail(why);
  val r = val::obj();
  r.set("syncdir", args[0]);
  r.set("control", sp.ctrl);
  if (verb == "subs" || (verb == "check" && args.size() == 1)) {
    if (args.size() != 1) return fail(use);
    std::vector<direntry> ixts;
    if (!findfiles(sp.indexdir, "*.IXT", kFindFiles, ixts)) return fail("can't read " + sp.indexdir);
    // The order in which a directory is read is not fixed, so the names are sorted to give the
    // same report each time.
    std::sort(ixts.begin(), ixts.end(), [](const direntry& a, const direntry& b) { return a.name < b.name; });
    val rows = val::arr(true);
    std::vector<std::string> problems, notes;
    size_t total = 0;
    for (const direntry& e : ixts) {
      subimage sub;
      // The search pattern guarantees the four characters of ".IXT" at the end, so cutting them
      // off can't go below zero.
      std::string code = e.name.substr(0, e.name.size() - 4);
      if (!loadsub(sp, code, sub, why)) return fail(why);
      val row = val::obj();
      row.set("code", sub.code);
      row.setu("count", sub.hdr.count);
      row.setu("entries", sub.entries.size());
      // A time of 0 is shown as "-" instead of as a date in 1970.
      row.set("last_written", sub.hdr.lastwrite ? timetext(sub.hdr.lastwrite) : "-");
      rows.push(std::move(row));
      subcheck(sub, problems, notes);
      total += sub.entries.size();
    }
    if (verb == "check")
      return checkresult(r, problems, notes,
                         strprintf("%zu sub-boards, %zu messages, %s", rows.a.size(), total,
                                   problems.empty() ? "base sound" : "base damaged"));
    r.set("subs", std::move(rows));
    print(r);
    return kGood;
  }
  if (args.size() < 2 || (verb != "show" && args.size() != 2)) return fail(use);
  std::vector<long> which;
  if (!numbers(args, 2, which)) return fail("sync show: entries are numbers (1 is the first)");
  subimage sub;
  if (!loadsub(sp, args[1], sub, why)) return fail(why);
  r.set("code", sub.code);
  r.setu("count", sub.hdr.count);
  r.set("last_written", sub.hdr.lastwrite ? timetext(sub.hdr.lastwrite) : "-");
  if (verb == "check") {
    std::vector<std::string> problems, notes;
    subcheck(sub, problems, notes);
    return checkresult(r, problems, notes,
                       strprintf("%zu messages, %s", sub.entries.size(),
                                 problems.empty() ? "sub-board sound" : "sub-board damaged"));
  }
  if (verb != "list" && verb != "show") return fail("sync: unknown verb " + verb);
  val msgs = val::arr(verb == "list");
  for (size_t i = 0; i < sub.entries.size(); i++) {
    // Entries have no message number, so they are chosen by position, counted from 1: the first
    // entry in the vector is entry 1 on the command line.
    if (!wanted(which, static_cast<long>(i + 1))) continue;
    const ixtentry& e = sub.entries[i];
    val x = val::obj();
    x.setu("entry", i + 1);
    x.set("file", e.name);
    x.set("from", e.from);
    x.set("to", e.to);
    x.set("subject", e.subj);
    if (verb == "show") {
      x.set("time", timetext(e.msgtime));
      x.set("written", timetext(e.written));
      // Opens the entry's message file, which the list verb never does; list works from the index
      // alone and succeeds even when message files are missing.
      syncmsgval(x, msgpath(sub, e));
    }
    msgs.push(std::move(x));
  }
  r.set("messages", std::move(msgs));
  print(r);
  return kGood;
}

// ---------------------------------------------------------------------------
// JAM

// A base named on the command line: its path without an extension, or the
// name of one of its files.
std::string jambasepath(const std::string& arg) {
  std::string p = arg;
  // up keeps the name as it was given while p is shortened, so one extension at most is removed:
  // TEST.JDX becomes TEST, and A.JHR.JDT loses only .JDT. The test for more than four characters
  // leaves a name that is nothing but an extension alone.
  std::string up = strupper(p);
  for (const char* ext : {".JHR", ".JDT", ".JDX", ".JLR"})
    if (up.size() > 4 && up.compare(up.size() - 4, 4, ext) == 0) p.resize(p.size() - 4);
  // The files are found in any letter case; the base keeps the case of its .JHR.
  std::string hdr = fsname(p + ".jhr");
  // Without a header file the plain path is returned all the same, and opening the base then
  // reports that it is not there.
  return fileexists(hdr) ? hdr.substr(0, hdr.size() - 4) : fsname(p);
}

const char* jamsubname(uint16_t id) {
  switch (id) {
    case kJamSubOAddress: return "OADDRESS";
    case kJamSubDAddress: return "DADDRESS";
    case kJamSubSender: return "SENDERNAME";
    case kJamSubReceiver: return "RECEIVERNAME";
    case kJamSubMsgId: return "MSGID";
    case kJamSubReplyId: return "REPLYID";
    case kJamSubSubject: return "SUBJECT";
    case kJamSubPid: return "PID";
    case kJamSubTrace: return "TRACE";
    case kJamSubEnclFile: return "ENCLOSEDFILE";
    case kJamSubEnclFileAlias: return "ENCLOSEDFILEWALIAS";
    case kJamSubEnclFreq: return "ENCLOSEDFREQ";
    case kJamSubEnclFileWild: return "ENCLOSEDFILEWCARD";
    case kJamSubEnclIndirect: return "ENCLOSEDINDIRECFILE";
    case kJamSubEmbinDat: return "EMBINDAT";
    case kJamSubFtsKludge: return "FTSKLUDGE";
    case kJamSubSeenBy: return "SEENBY2D";
    case kJamSubPath: return "PATH2D";
    case kJamSubFlags: return "FLAGS";
    case kJamSubTzUtc: return "TZUTCINFO";
    // An id without a name is no error. The caller prints the id number beside the name, so an
    // unknown subfield can still be told apart.
    default: return "unknown";
  }
}

// The position in the table is the bit number, so no entry may be left out or moved; 26 to 28
// carry their number as name for that reason. 0x80000004 has the bits 2 and 31 set and gives "Pvt
// Deleted".
std::string jamattrnames(uint32_t a) {
  static const char* const names[32] = {
      "Local",  "InTransit", "Pvt",     "Read",    "Sent",     "K/S",     "ArchiveSent", "Hold",
      "Crash",  "Imm",       "Direct",  "Gate",    "FReq",     "File",    "TruncFile",   "KillFile",
      "RReq",   "CReq",      "Orphan",  "Encrypt", "Compress", "Escaped", "FPU",         "TypeLocal",
      "TypeEcho", "TypeNet", "Bit26",   "Bit27",   "Bit28",    "NoDisp",  "Locked",      "Deleted"};
  std::string out;
  for (int b = 0; b < 32; b++)
    if (a & (1u << b)) out += out.empty() ? names[b] : std::string(" ") + names[b];
  return out;
}

std::string jamfieldtext(const jammsghdr& h, uint16_t id) {
  // jamfield returns a null pointer when the header lacks the subfield. This turns it into an
  // empty string, so callers can use the result without a test.
  const std::string* f = jamfield(h, id);
  return f ? *f : std::string();
}

std::string jamwhen(uint32_t t) { return t ? timetext(unixtime(t)) : "-"; }

// num is the number taken from the index position, while the header's own field is shown
// separately as number_field, so that a difference can be seen. With whole false only the members
// for the list table are set.
val jammsgval(const jambase& b, uint32_t num, const jammsghdr& h, uint32_t off, bool whole) {
  val x = val::obj();
  x.setu("number", num);
  x.set("from", jamfieldtext(h, kJamSubSender));
  x.set("to", jamfieldtext(h, kJamSubReceiver));
  x.set("subject", jamfieldtext(h, kJamSubSubject));
  if (!whole) {
    x.setb("deleted", h.attr & kJamDeleted);
    return x;
  }
  x.setu("header_offset", off);
  x.setu("number_field", h.msgnum);
  x.set("from_address", jamfieldtext(h, kJamSubOAddress));
  x.set("to_address", jamfieldtext(h, kJamSubDAddress));
  x.set("written", jamwhen(h.datewritten));
  x.set("received", jamwhen(h.datereceived));
  x.set("processed", jamwhen(h.dateprocessed));
  x.set("attributes", hex(h.attr, 8));
  x.set("attribute_names", jamattrnames(h.attr));
  x.setu("times_read", h.timesread);
  x.setu("reply_to", h.replyto);
  x.setu("first_reply", h.reply1st);
  x.setu("next_reply", h.replynext);
  x.set("msgid_crc", hex(h.msgidcrc, 8));
  x.set("reply_crc", hex(h.replycrc, 8));
  x.setu("cost", h.cost);
  x.setu("text_offset", h.txtoffset);
  x.setu("text_length", h.txtlen);
  val subs = val::arr(true);
  for (const jamsubfield& f : h.subs) {
    val row = val::obj();
    row.setu("id", f.loid);
    row.set("name", jamsubname(f.loid));
    row.set("data", f.data);
    subs.push(std::move(row));
  }
  x.set("subfields", std::move(subs));
  std::string text;
  jamresult r = jamreadtext(b, h, text);
  // The damage is noted, and the report goes on with what text holds, so the subfields and header
  // fields stay visible for a message whose text can't be read.
  if (r != jamresult::kOk) x.set("text_damage", jamresulttext(r));
  // The control lines the subfields stand for, in front of any the text holds.
  textview t = viewtext(text), sub;
  for (const jamsubfield& f : h.subs) {
    // Several control lines are stored as the bare value of a subfield, so the keyword is put back
    // here: a MSGID subfield "1:2/3 abc" shows as "MSGID: 1:2/3 abc". An FTSKLUDGE subfield holds
    // the line with its keyword and is taken as it stands. Names, addresses and the subject have
    // their own fields above and are skipped.
    switch (f.loid) {
      case kJamSubMsgId: sub.kludges.push_back("MSGID: " + f.data); break;
      case kJamSubReplyId: sub.kludges.push_back("REPLY: " + f.data); break;
      case kJamSubPid: sub.kludges.push_back("PID: " + f.data); break;
      case kJamSubTrace: sub.kludges.push_back("Via " + f.data); break;
      case kJamSubFlags: sub.kludges.push_back("FLAGS " + f.data); break;
      case kJamSubTzUtc: sub.kludges.push_back("TZUTC: " + f.data); break;
      case kJamSubFtsKludge: sub.kludges.push_back(f.data); break;
      case kJamSubSeenBy: sub.seenby.push_back(f.data); break;
      case kJamSubPath: sub.path.push_back(f.data); break;
      default: break;
    }
  }
  // Inserted as whole ranges at the front, so the lines keep the order of their subfields.
  // Inserting them one at a time at the front would turn that order round.
  t.kludges.insert(t.kludges.begin(), sub.kludges.begin(), sub.kludges.end());
  t.seenby.insert(t.seenby.begin(), sub.seenby.begin(), sub.seenby.end());
  t.path.insert(t.path.begin(), sub.path.begin(), sub.path.end());
  settextlines(x, t);
  return x;
}

// Goes over the base in two directions: first through the header file from start to end, then
// through the index. Comparing the two shows index records that point nowhere and headers that no
// index record reaches. It only adds to the lists and leaves closing the base to the caller.
void jamcheck(const jambase& b, std::vector<std::string>& problems, std::vector<std::string>& notes) {
  direntry hs, ts, xs, ls;
  filestat(fsname(jamfilename(b.path, ".jhr")), hs);
  filestat(fsname(jamfilename(b.path, ".jdt")), ts);
  filestat(fsname(jamfilename(b.path, ".jdx")), xs);
  if (xs.size % kJamIdxSize) problems.push_back(".jdx ends in a partial record");
  std::string last = fsname(jamfilename(b.path, ".jlr"));
  if (fileexists(last) && filestat(last, ls) && ls.size % kJamLastSize)
    problems.push_back(".jlr ends in a partial record");
  // Filled by the walk below and used as the set of places where a header really starts. An index
  // offset into the middle of a header is thus found as well, since it matches no key.
  std::map<uint32_t, jammsghdr> at;  // header offset -> header
  uint32_t active = 0;
  uint64_t off = kJamBaseHdrSize;
  // Each header tells where the next one begins, so the walk can't go on behind one that can't be
  // read. The headers after it are then missing from the map, and further findings about the index
  // and the active count may follow from that single break.
  while (off < hs.size) {
    jammsghdr h;
    uint32_t next = 0;
    jamresult r = jamreadhdrat(b, static_cast<uint32_t>(off), h, &next);
    if (r != jamresult::kOk) {
      problems.push_back(strprintf(".jhr: header at %llu %s; the headers after it are not read",
                                   static_cast<unsigned long long>(off), jamresulttext(r)));
      break;
    }
    std::string m = strprintf("the header at %llu (#%u)", static_cast<unsigned long long>(off), h.msgnum);
    if (h.revision != kJamRevision) notes.push_back(m + strprintf(": revision %u", h.revision));
    // Added in 64 bits because both fields may be near the top of 32: 0xFFFFFFF0 + 0x20 would wrap
    // to 0x10 and pass, whereas here it is 0x100000010 and is reported.
    if (uint64_t{h.txtoffset} + h.txtlen > ts.size)
      problems.push_back(m + strprintf(": text %u+%u lies past the end of .jdt (%llu bytes)", h.txtoffset,
                                       h.txtlen, static_cast<unsigned long long>(ts.size)));
    // Deleted headers stay in the file but do not count as active. The total is compared with the
    // base header at the end.
    if (!(h.attr & kJamDeleted)) active++;
    at[static_cast<uint32_t>(off)] = std::move(h);
    off = next;
  }
  std::vector<jamidx> idx;
  jamreadidxs(b, b.hdr.basemsgnum, jamcount(b), idx);
  std::map<uint32_t, bool> indexed;  // header offsets the index points at
  for (size_t i = 0; i < idx.size(); i++) {
    uint32_t num = b.hdr.basemsgnum + static_cast<uint32_t>(i);
    const jamidx& x = idx[i];
    // An index record with this value has no message. The number stays used up, so the records
    // behind it keep theirs.
    if (x.hdroffset == kJamNone) continue;
    auto it = at.find(x.hdroffset);
    if (it == at.end()) {
      problems.push_back(strprintf("index record of #%u points at %u, where no header starts", num, x.hdroffset));
      continue;
    }
    // Marked only when a header really starts there. The loop below uses this to find headers that
    // are not deleted and that no index record leads to.
    indexed[x.hdroffset] = true;
    // The index position is the message's number; jamnntpd 1.3 on 64-bit
    // systems writes another one into the header, which readers pass over.
    if (it->second.msgnum != num)
      notes.push_back(strprintf("#%u: the header's MessageNumber field says %u", num, it->second.msgnum));
    // Readers find a message through its index position; the CRC only
    // speeds up the look for mail to a user (CrashMail II writes its own).
    if (x.usercrc != jamcrc(jamfieldtext(it->second, kJamSubReceiver)))
      notes.push_back(strprintf("#%u: the index's receiver CRC is not the format's CRC of the name", num));
  }
  for (const auto& kv : at)
    if (!(kv.second.attr & kJamDeleted) && !indexed.count(kv.first))
      problems.push_back(strprintf("the header at %u (#%u) is in no index record", kv.first, kv.second.msgnum));
  if (active != b.hdr.activemsgs)
    problems.push_back(strprintf("the base header counts %u active messages, the headers %u", b.hdr.activemsgs,
                                 active));
}

int jamverb(const std::string& verb, const std::vector<std::string>& args) {
  const char* use = "usage: velmaris-inspect jam bases DIR, jam list|check BASE, jam show BASE [NUMBER...]";
  if (args.empty() || (verb != "show" && args.size() != 1)) return fail(use);
  val r = val::obj();
  if (verb == "bases") {
    std::string dir = fsname(args[0]);
    std::vector<direntry> ents;
    if (!direxists(dir) || !findfiles(dir, "*.JHR", kFindFiles, ents)) return fail("no directory " + args[0]);
    std::sort(ents.begin(), ents.end(), [](const direntry& a, const direntry& b) { return a.name < b.name; });
    r.set("directory", args[0]);
    val rows = val::arr(true);
    for (const direntry& e : ents) {
      jambase b;
      // The extension is cut off because jamopen takes the base name without one.
      std::string base = pathjoin(dir, e.name.substr(0, e.name.size() - 4));
      jamresult res = jamopen(b, base, jamopenmode::kRead);
      val row = val::obj();
      row.set("base", e.name.substr(0, e.name.size() - 4));
      // A base that can't be opened keeps its row, with the reason as its state, so one damaged
      // base does not hide the others. Its header values are not looked at; both counts show 0.
      row.set("state", res == jamresult::kOk ? "ok" : jamresulttext(res));
      row.setu("index_records", res == jamresult::kOk ? jamcount(b) : 0);
      row.setu("active", res == jamresult::kOk ? b.hdr.activemsgs : 0);
      rows.push(std::move(row));
      jamclose(b);
    }
    r.set("bases", std::move(rows));
    print(r);
    return kGood;
  }
  std::vector<long> which;
  if (!numbers(args, 1, which)) return fail("jam show: message numbers are numbers");
  // Resolved once and used for the size test as well as for opening, so both look at the same
  // files.
  std::string base = jambasepath(args[0]);
  r.set("base", args[0]);
  // The index is read whole: one too long for that (a hole in the file
  // system, or more records than a base can number) is damage to report.
  direntry xs;
  if (filestat(fsname(jamfilename(base, ".jdx")), xs) && xs.size > kMaxRead) {
    std::string why = strprintf(".jdx: %llu bytes, too large to read whole", static_cast<unsigned long long>(xs.size));
    if (verb == "check") return checkresult(r, {why}, {}, "base damaged");
    return fail(args[0] + ": " + why);
  }
  jambase b;
  jamresult res = jamopen(b, base, jamopenmode::kRead);
  // The results are told apart because they end differently. A base that is absent or can't be
  // opened gives status 2 even for check, as nothing was examined. A header that was read but
  // refused is damage: check reports it with status 1, while the other verbs can't go on without
  // it and fail.
  if (res == jamresult::kNoMessage) return fail("no JAM base " + args[0] + " (no .jhr)");
  if (res == jamresult::kIoError) return fail(strprintf("can't open JAM base %s: %s", args[0].c_str(), syserror()));
  if (res != jamresult::kOk) {
    std::string why = strprintf(".jhr: base header %s", jamresulttext(res));
    if (verb == "check") return checkresult(r, {why}, {}, "base damaged");
    return fail(args[0] + ": " + why);
  }
  r.set("created", jamwhen(b.hdr.datecreated));
  r.setu("modification_counter", b.hdr.modcounter);
  r.setu("active", b.hdr.activemsgs);
  r.setu("first_number", b.hdr.basemsgnum);
  r.setu("index_records", jamcount(b));
  r.setb("password", b.hdr.passwordcrc != kJamNone);
  if (verb == "check") {
    std::vector<std::string> problems, notes;
    jamcheck(b, problems, notes);
    // Taken before the base is closed, because the summary is put together afterwards.
    uint32_t count = jamcount(b);
    jamclose(b);
    return checkresult(r, problems, notes,
                       strprintf("%u index records, %s", count, problems.empty() ? "base sound" : "base damaged"));
  }
  if (verb != "list" && verb != "show") {
    // From the successful open onwards each way out closes the base first, and a new early return
    // has to do the same.
    jamclose(b);
    return fail("jam: unknown verb " + verb);
  }
  val msgs = val::arr(verb == "list");
  std::vector<std::string> unreadable;
  std::vector<jamidx> idx;
  jamreadidxs(b, b.hdr.basemsgnum, jamcount(b), idx);
  for (size_t i = 0; i < idx.size(); i++) {
    uint32_t num = b.hdr.basemsgnum + static_cast<uint32_t>(i);
    // Numbers come from the position in the index, counted from the base's first number: with a
    // first number of 100 the third record is message 102. Records without a message are passed
    // over silently.
    if (!wanted(which, static_cast<long>(num)) || idx[i].hdroffset == kJamNone) continue;
    jammsghdr h;
    jamresult mr = jamreadhdrat(b, idx[i].hdroffset, h);
    if (mr != jamresult::kOk) {
      // Noted and passed over, so the remaining messages are still shown.
      unreadable.push_back(strprintf("#%u: header at %u %s", num, idx[i].hdroffset, jamresulttext(mr)));
      continue;
    }
    msgs.push(jammsgval(b, num, h, idx[i].hdroffset, verb == "show"));
  }
  jamclose(b);
  r.set("messages", std::move(msgs));
  if (!unreadable.empty()) r.set("unreadable", val::strs(unreadable));
  print(r);
  return kGood;
}

// ---------------------------------------------------------------------------
// The configured areas

std::string captured;  // console output of the configuration readers

// A configuration the readers refuse ends the program through the run's
// exit: what they said goes to standard error, and the status is the tool's.
void configexit(int) {
  // Capturing is switched off before the message is written. _Exit leaves without running exit
  // handlers or flushing streams, hence the explicit flush, and the reader that called the hook
  // never gets control back. The status it asked for is ignored.
  concapture(nullptr);
  std::fprintf(stderr, "velmaris-inspect: the configuration was not read:\n%s", captured.c_str());
  std::fflush(stderr);
  std::_Exit(kUsage);
}

const char* areatypename(int t) {
  switch (t) {
    case kPassThrough: return "passthru";
    case kMsgArea: return "msg";
    case kHudsonArea: return "hudson";
    case kSpitfireArea: return "spitfire";
    case kDollarArea: return "dollar";
    case kSyncArea: return "sync";
    case kJamArea: return "jam";
    default: return "unknown";
  }
}

// Messages an area holds now, "-" when its base cannot be read.
std::string areacount(const arearec& a, std::map<std::string, hudsonimage>& hudson) {
  std::string why;
  switch (a.type) {
    case kMsgArea: {
      std::vector<msgfileinfo> files;
      std::vector<std::string> odd;
      if (!msgfiles(fsname(a.path), files, odd)) return "-";
      return std::to_string(files.size());
    }
    case kHudsonArea: {
      // The area holds a position in the list of bases, and it is tested before use so that an
      // unmatched one gives "-".
      if (a.hudsonbase >= hudsonbases.size()) return "-";
      std::string dir = fsname(absolutepath(hudsonbases[a.hudsonbase].dir, run.startdir));
      auto it = hudson.find(dir);
      if (it == hudson.end()) {
        hudsonimage img;
        // A base that fails to load is not put into the map, so the next area on it tries again
        // and gets "-" as well.
        if (!loadbase(dir, img, why)) return "-";
        it = hudson.emplace(dir, std::move(img)).first;
      }
      // Boards run from 1 to kMaxBoards and the counts from 0, so board 1 reads the first count. A
      // number outside that range must not reach the array.
      return a.board >= 1 && a.board <= kMaxBoards ? std::to_string(it->second.info.board[a.board - 1]) : "-";
    }
    case kSpitfireArea: {
      sfimage img;
      if (!loadsfboard(fsname(absolutepath(cfg.sfmsgdir, run.startdir)), a.board, img, why)) return "-";
      return std::to_string(img.recs.size());
    }
    case kSyncArea: {
      syncplace sp;
      subimage sub;
      if (!findsync(cfg.syncdir, sp, why) || !loadsub(sp, a.path, sub, why)) return "-";
      return std::to_string(sub.entries.size());
    }
    case kJamArea: {
      jambase b;
      if (jamopen(b, jambasepath(a.path), jamopenmode::kRead) != jamresult::kOk) return "-";
      // Copied out before the base is closed.
      std::string n = std::to_string(b.hdr.activemsgs);
      jamclose(b);
      return n;
    }
    default: return "-";
  }
}

// Where an area lies, with the names as they are on disk.
std::string areawhere(const arearec& a) {
  switch (a.type) {
    case kHudsonArea:
      // Without a matching base the board number is still worth showing, so only the directory is
      // left out.
      if (a.hudsonbase >= hudsonbases.size()) return strprintf("board %u", a.board);
      return strprintf("%s board %u", fsname(absolutepath(hudsonbases[a.hudsonbase].dir, run.startdir)).c_str(),
                       a.board);
    case kSpitfireArea:
      return strprintf("%s board %u", fsname(absolutepath(cfg.sfmsgdir, run.startdir)).c_str(), a.board);
    case kSyncArea: return a.path + " in " + fsname(cfg.syncdir);
    case kMsgArea:
    case kJamArea: return fsname(a.path);
    // Types without a lookup of their own, such as passthru, show the path as configured.
    default: return a.path;
  }
}

int areasverb(const std::vector<std::string>& args) {
  if (args.size() > 1) return fail("usage: velmaris-inspect areas [CONFIG]");
  // The start directory and the look-only mark are set before the configuration is read. Relative
  // base directories are later resolved against this same start directory by areawhere and
  // areacount.
  run.startdir = currentdir();
  run.lookonly = true;
  if (!args.empty()) cfg.configname = args[0];
  // The hook and the capture must be in place before the first reader runs, since a refused
  // configuration leaves through the hook. On success the captured output is dropped, which keeps
  // reader messages out of the report.
  exithook = configexit;
  concapture(&captured);
  readconfig();
  cfg.tempfile.clear();  // the area table stays in memory: no file is made
  readareafile();
  // Both are taken back once the readers are done, so that what the base readers below do no
  // longer ends in configexit with its message about the configuration.
  concapture(nullptr);
  exithook = nullptr;

  val r = val::obj();
  r.set("configuration", cfg.configname);
  r.set("area_file", cfg.areafile);
  val rows = val::arr(true);
  // Lives as long as the walk, so areas that share a Hudson directory load it once.
  std::map<std::string, hudsonimage> hudson;
  for (arearec* a = firstarea(0); a; a = nextarea()) {
    arearec area = *a;  // the walk's record may be reused by the readers below
    val row = val::obj();
    row.set("tag", area.tag);
    row.set("type", areatypename(area.type));
    row.set("where", areawhere(area));
    row.setu("links", area.links.size());
    row.set("messages", areacount(area, hudson));
    rows.push(std::move(row));
  }
  r.set("areas", std::move(rows));
  print(r);
  return kGood;
}

// ---------------------------------------------------------------------------
// Duplicate signature files

const char* const kBuckets[] = {"A-E", "F-J", "K-O", "P-T", "U-Z"};

struct sigfile {
  std::string rel;   // as listed: "A-E/AREA.DUP"
  std::string path;
  bool crc = false;  // .DUP (else .SIG)
  uint64_t size = 0;
};

// Looks in the directory itself and in its five letter buckets. Results of the search are not
// tested, so a bucket that does not exist adds nothing and is no finding.
std::vector<sigfile> sigfiles(const std::string& dir) {
  std::vector<sigfile> out;
  auto scan = [&](const std::string& sub) {
    std::string d = sub.empty() ? dir : fsname(pathjoin(dir, sub));
    // The third character of the pattern, 'D' or 'S', also decides the record type of the files
    // found, so a further pattern has to keep that letter distinct.
    for (const char* pat : {"*.DUP", "*.SIG"}) {
      std::vector<direntry> ents;
      findfiles(d, pat, kFindFiles, ents);
      for (const direntry& e : ents)
        out.push_back(sigfile{sub.empty() ? e.name : sub + "/" + e.name, pathjoin(d, e.name),
                              pat[2] == 'D', e.size});
    }
  };
  scan("");
  for (const char* b : kBuckets) scan(b);
  // Sorted by the name shown, so the report does not depend on the order in which directories are
  // read.
  std::sort(out.begin(), out.end(), [](const sigfile& a, const sigfile& b) { return a.rel < b.rel; });
  return out;
}

// The extension alone decides the record size; the files are not asked for their type. list, check
// and show must all use this, or their record counts would differ.
size_t sigrecsize(bool crc) { return crc ? kDupRecSize : kSigRecSize; }

void sigcheck(const sigfile& f, std::vector<std::string>& problems, std::vector<std::string>& notes) {
  size_t rs = sigrecsize(f.crc);
  // The records have no header or count in front of them, so a remainder in the length is the one
  // sign of a file cut short.
  if (f.size % rs)
    problems.push_back(strprintf("%s: %llu bytes, a record of %zu cut short", f.rel.c_str(),
                                 static_cast<unsigned long long>(f.size), rs));
  size_t slash = f.rel.find('/');
  if (slash != std::string::npos) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(f.rel[slash + 1])));
    std::string b = f.rel.substr(0, slash);
    if (c < b[0] || c > b[2]) notes.push_back(f.rel + ": in the bucket of other letters");
  }
}

// A file and a directory both end up in files, so list and check run the same loop for either.
// Those two work from names and sizes and never open a signature file; only show reads one.
int dupesverb(const std::string& verb, const std::vector<std::string>& args) {
  const char* use = "usage: velmaris-inspect dupes list SIGDIR, dupes show FILE, dupes check SIGDIR|FILE";
  if (args.size() != 1) return fail(use);
  std::string path = fsname(args[0]);
  val r = val::obj();
  std::vector<sigfile> files;
  if (fileexists(path)) {
    direntry st;
    filestat(path, st);
    std::string up = strupper(path);
    // The type has to be known from the name, because without it there is no record size. Letter
    // case does not matter, and a file with another extension is refused.
    bool crc = up.size() >= 4 && up.compare(up.size() - 4, 4, ".DUP") == 0;
    bool sum = up.size() >= 4 && up.compare(up.size() - 4, 4, ".SIG") == 0;
    if (!crc && !sum) return fail(args[0] + " is no .DUP or .SIG file");
    files.push_back(sigfile{args[0], path, crc, st.size});
    r.set("file", args[0]);
  } else if (direxists(path)) {
    if (verb == "show") return fail(use);
    files = sigfiles(path);
    r.set("sigdir", args[0]);
  } else {
    return fail("no file or directory " + args[0]);
  }

  if (verb == "list" || verb == "check") {
    val rows = val::arr(true);
    std::vector<std::string> problems, notes;
    uint64_t total = 0;
    for (const sigfile& f : files) {
      size_t rs = sigrecsize(f.crc);
      val row = val::obj();
      row.set("file", f.rel);
      row.set("method", f.crc ? "crc" : "sum");
      // Whole records and the bytes left over are given separately: with records of 4 bytes, a
      // file of 10 would show 2 records and 2 extra bytes.
      row.setu("records", f.size / rs);
      row.setu("extra_bytes", f.size % rs);
      rows.push(std::move(row));
      sigcheck(f, problems, notes);
      total += f.size / rs;
    }
    if (verb == "check")
      return checkresult(r, problems, notes,
                         strprintf("%zu files, %llu signatures, %s", files.size(),
                                   static_cast<unsigned long long>(total),
                                   problems.empty() ? "sound" : "damaged"));
    r.set("files", std::move(rows));
    print(r);
    return kGood;
  }
  // Only show is left to accept here. A directory was refused for it above, so files holds exactly
  // the file named.
  if (verb != "show" || files.size() != 1) return fail(use);
  const sigfile& f = files[0];
  std::string data, why;
  if (!readwhole(f.path, data, why)) return fail(why);
  size_t rs = sigrecsize(f.crc);
  r.set("method", f.crc ? "crc" : "sum");
  r.setu("records", data.size() / rs);
  r.setu("extra_bytes", data.size() % rs);
  val rows = val::arr(true);
  // Stops before a partial record at the end, which appears only as extra_bytes.
  for (size_t off = 0; off + rs <= data.size(); off += rs) {
    val row = val::obj();
    row.setu("record", off / rs);
    // The two types have different columns. One file has one type, so all rows of the table still
    // agree.
    if (f.crc) {
      row.set("crc", hex(decodeduprec(bytes(data) + off), 8));
    } else {
      sigrec s;
      decodesigrec(bytes(data) + off, s);
      row.set("sum", hex(s.sum, 4));
      // Shown both as the stored number and as local time, since the number is what has to be
      // compared between two files.
      row.setu("date_value", s.date);
      row.set("date", timetext(s.date));
    }
    rows.push(std::move(row));
  }
  r.set("signatures", std::move(rows));
  print(r);
  return kGood;
}

// ---------------------------------------------------------------------------
// The resume record and the toss journal

// A file named on the command line, or the file of that name in a directory.
std::string fileordir(const std::string& arg, const char* name) {
  // A directory gets the file name added, and anything else is taken as the file itself, including
  // a path that does not exist; reading it then gives the reason.
  std::string p = fsname(arg);
  return direxists(p) ? fsname(pathjoin(p, name)) : p;
}

// Accepts 1 to 8 characters, then an optional extension of up to 3, with no blanks, control bytes,
// path signs or bytes from 0x7F up. 00000001.PKT passes. A.B.C fails, because the part behind the
// first dot holds another one, and ../X fails with an empty stem. The record's name thus can't
// lead out of its directory.
bool plainpacketname(const std::string& n) {
  size_t dot = n.find('.');
  std::string stem = n.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : n.substr(dot + 1);
  auto ok = [](const std::string& s) {
    for (unsigned char c : s)
      if (c <= ' ' || c == '/' || c == '\\' || c == '.' || c == ':' || c >= 0x7F) return false;
    return true;
  };
  return !stem.empty() && stem.size() <= 8 && ext.size() <= 3 && ok(stem) && ok(ext);
}

int resumeverb(const std::string& verb, const std::vector<std::string>& args) {
  if (args.size() != 1 || (verb != "show" && verb != "check"))
    return fail("usage: velmaris-inspect resume show|check FILE|INBOUND");
  std::string path = fileordir(args[0], kResumeFile);
  std::string data, why;
  if (!readwhole(path, data, why)) return fail(why);
  val r = val::obj();
  r.set("file", path);
  r.setu("size", data.size());
  std::vector<std::string> problems, notes;
  if (data.size() != kResumeSize)
    problems.push_back(strprintf("%zu bytes, not %zu: a run takes it as damaged", data.size(), kResumeSize));
  // A file that is too long is reported as damaged, but its first kResumeSize bytes are still
  // decoded for display. A shorter one is not decoded, since the decoder would read past its end.
  if (data.size() >= kResumeSize) {
    std::string name;
    uint32_t offset = 0;
    decoderesume(bytes(data), name, offset);
    r.set("packet", name);
    r.setu("offset", offset);
    // The packet is looked for beside the resume record, and only after the name has passed this
    // test; for a refused name the packet_present field is left out.
    if (!plainpacketname(name))
      problems.push_back("\"" + plain(name) + "\" is no plain packet name: a run ignores the record");
    else
      r.setb("packet_present", fileexists(fsname(pathjoin(pathdir(path), name))));
  }
  if (verb == "check")
    return checkresult(r, problems, notes, problems.empty() ? "resume record sound" : "resume record damaged");
  r.set("damage", val::strs(problems));
  print(r);
  return kGood;
}

int journalverb(const std::string& verb, const std::vector<std::string>& args) {
  if (args.size() != 1 || (verb != "show" && verb != "check"))
    return fail("usage: velmaris-inspect journal show|check FILE|STARTDIR");
  std::string path = fileordir(args[0], kJournalFile);
  if (!fileexists(path)) return fail("no file " + path);
  journalview j;
  std::string why;
  val r = val::obj();
  r.set("file", path);
  std::vector<std::string> problems, notes;
  if (!journalinspect(path, j, why)) {
    // The beginning of the reason separates two cases: "can't ..." means the file could not be
    // read, which gives status 2, and any other reason means its content was refused, which is
    // damage to report. Rewording such a message in journalinspect would change the exit status
    // here.
    if (why.compare(0, 6, "can't ") == 0) return fail(why);
    problems.push_back(why + ": a run ignores the journal and starts a new one");
  } else {
    r.setu("size", j.size);
    r.setb("new", j.blank);
    r.set("state", j.state);
    r.setu("sequence", j.seq);
    r.set("packet", j.name);
    r.setu("offset", j.offset);
    val id = val::obj();
    id.setu("device", j.id.dev);
    id.setu("inode", j.id.ino);
    id.setu("size", j.id.size);
    id.set("header_crc", hex(j.id.hdrcrc, 8));
    r.set("packet_identity", std::move(id));
    val notesv = val::arr();
    for (const journalnoteview& n : j.notes) {
      val x = val::obj();
      x.setu("at", n.at);
      x.set("kind", n.kind);
      x.set("path", n.path);
      // A "pair" note uses the same two members for other things: dev holds a file size and ino
      // the CRC of the first bytes. Printing them under the names of the other branch would
      // mislead, so each kind sets its own keys.
      if (std::strcmp(n.kind, "pair") == 0) {
        x.set("temporary", n.temp);
        x.setu("file_size", n.dev);
        x.set("first_bytes_crc", hex(n.ino, 8));
      } else {
        x.setu("device", n.dev);
        x.setu("inode", n.ino);
        x.setn("length", n.len);
        x.setn("offset", n.off);
        x.setu("saved_bytes", n.datalen);
        if (n.after) x.setb("with_new_bytes", true);
      }
      // Reported as a problem and still added to the list, so its place and fields can be looked
      // at.
      if (std::strcmp(n.kind, "unknown") == 0) problems.push_back(strprintf("note at %llu of an unknown kind",
                                                                             static_cast<unsigned long long>(n.at)));
      notesv.push(std::move(x));
    }
    r.set("notes", std::move(notesv));
    // An open journal is what an interrupted run leaves behind and has a defined way to be undone,
    // so it is a remark and the check still ends with status 0.
    if (std::strcmp(j.state, "open") == 0)
      notes.push_back(strprintf("a message was being tossed or exported: the next run undoes its %zu change(s)",
                                j.notes.size()));
  }
  if (verb == "check")
    return checkresult(r, problems, notes, problems.empty() ? "journal sound" : "journal damaged");
  r.set("damage", val::strs(problems));
  if (!notes.empty()) r.set("remarks", val::strs(notes));
  print(r);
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
    "  areas [CONFIG]              every area of the configuration (default\n"
    "                              Velmaris.Cfg; run it where velmaris runs): tag,\n"
    "                              base type, where it lies, links, messages it holds\n"
    "\n"
    "  packet show FILE            the packet header and every message: header\n"
    "                              fields, AREA, control lines, text, SEEN-BY, PATH\n"
    "  packet list FILE            the header and one line per message\n"
    "  packet check FILE           the packet's structure (\"pkt\" for \"packet\" too)\n"
    "\n"
    "  msg list DIR                one line per message of a *.MSG directory\n"
    "  msg show DIR [NUMBER...]    header and text of the messages (all without NUMBER)\n"
    "  msg check DIR               every n.MSG holds a whole header, no number twice\n"
    "                              (the zone and point words hold the date and time\n"
    "                              written unless USEMSGZONE: shown as numbers)\n"
    "\n"
    "  hudson boards DIR           active messages per board (MSGINFO.BBS)\n"
    "  hudson list DIR [BOARD]     one line per header record\n"
    "  hudson show DIR [NUMBER...] every header field and the text (all without NUMBER)\n"
    "  hudson headers DIR          the same as show for every message\n"
    "  hudson check DIR            the five files agree with each other\n"
    "\n"
    "  spitfire boards DIR         the boards SFMSGnn of a Spitfire directory (SFMSGDIR)\n"
    "  spitfire list DIR BOARD     one line per message of a board\n"
    "  spitfire show DIR BOARD [NUMBER...]\n"
    "                              pointer record fields and the text\n"
    "  spitfire check DIR [BOARD]  pointer, index and text files agree (every board\n"
    "                              without BOARD)\n"
    "\n"
    "  sync subs SYNCDIR           the sub-boards with an index (SYNCDIR as configured,\n"
    "                              or its CTRL directory; read through MAIN.CFG)\n"
    "  sync list SYNCDIR CODE      one line per index entry of a sub-board\n"
    "  sync show SYNCDIR CODE [ENTRY...]\n"
    "                              index entries (1 is the first) and their message files\n"
    "  sync check SYNCDIR [CODE]   the index and the message files agree\n"
    "\n"
    "  jam bases DIR               the JAM bases (.jhr files) of a directory\n"
    "  jam list BASE               one line per message of a base (BASE: its path\n"
    "                              without an extension, or one of its files)\n"
    "  jam show BASE [NUMBER...]   header fields, every subfield and the text\n"
    "  jam check BASE              headers, index, texts and the active count agree\n"
    "\n"
    "  dupes list SIGDIR           the signature files (.DUP, .SIG) and their records\n"
    "  dupes show FILE             every signature of one file\n"
    "  dupes check SIGDIR|FILE     no record cut short\n"
    "\n"
    "  resume show|check FILE|DIR  the resume record VELMARIS.MAX (DIR: the inbound)\n"
    "  journal show|check FILE|DIR the toss journal VELMARIS.JNL (DIR: the start\n"
    "                              directory): its state, packet and undo notes\n"
    "\n"
    "Options (anywhere on the line):\n"
    "  --json                      the report as one JSON object instead of text\n"
    "  --help                      this text\n"
    "\n"
    "Output: one \"name: value\" line per field, lists and records indented below\n"
    "their name, tables with a heading line; control bytes show as ^A and the\n"
    "like, other bytes as they are. The hudson verbs print the text velmaris-hudson\n"
    "printed. In JSON the names are the same with \"_\" for each blank; texts are\n"
    "arrays of lines, and a byte 128-255 of a text becomes the character U+0080-\n"
    "U+00FF of that value (encode as Latin-1 to get the bytes back). A check adds\n"
    "\"sound\" (true/false), \"problems\" (what is broken), \"remarks\" (odd but\n"
    "harmless) and \"summary\". show and list give what can still be read of a\n"
    "damaged file, with its damage, and end with status 0.\n"
    "\n"
    "Exit status: 0 done (check: the base is sound), 1 check found damage,\n"
    "2 wrong usage or a file that cannot be read.\n";

}  // namespace

// Sorts the words into options and arguments, then hands everything behind KIND and VERB to the
// verb function, whose return value becomes the exit status. Each verb checks its own number of
// arguments, so main only makes sure that a kind and a verb are there.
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
      // Reached only while KIND or VERB is still missing. Behind them a word that starts with "-"
      // counts as an argument, so a file name or a number of that form can be given; --json and
      // --help are still recognised there. A single "-" is an argument in either place.
      std::fputs(kHelp, stderr);
      return fail("unknown option " + a);
    } else {
      args.push_back(a);
    }
  }
  // areas is the one kind that may stand alone, as it has no verb and its configuration name is
  // optional.
  if (args.size() < 2 && !(args.size() == 1 && args[0] == "areas")) {
    std::fputs(kHelp, stderr);
    return kUsage;
  }
  if (!args.empty() && args[0] == "areas")
    return areasverb(std::vector<std::string>(args.begin() + 1, args.end()));
  // areas has been dealt with above, so two arguments are certain from here on; reading args[1]
  // any earlier would fail for a lone "areas".
  std::string kind = args[0], verb = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (kind == "packet" || kind == "pkt") return packetverb(verb, rest);
  if (kind == "msg") return msgverb(verb, rest);
  if (kind == "hudson") return hudsonverb(verb, rest);
  if (kind == "spitfire") return spitfireverb(verb, rest);
  if (kind == "sync") return syncverb(verb, rest);
  if (kind == "jam") return jamverb(verb, rest);
  if (kind == "dupes") return dupesverb(verb, rest);
  if (kind == "resume") return resumeverb(verb, rest);
  if (kind == "journal") return journalverb(verb, rest);
  std::fputs(kHelp, stderr);
  return fail("unknown kind " + kind);
}
