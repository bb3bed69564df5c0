// Running external programs (directly or through the command interpreter) and
// the free-memory figure shown beside them.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <spawn.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/internal.h"
#include "platform/platform.h"

extern char** environ;

namespace {

constexpr int kMaxWords = 29;  // program and arguments of one command line

// Starts argv[0] (searched in PATH) and waits for it. Gives its exit status
// (128 + signal number when a signal ended it), -1 when it is not a runnable
// program or is not found, -2 when it could not be started for another reason.
int spawnwait(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  conflush();  // the program's output comes after ours
  fflush(stdout);
  bool wasraw = keyboardraw();
  if (wasraw) keyboardrestore();  // the program gets the terminal as it was at start
  pid_t pid;
  int err = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  int result;
  if (err != 0) {
    seterrno(err);
    result = (err == ENOENT || err == EACCES || err == ENOEXEC || err == ENOTDIR ||
              err == ELOOP || err == ENAMETOOLONG || err == EISDIR)
                 ? -1
                 : -2;
  } else {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) result = -2;
    else if (WIFEXITED(status)) result = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result = 128 + WTERMSIG(status);
    else result = -2;
  }
  if (wasraw) keyboardinit();
  return result;
}

std::vector<std::string> splitblanks(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size() && static_cast<int>(words.size()) < kMaxWords) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i >= line.size()) break;
    size_t end = i;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') end++;
    words.push_back(line.substr(i, end - i));
    i = end;
  }
  return words;
}

bool shellscript(const std::string& program) {
  std::string base = pathbase(program);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = base.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return ext == "bat" || ext == "btm" || ext == "sh";
}

}  // namespace

int spawnprogram(const std::string& cmdline) {
  std::vector<std::string> words = splitblanks(cmdline);
  if (words.empty()) {
    seterrtext("file not found");
    return -1;
  }
  // A program named with a path is found case-insensitively like any file.
  if (words[0].find('/') != std::string::npos || words[0].find('\\') != std::string::npos ||
      (words[0].size() >= 2 && words[0][1] == ':'))
    words[0] = fsname(words[0]);
  return spawnwait(words);
}

int runshell(const std::string& cmdline) {
  // A program named with a DOS path is given to the interpreter as a native one.
  std::string line = cmdline;
  size_t start = line.find_first_not_of(" \t");
  if (start != std::string::npos) {
    size_t end = line.find_first_of(" \t", start);
    if (end == std::string::npos) end = line.size();
    std::string program = line.substr(start, end - start);
    if (program.find('\\') != std::string::npos || (program.size() >= 2 && program[1] == ':') ||
        program.find('/') != std::string::npos)
      line.replace(start, end - start, fsname(program));
  }
  const char* comspec = getenv("COMSPEC");
  std::vector<std::string> words;
  words.push_back(comspec != nullptr && comspec[0] != '\0' ? comspec : "/bin/sh");
  words.push_back("-c");
  words.push_back(line);
  int r = spawnwait(words);
  return r < 0 ? -1 : r;
}

int runprogram(const std::string& cmdline) {
  std::vector<std::string> words = splitblanks(cmdline);
  if (words.empty()) {
    seterrtext("file not found");
    return -1;
  }
  if (!shellscript(words[0])) {
    int r = spawnprogram(cmdline);
    if (r >= 0) return r;
  }
  return runshell(cmdline);
}

unsigned long freememkb() {
  if (FILE* f = fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long kb = 0;
    bool found = false;
    while (fgets(line, sizeof line, f) != nullptr) {
      if (sscanf(line, "MemAvailable: %lu kB", &kb) == 1) {
        found = true;
        break;
      }
    }
    fclose(f);
    if (found) return kb;
  }
  struct sysinfo si;
  if (sysinfo(&si) != 0) return 0;
  return static_cast<unsigned long>((static_cast<unsigned long long>(si.freeram) * si.mem_unit) / 1024u);
}
