// Console windows: frames, shadows, writing, scrolling and stacking in the
// video buffer, the escape output of the renderer, and whole runs on a
// terminal (a pseudo-terminal) and off one.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/e2e.h"
#include "support/window.h"

namespace {

class SupportWindow : public ::testing::Test {
 protected:
  void SetUp() override { screeninit(80, 25, false); }
  void TearDown() override { winreset(); }
};

// The characters of one screen row from column `from` to `to`, as bytes.
std::string rowtext(int row, int from, int to) {
  std::string s;
  for (int x = from; x <= to; x++) s += static_cast<char>(screencell(x, row).ch);
  return s;
}

bool endswith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

TEST_F(SupportWindow, FramesAndShadows) {
  static const struct {
    int flags;
    uint8_t tl, tr, bl, br, h, v;
  } cases[] = {
      {kWinSingle | kWinShadow, 218, 191, 192, 217, 196, 179},
      {kWinDouble | kWinShadow, 201, 187, 200, 188, 205, 186},
      {kWinSingle | kWinDouble | kWinShadow, 218, 191, 192, 217, 196, 179},
  };
  for (const auto& c : cases) {
    winreset();
    screeninit(80, 25, false);
    ASSERT_GE(winfill(177, 0x1F), 1);
    int w = winopen(10, 5, 20, 8, 0x4E, c.flags);
    ASSERT_GE(w, 1) << c.flags;
    EXPECT_EQ(winwidth(w), 9) << c.flags;
    EXPECT_EQ(screencell(10, 5), (vcell{c.tl, 0x4E})) << c.flags;
    EXPECT_EQ(screencell(20, 5), (vcell{c.tr, 0x4E})) << c.flags;
    EXPECT_EQ(screencell(10, 8), (vcell{c.bl, 0x4E})) << c.flags;
    EXPECT_EQ(screencell(20, 8), (vcell{c.br, 0x4E})) << c.flags;
    EXPECT_EQ(screencell(15, 5), (vcell{c.h, 0x4E})) << c.flags;
    EXPECT_EQ(screencell(15, 8), (vcell{c.h, 0x4E})) << c.flags;
    EXPECT_EQ(screencell(10, 6), (vcell{c.v, 0x4E})) << c.flags;
    EXPECT_EQ(screencell(20, 7), (vcell{c.v, 0x4E})) << c.flags;
    EXPECT_EQ(screencell(11, 6), (vcell{' ', 0x4E})) << c.flags;
    // The shadow: one column right and one row down, shifted by one, in grey
    // on black over the shade beneath it.
    for (int y = 6; y <= 9; y++) EXPECT_EQ(screencell(21, y), (vcell{177, 0x07})) << y;
    for (int x = 11; x <= 21; x++) EXPECT_EQ(screencell(x, 9), (vcell{177, 0x07})) << x;
    EXPECT_EQ(screencell(21, 5), (vcell{177, 0x1F}));
    EXPECT_EQ(screencell(10, 9), (vcell{177, 0x1F}));
    EXPECT_EQ(screencell(22, 6), (vcell{177, 0x1F}));
  }
}

TEST_F(SupportWindow, BadRectanglesAndNumbersAreRefused) {
  EXPECT_EQ(winwrite(1, "x"), -1);  // nothing open before wininit
  EXPECT_EQ(winwidth(0), -1);
  dosscreen(false);
  EXPECT_FALSE(winactive());

  static const struct {
    int l, t, r, b;
  } bad[] = {{0, 1, 10, 5}, {1, 0, 10, 5}, {70, 1, 81, 5}, {1, 20, 10, 26}, {10, 5, 9, 6},
             {10, 6, 12, 5}};
  for (const auto& c : bad)
    EXPECT_EQ(winopen(c.l, c.t, c.r, c.b, 0x07, 0), -1) << c.l << "," << c.t << "," << c.r << ","
                                                       << c.b;
  EXPECT_TRUE(winactive());
  EXPECT_EQ(winopen(1, 1, 80, 25, 0x07, 0), 1);  // the whole screen fits
  for (int n = 2; n < kMaxWindows; n++) ASSERT_EQ(winopen(1, 1, 2, 2, 0x07, 0), n);
  EXPECT_EQ(winopen(1, 1, 2, 2, 0x07, 0), -1);  // window 0 and 39 more
  EXPECT_EQ(winwrite(-1, "x"), -1);
  EXPECT_EQ(winwrite(kMaxWindows, "x"), -1);
  EXPECT_EQ(winclear(kMaxWindows), -1);
  EXPECT_EQ(winprintf(-1, "%d", 1), -1);
}

TEST_F(SupportWindow, CarriageReturnLineFeedAndTheRightEdge) {
  static const struct {
    int flags;
    const char* text;
    const char* rows[3];  // the text area (20 x 3) afterwards, trailing blanks left out
  } cases[] = {
      {0, "\r Scanning 350... \r Scanning 700... ", {" Scanning 700...", "", ""}},
      {0, "\r Scan 350\r Scan 7", {" Scan 750", "", ""}},
      {0, "abc\rX\nde\n\nf", {"de", "", "f"}},
      {0, "0123456789abcdefghijKLM\nnext", {"0123456789abcdefghij", "next", ""}},
      {kWinWrap, "0123456789abcdefghijKLM\nnext", {"0123456789abcdefghij", "KLM", "next"}},
      {kWinWrap, "0123456789abcdefghij\nx", {"0123456789abcdefghij", "x", ""}},
  };
  for (const auto& c : cases) {
    winreset();
    screeninit(80, 25, false);
    int w = winopen(30, 10, 49, 12, 0x1F, c.flags);
    ASSERT_GE(w, 1);
    EXPECT_EQ(winwrite(w, c.text), 0);
    for (int r = 0; r < 3; r++) {
      std::string want = c.rows[r];
      want.resize(20, ' ');
      EXPECT_EQ(rowtext(10 + r, 30, 49), want) << c.text << " row " << r;
    }
  }
}

TEST_F(SupportWindow, ScrollingAtTheBottomKeepsTheFrame) {
  int w = winopen(5, 6, 16, 10, 0x1F, kWinSingle);  // text area 10 x 3 at 6..15, 7..9
  ASSERT_GE(w, 1);
  winwrite(w, "one\ntwo\nthree\nfour");
  EXPECT_EQ(rowtext(7, 6, 15), "two       ");
  EXPECT_EQ(rowtext(8, 6, 15), "three     ");
  EXPECT_EQ(rowtext(9, 6, 15), "four      ");
  winwrite(w, "\n");
  EXPECT_EQ(rowtext(8, 6, 15), "four      ");
  for (int x = 6; x <= 15; x++) EXPECT_EQ(screencell(x, 9), (vcell{' ', 0x1F})) << x;
  EXPECT_EQ(rowtext(6, 5, 16), "\xDA\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xBF");
  EXPECT_EQ(rowtext(10, 5, 16), "\xC0\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xD9");
  EXPECT_EQ(screencell(5, 8).ch, 179);
  EXPECT_EQ(screencell(16, 9).ch, 179);

  // Clearing blanks the text area in the window's attribute and starts at row 1 again.
  winclear(w);
  for (int y = 7; y <= 9; y++) EXPECT_EQ(rowtext(y, 6, 15), "          ") << y;
  winwrite(w, "top");
  EXPECT_EQ(rowtext(7, 6, 15), "top       ");
  EXPECT_EQ(screencell(6, 7), (vcell{'t', 0x1F}));
  EXPECT_EQ(screencell(5, 7).ch, 179);
}

TEST_F(SupportWindow, StackingDecidesWhatShows) {
  winfill(177, 0x1F);
  int low = winopen(10, 5, 30, 10, 0x1E, 0);
  int high = winopen(20, 7, 40, 12, 0x70, kWinShadow);
  ASSERT_GE(low, 1);
  ASSERT_GE(high, 1);
  winwrite(low, "\n\n\n0123456789abcdefghijk");  // screen row 8, columns 10..30
  EXPECT_EQ(rowtext(8, 10, 19), "0123456789");
  EXPECT_EQ(screencell(20, 8), (vcell{' ', 0x70}));  // covered by the higher window
  EXPECT_EQ(screencell(30, 8), (vcell{' ', 0x70}));
  winwrite(high, "top");
  EXPECT_EQ(rowtext(7, 20, 22), "top");
  EXPECT_EQ(screencell(19, 7), (vcell{' ', 0x1E}));
  // The higher window's shadow lies over the shade.
  EXPECT_EQ(screencell(41, 8), (vcell{177, 0x07}));
  EXPECT_EQ(screencell(41, 7), (vcell{177, 0x1F}));
  EXPECT_EQ(screencell(25, 13), (vcell{177, 0x07}));
  EXPECT_EQ(screencell(20, 13), (vcell{177, 0x1F}));
}

TEST_F(SupportWindow, ShadowShowsTheCharacterBeneath) {
  int low = winopen(1, 1, 30, 10, 0x1E, 0);
  winwrite(low, "\n\n\n\nABCDEFGHIJKLMNOPQRSTUVWXYZ");  // row 5
  int high = winopen(2, 1, 10, 4, 0x70, kWinShadow);  // its shadow row is row 5, columns 3..11
  ASSERT_GE(high, 1);
  EXPECT_EQ(screencell(2, 5), (vcell{'B', 0x1E}));
  EXPECT_EQ(screencell(3, 5), (vcell{'C', 0x07}));
  EXPECT_EQ(screencell(11, 5), (vcell{'K', 0x07}));
  EXPECT_EQ(screencell(12, 5), (vcell{'L', 0x1E}));
  EXPECT_EQ(screencell(11, 2), (vcell{' ', 0x07}));
  EXPECT_EQ(screencell(11, 1), (vcell{' ', 0x1E}));
}

TEST_F(SupportWindow, DosScreenShowsWhatProgramsPrinted) {
  // The screen as the run found it.
  const char* prompt = "C:\\FIDO>";
  for (int i = 0; prompt[i]; i++) screenput(1 + i, 1, static_cast<uint8_t>(prompt[i]), 0x07);
  EXPECT_TRUE(dosscreenshown());
  winfill(177, 0x1F);
  int w = winopen(5, 6, 75, 23, 0x1F, kWinShadow);
  winwrite(w, " Tossing...");
  EXPECT_FALSE(dosscreenshown());
  EXPECT_EQ(screencell(1, 1).ch, 177);

  dosscreen(true);
  EXPECT_TRUE(dosscreenshown());
  EXPECT_EQ(rowtext(1, 1, 8), prompt);
  EXPECT_EQ(screencell(6, 6), (vcell{' ', 0x07}));
  // An archiver prints on the DOS screen.
  const char* arc = "Adding 0000FFFE.PKT";
  for (int i = 0; arc[i]; i++) screenput(1 + i, 2, static_cast<uint8_t>(arc[i]), 0x07);
  dosscreen(true);  // already shown: nothing changes
  EXPECT_EQ(rowtext(2, 1, 6), "Adding");

  dosscreen(false);
  EXPECT_FALSE(dosscreenshown());
  EXPECT_EQ(screencell(1, 2), (vcell{177, 0x1F}));
  EXPECT_EQ(rowtext(6, 5, 15), " Tossing...");
  winwrite(w, " done");
  dosscreen(false);  // already showing the windows
  EXPECT_EQ(rowtext(6, 5, 20), " Tossing... done");

  dosscreen(true);
  EXPECT_EQ(rowtext(1, 1, 8), prompt);
  EXPECT_EQ(rowtext(2, 1, 19), arc);
}

TEST_F(SupportWindow, RendererSendsChangedCellsInColour) {
  winfill(177, 0x1F);
  std::string first = takerendered();
  std::string shade = cp437utf8(177);
  EXPECT_EQ(shade, "\xE2\x96\x92");
  // The whole screen once: each row from its first column, one colour, the shade.
  std::string want;
  for (int y = 1; y <= 25; y++) {
    want += "\x1b[" + std::to_string(y) + ";1H";
    if (y == 1) want += "\x1b[0;97;44m";
    for (int x = 0; x < 80; x++) want += shade;
  }
  EXPECT_EQ(first, want);

  int w = winopen(5, 6, 20, 8, 0x1F, 0);
  takerendered();
  winwrite(w, "Hi");
  EXPECT_EQ(takerendered(), "\x1b[6;5HHi");  // colour unchanged since the last cell
  winwrite(w, "\rHo");
  EXPECT_EQ(takerendered(), "\x1b[6;6Ho");  // only the cell that changed
  winwrite(w, "\rXo  Y");
  EXPECT_EQ(takerendered(), "\x1b[6;5HXo  Y");  // a short unchanged gap is sent again
  winwrite(w, "\n\rZ");
  EXPECT_EQ(takerendered(), "\x1b[7;5HZ");

  static const struct {
    uint8_t attr;
    const char* sgr;
  } colours[] = {
      {0x07, "\x1b[0;37;40m"}, {0x1F, "\x1b[0;97;44m"}, {0x4E, "\x1b[0;93;41m"},
      {0x30, "\x1b[0;30;46m"}, {0x62, "\x1b[0;32;43m"}, {0x9D, "\x1b[0;95;44;5m"},
  };
  for (const auto& c : colours) {
    int cw = winopen(30, 10, 31, 10, c.attr, 0);
    std::string out = takerendered();
    EXPECT_NE(out.find(std::string(c.sgr) + "  "), std::string::npos)
        << int(c.attr);
    ASSERT_GE(cw, 1);
  }
}

TEST_F(SupportWindow, CodePage437AsUnicode) {
  static const struct {
    uint8_t ch;
    const char* utf8;
  } cases[] = {
      {'A', "A"},          {0, " "},            {196, "\u2500"}, {179, "\u2502"},
      {218, "\u250C"},     {191, "\u2510"},     {192, "\u2514"}, {217, "\u2518"},
      {205, "\u2550"},     {186, "\u2551"},     {201, "\u2554"}, {188, "\u255D"},
      {177, "\u2592"},     {0x81, "\u00FC"},    {0xE1, "\u00DF"}, {0x01, "\u263A"},
      {0x7F, "\u2302"},    {0xFF, "\u00A0"},
  };
  for (const auto& c : cases) EXPECT_STREQ(cp437utf8(c.ch), c.utf8) << int(c.ch);
}

TEST_F(SupportWindow, HardwareCursorFollowsTheTopWindow) {
  int col, row;
  int plain = winopen(5, 6, 30, 10, 0x1F, 0);
  EXPECT_FALSE(screencursor(col, row));
  takerendered();
  int edit = winopen(40, 6, 60, 10, 0x1F, kWinSingle | kWinCursor);
  std::string out = takerendered();
  EXPECT_TRUE(endswith(out, "\x1b[7;41H\x1b[?25h")) << out;
  winwrite(edit, "abc\nde");
  ASSERT_TRUE(screencursor(col, row));
  EXPECT_EQ(col, 41 + 2);
  EXPECT_EQ(row, 7 + 1);
  out = takerendered();
  EXPECT_TRUE(endswith(out, "\x1b[8;43H")) << out;
  winwrite(plain, "x");  // the top window still decides
  EXPECT_TRUE(screencursor(col, row));
  winopen(1, 1, 3, 3, 0x07, 0);
  EXPECT_FALSE(screencursor(col, row));
  out = takerendered();
  EXPECT_TRUE(endswith(out, "\x1b[?25l")) << out;
}

// A run whose standard output is a pipe writes plain text: no escape sequence at all.
TEST(SupportWindowRun, NoTerminalNoEscapes) {
  static const std::vector<std::string> cases[] = {{}, {"-ET", "-ES"}, {"-NOSUCH"}};
  for (const auto& args : cases) {
    fidosystem sys;
    runresult r = sys.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_TRUE(contains(r.out, "Velmaris, version 1.10 alpha-3\n")) << r.out;
  }
}

// Enough of a terminal to see what a run drew: cursor positions, UTF-8
// characters, line ends and the switch to the alternate screen and back.
struct miniterm {
  static constexpr int kCols = 80, kRows = 25;
  std::vector<std::string> normal = std::vector<std::string>(kCols * kRows, " ");
  std::vector<std::string> alt = std::vector<std::string>(kCols * kRows, " ");
  std::vector<std::string> altseen;  // the alternate screen as it was when left
  std::vector<std::string> colours = std::vector<std::string>(kCols * kRows);  // its SGR per cell
  std::string sgr;                   // the colour set last
  bool onalt = false;
  int x = 0, y = 0, savedx = 0, savedy = 0;
  int entered = 0, left = 0;

  std::string& at(int cx, int cy) { return (onalt ? alt : normal)[cy * kCols + cx]; }

  void feed(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == 0x1b && i + 1 < s.size() && s[i + 1] == '[') {
        size_t j = i + 2;
        std::string params;
        while (j < s.size() && (isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';' ||
                                s[j] == '?'))
          params += s[j++];
        char fin = j < s.size() ? s[j] : 0;
        i = j + 1;
        if (fin == 'm') {
          sgr = params;
        } else if (fin == 'H') {
          int r = 1, col = 1;
          sscanf(params.c_str(), "%d;%d", &r, &col);
          y = r - 1;
          x = col - 1;
        } else if (params == "?1049" && fin == 'h') {
          savedx = x, savedy = y;
          onalt = true;
          alt.assign(kCols * kRows, " ");
          entered++;
        } else if (params == "?1049" && fin == 'l') {
          altseen = alt;
          onalt = false;
          x = savedx, y = savedy;
          left++;
        }
        continue;
      }
      if (c == '\r') {
        x = 0;
        i++;
      } else if (c == '\n') {
        if (y < kRows - 1) y++;
        i++;
      } else if (c < 0x20) {
        i++;
      } else {
        size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (x < kCols && y < kRows) {
          at(x, y) = s.substr(i, n);
          if (onalt) colours[y * kCols + x] = sgr;
        }
        x++;
        i += n;
      }
    }
  }

  static std::string text(const std::vector<std::string>& g, int row, int from, int to) {
    std::string s;
    for (int c = from; c <= to; c++) s += g[(row - 1) * kCols + (c - 1)];
    return s;
  }
};

// Runs velmaris with a pseudo-terminal of 80 x 25 as its terminal; gives the
// bytes it wrote there.
runresult runonterminal(const fidosystem& sys, const std::vector<std::string>& args) {
  runresult r;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
  std::string slave = ptsname(master);
  struct winsize size = {};
  size.ws_col = 80;
  size.ws_row = 25;
  ioctl(master, TIOCSWINSZ, &size);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int tty = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
    int null = open("/dev/null", O_WRONLY);
    if (tty < 0 || null < 0 || chdir(sys.dir().c_str()) != 0) _exit(127);
    dup2(tty, 0);
    dup2(tty, 1);
    dup2(null, 2);
    close(master);
    alarm(120);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VELMARIS_BIN));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VELMARIS_BIN, argv.data());
    _exit(127);
  }
  char buf[4096];
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) {  // a hanging run fails the test instead of the suite
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child is gone
    r.out.append(buf, static_cast<size_t>(n));
  }
  int st = 0;
  waitpid(pid, &st, 0);
  close(master);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(SupportWindowRun, TerminalRunDrawsTheLayoutAndRestoresTheScreen) {
  fidosystem sys(fidosystem::defaultconfig() + "NOWATCHCLOCK\n");
  runresult r = runonterminal(sys, {"-ET"});
  ASSERT_EQ(r.status, 0) << r.out;
  miniterm t;
  t.feed(r.out);
  EXPECT_EQ(t.entered, 1) << r.out;
  EXPECT_EQ(t.left, 1) << r.out;
  EXPECT_FALSE(t.onalt);
  ASSERT_EQ(t.altseen.size(), size_t(80 * 25));

  const std::string shade = "\xE2\x96\x92";
  std::string shaderow;
  for (int i = 0; i < 80; i++) shaderow += shade;
  EXPECT_EQ(miniterm::text(t.altseen, 1, 1, 80), shaderow);
  // The title centred in the 47 columns of the banner: 8 blanks before its 30 characters.
  EXPECT_EQ(miniterm::text(t.altseen, 2, 16, 55),
            shade + "        Velmaris, version 1.10 alpha-3" + " ");
  EXPECT_EQ(miniterm::text(t.altseen, 6, 4, 43),
            shade + " Using configuration file VELMARIS.CFG ");
  // Shadows in grey on black: the banner's below it, the main window's right of it and
  // below row 23, where it ends.
  static const struct {
    int col, row;
    const char* sgr;
  } colours[] = {{17, 4, "0;97;44"}, {18, 4, "0;37;40"}, {64, 3, "0;37;40"}, {65, 3, "0;97;44"},
                 {76, 7, "0;37;40"}, {77, 7, "0;97;44"}, {75, 23, "0;97;44"}, {6, 24, "0;37;40"},
                 {5, 24, "0;97;44"}, {40, 12, "0;97;44"}};
  for (const auto& c : colours)
    EXPECT_EQ(t.colours[(c.row - 1) * 80 + (c.col - 1)], c.sgr) << c.col << "," << c.row;
  EXPECT_EQ(miniterm::text(t.altseen, 25, 1, 80), shaderow);
  bool done = false;
  for (int row = 7; row <= 23; row++)
    if (miniterm::text(t.altseen, row, 5, 29) == " Velmaris: run complete! ") done = true;
  EXPECT_TRUE(done);
  // What stays on the normal screen is the last line only, written after the switch back.
  size_t leave = r.out.find("\x1b[?1049l");
  ASSERT_NE(leave, std::string::npos);
  EXPECT_EQ(r.out.substr(leave + 8), "\r\nVelmaris: run complete!\r\n");
  EXPECT_TRUE(contains(sys.log(), "Begin Velmaris 1.10 alpha-3"));
}

// A run that ends before its shutdown (here: no configuration file) still
// gives the terminal its normal screen back, with the main window's text on it.
TEST(SupportWindowRun, EarlyEndLeavesTheWindowTextReadable) {
  fidosystem sys;
  runresult r = runonterminal(sys, {"NOSUCH.CFG", "-ET"});
  EXPECT_EQ(r.status, 1) << r.out;
  miniterm t;
  t.feed(r.out);
  EXPECT_EQ(t.entered, 1);
  EXPECT_EQ(t.left, 1);
  size_t leave = r.out.find("\x1b[?1049l");
  ASSERT_NE(leave, std::string::npos);
  std::string after = r.out.substr(leave + 8);
  EXPECT_EQ(after.rfind(" Using configuration file NOSUCH.CFG\r\n", 0), 0u) << after;
  EXPECT_TRUE(contains(after, "NOSUCH.CFG...\r\n ")) << after;
  EXPECT_EQ(after.find('\x1b'), std::string::npos) << after;
}

}  // namespace
