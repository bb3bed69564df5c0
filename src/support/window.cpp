// Console text windows over an in-memory video buffer, and the renderer that
// sends the changed cells to the terminal.
#include "support/window.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/platform.h"
#include "support/strutil.h"

namespace {

// One window: its rectangle, cursor, attribute, flags and cells.
struct winrec {
  bool open = false;
  int left = 0, top = 0, right = 0, bottom = 0;  // screen columns and rows, 1-based, inclusive
  int row = 1, col = 1;        // cursor in the text area, 1-based
  uint8_t attr = 0x07;         // text and blanks
  int frame = 0;               // 0, kWinSingle or kWinDouble
  bool shadow = false;         // kWinShadow
  bool wrap = false;           // kWinWrap
  bool cursor = false;         // kWinCursor: the hardware cursor shows here when on top
  int height = 0, width = 0;   // of the whole window, frame included
  std::vector<vcell> cells;    // height x width, row by row
};

// The video buffer and what the terminal shows of it.
struct screenstate {
  bool sized = false;          // screeninit (or wininit) has set the size
  bool terminal = false;       // drawn on the terminal; else kept in memory
  int cols = 80, rows = 25;
  std::vector<vcell> video;    // the screen, cols x rows
  std::vector<vcell> sent;     // what the terminal was last sent
  bool full = true;            // the terminal must be drawn in full
  int dl = 0, dt = 0, dr = -1, db = -1;  // changed rectangle since the last render (0-based)
  bool onwindows = false;      // the windows are showing (the alternate screen)
  int sgr = -1;                // attribute the terminal is set to, -1 unknown
  bool curshown = false;       // hardware cursor visible
  int curcol = 1, currow = 1;  // and where
  bool termcur = false;        // cursor visibility the terminal was last sent
  std::string rendered;        // in-memory screens: escape output not yet taken
  bool exithook = false;       // winexit registered with atexit
};

// The window manager's tables.
struct winstate {
  bool init = false;           // wininit has run
  winrec win[kMaxWindows];
  std::vector<int> order;      // stacking order, topmost first
  std::vector<uint8_t> owner;  // per cell: the window seen there, high bit for its shadow
};

screenstate scr;
winstate ws;

constexpr uint8_t kShadowBit = 0x80;
constexpr uint8_t kShadowAttr = 0x07;
constexpr int kShortGap = 4;  // unchanged cells the renderer sends again rather than move over

// Code page 437 as Unicode code points; 0 shows as a blank.
constexpr uint16_t kCp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Frame characters: horizontal, vertical, top-left, top-right, bottom-left, bottom-right.
constexpr uint8_t kSingleFrame[6] = {196, 179, 218, 191, 192, 217};
constexpr uint8_t kDoubleFrame[6] = {205, 186, 201, 187, 200, 188};

// DOS colour numbers (blue is 1, red 4) to ANSI ones (red is 1, blue 4).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

bool validwin(int w) { return ws.init && w >= 0 && w < kMaxWindows && ws.win[w].open; }

// The text area of a window in screen coordinates.
void textarea(const winrec& w, int& l, int& t, int& r, int& b) {
  int inset = w.frame ? 1 : 0;
  l = w.left + inset;
  t = w.top + inset;
  r = w.right - inset;
  b = w.bottom - inset;
}

vcell& wincell(winrec& w, int x, int y) {
  return w.cells[static_cast<size_t>((y - w.top) * w.width + (x - w.left))];
}

bool inrect(const winrec& w, int x, int y) {
  return x >= w.left && x <= w.right && y >= w.top && y <= w.bottom;
}

// The shadow: the column right of the window and the row below it, both one further on.
bool inshadow(const winrec& w, int x, int y) {
  if (!w.shadow) return false;
  return (x == w.right + 1 && y >= w.top + 1 && y <= w.bottom + 1) ||
         (y == w.bottom + 1 && x >= w.left + 1 && x <= w.right + 1);
}

size_t cellindex(int x, int y) { return static_cast<size_t>((y - 1) * scr.cols + (x - 1)); }

void setvideo(int x, int y, vcell c) {
  vcell& v = scr.video[cellindex(x, y)];
  if (v == c) return;
  v = c;
  int cx = x - 1, cy = y - 1;
  if (scr.dl > scr.dr) {
    scr.dl = scr.dr = cx;
    scr.dt = scr.db = cy;
    return;
  }
  if (cx < scr.dl) scr.dl = cx;
  if (cx > scr.dr) scr.dr = cx;
  if (cy < scr.dt) scr.dt = cy;
  if (cy > scr.db) scr.db = cy;
}

// Clips a rectangle to the screen; false when nothing is left.
bool clip(int& l, int& t, int& r, int& b) {
  if (l < 1) l = 1;
  if (t < 1) t = 1;
  if (r > scr.cols) r = scr.cols;
  if (b > scr.rows) b = scr.rows;
  return l <= r && t <= b;
}

// Gives every cell of the rectangle to the topmost window (or shadow) covering it.
void restack(int l, int t, int r, int b) {
  if (!clip(l, t, r, b)) return;
  for (int y = t; y <= b; y++) {
    for (int x = l; x <= r; x++) {
      uint8_t own = 0;
      for (int w : ws.order) {
        if (inrect(ws.win[w], x, y)) {
          own = static_cast<uint8_t>(w);
          break;
        }
        if (inshadow(ws.win[w], x, y)) {
          own = static_cast<uint8_t>(w | kShadowBit);
          break;
        }
      }
      ws.owner[cellindex(x, y)] = own;
    }
  }
}

// Draws the rectangle into the video buffer from the windows that own its cells.
void redraw(int l, int t, int r, int b) {
  if (!clip(l, t, r, b)) return;
  for (int y = t; y <= b; y++) {
    for (int x = l; x <= r; x++) {
      uint8_t own = ws.owner[cellindex(x, y)];
      int w = own & ~kShadowBit;
      if (!(own & kShadowBit)) {
        setvideo(x, y, wincell(ws.win[w], x, y));
        continue;
      }
      // A shadow shows the character of the window beneath it in grey on black.
      size_t i = 0;
      while (i < ws.order.size() && ws.order[i] != w) i++;
      uint8_t ch = ' ';
      for (i++; i < ws.order.size(); i++) {
        if (inrect(ws.win[ws.order[i]], x, y)) {
          ch = wincell(ws.win[ws.order[i]], x, y).ch;
          break;
        }
      }
      setvideo(x, y, vcell{ch, kShadowAttr});
    }
  }
}

void restackredraw(const winrec& w) {
  int r = w.right + (w.shadow ? 1 : 0), b = w.bottom + (w.shadow ? 1 : 0);
  restack(w.left, w.top, r, b);
  redraw(w.left, w.top, r, b);
}

// The hardware cursor follows the top window's cursor when that one shows it.
void placecursor() {
  scr.curshown = false;
  if (ws.order.empty()) return;
  const winrec& w = ws.win[ws.order.front()];
  if (!w.cursor) return;
  int l, t, r, b;
  textarea(w, l, t, r, b);
  if (l > r || t > b) return;
  scr.curshown = true;
  scr.curcol = l + w.col - 1 > r ? r : l + w.col - 1;
  scr.currow = t + w.row - 1 > b ? b : t + w.row - 1;
}

std::string sgrfor(uint8_t attr) {
  int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
  return strprintf("\x1b[0;%d;%d%sm", (fg & 8 ? 90 : 30) + kAnsiColour[fg & 7],
                   40 + kAnsiColour[bg], (attr & 0x80) ? ";5" : "");
}

void emit(const std::string& out) {
  if (out.empty()) return;
  if (scr.terminal)
    conwrite(out.data(), out.size());
  else
    scr.rendered += out;
}

// Sends the changed cells and the cursor to the terminal (or the in-memory record).
void render() {
  placecursor();
  bool want = ws.init && !ws.order.empty() && ws.order.front() != 0;
  if (want != scr.onwindows) {
    if (scr.terminal) screenalternate(want);
    scr.onwindows = want;
    if (want) {
      scr.full = true;
      scr.sgr = -1;
      scr.termcur = false;
    }
  }
  if (!scr.onwindows) return;
  if (scr.terminal && screenlost()) {
    scr.full = true;
    scr.sgr = -1;
    scr.termcur = false;
  }

  int l = scr.dl, t = scr.dt, r = scr.dr, b = scr.db;
  if (scr.full) {
    l = t = 0;
    r = scr.cols - 1;
    b = scr.rows - 1;
  }
  std::string out;
  if (l <= r) {
    int px = -1, py = -1;  // where the terminal's cursor stands after our output
    for (int y = t; y <= b; y++) {
      for (int x = l; x <= r; x++) {
        size_t i = static_cast<size_t>(y * scr.cols + x);
        const vcell& c = scr.video[i];
        if (!scr.full && c == scr.sent[i]) continue;
        if (py == y && px >= 0 && px < x && x - px <= kShortGap) {
          // Sending a few unchanged cells again is shorter than moving the cursor.
          for (int g = px; g < x; g++) {
            const vcell& same = scr.video[static_cast<size_t>(y * scr.cols + g)];
            if (same.attr != scr.sgr) {
              out += sgrfor(same.attr);
              scr.sgr = same.attr;
            }
            out += cp437utf8(same.ch);
          }
        } else if (px != x || py != y) {
          out += strprintf("\x1b[%d;%dH", y + 1, x + 1);
        }
        if (c.attr != scr.sgr) {
          out += sgrfor(c.attr);
          scr.sgr = c.attr;
        }
        out += cp437utf8(c.ch);
        scr.sent[i] = c;
        px = x + 1;
        py = y;
        if (px >= scr.cols) px = -1;  // at the last column the position is the terminal's guess
      }
    }
  }
  scr.full = false;
  scr.dl = scr.dt = 0;
  scr.dr = scr.db = -1;

  if (scr.curshown) {
    out += strprintf("\x1b[%d;%dH", scr.currow, scr.curcol);
    if (!scr.termcur) out += "\x1b[?25h";
  } else if (scr.termcur) {
    out += "\x1b[?25l";
  }
  scr.termcur = scr.curshown;
  emit(out);
}

void sizescreen(int cols, int rows, bool toterminal) {
  bool hook = scr.exithook;
  scr = screenstate{};
  scr.exithook = hook;
  scr.sized = true;
  scr.terminal = toterminal;
  scr.cols = cols < 1 ? 1 : cols;
  scr.rows = rows < 1 ? 1 : rows;
  size_t n = static_cast<size_t>(scr.cols * scr.rows);
  scr.video.assign(n, vcell{});
  scr.sent.assign(n, vcell{});
}

// At the end of the program the terminal gets its normal screen back. When the
// windows are still showing (the run ended before its shutdown), the text of
// the top window is printed there, so that the reason of the end stays readable.
void winexit() {
  if (!scr.terminal || !scr.onwindows || ws.order.empty()) return;
  winrec& w = ws.win[ws.order.front()];
  int l, t, r, b;
  textarea(w, l, t, r, b);
  std::vector<std::string> lines;
  for (int y = t; y <= b; y++) {
    std::string line;
    size_t keep = 0;
    for (int x = l; x <= r; x++) {
      uint8_t ch = wincell(w, x, y).ch;
      line += cp437utf8(ch);
      if (ch != ' ' && ch != 0) keep = line.size();
    }
    line.resize(keep);
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  size_t first = 0;
  while (first < lines.size() && lines[first].empty()) first++;
  screenalternate(false);
  scr.onwindows = false;
  std::string out;
  for (size_t i = first; i < lines.size(); i++) out += lines[i] + "\n";
  conwrite(out.data(), out.size());
}

// Opens a window without rendering it.
int openwin(int left, int top, int right, int bottom, uint8_t attr, int flags) {
  wininit();
  if (left < 1 || top < 1 || right > scr.cols || bottom > scr.rows || left > right || top > bottom)
    return -1;
  int n = 1;
  while (n < kMaxWindows && ws.win[n].open) n++;
  if (n >= kMaxWindows) return -1;

  winrec& w = ws.win[n];
  w = winrec{};
  w.open = true;
  w.left = left;
  w.top = top;
  w.right = right;
  w.bottom = bottom;
  w.attr = attr;
  w.frame = (flags & kWinSingle) ? kWinSingle : ((flags & kWinDouble) ? kWinDouble : 0);
  w.shadow = flags & kWinShadow;
  w.wrap = flags & kWinWrap;
  w.cursor = flags & kWinCursor;
  w.width = right - left + 1;
  w.height = bottom - top + 1;
  w.cells.assign(static_cast<size_t>(w.width * w.height), vcell{' ', attr});
  if (w.frame) {
    const uint8_t* f = w.frame == kWinSingle ? kSingleFrame : kDoubleFrame;
    for (int x = left; x <= right; x++) {
      wincell(w, x, top) = vcell{f[0], attr};
      wincell(w, x, bottom) = vcell{f[0], attr};
    }
    for (int y = top; y <= bottom; y++) {
      wincell(w, left, y) = vcell{f[1], attr};
      wincell(w, right, y) = vcell{f[1], attr};
    }
    wincell(w, left, top) = vcell{f[2], attr};
    wincell(w, right, top) = vcell{f[3], attr};
    wincell(w, left, bottom) = vcell{f[4], attr};
    wincell(w, right, bottom) = vcell{f[5], attr};
  }
  ws.order.insert(ws.order.begin(), n);
  restackredraw(w);
  return n;
}

// Moves the text area's lines up by one and blanks the bottom line.
void scrollup(winrec& w) {
  int l, t, r, b;
  textarea(w, l, t, r, b);
  for (int y = t; y < b; y++)
    for (int x = l; x <= r; x++) wincell(w, x, y) = wincell(w, x, y + 1);
  for (int x = l; x <= r; x++) wincell(w, x, b) = vcell{' ', w.attr};
}

}  // namespace

void screeninit(int cols, int rows, bool toterminal) {
  winreset();
  sizescreen(cols, rows, toterminal);
}

int screencols() { return scr.cols; }
int screenrows() { return scr.rows; }

vcell screencell(int col, int row) {
  if (!scr.sized || col < 1 || row < 1 || col > scr.cols || row > scr.rows) return vcell{};
  return scr.video[cellindex(col, row)];
}

void screenput(int col, int row, uint8_t ch, uint8_t attr) {
  if (!scr.sized || col < 1 || row < 1 || col > scr.cols || row > scr.rows) return;
  setvideo(col, row, vcell{ch, attr});
}

bool screencursor(int& col, int& row) {
  col = scr.curcol;
  row = scr.currow;
  return ws.init && scr.curshown;
}

std::string takerendered() {
  std::string out;
  out.swap(scr.rendered);
  return out;
}

void winreset() {
  if (scr.terminal && scr.onwindows) screenalternate(false);
  bool hook = scr.exithook;
  scr = screenstate{};
  scr.exithook = hook;
  for (winrec& w : ws.win) w = winrec{};
  ws.order.clear();
  ws.owner.clear();
  ws.init = false;
}

void wininit() {
  if (ws.init) return;
  if (!scr.sized) {
    int cols, rows;
    screensize(cols, rows);
    sizescreen(cols, rows, true);
  }
  if (scr.terminal && !scr.exithook) {
    atexit(winexit);
    scr.exithook = true;
  }
  ws.init = true;
  ws.owner.assign(scr.video.size(), 0);
  ws.order.assign(1, 0);
  winrec& w = ws.win[0];
  w = winrec{};
  w.open = true;
  w.left = w.top = 1;
  w.right = scr.cols;
  w.bottom = scr.rows;
  w.width = scr.cols;
  w.height = scr.rows;
  w.cells = scr.video;  // the screen as it is now
  w.col = scr.curcol;
  w.row = scr.currow;
}

bool winactive() { return ws.init; }

int winopen(int left, int top, int right, int bottom, uint8_t attr, int flags) {
  int n = openwin(left, top, right, bottom, attr, flags);
  if (n >= 0) render();
  return n;
}

int winwrite(int win, const char* text) {
  if (!validwin(win)) return -1;
  winrec& w = ws.win[win];
  int l, t, r, b;
  textarea(w, l, t, r, b);
  int tw = r - l + 1, th = b - t + 1;
  if (tw < 1 || th < 1) return 0;  // a frame with nothing inside
  int minrow = w.row, maxrow = w.row;
  bool scrolled = false;
  auto newline = [&] {
    w.col = 1;
    if (++w.row > th) {
      scrollup(w);
      scrolled = true;
      w.row = th;
    }
  };
  for (const char* p = text; *p; p++) {
    char c = *p;
    if (c == '\r') {
      w.col = 1;
    } else if (c == '\n') {
      newline();
    } else {
      if (w.col > tw && w.wrap) newline();
      if (w.col <= tw) {
        wincell(w, l + w.col - 1, t + w.row - 1) = vcell{static_cast<uint8_t>(c), w.attr};
        w.col++;
      } else {
        w.col = tw + 1;  // dropped beyond the edge
      }
    }
    if (w.row < minrow) minrow = w.row;
    if (w.row > maxrow) maxrow = w.row;
  }
  if (scrolled)
    redraw(l, t, r, b);
  else
    redraw(l, t + minrow - 1, r, t + maxrow - 1);
  render();
  return 0;
}

int winprintf(int win, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) buf[0] = '\0';
  return winwrite(win, buf);
}

int winclear(int win) {
  if (!validwin(win)) return -1;
  winrec& w = ws.win[win];
  int l, t, r, b;
  textarea(w, l, t, r, b);
  for (int y = t; y <= b; y++)
    for (int x = l; x <= r; x++) wincell(w, x, y) = vcell{' ', w.attr};
  w.row = w.col = 1;
  redraw(l, t, r, b);
  render();
  return 0;
}

int winwidth(int win) {
  if (!validwin(win)) return -1;
  return ws.win[win].frame ? ws.win[win].width - 2 : ws.win[win].width;
}

int winfill(uint8_t ch, uint8_t attr) {
  wininit();
  int n = openwin(1, 1, scr.cols, scr.rows, attr, 0);
  if (n < 0) return -1;
  for (vcell& c : ws.win[n].cells) c = vcell{ch, attr};
  redraw(1, 1, scr.cols, scr.rows);
  render();
  return n;
}

void dosscreen(bool yes) {
  if (!ws.init || yes == dosscreenshown()) return;
  std::erase(ws.order, 0);
  if (yes) {
    ws.order.insert(ws.order.begin(), 0);
  } else {
    ws.win[0].cells = scr.video;  // keeps what programs printed meanwhile
    ws.order.push_back(0);
  }
  restack(1, 1, scr.cols, scr.rows);
  redraw(1, 1, scr.cols, scr.rows);
  render();
}

bool dosscreenshown() { return !ws.init || ws.order.empty() || ws.order.front() == 0; }

const char* cp437utf8(uint8_t ch) {
  static char table[256][4];
  static bool made = false;
  if (!made) {
    for (int i = 0; i < 256; i++) {
      unsigned cp = kCp437[i];
      char* o = table[i];
      if (cp < 0x80) {
        o[0] = static_cast<char>(cp);
        o[1] = '\0';
      } else if (cp < 0x800) {
        o[0] = static_cast<char>(0xC0 | (cp >> 6));
        o[1] = static_cast<char>(0x80 | (cp & 0x3F));
        o[2] = '\0';
      } else {
        o[0] = static_cast<char>(0xE0 | (cp >> 12));
        o[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        o[2] = static_cast<char>(0x80 | (cp & 0x3F));
        o[3] = '\0';
      }
    }
    made = true;
  }
  return table[ch];
}
