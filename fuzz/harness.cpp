// The shared part of the fuzz targets: survivable exits, the scratch system
// and in-process runs.
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "outbound/flowfile.h"
#include "platform/platform.h"
#include "run/options.h"
#include "run/runstate.h"
#include "run/sequence.h"
#include "run/setup.h"

namespace fs = std::filesystem;

// No program is ever started from a fuzz target: commands come from the input
// (archivers, schedules), and what they would do is no part of the readers.
extern "C" int posix_spawnp(pid_t*, const char*, const posix_spawn_file_actions_t*,
                            const posix_spawnattr_t*, char* const[], char* const[]) {
  return ENOENT;
}
extern "C" int posix_spawn(pid_t*, const char*, const posix_spawn_file_actions_t*,
                           const posix_spawnattr_t*, char* const[], char* const[]) {
  return ENOENT;
}

// The unpacker's archiver tools are started by fork and execv.
extern "C" int execv(const char*, char* const[]) {
  errno = ENOENT;
  return -1;
}

namespace fuzz {
namespace {

std::string root;
std::string startdir;   // where the fuzzer was started
std::set<int> basefds;  // descriptors open before the first input
struct sigaction oldint, oldterm;

[[noreturn]] void throwexit(int status) { throw runended{status}; }

std::set<int> openfds() {
  std::set<int> fds;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec))
    fds.insert(std::atoi(e.path().filename().c_str()));
  return fds;
}

void removescratch() {
  std::error_code ec;
  if (!root.empty()) fs::remove_all(root, ec);
}

}  // namespace

void init(int* argc, char*** argv) {
  setenv("TZ", "UTC", 1);
  tzset();
  int nul = open("/dev/null", O_RDWR);
  if (nul >= 0) {
    dup2(nul, 0);
    const char* v = getenv("VELMARIS_FUZZ_VERBOSE");
    if (!v || *v != '1') dup2(nul, 1);
    close(nul);
  }
  exithook = throwexit;
  startdir = fs::current_path().string();
  // Every input makes and removes a small tree of files: a memory file
  // system (VELMARIS_FUZZ_SCRATCH=/dev/shm) is many times faster than a disk.
  const char* base = getenv("VELMARIS_FUZZ_SCRATCH");
  std::string tmpl =
      ((base && *base) ? fs::path(base) : fs::temp_directory_path()) / "velmaris-fuzz-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    perror("mkdtemp");
    std::abort();
  }
  root = tmpl;
  std::atexit(removescratch);
  sigaction(SIGINT, nullptr, &oldint);
  sigaction(SIGTERM, nullptr, &oldterm);
  basefds = openfds();

  // A crash inside an input happens in the scratch directory: its file goes
  // to the start directory instead, as the fuzzer would put it otherwise.
  bool prefixed = false;
  for (int i = 1; i < *argc; i++)
    if (std::strncmp((*argv)[i], "-artifact_prefix=", 17) == 0) prefixed = true;
  if (!prefixed) {
    static std::string flag = "-artifact_prefix=" + startdir + "/";
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, flag.data());
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
  }
}

void fresh() {
  while (dirdepth() > 0) leavedir();
  dropallflags();  // what the end of the process does for a real run
  resetrunstate();
  for (int fd : openfds())
    if (!basefds.count(fd)) fileclose(fd);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) fs::remove_all(e.path(), ec);
  changedir(root);
  flushdircache();
}

const std::string& scratch() { return root; }

void mkdirs(const std::string& rel) {
  std::error_code ec;
  fs::create_directories(root + "/" + rel, ec);
}

void put(const std::string& rel, const std::string& bytes) {
  std::string path = root + "/" + rel;
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string get(const std::string& rel) {
  std::ifstream f(root + "/" + rel, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

int guarded(const std::function<void()>& f) {
  try {
    f();
  } catch (const runended& e) {
    return e.status;
  }
  return -1;
}

int runvelmaris(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"velmaris"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return guarded([&] {
    conbuffer();
    bool go = parseargs(static_cast<int>(argv.size()), argv.data());
    if (!go) vexit(0);
    setup();
    // The run's break handler stays out of the fuzzer's way.
    sigaction(SIGINT, &oldint, nullptr);
    sigaction(SIGTERM, &oldterm, nullptr);
    runjobs();
    vexit(0);
  });
}

std::vector<std::string> split(const uint8_t* data, size_t size, size_t maxparts) {
  static const std::string sep = "\n@@@@\n";
  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t pos = 0;
  while (parts.size() + 1 < maxparts) {
    size_t at = in.find(sep, pos);
    if (at == std::string::npos) break;
    parts.push_back(in.substr(pos, at - pos));
    pos = at + sep.size();
  }
  parts.push_back(in.substr(pos));
  parts.resize(maxparts);
  return parts;
}

std::string baseconfig() {
  return "SYSOP Test Sysop\n"
         "ADDRESS 2:250/1\n"
         "MAILDIR " + root + "/netmail\n"
         "INBOUND " + root + "/in\n"
         "OUTBOUND " + root + "/out\n"
         "BADMSG " + root + "/bad\n"
         "DUPES " + root + "/dupes\n"
         "UNKNOWN " + root + "/unknown\n"
         "SIGDIR " + root + "/sigs\n"
         "LOGFILE " + root + "/VELMARIS.LOG\n"
         "LOGLEVEL 3\n"
         "QUIET\n";
}

}  // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::init(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::fresh();
  fuzz::fuzzone(data, size);
  fuzz::fresh();
  changedir(fuzz::startdir);
  return 0;
}
