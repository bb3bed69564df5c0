// Fuzz target: bytes as the sysop's inspection tool takes them apart -- a
// packet message by message with each text split into its lines, and the
// same bytes as a toss journal. Every message must lie inside the input,
// one after the other.
#include <cstdlib>
#include <string>

#include "harness.h"
#include "toss/journal.h"
#include "toss/msgview.h"

void fuzz::fuzzone(const uint8_t* data, size_t size) {
  pktview v;
  viewpacket(data, size, v);
  uint64_t end = 0;
  for (const pktmsgview& m : v.msgs) {
    if (m.offset < end || m.size == 0 || m.offset + m.size > size) std::abort();
    end = m.offset + m.size;
    viewtext(m.text);
    attrnames(m.m.attr);
  }
  std::string bytes(reinterpret_cast<const char*>(data), size);
  viewtext(bytes);
  fuzz::put("VELMARIS.JNL", bytes);
  journalview j;
  std::string why;
  if (journalinspect(fuzz::scratch() + "/VELMARIS.JNL", j, why))
    for (const journalnoteview& n : j.notes)
      if (n.at + n.size > size) std::abort();
}
