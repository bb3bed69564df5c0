// Purging Hudson bases by age and number (PurgeInfo limits), in place or
// with packing the headers and text into new files.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "config/purgeinfo.h"
#include "msgbase/hudson/maint.h"
#include "platform/platform.h"
#include "run/jobs.h"
#include "run/log.h"
#include "run/runstate.h"
#include "support/bfile.h"
#include "support/strutil.h"

namespace {

constexpr size_t kPurgeChunk = 25;      // header records read at a time
constexpr size_t kCopyBlocks = 190;     // text blocks copied at a time
constexpr int kUnset = -1;              // limit not given by the configuration

// The board of base `base` that a word of the PurgeInfo block or a GroupDef
// line names; 0 when it names none there.
int resolveboard(int base, const std::string& word) {
  if (strieq(word, "Netmail")) return base == 0 ? cfg.netboard : 0;
  if (arearec* a = findarea(word))
    return a->type == kHudsonArea && a->hudsonbase == base ? a->board : 0;
  size_t at = word.find('@');
  int board = std::atoi(word.substr(0, at).c_str());
  if (at == std::string::npos) {
    if (base != 0) return 0;
  } else if (hudsondir(word.substr(at + 1)) != base) {
    return 0;
  }
  return board >= 1 && board <= kMaxBoards ? board : 0;
}

void setlimits(purgelimits& lim, int board, int msgs, int days) {
  if (board < 1 || board > kMaxBoards) return;
  lim.maxmsgs[board - 1] = msgs;
  lim.maxdays[board - 1] = days;
}

}  // namespace

void getpurgeinfo(int base, purgelimits& lim) {
  for (int b = 0; b < kMaxBoards; b++) lim.maxmsgs[b] = lim.maxdays[b] = kUnset;
  purgeinfo info = readpurgeinfo();
  for (const purgerule& r : info.rules) setlimits(lim, resolveboard(base, r.word), r.msgs, r.days);
  for (int b = 0; b < kMaxBoards; b++) {
    if (lim.maxmsgs[b] == kUnset) lim.maxmsgs[b] = info.defmsgs;
    if (lim.maxdays[b] == kUnset) lim.maxdays[b] = info.defdays;
  }
}

namespace {

// MSGINFO.BBS of the current directory, read with others kept out; false when
// it cannot be opened.
bool readinfo(msginfo& info) {
  int h = shareopen("MSGINFO.BBS", kRead, kDenyAll);
  if (h < 0) return false;
  uint8_t rec[kInfoSize] = {};
  long got = readat(h, 0, rec, sizeof rec);
  fileclose(h);
  decodeinfo(rec, info);
  return got >= 0;
}

[[noreturn]] void openfailed(const std::string& dir, const char* job) {
  conmsg(" Error opening message base!!\n");
  logmsg(1, "Error opening msgbase %s in %s()", dir.c_str(), job);
  vexit(3);
}

[[noreturn]] void readfailed(const char* file, const char* job) {
  conmsg(" Error reading %s!!\n", file);
  logmsg(1, "Error reading %s in %s()", file, job);
  vexit(3);
}

[[noreturn]] void writefailed(const char* file, const char* job) {
  conmsg(" Error writing %s!!\n", file);
  logmsg(1, "Error writing %s in %s()", file, job);
  vexit(3);
}

void progress(long count) {
  if (count % static_cast<long>(kPurgeChunk) == 0 && !cfg.quiet) conmsg("\r %ld...", count);
}

uint8_t chunk[kPurgeChunk * kHdrSize];
uint8_t copybuf[kCopyBlocks * kBlockSize];

}  // namespace

namespace {

// The files of a purge or pack: the old headers (and text) read, the three
// index files held, and the new files that replace them all in one step.
struct rebuildfiles {
  int hdr = -1;           // MSGHDR.BBS
  int txt = -1;           // MSGTXT.BBS, packing only
  std::vector<int> held;  // MSGIDX.BBS, MSGTOIDX.BBS, MSGINFO.BBS
  newfile newhdr, newtxt;
  indexbuild build;
  std::vector<newfile*> news() {
    std::vector<newfile*> v = build.news();
    v.push_back(&newhdr);
    if (newtxt.h >= 0) v.push_back(&newtxt);
    return v;
  }
  void closeall() {
    if (hdr >= 0) fileclose(hdr);
    if (txt >= 0) fileclose(txt);
    hdr = txt = -1;
    releasefiles(held);
  }
  // Deletes the new files and closes everything; the base stays as it was.
  void giveup() {
    dropnew(news());
    closeall();
  }
  // Opens the files of the base in the current directory; false when one
  // cannot be opened or created. MSGINFO.BBS is read into `info` first.
  bool open(bool packing, msginfo& info) {
    hdr = shareopen("MSGHDR.BBS", kRead, kDenyAll);
    if (hdr < 0) return false;
    if (packing && (txt = shareopen("MSGTXT.BBS", kRead, kDenyAll)) < 0) return false;
    if (!readinfo(info)) return false;
    if (!holdfiles({"MSGIDX.BBS", "MSGTOIDX.BBS", "MSGINFO.BBS"}, held)) return false;
    if (!createnew(newhdr, "MSGHDR.BBS") || (packing && !createnew(newtxt, "MSGTXT.BBS")))
      return false;
    return build.begin();
  }
  // Indexes a record and appends it to MSGHDR.NEW.
  void append(uint8_t* rec, const char* job) {
    bool repaired = false;
    const char* bad = build.add(rec, repaired);
    if (!bad && !filewriteall(newhdr.h, rec, kHdrSize)) bad = "MSGHDR.NEW";
    if (bad) {
      giveup();
      writefailed(bad, job);
    }
  }
  // Writes the rest of the index and puts the new files in place; ends the
  // run when they cannot be.
  void finish(const std::string& dir, const char* job) {
    if (const char* bad = build.finish()) {
      giveup();
      writefailed(bad, job);
    }
    placed done = putinplace(news());
    closeall();
    if (done == kPlacedAll) return;
    if (done == kPlacedNone)
      conmsg(" Can't put the new base files in place; base left as it was!!\n");
    else
      conmsg(" Can't put all new base files in place; the next run finishes it!!\n");
    logmsg(1, "Can't replace the files of %s in %s()", dir.c_str(), job);
    vexit(3);
  }
};

}  // namespace

// Purging marks messages deleted in a new MSGHDR.BBS, put in place with the
// index rebuilt from it, so that a run stopped anywhere leaves the base as it
// was or purged as a whole.
void purgeonly() {
  for (size_t i = 0; i < hudsonbases.size() && !hudsonbases[i].dir.empty(); i++) {
    int base = static_cast<int>(i);
    std::string dir = hudsonbases[i].dir;  // the table may grow while the limits are read
    enterdir(dir);
    conmsg("\n Purging Hudson base (%s) without packing...\n", dir.c_str());
    purgelimits lim;
    getpurgeinfo(base, lim);
    purgecounts cnt;
    msginfo info;
    rebuildfiles f;
    if (!f.open(false, info)) {
      f.giveup();
      openfailed(dir, "purgeonly");
    }
    int64_t bytes = filelength(f.hdr);
    unsigned records =
        bytes > 0 ? static_cast<unsigned>(bytes / static_cast<int64_t>(kHdrSize)) : 0;
    conmsg(" Purging message base (%u messages, %u active)...\n", records, info.active);
    logmsg(2, "Purging base, %u of %u msgs active", info.active, records);
    int64_t pos = 0;
    long count = 0;
    for (;;) {
      if (breakpressed()) {
        f.giveup();
        leavedir();
        vexit(0);
      }
      long got = readat(f.hdr, pos, chunk, sizeof chunk);
      if (got < 0) {
        f.giveup();
        readfailed("MSGHDR.BBS", "purgeonly");
      }
      size_t n = static_cast<size_t>(got) / kHdrSize;
      if (n == 0) break;
      count += static_cast<long>(n);
      progress(count);
      for (size_t r = 0; r < n; r++) {
        uint8_t* rec = chunk + r * kHdrSize;
        purgetest(rec, lim, info, cnt);
        f.append(rec, "purgeonly");
      }
      pos += static_cast<int64_t>(n * kHdrSize);
    }
    f.finish(dir, "purgeonly");
    addpurgecounts(base, cnt);
    conmsg("\n %d messages purged from base\n", static_cast<int>(cnt.total));
    logmsg(2, "%d messages purged from %s", static_cast<int>(cnt.total), dir.c_str());
    leavedir();
  }
}

namespace {

// The drive letter a base directory lies on.
char driveof(const std::string& dir) {
  if (dir.size() >= 2 && dir[1] == ':') return static_cast<char>(std::toupper(dir[0]));
  return 'C';
}

// Deletes the backups that earlier packs and re-indexes may have left; a
// backup whose base file is missing is the only copy and stays.
void dropbackups() {
  std::vector<direntry> old;
  if (!findfiles(".", "MSG*.BAK", kFindFiles, old)) return;
  for (const direntry& e : old) {
    std::string bbs = e.name.substr(0, e.name.size() - 4) + ".BBS";
    if (fileexists(bbs)) removefile(e.name);
  }
}

// Bytes of text the active headers point at, as far as MSGTXT.BBS holds them,
// counted once per header: what a pack copies at most. More than the file
// itself only where texts overlap.
int64_t textcopied(int64_t txtbytes) {
  int h = shareopen("MSGHDR.BBS", kRead, kDenyNone);
  if (h < 0) return 0;
  uint32_t oldblocks = static_cast<uint32_t>((txtbytes + static_cast<int64_t>(kBlockSize) - 1) /
                                             static_cast<int64_t>(kBlockSize));
  int64_t blocks = 0;
  for (int64_t pos = 0;;) {
    long got = readat(h, pos, chunk, sizeof chunk);
    size_t n = got > 0 ? static_cast<size_t>(got) / kHdrSize : 0;
    if (n == 0) break;
    for (size_t r = 0; r < n; r++) {
      const uint8_t* rec = chunk + r * kHdrSize;
      if (rec[kRawMsgAttr] & kMaDeleted) continue;
      uint32_t start = get16(rec + kRawStart), count = get16(rec + kRawBlocks);
      uint32_t there = start >= oldblocks ? 0 : oldblocks - start;
      blocks += count < there ? count : there;
    }
    pos += static_cast<int64_t>(n * kHdrSize);
  }
  fileclose(h);
  return blocks * static_cast<int64_t>(kBlockSize);
}

// Room for a copy of the headers and the text; false (with the notice) when
// the drive has too little.
bool enoughspace(const std::string& dir) {
  int64_t hdr = sizeoffile("MSGHDR.BBS"), txt = sizeoffile("MSGTXT.BBS");
  if (hdr < 0) hdr = 0;
  if (txt < 0) txt = 0;
  int64_t copied = textcopied(txt);
  long need = static_cast<long>(hdr + (copied > txt ? copied : txt));
  conmsg("\n Packing may require up to %ld bytes of free disk space.\n", need);
  uint64_t freebytes = 0;
  uint32_t cluster = 0;
  char drive = driveof(dir);
  if (!diskfree(".", freebytes, cluster) || cluster == 0) cluster = 1;
  uint64_t freeclusters = freebytes / cluster;
  uint64_t needclusters = static_cast<uint64_t>(need) / cluster;
  if (freeclusters < needclusters) {
    conmsg(" Can't pack Hudson base %s -- not enough free space!\n", dir.c_str());
    logmsg(1, "Not enough space on drive %c to pack msgbase %s", drive, dir.c_str());
    return false;
  }
  if (freeclusters == needclusters)
    conmsg(" You've got enough space, barely.\n");
  else
    conmsg(" You've got plenty of space on drive %c.\n", drive);
  return true;
}

// Most text blocks a base can address: start blocks are 16-bit.
constexpr uint32_t kMaxTextBlocks = 65535;

// Copies `blocks` text blocks from block `start` of MSGTXT.BBS to the end of
// MSGTXT.NEW.
void copytext(rebuildfiles& f, uint32_t start, uint32_t blocks) {
  int64_t off = static_cast<int64_t>(start) * static_cast<int64_t>(kBlockSize);
  while (blocks > 0) {
    uint32_t run = blocks < kCopyBlocks ? blocks : static_cast<uint32_t>(kCopyBlocks);
    size_t want = run * kBlockSize;
    long got = readat(f.txt, off, copybuf, want);
    if (got < 0) {
      f.giveup();
      readfailed("MSGTXT.BBS", "packbase");
    }
    // The end of a file cut inside a block reads as an empty rest.
    std::memset(copybuf + got, 0, want - static_cast<size_t>(got));
    if (!filewriteall(f.newtxt.h, copybuf, want)) {
      f.giveup();
      writefailed("MSGTXT.NEW", "packbase");
    }
    off += static_cast<int64_t>(want);
    blocks -= run;
  }
}

}  // namespace

// Every header that stays gets a copy of its own text, however the old
// headers' start blocks lay: texts that overlapped are no longer shared, and
// of a text reaching past the end of MSGTXT.BBS the blocks that are there are
// kept. A base whose texts would need more blocks than a start block can
// address is not packed.
void packbase() {
  for (size_t i = 0; i < hudsonbases.size() && !hudsonbases[i].dir.empty(); i++) {
    int base = static_cast<int>(i);
    std::string dir = hudsonbases[i].dir;
    enterdir(dir);
    dropbackups();
    if (!enoughspace(dir)) {
      leavedir();
      return;
    }
    purgelimits lim;
    getpurgeinfo(base, lim);
    purgecounts cnt;
    msginfo info;
    rebuildfiles f;
    if (!f.open(true, info)) {
      f.giveup();
      openfailed(dir, "packbase");
    }
    int64_t oldhdr = filelength(f.hdr), oldtxt = filelength(f.txt);
    uint32_t oldblocks = static_cast<uint32_t>((oldtxt + static_cast<int64_t>(kBlockSize) - 1) /
                                               static_cast<int64_t>(kBlockSize));
    unsigned records =
        oldhdr > 0 ? static_cast<unsigned>(oldhdr / static_cast<int64_t>(kHdrSize)) : 0;
    conmsg(" Purging/packing Hudson base %s (%u messages, %u active)...\n", dir.c_str(), records,
           info.active);
    logmsg(2, "Purging and packing %s, %u of %u msgs active", dir.c_str(), info.active, records);
    uint32_t nextblock = 0;
    unsigned cut = 0;  // texts reaching past the end of MSGTXT.BBS
    int64_t pos = 0;
    long count = 0;
    for (;;) {
      if (breakpressed()) {
        f.giveup();
        leavedir();
        vexit(0);
      }
      long got = readat(f.hdr, pos, chunk, sizeof chunk);
      if (got < 0) {
        f.giveup();
        readfailed("MSGHDR.BBS", "packbase");
      }
      size_t n = static_cast<size_t>(got) / kHdrSize;
      if (n == 0) break;
      count += static_cast<long>(n);
      progress(count);
      for (size_t r = 0; r < n; r++) {
        uint8_t* rec = chunk + r * kHdrSize;
        purgetest(rec, lim, info, cnt);
        if (rec[kRawMsgAttr] & kMaDeleted) continue;
        uint32_t start = get16(rec + kRawStart), blocks = get16(rec + kRawBlocks);
        uint32_t there = start >= oldblocks ? 0 : oldblocks - start;
        if (blocks > there) {
          blocks = there;
          cut++;
        }
        if (nextblock + blocks > kMaxTextBlocks) {
          f.giveup();
          conmsg("\n Can't pack Hudson base %s -- the texts don't fit in MSGTXT.BBS!!\n",
                 dir.c_str());
          logmsg(1, "Texts of %s need more than %u blocks, not packed", dir.c_str(),
                 static_cast<unsigned>(kMaxTextBlocks));
          vexit(3);
        }
        copytext(f, start, blocks);
        put16(rec + kRawStart, static_cast<uint16_t>(nextblock));
        put16(rec + kRawBlocks, static_cast<uint16_t>(blocks));
        f.append(rec, "packbase");
        nextblock += blocks;
      }
      pos += static_cast<int64_t>(n * kHdrSize);
    }
    if (cut) {
      conmsg(
          "\n %u message texts reached past the end of MSGTXT.BBS; kept as far as they were"
          " there\n",
          cut);
      logmsg(1, "%u texts past the end of MSGTXT.BBS in %s cut short", cut, dir.c_str());
    }
    int64_t newhdr = filelength(f.newhdr.h), newtxt = filelength(f.newtxt.h);
    f.finish(dir, "packbase");
    addpurgecounts(base, cnt);
    long freed = static_cast<long>(oldhdr + oldtxt - newhdr - newtxt);
    conmsg("\n Message base packed, %ld bytes freed\n", freed);
    logmsg(2, "%ld bytes freed by pack/purge (%s)", freed, dir.c_str());
    leavedir();
  }
}
