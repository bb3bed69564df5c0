// The DOS-shaped services Velmaris runs on: files with sharing modes and record
// locks, case-insensitive paths, wildcards, the directory stack, clock, keys,
// screen size and spawning. Nothing outside platform/ calls the OS directly.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Paths

// Maps a DOS drive letter to a native directory (the DRIVE configuration line).
void setdrivemap(char letter, const std::string& nativedir);
void cleardrivemaps();

// With lower-case names on (the LOWERCASE configuration line), a component that
// does not exist yet and has no lower-case letter (the names the program makes,
// "1.MSG", "MSGHDR.BBS", and paths written the DOS way) is created in lower
// case, for Linux programs that look only for such names. Existing entries are
// still found in any case; names with a lower-case letter keep their case.
void setlowernames(bool on);

// Turns a DOS-shaped or native path into a native one: backslashes become '/',
// a drive prefix "X:" is dropped (or replaced by its DRIVE mapping), and every
// existing component is resolved to the entry on disk whose name equals it
// ignoring case (the exact match wins). Components that do not exist keep the
// case they were given (but see setlowernames). Relative paths stay relative to the current directory.
std::string fsname(const std::string& path);

// Forgets the cached directory listings (tests that change directories behind
// the layer's back; the cache also refreshes itself on directory mtime change).
void flushdircache();

// Last path component (the text after the last '/' or '\', "" after a trailing
// separator), and the part before it: without its final separator, except that
// a root keeps it ("/", "C:\"); "" for a bare name.
std::string pathbase(const std::string& path);
std::string pathdir(const std::string& path);
// Joins a directory and a name with one separator ('\' when the directory is
// written with backslashes only, else '/').
std::string pathjoin(const std::string& dir, const std::string& name);
// A native relative path taken from `base` (the start directory); absolute
// and DOS-shaped paths ("C:\FIDO", "\FIDO") are returned as they are.
std::string absolutepath(const std::string& path, const std::string& base);

// DOS wildcard match ignoring case ('*' and '?', with the 8.3 rules: "*.*"
// matches names without a dot too, "*" stops at the dot of the extension).
bool wildmatch(const std::string& pattern, const std::string& name);

// ---------------------------------------------------------------------------
// Directory entries

enum { kFindFiles = 1, kFindDirs = 2 };

struct direntry {
  std::string name;    // name as it is on disk
  uint64_t size = 0;   // bytes
  time_t mtime = 0;    // modification time
  bool isdir = false;
};

// Find first / find next: all entries of `dir` matching `pattern` (DOS
// wildcards, case ignored) of the kinds in `what`, in directory order; "." and
// ".." are never listed. Returns false when the directory cannot be read.
bool findfiles(const std::string& dir, const std::string& pattern, int what,
               std::vector<direntry>& out);

// The same, names only: what the directory itself tells (its entries'
// types) is enough, so an entry is looked at only when that is not known
// (a link, a file system without types).
bool findnames(const std::string& dir, const std::string& pattern, int what,
               std::vector<std::string>& out);

struct findstate {
  std::vector<direntry> entries;
  size_t next = 0;
};
// findfirst fills `st` and gives the first match (false: none); findnext the following ones.
bool findfirst(const std::string& pathpattern, int what, findstate& st, direntry& ent);
bool findnext(findstate& st, direntry& ent);

bool fileexists(const std::string& path);  // a regular file
bool direxists(const std::string& path);   // a directory
bool filestat(const std::string& path, direntry& ent);
bool makedir(const std::string& path);     // one level; true when it exists afterwards

// Deletes a file. Fails ("access denied") while another open file description
// made through this layer holds the file open, as DOS with SHARE did.
bool removefile(const std::string& path);

// Renames without ever replacing an existing file; fails when `to` exists or
// when another open file description of this layer holds `from`.
bool renamefile(const std::string& from, const std::string& to);

// Renames `from` over `to` in one step, replacing `to` when it exists: at
// every moment `to` names either the old file or the new one. Unlike
// renamefile it makes no sharing check; the caller keeps others away from both
// files with handles of its own (which it may keep open across the call).
bool replacefile(const std::string& from, const std::string& to);

// Makes the entries of a directory (creates, renames, deletes) durable.
bool syncdir(const std::string& dir);

// Gives the open file `h` the permission bits, owner and group of the file
// `like` (a file being rebuilt takes those of the one it replaces). The owner
// and group are set as far as the process may; false when `like` cannot be
// looked at or the bits cannot be set.
bool copyperms(int h, const std::string& like);

// The reason of the last failed call of this layer ("access denied", "file not found", ...).
const char* syserror();

// ---------------------------------------------------------------------------
// Current directory and the directory stack

std::string currentdir();  // native absolute path
bool changedir(const std::string& path);

// enterdir saves the current directory on a stack of kDirStackDepth levels and
// changes into `path` (a trailing separator is ignored; "X:" means the root of
// that drive). A level is taken even when the change fails. leavedir restores
// the directory saved by the matching enterdir.
constexpr int kDirStackDepth = 60;
bool enterdir(const std::string& path);
void leavedir();
int dirdepth();  // levels in use

// ---------------------------------------------------------------------------
// Files with DOS sharing modes

enum shareaccess { kRead = 1, kWrite = 2, kReadWrite = 3 };
enum sharemode { kDenyNone = 0, kDenyWrite = 1, kDenyRead = 2, kDenyAll = 3 };
enum { kOpenCreate = 1, kOpenTruncate = 2, kOpenAppend = 4, kOpenExclusive = 8, kOpenNoFollow = 16 };

// Opens a file with an access and a sharing mode; the sharing modes hold between
// all processes that use this layer (open-file-description locks on sentinel
// bytes). Gives a handle, or -1 with syserror() set ("access denied" on a
// sharing conflict). Files created get mode 0666 & ~umask. With kOpenNoFollow
// a name that is a symbolic link is never opened through it ("symbolic link"):
// for the directories other systems write to (inbound, outbound, work).
int shareopen(const std::string& path, int access, int share, int flags = 0);
bool fileclose(int h);
long fileread(int h, void* buf, size_t n);         // bytes read, 0 at end, -1 on error
long filewrite(int h, const void* buf, size_t n);  // bytes written, -1 on error
bool filewriteall(int h, const void* buf, size_t n);
int64_t fileseek(int h, int64_t off, int whence);  // new position or -1
int64_t filetell(int h);
int64_t filelength(int h);
bool filetruncate(int h, int64_t len);
bool filesync(int h);

// Appends `text` to `path` (created when missing) with one write, outside the
// sharing modes: for the line a run that may not start leaves in a log that
// another run holds. Lines written this way never tear the holder's lines.
bool appendonce(const std::string& path, const std::string& text);

// Record locks: exclusive byte-range locks that fail at once when another
// open file description holds an overlapping one. Released on close.
bool lockregion(int h, int64_t off, int64_t len);
bool unlockregion(int h, int64_t off, int64_t len);

// Busy flags: made with this process's id as decimal text and a line end, the
// form binkd writes, and never through a symbolic link; false when the flag
// already exists. Where the file system can (O_TMPFILE), the flag is written
// before it gets its name, so a kill never leaves a flag without its id.
bool createflag(const std::string& path);
// A busy flag left by a process that no longer runs: when `path` holds the id
// of no running process of this machine (decimal text as createflag and binkd
// write it, or this process's own id), it is deleted and true comes back with
// that id in `pid`. Flags without an id, with another text, or of a running
// process stay as they are (false).
bool dropstaleflag(const std::string& path, long& pid);

// The run lock: an exclusive lock on the file `path` (created when missing,
// never through a symbolic link; the file is left in place), held until the
// process ends. kLockTaken writes this process's id into the file; kLockBusy
// tells that another process holds it and gives the id it wrote there (0 when
// unknown) in `holder`; kLockFailed that the file cannot be opened or locked
// (syserror() says why). Asking again after kLockTaken gives kLockTaken.
enum lockresult { kLockTaken, kLockBusy, kLockFailed };
lockresult runlock(const std::string& path, long& holder);

// Names in `dir` matching `pattern` (DOS wildcards) that are symbolic links,
// dangling ones included, in directory order.
bool findlinks(const std::string& dir, const std::string& pattern, std::vector<std::string>& out);

// ---------------------------------------------------------------------------
// File identity and durability, for the toss journal

struct fileident {
  uint64_t dev = 0;   // device
  uint64_t ino = 0;   // inode
  uint64_t size = 0;  // bytes
};
// The identity of an open handle, and of a path (a regular file, or with
// `dirsok` also a directory; never followed when it is a symbolic link; false
// for anything else).
bool handleident(int h, fileident& id);
bool pathident(const std::string& path, fileident& id, bool dirsok = false);
// The native absolute path a handle was opened by ("" when unknown); a number
// that changes with every open, so that a handle reused for another file is
// told from the one before.
std::string handlepath(int h);
uint64_t handleserial(int h);
// A path made native (fsname) and absolute (joined to the current directory).
std::string nativefull(const std::string& path);
// The same for a file about to be made: false when a file of the name, in any
// letter case, is there already. Looks at the directory once.
bool newfilename(const std::string& path, std::string& native);
// Makes the new file `native` (as newfilename gives it) holding `data`: the
// file is written without a name and only then linked under it, which never
// replaces a file, so the name never shows a partial or empty file. Gives
// kMadeWhole, kNameTaken, kNoUnnamed when the file system cannot make
// unnamed files (use a temporary name then), kMakeNoDir when the directory
// cannot be written in, or kMakeFailed (syserror() says why).
enum makewhole { kMadeWhole, kNameTaken, kNoUnnamed, kMakeNoDir, kMakeFailed };
makewhole makefilewhole(const std::string& native, const std::string& data);
// A directory many new files are made in (a message area), looked up once:
// its native absolute path and its identity.
struct newfiledir {
  std::string native;  // no trailing '/' (but "/" for the root)
  uint64_t dev = 0;
  uint64_t ino = 0;
};
// Resolves the directory `path` as fsname does and remembers what it is;
// false when it is no directory (syserror() says why).
bool opennewfiledir(const std::string& path, newfiledir& d);
// The native path the new file `name` (as the program writes it, "12.MSG")
// gets in `d`: lower case with setlowernames.
std::string newfilepath(const newfiledir& d, const std::string& name);
// makefilewhole for the file `name` in `d` (at newfilepath), without any
// look at the directory: for names the caller knows to be free in every
// letter case (message numbers above the highest one in use). A name taken
// exactly as made is still never replaced (kNameTaken).
makewhole makefilein(const newfiledir& d, const std::string& name, const std::string& data);
// Files made in the background: a few threads make new files whole, as
// makefilein does, while the caller goes on. A file system locks a directory
// while it enters a name there, not the others, so files of different
// directories are made at the same time; the files of one directory are made
// by one thread, in the order they were handed over, while the other threads
// have work of their own, and side by side when they would be idle (a name
// is then entered before one handed over earlier). The bytes handed over
// and not yet written are bounded: a hand-over waits for the oldest files
// while they would pass the bound.
//
// The number of threads (0 where there are too few processors to gain from
// them: the caller then makes its files itself).
int filemakers();
// Hands over the file `name` (as makefilein takes it) of `d`, holding
// `data`; gives the ticket by which its outcome is told.
uint64_t makefilelater(const newfiledir& d, const std::string& name, std::string data);
struct madefile {
  uint64_t ticket = 0;
  makewhole result = kMakeFailed;
  std::string why;   // a failure's reason (syserror() of the thread that tried)
  std::string data;  // the bytes, given back when the file was not made
};
// The files finished since the last call, in the order they were handed
// over; with `wait`, once every file handed over is finished.
void filesmade(std::vector<madefile>& out, bool wait);

// Reads and writes at an offset without moving the file position.
long filereadat(int h, void* buf, size_t n, int64_t off);
bool filewriteat(int h, const void* buf, size_t n, int64_t off);
// Maps the first `len` bytes of an open file into memory, shared with the
// file: what is stored there is in the file for every reader at once and
// stays when the process dies (nullptr when it cannot be mapped).
void* mapshared(int h, size_t len);
void unmapshared(void* p, size_t len);
// Flushes everything written to the file system that holds `path` to disk.
bool syncfilesystem(const std::string& path);
// Flushes everything written to any file system to disk.
bool syncall();
// A flush made in the background, on a thread of its own, while the caller
// goes on: each part is the file system that holds `path` (as
// syncfilesystem) or, when `handle` is an open handle, that file (as
// filesync). It covers what was written before startflush; one runs at a
// time. The directories are opened and the handles duplicated in startflush,
// so the caller may close its own meanwhile. Where no thread can be had the
// flush is made at once, inside startflush.
struct flushpart {
  std::string path;
  int handle = -1;
  bool ok = true;   // afterwards: flushed
  std::string why;  // the reason when not
};
// False while a flush runs still (nothing is started then).
bool startflush(const std::vector<flushpart>& parts);
// True once the flush started last has ended (at once, or after waiting for
// it with `wait`), giving its parts with their results; false while it runs
// and when none was started since the last one ended.
bool flushended(bool wait, std::vector<flushpart>& parts);
// Puts a new file in place: renames `from` to `to`, never replacing (false with
// "file exists" when `to` is taken), or, with `replace`, replacing `to` in one
// step (refused while another open file description holds `to`).
bool publishfile(const std::string& from, const std::string& to, bool replace);

// ---------------------------------------------------------------------------
// Disk space

// Free bytes and cluster (fragment) size of the file system holding `path`.
bool diskfree(const std::string& path, uint64_t& freebytes, uint32_t& clustersize);

// ---------------------------------------------------------------------------
// Clock

time_t nowseconds();
void localnow(struct tm& out);
void localtm(time_t t, struct tm& out);
time_t makelocal(struct tm& t);  // mktime
std::string zonename();          // %Z of the current local time
uint64_t monotonicms();          // milliseconds for short waits
void sleepms(unsigned ms);

// ---------------------------------------------------------------------------
// Keyboard, break and screen

// Puts a terminal standard input into raw non-blocking mode (restored at exit
// and after a signal); does nothing when standard input is not a terminal.
void keyboardinit();
void keyboardrestore();
// One key press if one is waiting: a character 1..255, 256 + scan code for
// cursor and function keys; -1 when none. Never waits.
int pollkey();
bool stdinisterminal();
bool stdoutisterminal();
void screensize(int& cols, int& rows);  // 80x25 when it cannot be read

// Installs the break handler for SIGINT and SIGTERM, and for SIGHUP (the
// terminal hung up) and SIGPIPE (standard output's reader went away): it only
// sets the flag, and rings the bell for the first two. With SIGPIPE handled a
// console write to a closed pipe fails quietly instead of ending the program.
void installbreak();
bool breakpressed();
void setbreakflag();  // tests and the operator pause
void clearbreakflag();  // test fixtures only: a run never clears the flag

// Gives up the processor for a few milliseconds.
void idleslice();

// Writes bytes to standard output unchanged.
void conwrite(const char* s, size_t n);
// While `sink` is set, console output is appended to it instead (a tool that
// reads the configuration through the run's readers keeps its own output
// clean); null ends that.
void concapture(std::string* sink);
// From conbuffer on, console output to a standard output that is no terminal
// (a file or a pipe) is collected and written in large pieces: when the
// buffer is full, by conflush, before an external program runs, before a wait
// for a key, at exit and on a fatal signal. A terminal still gets every piece
// at once.
void conbuffer();
void conflush();

// The terminal's alternate screen, where the console windows are drawn.
// Entering it hides the cursor and turns off line wrap; leaving it restores
// both and the colours, and shows the normal screen as it was (with whatever
// external programs printed there). Fatal signals and job-control stops leave
// it too; a continue after a stop enters it again.
void screenalternate(bool on);
// True once after a stop and continue: the alternate screen was lost meanwhile
// and must be drawn again in full.
bool screenlost();

// ---------------------------------------------------------------------------
// Spawning

// Runs a command line: split at blanks and started with posix_spawnp; when the
// program cannot be run (or is a .bat/.btm/.sh), the whole line goes to $COMSPEC
// or /bin/sh -c. Gives the exit status (128 + the signal number when a signal
// ended the program), or -1 when nothing could be started. Standard input is
// out of raw mode while the program runs.
int runprogram(const std::string& cmdline);

// The two halves of runprogram, for callers that report between them:
// spawnprogram runs the program itself (no interpreter) and gives its exit
// status, -1 when it is not a runnable program or is not found, -2 when it could
// not be started otherwise; runshell runs the whole line through $COMSPEC -c or
// /bin/sh -c and gives the exit status, or -1 when the interpreter could not start.
int spawnprogram(const std::string& cmdline);
int runshell(const std::string& cmdline);

// Free memory in KB for the console texts.
unsigned long freememkb();

// ---------------------------------------------------------------------------
// Private working directories

// Makes a new directory `prefix` + six random characters inside `parent`,
// readable only by this user; `made` receives its native path.
bool maketempdir(const std::string& parent, const std::string& prefix, std::string& made);
// Removes a directory and everything below it; links inside are removed, never followed.
bool removetree(const std::string& dir);

enum { kEntFile = 1, kEntDir = 2, kEntLink = 3, kEntOther = 4 };
struct rawentry {
  std::string name;   // as it is on disk
  int kind = 0;       // kEntFile, kEntDir, kEntLink (not followed) or kEntOther (devices, ...)
  uint64_t size = 0;
};
// Every entry of a directory as it is, in directory order ("." and ".." left out).
bool listentries(const std::string& dir, std::vector<rawentry>& out);
// A second name (hard link) for a file; never replaces an existing one.
bool linkfile(const std::string& from, const std::string& to);

// The full path of a program found in PATH (or the name itself when it holds
// a '/' and is executable); "" when there is none.
std::string findprogram(const std::string& name);
// Runs the program argv[0] (a full path) with its arguments, no command
// interpreter, in `dir`, with standard input from /dev/null and its output
// into the file `output` ("" for none); no file it writes may grow past
// `filelimit` bytes (0: no limit). Gives the exit status, kToolSignal + the
// signal number when a signal ended it (kToolSignal + SIGXFSZ when a file
// would have passed the limit), -1 when it could not be run.
constexpr int kToolSignal = 256;
int runtool(const std::vector<std::string>& argv, const std::string& dir, uint64_t filelimit,
            const std::string& output);

// ---------------------------------------------------------------------------
// Fault injection: the raw calls the layer makes, swappable by tests so that
// the Nth write, rename, lock or open can be made to fail (or the process be
// killed there).

struct syscalls {
  long (*write)(int fd, const void* buf, size_t n);
  long (*read)(int fd, void* buf, size_t n);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*lock)(int fd, int64_t off, int64_t len);     // 0 or -1
  int (*replace)(const char* from, const char* to);  // rename that replaces
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, int64_t len);
  int (*open)(const char* path, int flags, int mode);  // files only, not directories
};
extern syscalls sys;
void resetsyscalls();
