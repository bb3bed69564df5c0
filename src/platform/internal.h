// Helpers shared by the files of the platform layer; not for use outside platform/.
#pragma once

#include <string>

// Records the reason of a failure for syserror(): from an errno value, or a text.
void seterrno(int err);
void seterrtext(const char* text);

// Directory index upkeep around our own changes. dirbefore() is called before a
// create, delete or rename touches the directory holding `nativepath`; dirafter()
// afterwards with the name added or removed there. When the index was current
// before the change it stays current (and takes the directory's new mtime);
// otherwise it is dropped and rebuilt on the next look-up.
struct dirnote {
  std::string key;   // absolute directory path (cache key)
  bool current = false;
};
dirnote dirbefore(const std::string& nativepath);
void dirafter(const dirnote& note, const std::string& nativepath, bool added);

// Sharing sentinels: takes the short exclusive guard on an open descriptor (false
// when it cannot be taken, e.g. a read-only descriptor), releases it, and tells
// whether any other open file description holds the file open through the layer.
bool takeguard(int fd);
void dropguard(int fd);
bool heldbyothers(int fd);

// The cached current directory (kept by changedir and the directory stack).
const std::string& cwdcached();

// True while the layer holds standard input in raw mode.
bool keyboardraw();
