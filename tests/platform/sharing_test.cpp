// DOS sharing modes and record locks between processes and within one process.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/tmpdir.h"
#include "run/runstate.h"

namespace {

// A child process that holds a file open (and optionally a record lock) until released.
struct holder {
  // Below zero means there is no child to wait for; stop() sets it back, so the destructor does
  // nothing after an explicit stop.
  pid_t pid = -1;
  int release = -1;  // write end: closing it lets the child end

  // Returns only once the child has reported over a pipe that its open, and its lock if asked for,
  // succeeded or failed, so the caller never races the child. A negative lockoff asks for no
  // record lock.
  bool start(const std::string& path, int access, int share, int64_t lockoff = -1,
             int64_t locklen = 0) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return false;
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      // The child must drop its own copy of the write end, or the read below would never see end
      // of file when the parent closes its copy.
      close(go[1]);
      int h = shareopen(path, access, share);
      char ok = h >= 0 && (lockoff < 0 || lockregion(h, lockoff, locklen)) ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(2);
      char c;
      // No byte is ever sent; the read blocks until the parent closes the pipe, or ends.
      while (read(go[0], &c, 1) > 0) {
      }
      // Leaves at once, without unwinding into the test code the child shares with its parent,
      // whose scratchdir would otherwise delete the directory.
      _exit(0);
    }
    // With this copy closed, a child that dies before reporting gives end of file, and start
    // returns false instead of hanging.
    close(ready[1]);
    close(go[0]);
    release = go[1];
    char ok = 'n';
    bool got = read(ready[0], &ok, 1) == 1;
    close(ready[0]);
    return got && ok == 'y';
  }
  void stop() {
    if (pid < 0) return;
    close(release);
    int status;
    // Waiting for the exit guarantees that the child's handles and locks are gone before the
    // caller tries the file again.
    waitpid(pid, &status, 0);
    pid = -1;
  }
  // Releases the child also when a failed ASSERT leaves the test early.
  ~holder() { stop(); }
};

class PlatformSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    resetrunstate();
    file = tmp / "MSGHDR.BBS";
    rawfile(file, "0123456789");
  }
  scratchdir tmp;
  std::string file;
};

// The DOS SHARE table for a second open while a first one is held.
struct sharecase {
  int firstaccess, firstshare, access, share;
  bool allowed;
};
// Both directions count. In the row where a read-write open that denies nothing is followed by a
// read that denies writing, the second is refused because the first already has write access. Two
// writers pass even though the first denies reading, since neither reads.
const sharecase sharecases[] = {
    {kRead, kDenyWrite, kRead, kDenyNone, true},
    {kRead, kDenyWrite, kRead, kDenyWrite, true},
    {kRead, kDenyWrite, kWrite, kDenyNone, false},
    {kRead, kDenyWrite, kReadWrite, kDenyNone, false},
    {kRead, kDenyAll, kRead, kDenyNone, false},
    {kRead, kDenyAll, kRead, kDenyAll, false},
    {kReadWrite, kDenyNone, kReadWrite, kDenyNone, true},
    {kReadWrite, kDenyNone, kRead, kDenyWrite, false},
    {kReadWrite, kDenyNone, kRead, kDenyRead, false},
    {kWrite, kDenyRead, kRead, kDenyNone, false},
    {kWrite, kDenyRead, kWrite, kDenyNone, true},
    {kRead, kDenyNone, kWrite, kDenyRead, false},
    {kRead, kDenyNone, kReadWrite, kDenyWrite, true},
};

TEST_F(PlatformSharing, ModesAcrossProcesses) {
  for (const sharecase& c : sharecases) {
    holder child;
    ASSERT_TRUE(child.start(file, c.firstaccess, c.firstshare));
    int h = shareopen(file, c.access, c.share);
    EXPECT_EQ(h >= 0, c.allowed) << "first " << c.firstaccess << "/" << c.firstshare << " then "
                                 << c.access << "/" << c.share;
    if (h >= 0) fileclose(h);
    else EXPECT_STREQ(syserror(), "access denied");
    child.stop();
    h = shareopen(file, c.access, c.share);  // free again once the child has gone
    EXPECT_GE(h, 0);
    fileclose(h);
  }
}

// The same table must hold when both opens come from one process, where plain POSIX record locks
// would not conflict with each other.
TEST_F(PlatformSharing, ModesWithinOneProcess) {
  for (const sharecase& c : sharecases) {
    int first = shareopen(file, c.firstaccess, c.firstshare);
    ASSERT_GE(first, 0);
    int h = shareopen(file, c.access, c.share);
    EXPECT_EQ(h >= 0, c.allowed) << "first " << c.firstaccess << "/" << c.firstshare << " then "
                                 << c.access << "/" << c.share;
    if (h >= 0) fileclose(h);
    fileclose(first);
  }
}

TEST_F(PlatformSharing, TruncateWaitsForTheSharingCheck) {
  holder child;
  ASSERT_TRUE(child.start(file, kRead, kDenyWrite));
  EXPECT_LT(shareopen(file, kWrite, kDenyNone, kOpenCreate | kOpenTruncate), 0);
  child.stop();
  direntry e;
  ASSERT_TRUE(filestat(file, e));
  // All ten bytes are still there, so the refused open did not truncate the file before it found
  // the conflict.
  EXPECT_EQ(e.size, 10u);
  int h = shareopen(file, kWrite, kDenyNone, kOpenTruncate);
  ASSERT_GE(h, 0);
  EXPECT_EQ(filelength(h), 0);
  fileclose(h);
}

TEST_F(PlatformSharing, RemoveAndRenameDeniedWhileHeld) {
  {
    // The inner block ends the child before the second half, where the only holder is this
    // process.
    holder child;
    ASSERT_TRUE(child.start(file, kRead, kDenyNone));
    // The child denies nothing, yet merely having the file open is enough to refuse a remove or a
    // rename.
    EXPECT_FALSE(removefile(file));
    EXPECT_STREQ(syserror(), "access denied");
    EXPECT_FALSE(renamefile(file, tmp / "OTHER.BBS"));
    EXPECT_STREQ(syserror(), "access denied");
  }
  int h = shareopen(file, kReadWrite, kDenyNone);
  ASSERT_GE(h, 0);
  EXPECT_FALSE(removefile(file));  // also held by ourselves
  fileclose(h);
  EXPECT_TRUE(renamefile(file, tmp / "OTHER.BBS"));
  EXPECT_TRUE(removefile(tmp / "OTHER.BBS"));
  EXPECT_FALSE(fileexists(tmp / "OTHER.BBS"));
}

TEST_F(PlatformSharing, RecordLocks) {
  {
    holder child;
    ASSERT_TRUE(child.start(file, kReadWrite, kDenyNone, 2, 4));
    int h = shareopen(file, kReadWrite, kDenyNone);
    ASSERT_GE(h, 0);
    EXPECT_FALSE(lockregion(h, 0, 3));  // overlaps the child's bytes 2..5
    // Bytes 5 to 14 share only byte 5 with the child's lock; the next range starts at 6, just past
    // it, and is free.
    EXPECT_FALSE(lockregion(h, 5, 10));
    EXPECT_TRUE(lockregion(h, 6, 4));
    EXPECT_TRUE(unlockregion(h, 6, 4));
    child.stop();
    EXPECT_TRUE(lockregion(h, 0, 10));  // released when the child's handle closed
    fileclose(h);
  }
  int a = shareopen(file, kReadWrite, kDenyNone);
  int b = shareopen(file, kReadWrite, kDenyNone);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(lockregion(a, 0, 4));
  EXPECT_FALSE(lockregion(b, 3, 1));  // two handles of one process conflict as on DOS
  EXPECT_TRUE(unlockregion(a, 0, 4));
  EXPECT_TRUE(lockregion(b, 3, 1));
  fileclose(a);
  fileclose(b);
}

TEST_F(PlatformSharing, FilesAndFaultInjection) {
  int h = shareopen(tmp / "NEW.DAT", kReadWrite, kDenyWrite, kOpenCreate | kOpenExclusive);
  ASSERT_GE(h, 0);
  EXPECT_TRUE(filewriteall(h, "abcdef", 6));
  EXPECT_EQ(fileseek(h, 2, SEEK_SET), 2);
  char buf[8] = {};
  // Six bytes less the offset of two leave four, so a request for eight comes back short; the
  // zeroed buffer ends the string.
  EXPECT_EQ(fileread(h, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "cdef");
  EXPECT_TRUE(filetruncate(h, 3));
  EXPECT_EQ(filelength(h), 3);
  fileclose(h);
  // The file exists as NEW.DAT, so an exclusive create must fail for the lower-case spelling too.
  EXPECT_LT(shareopen(tmp / "new.dat", kRead, kDenyNone, kOpenCreate | kOpenExclusive), 0);
  EXPECT_LT(shareopen(tmp / "MISSING.DAT", kRead, kDenyNone), 0);
  EXPECT_STREQ(syserror(), "file not found");

  h = shareopen(tmp / "new.dat", kRead, kDenyNone);
  ASSERT_GE(h, 0);
  EXPECT_EQ(filewrite(h, "x", 1), -1);  // a read handle does not write
  fileclose(h);

  // Static so that the lambda can count without a capture; set to zero separately because the
  // initialisation happens only once per process.
  static int writes;
  writes = 0;
  // The second call fails; the others claim success without writing anything.
  sys.write = [](int, const void*, size_t n) -> long { return ++writes == 2 ? -1 : long(n); };
  h = shareopen(tmp / "new.dat", kWrite, kDenyNone, kOpenAppend);
  ASSERT_GE(h, 0);
  EXPECT_TRUE(filewriteall(h, "1", 1));
  EXPECT_FALSE(filewriteall(h, "2", 1));
  resetsyscalls();
  EXPECT_TRUE(filewriteall(h, "3", 1));
  EXPECT_EQ(filelength(h), 4);
  fileclose(h);
}

}  // namespace
