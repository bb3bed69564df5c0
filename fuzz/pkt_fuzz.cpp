// Fuzz target: an inbound packet's header and the packed messages behind it,
// through the message reader (which also takes each text apart) and the line
// reader, as the tosser reads them. The header codec must give back its own
// encoding.
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/addr.h"
#include "config/config.h"
#include "harness.h"
#include "platform/platform.h"
#include "toss/msgrec.h"
#include "toss/pkt.h"
#include "toss/reader.h"

void fuzz::fuzzone(const uint8_t* data, size_t size) {
  addownaddr("2:250/1", false);
  cfg.sysop = "Test Sysop";
  cfg.quiet = true;
  cfg.badmsg = fuzz::scratch() + "/bad";
  fuzz::mkdirs("bad");
  if (!allocbuffers()) std::abort();

  if (size >= kPktHdrSize) {
    pkthdr h;
    decodepkthdr(data, h);
    uint8_t once[kPktHdrSize], twice[kPktHdrSize];
    encodepkthdr(h, once);
    pkthdr back;
    decodepkthdr(once, back);
    encodepkthdr(back, twice);
    if (std::memcmp(once, twice, kPktHdrSize) != 0) std::abort();
    fixauxnet(h);
    pktdef = zonerule(h);
  }

  fuzz::put("in/TEST.PKT", std::string(reinterpret_cast<const char*>(data), size));
  fuzz::guarded([&] {
    int fh = shareopen("in/TEST.PKT", kRead, kDenyNone);
    if (fh < 0) std::abort();
    int64_t start = size < kPktHdrSize ? static_cast<int64_t>(size) : kPktHdrSize;
    fileseek(fh, start, SEEK_SET);
    newpacket();
    for (int n = 0; n < 5000 && readmsg(fh) == 0; n++) {
      std::string line;
      while (textline(line, kMaxLine)) {
      }
      textfind(msg.text, "\n * Origin:");
      textfind(msg.text, "\nSEEN-BY:");
      msgdone();
    }
    fileclose(fh);
  });
}
