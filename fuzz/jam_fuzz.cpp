// Fuzz target: a hostile JAM base. The .jhr, .jdt, .jdx and .jlr files of
// echo area JAM.ECHO (which is also the JAMNETMAIL base) come from the
// input; every message of it is read through the codec, then a whole run
// tosses a packet into it whose messages answer MSGIDs the base may hold.
// Then, by the job byte, the base is scanned, purged and packed as it stands.
// Input: job byte (bit 0: no toss; bit 5: -ES -NS; bit 6: -PO; bit 7: -P;
// bits 1, 3 and 4 add configuration lines), then the four files (harness
// split).
#include <string>
#include <vector>

#include "harness.h"
#include "msgbase/jam/jam.h"
#include "system.h"

namespace {

std::string w16(unsigned v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// A packet from 2:250/2 with three echomails for JAM.ECHO that answer
// MSGIDs of earlier messages and of each other, and a netmail to the sysop.
std::string jampacket() {
  std::string p;
  for (unsigned v : {2u, 1u, 1993u, 2u, 5u, 14u, 7u, 59u, 0u, 2u, 250u, 250u}) p += w16(v);
  p += std::string("\xfe\x00", 2) + std::string(8, '\0');
  for (unsigned v : {2u, 2u, 0u, 0x0100u}) p += w16(v);
  p += std::string(2, '\0');
  for (unsigned v : {1u, 2u, 2u, 0u, 0u}) p += w16(v);
  p += std::string(4, '\0');
  auto message = [&](const std::string& to, const std::string& text) {
    for (unsigned v : {2u, 2u, 1u, 250u, 250u, 0u, 0u}) p += w16(v);
    for (const std::string& s : {std::string("05 Mar 93  14:07:59"), to, std::string("Joe Sender"),
                                 std::string("Subject"), text}) {
      p += s;
      p.push_back('\0');
    }
  };
  for (int i = 0; i < 3; i++)
    message("All", "AREA:JAM.ECHO\r\x01MSGID: 2:250/2 0000000" + std::to_string(i + 1) +
                       "\r\x01REPLY: 2:250/2 0000000" + std::to_string(i) + "\rHello\r" +
                       "--- test\r * Origin: far (2:250/2)\rSEEN-BY: 250/2\r\x01PATH: 250/2\r");
  message("Test Sysop", "\x01INTL 2:250/1 2:250/2\r\x01REPLY: 2:250/2 00000001\rNetmail\r");
  return p + std::string(2, '\0');
}

void readall(const std::string& path) {
  jambase b;
  if (jamopen(b, path, jamopenmode::kRead) != jamresult::kOk) return;
  uint32_t n = jamcount(b);
  for (uint32_t i = 0; i < n && i < 2000; i++) {
    jammsghdr h;
    std::string text;
    if (jamreadmsg(b, b.hdr.basemsgnum + i, h) == jamresult::kOk) jamreadtext(b, h, text);
  }
  uint32_t off = static_cast<uint32_t>(kJamBaseHdrSize);
  for (int i = 0; i < 2000; i++) {
    jammsghdr h;
    uint32_t next = 0;
    if (jamreadhdrat(b, off, h, &next) != jamresult::kOk || next <= off) break;
    off = next;
  }
  std::vector<jamidx> recs;
  jamreadidxs(b, b.hdr.basemsgnum, 64, recs);
  jamlastread lr;
  jamreadlast(b, jamcrc("Test Sysop"), lr);
  jamclose(b);
}

}  // namespace

void fuzz::fuzzone(const uint8_t* data, size_t size) {
  if (size == 0) return;
  std::vector<std::string> parts = split(data + 1, size - 1, 4);
  const std::string base = scratch() + "/jam/echo";
  makesystem(data[0] & (kOptShare | kOptKeepAttrs | kOptDupes),
             "JAMNETMAIL " + base + "\nPurgeInfo\nJAM.ECHO 2 30\nEnd\n");
  put("AREAS.BBS", get("AREAS.BBS") + "=" + base + " JAM.ECHO 2:250/2 2:250/3\n");
  static const char* const exts[] = {".jhr", ".jdt", ".jdx", ".jlr"};
  for (int i = 0; i < 4; i++) put(std::string("jam/echo") + exts[i], parts[i]);
  readall(base);
  if (!(data[0] & 1)) {
    put("in/00000001.PKT", jampacket());
    runvelmaris({"-ET", "-NT", "-X"});
  }
  if (data[0] & 32) runvelmaris({"-ES", "-NS", "-X"});
  if (data[0] & 64) runvelmaris({"-PO", "-X"});
  if (data[0] & 128) runvelmaris({"-P", "-X"});
}
