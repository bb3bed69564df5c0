// A temporary directory for JAM bases, with the run reset, and small helpers
// for the JAM tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/testbytes.h"
#include "msgbase/jam/jam.h"
#include "platform/platform.h"
#include "run/runstate.h"

namespace jamtest {

inline const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

class jamfixture : public ::testing::Test {
 protected:
  void SetUp() override {
    resetrunstate();
    resetsyscalls();
    std::string tmpl = (std::filesystem::temp_directory_path() / "jam-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    resetsyscalls();
    std::filesystem::remove_all(dir);
  }
  std::string base(const std::string& name = "echo") const { return dir + "/" + name; }
  std::string dir;
};

// A base that is closed when it goes out of scope.
struct jamhold : jambase {
  jamhold() = default;
  jamhold(const jamhold&) = delete;
  jamhold& operator=(const jamhold&) = delete;
  ~jamhold() { jamclose(*this); }
};

// A header with the usual subfields of an echomail message.
inline jammsghdr echohdr(const std::string& from, const std::string& to, const std::string& subj) {
  jammsghdr h;
  jamaddfield(h, kJamSubOAddress, "2:250/3");
  jamaddfield(h, kJamSubSender, from);
  jamaddfield(h, kJamSubReceiver, to);
  jamaddfield(h, kJamSubSubject, subj);
  h.attr = kJamTypeEcho;
  return h;
}

}  // namespace jamtest
