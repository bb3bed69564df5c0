// Mail bundles: outbound packets compressed by the external archivers.
#pragma once

#include <string>

// Handles one packet in the current directory; `pktname` is updated when the
// packet gets a new name. `fromarchive` is set when the end-of-run archiving
// calls; the packet writer calls with it clear.
void bundlepkt(std::string& pktname, bool fromarchive);
