// The temporary FidoNet system and the runs of the velmaris binary.
#include "common/e2e.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

// Builds a throwaway system directory, runs the velmaris binary or a neighbouring tool inside it,
// and reads back what the run left. The constructor makes the directory and fills it with expanded
// configuration texts; the file helpers resolve names against that one root. Both kinds of run end
// in runin, which forks, collects standard output through a pipe and standard error through a file
// beside the root, and returns them with the exit status. The strace helpers instead build a shell
// command and reduce its result to true or false.
std::string fidosystem::defaultconfig() {
  return "; test system\n"
         "SYSOP Test Sysop\n"
         "ADDRESS 2:250/1\n"
         "MAILDIR {dir}/netmail\n"
         "INBOUND {dir}/in\n"
         "OUTBOUND {dir}/out\n"
         "LOGFILE VELMARIS.LOG\n"
         "LOGLEVEL 3\n";
}

std::string fidosystem::defaultareas() {
  return "Velmaris test system\n"
         "{dir}/echo/test TEST.ECHO 2:250/2\n";
}

fidosystem::fidosystem(const std::string& config, const std::string& areas) {
  std::string tmpl = (fs::temp_directory_path() / "velmaris-e2e-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so tmpl has to be a writable string of its
  // own.
  char* made = mkdtemp(tmpl.data());
  if (made) root = made;
  for (const char* d : {"in", "out", "netmail", "echo"}) makedir(d);
  writeconfig(config);
  writeareas(areas);
}

fidosystem::~fidosystem() {
  std::error_code ec;
  if (!root.empty()) fs::remove_all(root, ec);
  // The standard error file lies beside the root, not in it, so remove_all does not reach it and
  // listdir never shows it.
  fs::remove(root + ".err", ec);
}

std::string fidosystem::path(const std::string& rel) const { return root + "/" + rel; }

void fidosystem::writefile(const std::string& rel, const std::string& bytes) const {
  std::ofstream f(path(rel), std::ios::binary | std::ios::trunc);
  f << bytes;
}

std::string fidosystem::readfile(const std::string& rel) const {
  std::ifstream f(path(rel), std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool fidosystem::exists(const std::string& rel) const { return fs::exists(path(rel)); }

void fidosystem::makedir(const std::string& rel) const {
  std::error_code ec;
  fs::create_directories(path(rel), ec);
}

void fidosystem::removefile(const std::string& rel) const {
  std::error_code ec;
  fs::remove(path(rel), ec);
}

std::vector<std::string> fidosystem::listdir(const std::string& rel) const {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code given, a directory that cannot be opened yields an empty list instead of
  // an exception.
  for (const auto& e : fs::directory_iterator(path(rel), ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string fidosystem::expand(const std::string& text) const {
  std::string out = text;
  // The search resumes behind the inserted root, so inserted text is not scanned again. With root
  // "/tmp/x", "A {dir}/in" matches at 2, becomes "A /tmp/x/in", and the search goes on at 8.
  for (size_t at = out.find("{dir}"); at != std::string::npos; at = out.find("{dir}", at + root.size()))
    out.replace(at, 5, root);
  return out;
}

void fidosystem::writeconfig(const std::string& text, const std::string& name) const {
  writefile(name, expand(text));
}

void fidosystem::writeareas(const std::string& text) const { writefile("AREAS.BBS", expand(text)); }

namespace {

// Runs argv[0] (looked for in PATH when `search`) in `dir` with standard
// input from /dev/null; standard error goes through the file `errname`.
runresult runin(const std::string& dir, const std::string& errname,
                const std::vector<std::string>& argv, bool search) {
  runresult r;
  int out[2];
  if (pipe(out) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int err = open(errname.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // errname was opened before this chdir, so a relative name means the same file here as when
    // the parent reads it below.
    if (in < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(err, 2);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    alarm(120);  // a run that hangs is killed rather than holding up the suite
    // Under a tracer (strace) the leak checker of a sanitizer build cannot
    // work and would end the run with status 1.
    if (search) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    if (search)
      execvp(args[0], args.data());
    else
      execv(args[0], args.data());
    // Reached only when exec fails; _exit keeps the child from flushing stdio buffers and running
    // exit handlers copied from the test process.
    _exit(127);
  }
  // The parent's write end must go first, or the read loop would never see end of file.
  close(out[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  // The pipe is drained before waitpid, since a child blocked on a full pipe would never end.
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream ef(errname, std::ios::binary);
  std::ostringstream es;
  es << ef.rdbuf();
  r.err = es.str();
  return r;
}

}  // namespace

runresult fidosystem::run(const std::vector<std::string>& args,
                          const std::vector<std::string>& under) const {
  std::vector<std::string> argv = under;
  argv.push_back(VELMARIS_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  return runin(root, root + ".err", argv, !under.empty());
}

std::string toolpath(const std::string& tool) {
  std::string bin = VELMARIS_BIN;
  size_t slash = bin.rfind('/');
  // "/b/velmaris" and "pkt" give "/b/pkt"; a name without a slash gives "./pkt".
  return (slash == std::string::npos ? std::string(".") : bin.substr(0, slash)) + "/" + tool;
}

runresult fidosystem::runtool(const std::string& tool, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{toolpath(tool)};
  argv.insert(argv.end(), args.begin(), args.end());
  return runin(root, root + ".err", argv, false);
}

std::string fidosystem::log() const { return readfile("VELMARIS.LOG"); }

std::vector<std::string> fidosystem::loglines() const {
  std::vector<std::string> lines;
  std::string text = log();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    // A last line without CR LF is kept, while a final CR LF adds no empty line: "a\r\nb" gives
    // "a" and "b", "a\r\n" only "a".
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

std::string untimed(const std::string& line) {
  static const std::regex bink(R"(^(.) \d\d [A-Z][a-z][a-z] \d\d:\d\d:\d\d (VLMRS .*)$)");
  static const std::regex fd(R"(^> \d\d:\d\d:\d\d  (.*)$)");
  std::smatch m;
  if (std::regex_match(line, m, bink)) return m[1].str() + " " + m[2].str();
  if (std::regex_match(line, m, fd)) return ">  " + m[1].str();
  // A line matching neither format comes back unchanged.
  return line;
}

// Tracing a trivial command fails both when strace is missing and when tracing is refused.
bool canstrace() { return std::system("strace -o /dev/null -qq true >/dev/null 2>&1") == 0; }

bool faultedat(const fidosystem& sys, const std::string& calls, int n, const std::string& args,
               const std::string& onpath, const std::string& fault, const std::string& tracer) {
  // The leak check of a sanitizer build cannot run under a tracer.
  std::string cmd = "cd '" + sys.dir() + "' && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null " +
                    (onpath.empty() ? "" : "-P '" + onpath + "' ") + "-e trace=" + calls + " -e inject=" + calls +
                    ":" + fault + ":when=" + std::to_string(n) + " " + tracer + " " + VELMARIS_BIN + " " + args +
                    " </dev/null >/dev/null 2>&1";
  int st = std::system(cmd.c_str());
  // A shell reports a command killed by SIGKILL as 128 + 9 = 137, so a kill counts as well as a
  // plain nonzero exit.
  return !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

bool killedat(const fidosystem& sys, const std::string& calls, int n, const std::string& args,
              const std::string& tracer) {
  // The empty onpath leaves out -P, so matching calls count whatever file they touch.
  return faultedat(sys, calls, n, args, "", "signal=SIGKILL", tracer);
}
