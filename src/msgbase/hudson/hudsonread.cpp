// Reading a whole Hudson base and checking its files against each other.
#include "msgbase/hudson/hudsonread.h"

#include "platform/platform.h"
#include "support/strutil.h"

namespace {

// Loads the five files of a Hudson base into memory and compares them with each other. loadbase
// reads each file whole through readall, decodes the complete records into a hudsonimage and keeps
// the byte sizes beside them. msgtext and verifybase then work on that image alone. No record
// locks are taken, so a base written to during the load can give an image whose files disagree.
bool readall(const std::string& dir, const char* name, std::vector<uint8_t>& out,
             std::string& why) {
  out.clear();
  int h = shareopen(pathjoin(dir, name), kRead, kDenyNone);
  if (h < 0) {
    why = strprintf("%s: %s", name, syserror());
    return false;
  }
  uint8_t buf[8192];
  long n;
  while ((n = fileread(h, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  fileclose(h);
  if (n < 0) why = strprintf("%s: %s", name, syserror());
  // The loop stops at 0 for the end of the file or below 0 for a failed read; in the second case
  // out keeps the part already read.
  return n == 0;
}

}  // namespace

bool loadbase(const std::string& dir, hudsonimage& img, std::string& why) {
  // Drops what an earlier load left. After a failure no records are decoded, though txt may
  // already be filled.
  img = hudsonimage();
  std::vector<uint8_t> hdr, idx, toidx, info;
  if (!readall(dir, "MSGHDR.BBS", hdr, why) || !readall(dir, "MSGIDX.BBS", idx, why) ||
      !readall(dir, "MSGTOIDX.BBS", toidx, why) || !readall(dir, "MSGTXT.BBS", img.txt, why) ||
      !readall(dir, "MSGINFO.BBS", info, why))
    return false;
  // The sizes are kept because the loops below skip a partial record at the end. A 400-byte
  // MSGHDR.BBS gives two headers, and only the size still shows the 26 bytes left over.
  img.hdrbytes = static_cast<int64_t>(hdr.size());
  img.idxbytes = static_cast<int64_t>(idx.size());
  img.toidxbytes = static_cast<int64_t>(toidx.size());
  img.infobytes = static_cast<int64_t>(info.size());
  for (size_t off = 0; off + kHdrSize <= hdr.size(); off += kHdrSize) {
    img.hdrs.emplace_back();
    decodehdr(hdr.data() + off, img.hdrs.back());
  }
  for (size_t off = 0; off + kIdxSize <= idx.size(); off += kIdxSize) {
    img.idx.emplace_back();
    decodeidx(idx.data() + off, img.idx.back());
  }
  for (size_t off = 0; off + kToIdxSize <= toidx.size(); off += kToIdxSize)
    img.toidx.push_back(decodetoidx(toidx.data() + off));
  // Pads a short file with zeros, or cuts a long one, so that decodeinfo finds exactly the bytes
  // it reads; infobytes still has the real size.
  info.resize(kInfoSize);
  decodeinfo(info.data(), img.info);
  return true;
}

std::string msgtext(const hudsonimage& img, const msghdr& h) {
  std::string s;
  for (size_t b = h.startblock; b < size_t{h.startblock} + h.numblocks; b++) {
    // Stops at the first block not wholly inside the file and returns the text up to there. Start
    // block 3 with two blocks needs bytes 768 to 1279.
    if ((b + 1) * kBlockSize > img.txt.size()) break;
    s += decodeblock(img.txt.data() + b * kBlockSize);
  }
  return s;
}

std::vector<std::string> verifybase(const hudsonimage& img) {
  std::vector<std::string> bad;
  auto note = [&bad](std::string s) { bad.push_back(std::move(s)); };
  if (img.hdrbytes % kHdrSize) note("MSGHDR.BBS ends in a partial record");
  if (img.idxbytes % kIdxSize) note("MSGIDX.BBS ends in a partial entry");
  if (img.toidxbytes % kToIdxSize) note("MSGTOIDX.BBS ends in a partial entry");
  if (img.txt.size() % kBlockSize) note("MSGTXT.BBS ends in a partial block");
  if (img.infobytes != static_cast<int64_t>(kInfoSize))
    note(strprintf("MSGINFO.BBS holds %lld bytes", static_cast<long long>(img.infobytes)));
  // Differing counts do not end the check; the record loop tests each index against the shorter
  // lists.
  if (img.idx.size() != img.hdrs.size() || img.toidx.size() != img.hdrs.size())
    note(strprintf("%zu headers, %zu index entries, %zu to-index entries", img.hdrs.size(),
                   img.idx.size(), img.toidx.size()));

  unsigned active = 0, high = 0;
  unsigned perboard[kMaxBoards] = {};
  // For each whole text block, the last record seen using it, or -1.
  std::vector<int> owner(img.txt.size() / kBlockSize, -1);
  int prev = 0;
  for (size_t r = 0; r < img.hdrs.size(); r++) {
    const msghdr& h = img.hdrs[r];
    bool deleted = h.msgattr & kMaDeleted;
    // Deleted records take part too, as their headers keep their numbers. Since prev starts at 0,
    // the first number must be at least 1.
    if (h.msgnum <= prev) note(strprintf("record %zu: number %d after %d", r, h.msgnum, prev));
    prev = h.msgnum;
    if (r < img.idx.size()) {
      const msgidx& e = img.idx[r];
      // A deleted message must have -1 in the index, and its board there is not compared.
      if (e.msgnum != (deleted ? -1 : h.msgnum) || (!deleted && e.board != h.board))
        note(strprintf("record %zu: index says #%d board %d, header #%d board %d", r, e.msgnum,
                       e.board, h.msgnum, h.board));
    }
    if (r < img.toidx.size() && img.toidx[r] != (deleted ? std::string(kDeletedTo) : h.to))
      note(strprintf("record %zu: to-index says \"%s\", header \"%s\"", r, img.toidx[r].c_str(),
                     h.to.c_str()));
    // Deleted messages count in no total and claim no blocks, so a live message may use the same
    // ones.
    if (deleted) continue;
    // Also guards the perboard index below. A message skipped here is missing from the totals, so
    // the counter checks at the end may report it again.
    if (h.board < 1 || h.board > kMaxBoards) {
      note(strprintf("record %zu: board %d", r, h.board));
      continue;
    }
    active++;
    perboard[h.board - 1]++;
    if (static_cast<unsigned>(h.msgnum) > high) high = static_cast<unsigned>(h.msgnum);
    if (h.numblocks == 0) note(strprintf("record %zu: no text blocks", r));
    for (unsigned i = 0; i < h.numblocks; i++) {
      size_t b = size_t{h.startblock} + i;
      // All later blocks of the message would lie beyond the end as well, so one note is enough.
      if (b >= owner.size()) {
        note(strprintf("record %zu: block %zu beyond MSGTXT.BBS", r, b));
        break;
      }
      if (owner[b] >= 0)
        note(strprintf("record %zu: block %zu also used by record %d", r, b, owner[b]));
      owner[b] = static_cast<int>(r);
      size_t len = img.txt[b * kBlockSize];
      bool last = i + 1 == h.numblocks;
      // Every block but the last must be full, and the last must not be empty: 600 characters are
      // stored as 255, 255 and 90.
      if (last ? (len == 0 || len > kBlockChars) : len != kBlockChars)
        note(strprintf("record %zu: block %zu holds %zu characters", r, b, len));
    }
  }
  if (img.info.active != active)
    note(strprintf("MSGINFO.BBS counts %u active messages, headers %u", img.info.active, active));
  // Without active messages the headers give no highest number to compare. The cast through
  // uint16_t keeps a negative value within 16 bits, so -1 compares as 65535.
  if (active && static_cast<unsigned>(static_cast<uint16_t>(img.info.high)) != high)
    note(strprintf("MSGINFO.BBS highest number %d, headers %u", img.info.high, high));
  for (int b = 0; b < kMaxBoards; b++)
    if (img.info.board[b] != perboard[b])
      note(strprintf("MSGINFO.BBS counts %u messages on board %d, headers %u", img.info.board[b],
                     b + 1, perboard[b]));
  return bad;
}
