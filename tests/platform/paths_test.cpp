// Paths: wildcards, case-insensitive resolution, drive mapping, finding files,
// renames that never replace, and the directory stack.
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/tmpdir.h"
#include "run/runstate.h"

namespace {

// Fixture for the tests that touch the disk. The working directory and the drive maps belong to
// the process and not to a test, so each test starts from a reset state with an empty directory
// cache, and puts both back when it ends. TearDown runs before the members are destroyed, so the
// process has left the scratch directory by the time tmp goes.
class PlatformPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    resetrunstate();
    flushdircache();
    startdir = currentdir();
  }
  void TearDown() override {
    changedir(startdir);
    cleardrivemaps();
  }
  std::string startdir;
  scratchdir tmp;
};

TEST(PlatformWildcards, DosRules) {
  static const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.PKT", "0A1B2C3D.PKT", true},
      {"*.PKT", "0a1b2c3d.pkt", true},
      {"*.PKT", "0A1B2C3D.PK", false},
      {"*.PKT", "0A1B2C3D.PKTX", false},
      {"*.PKT", "PKT", false},
      {"*.Mo?", "00FA0005.MO0", true},
      {"*.Mo?", "00fa0005.mo9", true},
      {"*.Mo?", "00FA0005.MO", true},  // '?' also matches the blank padding
      {"*.Mo?", "00FA0005.TU0", false},
      {"*.Mo?", "00FA0005.MO10", false},
      {"????????.?LO", "00FA0005.FLO", true},
      {"????????.?LO", "00fa0005.clo", true},
      {"????????.?LO", "FA0005.HLO", true},
      {"????????.?LO", "100FA0005.FLO", false},
      {"????????.?LO", "00FA0005.LO", false},
      {"????????.?LO", "00FA0005.FLOW", false},
      {"*.*", "VELMARIS.CFG", true},
      {"*.*", "README", true},
      {"*.*", "out.00a", true},
      {"*", "README", true},
      {"*", "README.TXT", false},  // '*' stops at the dot of the extension
      {"*.", "README", true},
      {"*.", "README.TXT", false},
      {"1.MSG", "1.msg", true},
      {"1.MSG", "11.MSG", false},
      {"*.BSY", "00fa0005.bsy", true},
      {"A*B.TXT", "AXXB.TXT", true},
      {"A*B.TXT", "AXXC.TXT", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildmatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

// The split is at the last slash, backslash or drive colon, whichever kind it is, so mixed
// separators work. A root keeps its separator: C:\FIDO gives C:\, because C: alone means the
// drive's current directory in DOS terms, as the C:X.PKT case shows.
TEST(PlatformPathParts, BaseDirJoin) {
  static const struct {
    const char* path;
    const char* base;
    const char* dir;
  } cases[] = {
      {"C:\\FIDO\\IN\\X.PKT", "X.PKT", "C:\\FIDO\\IN"},
      {"/var/spool/ftn/out", "out", "/var/spool/ftn"},
      {"C:\\FIDO", "FIDO", "C:\\"},
      {"/FIDO", "FIDO", "/"},
      {"C:X.PKT", "X.PKT", "C:"},
      {"X.PKT", "X.PKT", ""},
      {"C:\\FIDO\\", "", "C:\\FIDO"},
      {"out/mixed\\name", "name", "out/mixed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathbase(c.path), c.base) << c.path;
    EXPECT_EQ(pathdir(c.path), c.dir) << c.path;
  }
  // The separator added follows the style of the directory given. One already present on either
  // side is not doubled, and an empty directory adds none, which keeps a relative name from
  // becoming an absolute one.
  EXPECT_EQ(pathjoin("C:\\FIDO", "IN"), "C:\\FIDO\\IN");
  EXPECT_EQ(pathjoin("C:\\FIDO\\", "IN"), "C:\\FIDO\\IN");
  EXPECT_EQ(pathjoin("/var/ftn", "out"), "/var/ftn/out");
  EXPECT_EQ(pathjoin("/var/ftn/", "/out"), "/var/ftn/out");
  EXPECT_EQ(pathjoin("", "X.PKT"), "X.PKT");
}

TEST_F(PlatformPaths, ResolvesEveryComponentIgnoringCase) {
  ASSERT_EQ(mkdir((tmp / "Fido").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((tmp / "Fido/In").c_str(), 0777), 0);
  rawfile(tmp / "Fido/In/msghdr.bbs");
  static const struct {
    const char* given;
    const char* native;
  } cases[] = {
      {"\\FIDO\\IN\\MSGHDR.BBS", "/Fido/In/msghdr.bbs"},
      {"/fido/in/MsgHdr.Bbs", "/Fido/In/msghdr.bbs"},
      {"\\Fido\\In\\msghdr.bbs", "/Fido/In/msghdr.bbs"},
      {"\\FIDO\\IN\\", "/Fido/In/"},
      {"\\FIDO\\NEW\\X.PKT", "/Fido/NEW/X.PKT"},  // missing parts keep their case
      {"\\FIDO\\IN\\MSGTXT.BBS", "/Fido/In/MSGTXT.BBS"},
  };
  // The scratch path goes in front as it is on disk, so only the tail tests the case search and
  // the turning of backslashes into slashes.
  for (const auto& c : cases) EXPECT_EQ(fsname(tmp.path + c.given), tmp.path + c.native) << c.given;

  // The map is set with a small letter and used with both, so drive letters ignore case. The
  // second name has no backslash after the colon and still starts at the mapped directory.
  setdrivemap('x', tmp.path);
  EXPECT_EQ(fsname("X:\\FIDO\\IN\\MSGHDR.BBS"), tmp.path + "/Fido/In/msghdr.bbs");
  EXPECT_EQ(fsname("x:fido\\in"), tmp.path + "/Fido/In");
  cleardrivemaps();
  // With no map left, a drive letter stands for the root of the file system. The second check
  // counts on the host having /tmp and no entry written /TMP, which would win as the exact match.
  EXPECT_EQ(fsname("C:\\"), "/");
  EXPECT_EQ(fsname("C:\\TMP"), "/tmp");

  // Relative names need a known working directory; TearDown changes back.
  ASSERT_TRUE(changedir(tmp.path));
  EXPECT_EQ(fsname("FIDO\\IN\\MSGHDR.BBS"), "Fido/In/msghdr.bbs");  // relative stays relative
  EXPECT_TRUE(fileexists("fido\\in\\MSGHDR.BBS"));
  EXPECT_TRUE(direxists("FIDO\\IN"));
  EXPECT_FALSE(direxists("FIDO\\IN\\MSGHDR.BBS"));
}

// With lower-case names on, what is missing and written in capitals is made
// in lower case; what exists is still found in any case.
TEST_F(PlatformPaths, LowerNamesForWhatIsCreated) {
  ASSERT_EQ(mkdir((tmp / "Fido").c_str(), 0777), 0);
  rawfile(tmp / "Fido/MSGHDR.BBS");
  setlowernames(true);
  static const struct {
    const char* given;
    const char* native;
  } cases[] = {
      {"\\FIDO\\MSGHDR.BBS", "/Fido/MSGHDR.BBS"},    // existing: as on disk
      {"\\FIDO\\MSGTXT.BBS", "/Fido/msgtxt.bbs"},    // missing, made by us
      {"\\FIDO\\NEW\\X.PKT", "/Fido/new/x.pkt"},  // missing directories too
      {"\\FIDO\\Mixed.Log", "/Fido/Mixed.Log"},      // a name written in mixed case
      {"\\FIDO\\12.MSG", "/Fido/12.msg"},
  };
  for (const auto& c : cases) EXPECT_EQ(fsname(tmp.path + c.given), tmp.path + c.native) << c.given;
  // The same rule must hold for real creates, not just for the names fsname returns: the file and
  // the directory below are asked for in capitals and looked for in lower case.
  int h = shareopen(tmp / "FIDO/1.MSG", kReadWrite, kDenyNone, kOpenCreate);
  ASSERT_GE(h, 0);
  fileclose(h);
  ASSERT_TRUE(makedir(tmp / "FIDO/OUT.00A"));
  // Switched off before the checks, so that the last lookup finds the file by ignoring case and
  // not by lowering the name asked for. The stat calls go past the layer and show the names really
  // on disk.
  setlowernames(false);
  struct stat st;
  EXPECT_EQ(stat((tmp / "Fido/1.msg").c_str(), &st), 0);
  EXPECT_EQ(stat((tmp / "Fido/out.00a").c_str(), &st), 0);
  EXPECT_EQ(fsname(tmp / "FIDO/1.MSG"), tmp / "Fido/1.msg");  // found with the option off
}

TEST_F(PlatformPaths, ExactMatchWinsOverCaseTwin) {
  rawfile(tmp / "a.msg", "lower");
  rawfile(tmp / "A.MSG", "upper");
  EXPECT_EQ(fsname(tmp / "a.msg"), tmp / "a.msg");
  EXPECT_EQ(fsname(tmp / "A.MSG"), tmp / "A.MSG");
  // This spelling matches neither file exactly, so either twin is a right answer and the test must
  // not depend on which one is found.
  std::string other = fsname(tmp / "A.msg");
  EXPECT_TRUE(other == tmp / "a.msg" || other == tmp / "A.MSG") << other;
  // The same inside a directory component.
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((tmp / "DIR").c_str(), 0777), 0);
  rawfile(tmp / "DIR/x");
  // An exact directory settles the search even when its twin holds the file: dir/X stays as
  // written although DIR has an x.
  EXPECT_EQ(fsname(tmp / "DIR/X"), tmp / "DIR/x");
  EXPECT_EQ(fsname(tmp / "dir/X"), tmp / "dir/X");
}

TEST_F(PlatformPaths, IndexFollowsOwnAndForeignChanges) {
  // This lookup, which finds nothing, also gets the directory indexed, so the next steps test an
  // index that is already out of date.
  EXPECT_EQ(fsname(tmp / "LATE.TXT"), tmp / "LATE.TXT");
  // A foreign create: seen once the directory's mtime differs.
  rawfile(tmp / "late.txt");
  // The time is set by hand because the create may fall within the same timestamp step as the
  // first lookup, and the directory would then look unchanged.
  struct timeval tv[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimes(tmp.path.c_str(), tv), 0);
  EXPECT_EQ(fsname(tmp / "LATE.TXT"), tmp / "late.txt");
  // Our own changes keep the index current.
  int h = shareopen(tmp / "NEW.MSG", kReadWrite, kDenyNone, kOpenCreate);
  ASSERT_GE(h, 0);
  fileclose(h);
  EXPECT_EQ(fsname(tmp / "new.msg"), tmp / "NEW.MSG");
  // The source is named in another case than on disk. Afterwards the old name must be gone from
  // the index, so it comes back just as it was asked for, and the new one must be there, without
  // any help from the mtime.
  ASSERT_TRUE(renamefile(tmp / "new.msg", tmp / "moved.msg"));
  EXPECT_EQ(fsname(tmp / "NEW.MSG"), tmp / "NEW.MSG");
  EXPECT_EQ(fsname(tmp / "MOVED.MSG"), tmp / "moved.msg");
  ASSERT_TRUE(removefile(tmp / "MOVED.MSG"));
  EXPECT_FALSE(fileexists(tmp / "moved.msg"));
  EXPECT_EQ(fsname(tmp / "MOVED.MSG"), tmp / "MOVED.MSG");
  ASSERT_TRUE(createflag(tmp / "00fa0005.bsy"));
  EXPECT_FALSE(createflag(tmp / "00FA0005.BSY"));  // a flag is found in any case
  ASSERT_TRUE(makedir(tmp / "out.00a"));
  EXPECT_TRUE(makedir(tmp / "OUT.00A"));  // exists afterwards
  EXPECT_TRUE(direxists(tmp / "OUT.00A"));
}

TEST_F(PlatformPaths, FindFilesFiltersKinds) {
  rawfile(tmp / "0000FFFF.PKT", "12345");
  rawfile(tmp / "abcd0001.pkt");
  rawfile(tmp / "readme");
  ASSERT_EQ(mkdir((tmp / "sub.pkt").c_str(), 0777), 0);
  std::vector<direntry> found;
  ASSERT_TRUE(findfiles(tmp.path, "*.PKT", kFindFiles, found));
  std::vector<std::string> names;
  for (const direntry& e : found) names.push_back(e.name);
  // The order of a directory listing is not promised, so names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0000FFFF.PKT", "abcd0001.pkt"}));
  for (const direntry& e : found) EXPECT_EQ(e.size, e.name == "0000FFFF.PKT" ? 5u : 0u) << e.name;

  // The vector still holds the two files found before; a size of one shows that the call replaces
  // its contents, and that the entries . and .. are not reported.
  ASSERT_TRUE(findfiles(tmp.path, "*.*", kFindDirs, found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].isdir);
  EXPECT_EQ(found[0].name, "sub.pkt");

  findstate st;
  direntry ent;
  int n = 0;
  for (bool ok = findfirst(tmp.path + "\\*.*", kFindFiles | kFindDirs, st, ent); ok;
       ok = findnext(st, ent))
    n++;
  // Three files and one directory; *.* takes in readme, which has no dot.
  EXPECT_EQ(n, 4);
  EXPECT_FALSE(findfirst(tmp.path + "\\*.XYZ", kFindFiles, st, ent));
  EXPECT_FALSE(findfiles(tmp / "missing", "*.*", kFindFiles, found));
}

// The names-only listing sorts entries into the same kinds as findfiles,
// links by what they point to (a dangling one is neither).
TEST_F(PlatformPaths, FindNamesSortsKindsAsFindFilesDoes) {
  rawfile(tmp / "0000FFFF.PKT", "12345");
  rawfile(tmp / "abcd0001.pkt");
  rawfile(tmp / "readme");
  ASSERT_EQ(mkdir((tmp / "sub.pkt").c_str(), 0777), 0);
  ASSERT_EQ(symlink((tmp / "0000FFFF.PKT").c_str(), (tmp / "tofile.pkt").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "sub.pkt").c_str(), (tmp / "todir.pkt").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "missing").c_str(), (tmp / "dangling.pkt").c_str()), 0);
  // The braces turn the single flags into int, so that the list has one element type with the
  // combined value.
  for (int what : {int{kFindFiles}, int{kFindDirs}, kFindFiles | kFindDirs}) {
    std::vector<direntry> found;
    ASSERT_TRUE(findfiles(tmp.path, "*.PKT", what, found));
    std::vector<std::string> want, names;
    for (const direntry& e : found) want.push_back(e.name);
    ASSERT_TRUE(findnames(tmp.path, "*.PKT", what, names));
    std::sort(want.begin(), want.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, want) << what;
  }
  std::vector<std::string> names;
  ASSERT_TRUE(findnames(tmp.path, "*.PKT", kFindFiles, names));
  std::sort(names.begin(), names.end());
  // Spelled out as well, since the comparison above would also pass if both listings made the same
  // mistake.
  EXPECT_EQ(names, (std::vector<std::string>{"0000FFFF.PKT", "abcd0001.pkt", "tofile.pkt"}));
  EXPECT_FALSE(findnames(tmp / "missing", "*.*", kFindFiles, names));
}

TEST_F(PlatformPaths, RenameNeverReplaces) {
  rawfile(tmp / "1.BAD", "old");
  rawfile(tmp / "2.bad", "keep");
  rawfile(tmp / "3.PKT", "new");
  EXPECT_FALSE(renamefile(tmp / "1.BAD", tmp / "2.bad"));
  EXPECT_FALSE(renamefile(tmp / "3.PKT", tmp / "2.BAD"));  // taken in another case
  direntry e;
  ASSERT_TRUE(filestat(tmp / "2.bad", e));
  // The sizes tell the files apart: 4 bytes are still "keep" and 3 are still "old", so neither
  // refused rename changed its source or its target.
  EXPECT_EQ(e.size, 4u);
  ASSERT_TRUE(filestat(tmp / "1.BAD", e));
  EXPECT_EQ(e.size, 3u);
  EXPECT_TRUE(renamefile(tmp / "3.pkt", tmp / "4.PKT"));
  EXPECT_TRUE(fileexists(tmp / "4.PKT"));
  EXPECT_FALSE(fileexists(tmp / "3.PKT"));
  EXPECT_FALSE(renamefile(tmp / "missing", tmp / "5.PKT"));
}

TEST_F(PlatformPaths, DirectoryStack) {
  std::string start = currentdir();
  ASSERT_TRUE(makedir(tmp / "In"));
  // A failed enter still takes a level, and its leave changes nothing.
  EXPECT_FALSE(enterdir(tmp / "missing"));
  EXPECT_EQ(dirdepth(), 1);
  EXPECT_EQ(currentdir(), start);
  leavedir();
  EXPECT_EQ(dirdepth(), 0);

  EXPECT_TRUE(enterdir(tmp.path + "\\IN\\"));
  EXPECT_EQ(currentdir(), tmp / "In");
  // The enter of In took the first level, so the loop starts at 1 and adds the other 59 to fill
  // all 60.
  for (int i = 1; i < kDirStackDepth; i++) EXPECT_TRUE(enterdir(tmp.path)) << i;
  EXPECT_EQ(dirdepth(), kDirStackDepth);
  EXPECT_FALSE(enterdir(tmp / "In"));  // the 61st level is refused
  // The refused level is counted too, giving 61, but the directory stays where it was; the next
  // leavedir takes only the count back.
  EXPECT_EQ(dirdepth(), kDirStackDepth + 1);
  EXPECT_EQ(currentdir(), tmp.path);
  leavedir();  // pairs with the refused enter
  EXPECT_EQ(currentdir(), tmp.path);
  // These 59 leaves undo the loop and end in In, the directory that was current when the loop
  // began. One more undoes the first enter.
  for (int i = 1; i < kDirStackDepth; i++) leavedir();
  EXPECT_EQ(currentdir(), tmp / "In");
  leavedir();
  EXPECT_EQ(currentdir(), start);
  EXPECT_EQ(dirdepth(), 0);
}

}  // namespace
