// Every pair of access and sharing modes against the rule of DOS SHARE: a
// second open succeeds only when neither open denies what the other does.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/tmpdir.h"
#include "run/runstate.h"

namespace {

bool shareallows(int firstaccess, int firstshare, int access, int share) {
  auto denies = [](int s, int a) {
    return ((s & kDenyRead) && (a & kRead)) || ((s & kDenyWrite) && (a & kWrite));
  };
  return !denies(firstshare, access) && !denies(share, firstaccess);
}

TEST(PlatformShareMatrix, EveryPairOfModes) {
  resetrunstate();
  scratchdir tmp;
  std::string file = tmp / "MSGHDR.BBS";
  rawfile(file, "0123456789");
  const int accesses[] = {kRead, kWrite, kReadWrite};
  const int shares[] = {kDenyNone, kDenyWrite, kDenyRead, kDenyAll};
  for (int fa : accesses)
    for (int fs : shares)
      for (int a : accesses)
        for (int s : shares) {
          int first = shareopen(file, fa, fs);
          ASSERT_GE(first, 0);
          int h = shareopen(file, a, s);
          EXPECT_EQ(h >= 0, shareallows(fa, fs, a, s))
              << "first " << fa << "/" << fs << " then " << a << "/" << s;
          // A third open that only reads and denies nothing sees both.
          int third = shareopen(file, kRead, kDenyNone);
          bool readable = !(fs & kDenyRead) && !(h >= 0 && (s & kDenyRead));
          EXPECT_EQ(third >= 0, readable) << fa << "/" << fs << " " << a << "/" << s;
          if (third >= 0) fileclose(third);
          if (h >= 0) fileclose(h);
          fileclose(first);
        }
}

}  // namespace
