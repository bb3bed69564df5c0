// Helpers shared by the files of the platform layer; not for use outside platform/.
#pragma once

#include <cstdint>
#include <string>

#include <sys/stat.h>

#include "platform/platform.h"

// Records the reason of a failure for syserror(): from an errno value, or a text.
void seterrno(int err);
void seterrtext(const char* text);

// A directory's identity: device and inode.
struct dirid {
  uint64_t dev = 0;
  uint64_t ino = 0;
};
inline bool operator==(const dirid& a, const dirid& b) { return a.dev == b.dev && a.ino == b.ino; }

// Directory index upkeep around our own changes. dirbefore() is called before a
// create, delete or rename touches the directory holding `nativepath`; dirafter()
// afterwards with the name added or removed there. When the index was current
// before the change it stays current (and takes the directory's new mtime);
// otherwise it is dropped and rebuilt on the next look-up.
struct dirnote {
  dirid id;              // the directory whose index was looked at
  bool current = false;  // its index was current just before the change
};
dirnote dirbefore(const std::string& nativepath);
void dirafter(const dirnote& note, const std::string& nativepath, bool added);
// Forgets the index of a directory changed without dirbefore/dirafter, so
// that the next look-up reads it again.
void dirforget(const dirid& id);

// The name a component that is not on disk gets when it is made (lower case
// with setlowernames).
std::string newcomponent(const std::string& comp);

// fsname for a call that is about to change the entry: `exists` tells whether
// the entry was found, and `note` is filled (`noted`) when the look-up has
// just checked the index of the entry's directory, in place of dirbefore().
// With `creating` (an exclusive create) the exact name is not tried first:
// the create itself fails on it.
struct resolved {
  std::string path;     // native path
  bool exists = false;  // found as written or ignoring case
  bool noted = false;   // `note` holds the directory's state
  dirnote note;
  bool stated = false;  // `st` is the entry's status (found as written, not a link)
  struct stat st;
};
resolved resolvepath(const std::string& path, bool creating);

// Sharing sentinels: takes the short exclusive guard on an open descriptor (false
// when it cannot be taken, e.g. a read-only descriptor), releases it, and tells
// whether any other open file description holds the file open through the layer.
bool takeguard(int fd);
void dropguard(int fd);
bool heldbyothers(int fd);

// makefilein's work without the directory index's upkeep: the file `native`
// holding `data` made without a name in `dir` and linked under it. Touches no
// state of the layer but syserror(), which is each thread's own: the file
// makers' threads call it.
makewhole makeunnamedin(const std::string& dir, const std::string& native, const std::string& data);

// The cached current directory (kept by changedir and the directory stack).
const std::string& cwdcached();

// True while the layer holds standard input in raw mode.
bool keyboardraw();
