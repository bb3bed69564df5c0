// Names looked up ignoring case while directories change: directories given
// in other letter case, renamed or replaced behind the layer's back,
// exclusive creates next to a case twin, and links.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/tmpdir.h"
#include "run/runstate.h"

namespace {

class PlatformDirCache : public ::testing::Test {
 protected:
  void SetUp() override {
    resetrunstate();
    flushdircache();
  }
  // Marks a directory changed by another program (its own distinct mtime).
  void touched(const std::string& dir) {
    static long stamp = 1000000000;
    stamp += 10;
    struct timeval tv[2] = {{stamp, 0}, {stamp, 0}};
    ASSERT_EQ(utimes(dir.c_str(), tv), 0);
  }
  scratchdir tmp;
};

TEST_F(PlatformDirCache, DirectoriesInOtherCaseFollowRenamesAndTwins) {
  ASSERT_EQ(mkdir((tmp / "Fido").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((tmp / "Fido/In").c_str(), 0777), 0);
  rawfile(tmp / "Fido/In/x.msg");
  EXPECT_EQ(fsname(tmp / "FIDO/IN/X.MSG"), tmp / "Fido/In/x.msg");
  EXPECT_EQ(fsname(tmp / "FIDO/IN/NEW.MSG"), tmp / "Fido/In/NEW.MSG");
  // Renamed by another program: found under its new name at once.
  ASSERT_EQ(rename((tmp / "Fido").c_str(), (tmp / "fido").c_str()), 0);
  EXPECT_EQ(fsname(tmp / "FIDO/IN/X.MSG"), tmp / "fido/In/x.msg");
  EXPECT_TRUE(fileexists(tmp / "FIDO/IN/X.MSG"));
  // A directory of exactly the name written wins over the one found before.
  ASSERT_EQ(mkdir((tmp / "FIDO").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((tmp / "FIDO/IN").c_str(), 0777), 0);
  EXPECT_EQ(fsname(tmp / "FIDO/IN/X.MSG"), tmp / "FIDO/IN/X.MSG");
  EXPECT_FALSE(fileexists(tmp / "FIDO/IN/X.MSG"));
  // Gone altogether: nothing below it exists.
  ASSERT_EQ(system(("rm -rf '" + tmp / "fido" + "' '" + tmp / "FIDO" + "'").c_str()), 0);
  EXPECT_EQ(fsname(tmp / "FIDO/IN/X.MSG"), tmp / "FIDO/IN/X.MSG");
  int h = shareopen(tmp / "FIDO/IN/X.MSG", kWrite, kDenyAll, kOpenCreate | kOpenExclusive);
  EXPECT_LT(h, 0);
}

TEST_F(PlatformDirCache, ExclusiveCreateNeverMakesACaseTwin) {
  static const struct {
    const char* there;  // made by another program after the layer looked
    const char* made;   // created exclusively through the layer
    bool created;
  } cases[] = {
      {"5.msg", "5.MSG", false},
      {"5.MSG", "5.MSG", false},
      {"5.msg", "6.MSG", true},
      {"Flag.Bsy", "flag.bsy", false},
  };
  for (const auto& c : cases) {
    scratchdir d;
    rawfile(d / "1.msg");
    EXPECT_EQ(fsname(d / "1.MSG"), d / "1.msg");  // the directory is indexed now
    rawfile(d / c.there);
    touched(d.path);
    int h = shareopen(d / c.made, kWrite, kDenyAll, kOpenCreate | kOpenExclusive);
    EXPECT_EQ(h >= 0, c.created) << c.there << " then " << c.made;
    if (h >= 0) fileclose(h);
    else EXPECT_STREQ(syserror(), "file exists") << c.made;
    EXPECT_EQ(access((d / c.made).c_str(), F_OK) == 0,
              c.created || std::string(c.made) == c.there)
        << c.made;
    // Our own create is in the index at once.
    if (c.created) {
      EXPECT_EQ(fsname(d / "6.msg"), d / "6.MSG");
    }
    EXPECT_EQ(createflag(d / "FLAG.BSY"), std::string(c.there) != "Flag.Bsy") << c.there;
  }
}

TEST_F(PlatformDirCache, DirectoryReplacedUnderTheSameName) {
  std::string d = tmp / "area";
  ASSERT_EQ(mkdir(d.c_str(), 0777), 0);
  rawfile(d + "/a.msg");
  EXPECT_EQ(fsname(d + "/A.MSG"), d + "/a.msg");
  ASSERT_EQ(system(("rm -rf '" + d + "'").c_str()), 0);
  ASSERT_EQ(mkdir(d.c_str(), 0777), 0);
  rawfile(d + "/b.msg");
  touched(d);
  EXPECT_EQ(fsname(d + "/A.MSG"), d + "/A.MSG");
  EXPECT_EQ(fsname(d + "/B.MSG"), d + "/b.msg");
}

// A new file's name from one look at the directory: refused when a file of
// the name is there in any case (also one made by another program after the
// layer looked), else native (the directory as on disk) and absolute.
TEST_F(PlatformDirCache, NewFileNamesIgnoreCaseAndComeBackAbsolute) {
  static const struct {
    const char* there;  // made by another program after the layer looked ("" none)
    const char* asked;  // below the directory written in capitals
    bool free;
  } cases[] = {
      {"", "6.MSG", true},
      {"6.msg", "6.MSG", false},
      {"6.MSG", "6.MSG", false},
      {"5.msg", "6.MSG", true},
  };
  for (const auto& c : cases) {
    scratchdir d;
    ASSERT_EQ(mkdir((d / "Area").c_str(), 0777), 0);
    rawfile(d / "Area/1.msg");
    EXPECT_EQ(fsname(d / "AREA/1.MSG"), d / "Area/1.msg");  // indexed now
    if (*c.there) {
      rawfile(d / "Area" + "/" + c.there);
      touched(d / "Area");
    }
    std::string native;
    EXPECT_EQ(newfilename(d / "AREA" + "/" + c.asked, native), c.free) << c.there;
    if (c.free) {
      EXPECT_EQ(native, d / "Area" + "/" + c.asked) << c.there;
    }
  }
  // A name relative to the current directory comes back absolute.
  ASSERT_TRUE(enterdir(tmp / "."));
  std::string native;
  EXPECT_TRUE(newfilename("NEW.MSG", native));
  EXPECT_EQ(native, currentdir() + "/NEW.MSG");
  leavedir();
}

// A file renamed into place beside its temporary name: the index of the
// directory knows both changes at once, in either mode.
TEST_F(PlatformDirCache, PublishedFilesAreInTheIndexAtOnce) {
  for (bool replace : {false, true}) {
    scratchdir d;
    rawfile(d / "1.msg");
    if (replace) rawfile(d / "2.msg", "old");
    EXPECT_EQ(fsname(d / "1.MSG"), d / "1.msg");  // indexed now
    rawfile(d / "2.$$$", "new");
    touched(d.path);  // the temporary file, made behind the layer's back
    std::string to = replace ? "2.msg" : "2.MSG";
    ASSERT_TRUE(publishfile(d / "2.$$$", d / to, replace)) << replace;
    EXPECT_EQ(fsname(d / "2.msg"), d / to) << replace;
    EXPECT_TRUE(fileexists(d / "2.MSG")) << replace;
    EXPECT_FALSE(fileexists(d / "2.$$$")) << replace;
    EXPECT_EQ(fsname(d / "2.$$$"), d / "2.$$$");
    // Taken names are refused without replacing.
    rawfile(d / "3.$$$");
    EXPECT_FALSE(publishfile(d / "3.$$$", d / "2.MSG", false)) << replace;
    std::string native;
    EXPECT_FALSE(newfilename(d / "2.MSG", native)) << replace;
    EXPECT_TRUE(newfilename(d / "4.MSG", native)) << replace;
  }
}

// What is known about an entry found as written must be what it points to.
TEST_F(PlatformDirCache, LinksAreFollowed) {
  rawfile(tmp / "real.msg", "12345");
  ASSERT_EQ(mkdir((tmp / "realdir").c_str(), 0777), 0);
  ASSERT_EQ(symlink((tmp / "real.msg").c_str(), (tmp / "link.msg").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "realdir").c_str(), (tmp / "linkdir").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "missing").c_str(), (tmp / "dangling").c_str()), 0);
  EXPECT_TRUE(fileexists(tmp / "link.msg"));
  EXPECT_FALSE(direxists(tmp / "link.msg"));
  direntry e;
  ASSERT_TRUE(filestat(tmp / "link.msg", e));
  EXPECT_EQ(e.size, 5u);
  EXPECT_FALSE(e.isdir);
  EXPECT_TRUE(direxists(tmp / "linkdir"));
  EXPECT_FALSE(fileexists(tmp / "linkdir"));
  ASSERT_TRUE(filestat(tmp / "linkdir", e));
  EXPECT_TRUE(e.isdir);
  EXPECT_FALSE(fileexists(tmp / "dangling"));
  EXPECT_FALSE(direxists(tmp / "dangling"));
  EXPECT_FALSE(filestat(tmp / "dangling", e));
}

}  // namespace
