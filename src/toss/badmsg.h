// Bad messages: the copy of a rejected message and the reasons file.
#pragma once

// Reason numbers of rejected messages.
enum badreason {
  kBadListPwd = 1,
  kBadNoList = 2,
  kBadUnknownArea = 3,
  kBadNoForward = 4,
  kBadInsecure = 5,
  kBadDupe = 6,
  kBadRoutedEcho = 7,
  kBadRubber = 8,
  kBadNoOrigin = 9,
  kBadPassword = 11,
  kBadCircular = 12,
};

// Handles the current message as bad for the given reason.
void badmsg(int reason);
