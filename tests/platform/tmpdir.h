// A scratch directory for the platform tests, removed with everything in it.
#pragma once

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.h"

struct scratchdir {
  std::string path;
  scratchdir() {
    char buf[] = "/tmp/velplatXXXXXX";
    path = mkdtemp(buf);
  }
  ~scratchdir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Creates a file with the given bytes behind the layer's back.
inline void rawfile(const std::string& path, const std::string& bytes = "") {
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0666);
  if (fd >= 0) {
    if (write(fd, bytes.data(), bytes.size()) < 0) {
    }
    close(fd);
  }
}
