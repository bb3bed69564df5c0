// A run of the built velmaris binary that goes on while the test acts on it:
// signals, a second run at the same time, a reader that goes away.
//
//   liverun r(fsys, {"-ET"});
//   r.signal(SIGHUP);
//   ASSERT_TRUE(r.finish(20));
//   EXPECT_EQ(r.status, 6);
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/e2e.h"

class liverun {
 public:
  // Starts velmaris in the system's directory, standard input from /dev/null.
  // With `closedout` standard output is a pipe whose reader is gone from the
  // start, as in "velmaris -ET | head" once head has ended.
  liverun(const fidosystem& fsys, const std::vector<std::string>& args, bool closedout = false) {
    int pfd[2];
    if (pipe(pfd) != 0) return;
    pid = fork();
    if (pid == 0) {
      int in = open("/dev/null", O_RDONLY);
      if (in < 0 || chdir(fsys.dir().c_str()) != 0) _exit(127);
      dup2(in, 0);
      dup2(pfd[1], 1);
      int err = open("/dev/null", O_WRONLY);
      if (err >= 0) dup2(err, 2);
      close(pfd[0]);
      close(pfd[1]);
      ::signal(SIGPIPE, SIG_DFL);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VELMARIS_BIN));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      alarm(120);  // a run that hangs is killed rather than holding up the suite
      execv(VELMARIS_BIN, argv.data());
      _exit(127);
    }
    close(pfd[1]);
    if (closedout) {
      close(pfd[0]);
      outfd = -1;
    } else {
      outfd = pfd[0];
    }
  }
  ~liverun() {
    if (pid > 0 && status == -2) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (outfd >= 0) close(outfd);
  }
  liverun(const liverun&) = delete;
  liverun& operator=(const liverun&) = delete;

  void signal(int sig) const {
    if (pid > 0) kill(pid, sig);
  }

  // Waits up to `seconds` for the end, collecting the output; false when the
  // run is still going then (it is killed, status stays -2).
  bool finish(int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (pid > 0 && status == -2) {
      drain(50);
      int st = 0;
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        drain(0);
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        termsig = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
    }
    return status != -2;
  }

  pid_t pid = -1;
  int status = -2;  // exit status once ended; -1 killed by a signal; -2 not ended yet
  int termsig = 0;  // the signal that ended it
  std::string out;  // standard output (nothing with `closedout`)

 private:
  void drain(int ms) {
    if (outfd < 0) {
      if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return;
    }
    struct pollfd pf = {outfd, POLLIN, 0};
    while (poll(&pf, 1, ms) == 1) {
      char buf[4096];
      ssize_t n = read(outfd, buf, sizeof buf);
      if (n <= 0) {
        close(outfd);
        outfd = -1;
        return;
      }
      out.append(buf, static_cast<size_t>(n));
      ms = 0;
    }
  }

  int outfd = -1;
};

// Waits until `cond` holds, up to `seconds`; false when it never did.
template <typename F>
bool waitfor(F cond, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
