// Private working directories and what is done in them: making one, listing
// its entries as they are (links not followed), removing it with all it
// holds, and running a tool inside it with a limit on the files it writes.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/internal.h"
#include "platform/platform.h"

namespace {

// The link case can only match when the mode comes from a call that does not follow links, as in
// listentries.
int kindof(mode_t m) {
  if (S_ISREG(m)) return kEntFile;
  if (S_ISDIR(m)) return kEntDir;
  if (S_ISLNK(m)) return kEntLink;
  return kEntOther;
}

// Removes everything below the directory open as `dfd`, never following a
// link: a link is removed as the link it is.
bool emptydir(int dfd, int depth) {
  // The top directory is depth 0, so contents are removed down to depth 64; a directory at depth
  // 65 fails with ELOOP.
  if (depth > 64) {
    errno = ELOOP;
    return false;
  }
  // The stream takes over the descriptor it is given and closedir closes it, so it gets a
  // duplicate; dfd stays open for the *at calls and for the caller to close.
  int copy = dup(dfd);
  if (copy < 0) return false;
  DIR* d = fdopendir(copy);
  if (!d) {
    close(copy);
    return false;
  }
  bool ok = true;
  while (struct dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // A failure is only noted and the loop goes on, so as much as possible is removed.
      if (sub < 0 || !emptydir(sub, depth + 1)) ok = false;
      if (sub >= 0) close(sub);
      if (unlinkat(dfd, e->d_name, AT_REMOVEDIR) != 0) ok = false;
    } else if (unlinkat(dfd, e->d_name, 0) != 0) {
      ok = false;
    }
  }
  closedir(d);
  return ok;
}

}  // namespace

bool maketempdir(const std::string& parent, const std::string& prefix, std::string& made) {
  // mkdtemp overwrites the six X's in place, so tmpl afterwards holds the real name; made is set
  // only on success.
  std::string tmpl = pathjoin(fsname(parent), prefix + "XXXXXX");
  if (!mkdtemp(tmpl.data())) {
    seterrno(errno);
    return false;
  }
  made = tmpl;
  flushdircache();
  return true;
}

bool removetree(const std::string& dir) {
  std::string native = fsname(dir);
  int dfd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    seterrno(errno);
    // A directory that does not exist counts as removed.
    return errno == ENOENT;
  }
  bool ok = emptydir(dfd, 0);
  int err = errno;
  close(dfd);
  if (rmdir(native.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  flushdircache();
  if (!ok) seterrno(err);
  return ok;
}

bool listentries(const std::string& dir, std::vector<rawentry>& out) {
  out.clear();
  std::string native = fsname(dir);
  // Unlike in removetree, dir itself may be a link here; only its entries are not followed.
  int dfd = open(native.empty() ? "." : native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    seterrno(errno);
    return false;
  }
  DIR* d = fdopendir(dfd);
  if (!d) {
    seterrno(errno);
    close(dfd);
    return false;
  }
  while (struct dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    struct stat st;
    // An entry that cannot be examined, such as one deleted since readdir, is left out without
    // failing the listing.
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    rawentry r;
    r.name = e->d_name;
    r.kind = kindof(st.st_mode);
    r.size = static_cast<uint64_t>(st.st_size);
    out.push_back(r);
  }
  closedir(d);
  return true;
}

bool linkfile(const std::string& from, const std::string& to) {
  std::string nfrom = fsname(from), nto = fsname(to);
  // link fails when the new name exists, so nothing is ever replaced.
  if (link(nfrom.c_str(), nto.c_str()) != 0) {
    seterrno(errno);
    return false;
  }
  flushdircache();
  return true;
}

std::string findprogram(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* env = getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  // With <= an empty last element still counts: for "/bin:" (size 5) pos goes 0, then 5, which
  // gives "" and so the current directory, then 6 ends the loop.
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(pos, end - pos);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    struct stat st;
    // Directories can pass the X_OK test too, hence the check for a regular file.
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0)
      return full;
    pos = end + 1;
  }
  return "";
}

int runtool(const std::vector<std::string>& argv, const std::string& dir, uint64_t filelimit,
            const std::string& output) {
  if (argv.empty()) return -1;
  std::string ndir = fsname(dir);
  std::string nout = output.empty() ? "/dev/null" : fsname(output);
  std::vector<char*> args;
  // args points into these strings, so copy must stay alive and unchanged until execv.
  std::vector<std::string> copy = argv;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  conflush();
  pid_t pid = fork();
  if (pid < 0) {
    seterrno(errno);
    return -1;
  }
  if (pid == 0) {
    // The child: its own directory, no terminal input, output to the file,
    // and no file it writes may grow past the limit.
    int in = open("/dev/null", O_RDONLY);
    // Opened before chdir, so a relative output name is resolved from the caller's directory, not
    // the tool's.
    int out = open(nout.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    if (chdir(ndir.c_str()) != 0) _exit(126);
    if (filelimit > 0) {
      struct rlimit rl;
      // The limit holds for each file, not their sum, and covers the output file too. Passing it
      // raises SIGXFSZ, which by default ends the tool and is returned as kToolSignal plus that
      // signal's number. With 0 no limit is set.
      rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(filelimit);
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(126);
    }
    // execv does not search PATH, and a relative argv[0] is resolved from the new directory. On
    // failure the caller sees exit status 127, or 126 for a failed setup step above, not -1.
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  pid_t r;
  // A signal caught by this process can interrupt the wait; the child is still running then, so
  // wait again.
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  flushdircache();
  if (r < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return kToolSignal + WTERMSIG(status);
  return -1;
}
