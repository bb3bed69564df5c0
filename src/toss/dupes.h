// Duplicate detection: the signature of the current message and the
// per-area signature files under SIGDIR.
#pragma once

// Fills the signature fields of msg from the current message.
void dupesig();
// True when the current message's signature is known for its area.
bool isdupe();
// Records the current message's signature for its area.
void adddupe();
