// Buffered file layer: line reading, open modes, text mode, buffered reads,
// sharing between processes and closing what is left open.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/bfile.h"

namespace {

// The tests drive the file layer through its C-like calls, while put and get prepare and check the
// bytes with plain streams, so that the layer is not judged by its own reading or writing. Each
// test works in a temporary directory of its own, and TearDown closes whatever is still open
// before removing it. In a mode string, small letters say how the file is opened, and capital R
// and W say what others may do with it meanwhile. Rules between processes are tried from a forked
// child, since they concern a second process.
class BfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to be a writable array, because mkdtemp puts the real name in place of the X
    // characters.
    char tmpl[] = "/tmp/bfiletestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // Some tests end with files still open, as CloseAllClosesEveryOpenFile does, and these must
    // not be carried over to the next test.
    bcloseall();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const char* name) const { return dir + "/" + name; }
  void put(const std::string& p, const std::string& bytes) const {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string get(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The maximum counts the closing zero, so 5 gives pieces of at most 4 characters. A bufsize of 0
  // reads unbuffered; it is set right after opening, before anything is read.
  std::vector<std::string> lines(const std::string& bytes, size_t maximum, size_t bufsize) {
    std::string p = path("lines.txt");
    put(p, bytes);
    bfile* f = bopen(p, "rR");
    EXPECT_NE(f, nullptr);
    bsetbuf(f, bufsize);
    std::vector<std::string> out;
    std::vector<char> buf(maximum);
    while (bgets(f, buf.data(), maximum)) out.emplace_back(buf.data());
    bclose(f);
    return out;
  }
  std::string dir;
};

// The brackets make empty lines and split lines visible: "a\n\nb" reads as [a][][b].
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += "[" + l + "]";
  return s;
}

TEST_F(BfileTest, LineEnds) {
  static const struct {
    const char* name;
    // The length has to be kept apart from the text, as one case has a zero byte in the middle,
    // which would end a plain C string.
    std::string bytes;
    size_t maximum;
    const char* want;
  } cases[] = {
      {"CR LF", "one\r\ntwo\r\n", 1020, "[one][two]"},
      {"LF CR", "one\n\rtwo\n\r", 1020, "[one][two]"},
      {"bare CR and LF", "a\rb\nc", 1020, "[a][b][c]"},
      {"empty lines", "a\r\n\r\nb\r\n", 1020, "[a][][b]"},
      {"LF LF is two ends", "a\n\nb", 1020, "[a][][b]"},
      {"no end on last line", "x\r\ny", 1020, "[x][y]"},
      {"Ctrl-Z at the end", "last\r\nline\x1a", 1020, "[last][line]"},
      {"zero byte ends a line", std::string("ab\0cd", 5), 1020, "[ab][cd]"},
      {"empty file", "", 1020, ""},
      {"long line in pieces", "abcdefghij\r\nk", 5, "[abcd][efgh][ij][k]"},
      {"line fills the room", "abcd\r\nef\r\n", 5, "[abcd][ef]"},
      {"CR LF at the room edge", "abc\r\nd", 5, "[abc][d]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join(lines(c.bytes, c.maximum, 0)), c.want) << c.name << " unbuffered";
    EXPECT_EQ(join(lines(c.bytes, c.maximum, 4096)), c.want) << c.name << " buffered";
    // With three bytes at a time a line end can fall across two fills: "one\r\ntwo\r\n" comes as
    // "one", "\r\nt", "wo\r" and "\n". The last LF must still be taken as part of the same end and
    // not as an empty line.
    EXPECT_EQ(join(lines(c.bytes, c.maximum, 3)), c.want) << c.name << " tiny buffer";
  }
}

TEST_F(BfileTest, ManyLinesAcrossBufferRefills) {
  std::string bytes;
  std::vector<std::string> want;
  for (int i = 0; i < 700; i++) {
    // The longest line, at i = 291, has 1018 characters and so fits the room of 1020 with its
    // zero. Only i = 0 gives an empty line, so no line end directly follows another, where LF and
    // CR of two different ends could be taken for a pair.
    std::string l(static_cast<size_t>(i * 7 % 1019), static_cast<char>('a' + i % 26));
    want.push_back(l);
    bytes += l + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n\r" : "\n");
  }
  EXPECT_EQ(lines(bytes, 1020, 4096), want);
}

TEST_F(BfileTest, OpenModes) {
  std::string p = path("NEW.TXT");
  EXPECT_EQ(bopen(p, "rR"), nullptr);
  // The failed open for reading must not have created the file.
  EXPECT_FALSE(std::ifstream(p).good());

  bfile* w = bopen(p, "wbR");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(bwrite(w, "hello", 5), 5);
  EXPECT_EQ(bclose(w), 1);
  EXPECT_EQ(get(p), "hello");

  bfile* a = bopen(p, "abR");
  ASSERT_NE(a, nullptr);
  // The result counts the characters formatted: " world 42" is 9.
  EXPECT_EQ(bprintf(a, " %s %d", "world", 42), 9);
  bclose(a);
  EXPECT_EQ(get(p), "hello world 42");

  std::string q = path("APPENDED.TXT");
  // Appending to a file that does not exist creates it, even when nothing is written.
  a = bopen(q, "abR");
  ASSERT_NE(a, nullptr);
  bclose(a);
  EXPECT_EQ(get(q), "");

  // Read-write keeps the content and writes in place.
  bfile* rw = bopen(p, "rwbR");
  ASSERT_NE(rw, nullptr);
  // Offset 6 is the w of "world", so one byte is replaced and the length stays the same.
  EXPECT_EQ(bseek(rw, 6, SEEK_SET), 6);
  EXPECT_EQ(bwrite(rw, "W", 1), 1);
  bclose(rw);
  EXPECT_EQ(get(p), "hello World 42");

  // Write alone truncates.
  w = bopen(p, "wbR");
  ASSERT_NE(w, nullptr);
  bclose(w);
  EXPECT_EQ(get(p), "");
}

TEST_F(BfileTest, TextModeWritesCrLf) {
  std::string p = path("LOG.TXT");
  bfile* f = bopen(p, "atR");
  ASSERT_NE(f, nullptr);
  // The count is taken before LF becomes CR LF: the result is 1, although two bytes reach the
  // file.
  EXPECT_EQ(bprintf(f, "\n"), 1);
  EXPECT_EQ(bprintf(f, "+ line %d\n", 1), 9);
  bclose(f);
  f = bopen(p, "atR");
  bprintf(f, "next\n");
  bclose(f);
  EXPECT_EQ(get(p), "\r\n+ line 1\r\nnext\r\n");

  // Reading in text mode leaves the bytes as they are.
  f = bopen(p, "rtR");
  char buf[32];
  EXPECT_EQ(bread(f, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "\r\n+");
  bclose(f);
}

TEST_F(BfileTest, BufferedReadsFollowSeeks) {
  std::string bytes;
  // The pattern repeats after 251 bytes, which divides neither 64 nor 4096, so data taken from the
  // wrong buffer fill does not look right by chance.
  for (int i = 0; i < 10000; i++) bytes += static_cast<char>(i * 31 % 251);
  std::string p = path("DATA.BIN");
  put(p, bytes);
  for (size_t bufsize : {size_t{0}, size_t{64}, size_t{4096}}) {
    bfile* f = bopen(p, "rbR");
    ASSERT_NE(f, nullptr);
    bsetbuf(f, bufsize);
    static const struct {
      // The reads go forwards and back, ask for more than the largest buffer (5000), cross offset
      // 4096 (4090 + 12 and 4095 + 2), and at last run past the end, where 10 of the 40 bytes are
      // left.
      long at;
      size_t count;
    } reads[] = {{0, 10}, {5, 20}, {100, 5000}, {4090, 12}, {4095, 2}, {30, 1}, {9990, 40}};
    for (const auto& r : reads) {
      EXPECT_EQ(bseek(f, r.at, SEEK_SET), r.at);
      std::string got(r.count, '\0');
      long n = bread(f, got.data(), r.count);
      size_t want = std::min(r.count, bytes.size() - static_cast<size_t>(r.at));
      ASSERT_EQ(n, static_cast<long>(want)) << "at " << r.at << " buf " << bufsize;
      EXPECT_EQ(got.substr(0, want), bytes.substr(static_cast<size_t>(r.at), want))
          << "at " << r.at << " buf " << bufsize;
      // The position must be the caller's own, not that of the file underneath, which may already
      // have been read further ahead to fill the buffer.
      EXPECT_EQ(btell(f), r.at + n);
    }
    EXPECT_EQ(beof(f), 1);
    EXPECT_EQ(bread(f, nullptr, 0), 0);
    char c;
    EXPECT_EQ(bread(f, &c, 1), 0);
    // Seeking back from the end must clear the end-of-file state that the short read had set.
    EXPECT_EQ(bseek(f, -1, SEEK_END), 9999);
    EXPECT_EQ(beof(f), 0);
    bclose(f);
  }
}

// The value for failure depends on the call: bgets, bread and bclose give 0, the others -1.
// bsetbuf has no result and just has to return.
TEST_F(BfileTest, NoFileReportsFailure) {
  char buf[8];
  EXPECT_EQ(bgets(nullptr, buf, sizeof buf), 0);
  EXPECT_EQ(bread(nullptr, buf, 1), 0);
  EXPECT_EQ(bwrite(nullptr, buf, 1), -1);
  EXPECT_EQ(bprintf(nullptr, "x"), -1);
  EXPECT_EQ(bseek(nullptr, 0, SEEK_SET), -1);
  EXPECT_EQ(btell(nullptr), -1);
  EXPECT_EQ(beof(nullptr), -1);
  EXPECT_EQ(bclose(nullptr), 0);
  bsetbuf(nullptr, 10);
}

// Runs `open` in a child process and gives whether it got the file.
bool childopens(const std::string& p, const char* mode) {
  pid_t pid = fork();
  if (pid == 0) {
    bfile* f = bopen(p, mode);
    // _exit leaves without running the test program's own cleanup in the child. Its end also
    // closes the file, so the child holds nothing once waitpid has returned.
    _exit(f ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(BfileTest, SharingBetweenProcesses) {
  std::string p = path("SHARED.TXT");
  put(p, "data\r\n");
  static const struct {
    const char* mine;
    const char* theirs;
    bool theyopen;
  } cases[] = {
      {"rR", "rR", true},      // both read
      {"rR", "wbR", false},    // reading denies writing to others
      {"rR", "rwR", false},
      {"rb", "rR", false},     // exclusive
      {"wbR", "rR", false},    // they would deny the writing already going on
      {"wbRW", "rRW", true},
      {"wbR", "wbR", false},
      {"rRW", "rwbRW", true},  // deny none
      {"rW", "rR", false},     // others may write but not read
      {"rW", "wbRW", true},
  };
  for (const auto& c : cases) {
    bfile* f = bopen(p, c.mine);
    ASSERT_NE(f, nullptr) << c.mine;
    EXPECT_EQ(childopens(p, c.theirs), c.theyopen) << c.mine << " then " << c.theirs;
    bclose(f);
    // Opening with neither R nor W needs the file to itself, so success here shows that bclose
    // gave up every claim of the first open.
    EXPECT_TRUE(childopens(p, "rb")) << "after closing " << c.mine;
  }
}

TEST_F(BfileTest, CloseAllClosesEveryOpenFile) {
  std::string p = path("A.TXT"), q = path("B.TXT");
  put(p, "a");
  put(q, "b");
  bfile* f = bopen(p, "rb");
  bfile* g = bopen(q, "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(bopen(p, "rb"), nullptr);  // a second open conflicts
  bcloseall();
  // The handle is stale by now, and bclose must answer 0 for it instead of closing something a
  // second time.
  EXPECT_EQ(bclose(f), 0);  // already closed: left alone
  bfile* again = bopen(p, "rb");
  EXPECT_NE(again, nullptr);
  EXPECT_NE(bopen(q, "rb"), nullptr);
}

TEST_F(BfileTest, LocksAreReleasedOnClose) {
  std::string p = path("LOCK.BIN");
  put(p, std::string(100, 'x'));
  // Both opens let others read and write; otherwise the second would already be refused and no
  // lock could be tried.
  bfile* f = bopen(p, "rwbRW");
  bfile* g = bopen(p, "rwbRW");
  ASSERT_NE(f, nullptr);
  ASSERT_NE(g, nullptr);
  // The arguments are offset and length, so this holds bytes 10 to 14. Byte 12 is then refused to
  // the other handle while byte 20 is free.
  EXPECT_TRUE(block(f, 10, 5));
  EXPECT_FALSE(block(g, 12, 1));
  EXPECT_TRUE(block(g, 20, 1));
  EXPECT_TRUE(bunlock(f, 10, 5));
  EXPECT_TRUE(block(g, 12, 1));
  // This lock is not released by hand, so the last check passes only if bclose does it.
  EXPECT_TRUE(block(f, 50, 5));
  bclose(f);
  EXPECT_TRUE(block(g, 50, 5));
}

}  // namespace
