// Console text windows: overlapping windows with frames and shadows over a
// screen of DOS character and attribute cells, drawn on the terminal.
//
// The screen is an in-memory video buffer; a renderer sends the cells that
// changed to the terminal (ANSI colours, code page 437 as Unicode) on its
// alternate screen. Window 0 stands for the screen as the run found it (the
// terminal's normal screen); `dosscreen(true)` shows it again, around external
// programs and at the end of the run.
//
//   int w = winopen(5, 6, 75, 23, 0x1F, kWinShadow);
//   winprintf(w, " Scanning %d...\n", n);
#pragma once

#include <cstdint>
#include <string>

constexpr int kMaxWindows = 40;

// winopen flags.
enum {
  kWinShadow = 1,  // shadow to the right of and below the window
  kWinSingle = 2,  // single-line frame
  kWinDouble = 4,  // double-line frame (the single one wins when both are given)
  kWinWrap = 8,    // a line reaching the right edge goes on in the next row
  kWinCursor = 16  // the hardware cursor shows at the window's cursor
};

struct vcell {
  uint8_t ch = ' ';    // code page 437 character
  uint8_t attr = 0x07; // DOS attribute: foreground low nibble, background bits 4-6, blink bit 7
  bool operator==(const vcell&) const = default;
};

// Sets up the screen: `cols` x `rows` cells, drawn on the terminal or kept in
// memory only (tests: the escape output is then collected for takerendered).
// Without a call, wininit takes the terminal's size and draws on the terminal.
// Forgets all windows.
void screeninit(int cols, int rows, bool toterminal);
int screencols();
int screenrows();
// A cell of the video buffer (1-based), as the screen shows it now.
vcell screencell(int col, int row);
// Writes a cell straight into the video buffer, as a program using the screen
// directly does; windows notice it only when dosscreen(false) copies it.
void screenput(int col, int row, uint8_t ch, uint8_t attr);
// The hardware cursor: false when hidden, else its screen position.
bool screencursor(int& col, int& row);
// In-memory screens: the escape output rendered since the last call.
std::string takerendered();
// Forgets the screen and every window (tests; a terminal screen is left first).
void winreset();

// Reads the screen size, clears the tables, makes window 0 from the screen as
// it is. Runs by itself on the first winopen; a second call does nothing.
void wininit();
bool winactive();  // wininit has run

// Opens a window (screen columns and rows, 1-based, inclusive), blank in its
// attribute with its frame, cursor at row 1, column 1, on top of the others.
// -1 when the rectangle is empty or off the screen, or 40 windows are open.
int winopen(int left, int top, int right, int bottom, uint8_t attr, int flags);
// Writes text at the window's cursor: NUL ends it, CR goes to column 1, LF to
// the next row (scrolling at the bottom); other characters past the right
// edge are dropped unless the window wraps. 0, or -1 for a window not open.
int winwrite(int win, const char* text);
__attribute__((format(printf, 2, 3))) int winprintf(int win, const char* fmt, ...);
// Blanks the text area and puts the cursor at row 1, column 1; 0 or -1.
int winclear(int win);
// Width of the text area (less the frame), or -1.
int winwidth(int win);
// Opens a window over the whole screen filled with `ch`; its number or -1.
int winfill(uint8_t ch, uint8_t attr);
// yes: window 0 on top, the screen as the run found it (and what programs
// printed since); no: the screen copied into window 0, which goes to the back,
// so the windows show again. Nothing when already so, or before wininit.
void dosscreen(bool yes);
bool dosscreenshown();  // window 0 is on top (true also before wininit)

// The UTF-8 form of a code page 437 character as the screen shows it.
const char* cp437utf8(uint8_t ch);
