// Two binkd mailers on 127.0.0.1 for the tests that need a real mailer: a
// free port, a check that a port accepts, and one binkd run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace peers {

// A TCP port on 127.0.0.1 that nothing listens on just now.
inline int freeport() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

inline bool accepting(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A binkd run in its own process group, so that it and the session
// processes it forks are stopped together, by that id only.
class binkdrun {
 public:
  binkdrun(const std::string& binkd, const std::string& opt, const std::string& cfg, const std::string& out) {
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      FILE* f = freopen(out.c_str(), "w", stdout);
      if (!f || !freopen("/dev/null", "r", stdin)) _exit(127);
      dup2(fileno(stdout), 2);
      execl(binkd.c_str(), binkd.c_str(), opt.c_str(), cfg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);
  }
  ~binkdrun() { stop(); }

  // Waits up to `seconds` for the run to end by itself; true when it did.
  bool wait(int seconds) {
    for (int i = 0; i < seconds * 20 && pid > 0; i++) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pid <= 0;
  }

  void stop() {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    if (!wait(5)) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }

  bool running() const { return pid > 0; }

 private:
  pid_t pid = -1;
};

}  // namespace peers
