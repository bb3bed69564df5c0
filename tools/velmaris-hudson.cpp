// velmaris-hudson: shows a Hudson base (boards, messages, headers with their
// text) and checks that its files agree with each other.
#include <cstdio>
#include <cstring>
#include <string>

#include "msgbase/hudson/hudsonread.h"

namespace {

void usage() {
  std::printf(
      "usage: velmaris-hudson boards|list|headers|check DIR\n"
      "  boards   active messages per board (MSGINFO.BBS)\n"
      "  list     one line per message\n"
      "  headers  every header field and the message text\n"
      "  check    the files' invariants; exit status 1 when one fails\n");
}

// Text with CR shown as a line end and control bytes as ^A and the like.
void printtext(const std::string& s) {
  // The unsigned type keeps bytes of 128 and above out of the control range; as negative chars
  // they would pass the test below 32. Byte 1 becomes 1 + 64 = 65, so it prints as ^A, and a line
  // feed (10) prints as ^J.
  for (unsigned char c : s) {
    if (c == '\r')
      std::fputc('\n', stdout);
    else if (c < 32)
      std::printf("^%c", c + '@');
    else
      std::fputc(c, stdout);
  }
  // Ends an unfinished last line so the next record starts on its own; empty text prints nothing.
  if (!s.empty() && s.back() != '\r') std::fputc('\n', stdout);
}

void showboards(const hudsonimage& img) {
  // These figures come from the loaded info record and are not recounted from the headers.
  std::printf("lowest %d, highest %d, active %u\n", img.info.low, img.info.high, img.info.active);
  // The array counts from 0 but boards from 1, so board[0] prints as board 1. Boards with a zero
  // count are left out.
  for (int b = 0; b < kMaxBoards; b++)
    if (img.info.board[b]) std::printf("board %3d: %u\n", b + 1, img.info.board[b]);
}

void showlist(const hudsonimage& img) {
  for (size_t r = 0; r < img.hdrs.size(); r++) {
    const msghdr& h = img.hdrs[r];
    // The record position counts from 0 and is separate from the message number. Deleted messages
    // stay in the list, marked D.
    std::printf("%5zu #%-5d board %3d %c %-20s -> %-20s %s\n", r, h.msgnum, h.board,
                (h.msgattr & kMaDeleted) ? 'D' : ' ', h.from.c_str(), h.to.c_str(), h.subj.c_str());
  }
}

void showheaders(const hudsonimage& img) {
  for (size_t r = 0; r < img.hdrs.size(); r++) {
    const msghdr& h = img.hdrs[r];
    std::printf("record %zu\n", r);
    std::printf("  number %d, replies %d/%d, read %d, board %d\n", h.msgnum, h.prevreply,
                h.nextreply, h.timesread, h.board);
    std::printf("  blocks %u+%u, cost %d, attributes 0x%02X/0x%02X\n", h.startblock, h.numblocks,
                h.cost, h.msgattr, h.netattr);
    std::printf("  from %s at %u:%d/%d\n", h.from.c_str(), h.origzone, h.orignet, h.orignode);
    std::printf("  to   %s at %u:%d/%d\n", h.to.c_str(), h.destzone, h.destnet, h.destnode);
    std::printf("  subject %s\n", h.subj.c_str());
    std::printf("  posted %s %s", h.postdate.c_str(), h.posttime.c_str());
    // A zero day means there is no arrival to show.
    if (arrivalday(h)) std::printf(", arrived on day %d", arrivalday(h));
    std::printf("\n");
    // Index and to-index are matched to headers by position, each with its own bounds check, since
    // their lengths may differ.
    if (r < img.idx.size())
      std::printf("  index #%d board %d, to-index \"%s\"\n", img.idx[r].msgnum, img.idx[r].board,
                  r < img.toidx.size() ? img.toidx[r].c_str() : "");
    printtext(msgtext(img, h));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    usage();
    return 2;
  }
  hudsonimage img;
  std::string why;
  // Loading comes before the command is looked at, so a load failure is reported even for an
  // unknown command.
  if (!loadbase(argv[2], img, why)) {
    std::fprintf(stderr, "velmaris-hudson: %s\n", why.c_str());
    return 2;
  }
  std::string what = argv[1];
  if (what == "boards") {
    showboards(img);
  } else if (what == "list") {
    showlist(img);
  } else if (what == "headers") {
    showheaders(img);
  } else if (what == "check") {
    std::vector<std::string> bad = verifybase(img);
    for (const std::string& s : bad) std::printf("%s\n", s.c_str());
    // Status 1 is kept for failed checks; usage and load errors return 2, so scripts can tell them
    // apart.
    if (!bad.empty()) return 1;
    std::printf("%zu messages, base consistent\n", img.hdrs.size());
  } else {
    usage();
    return 2;
  }
  return 0;
}
