// jamnntpd on 127.0.0.1 serving JAM bases, and a small NNTP client to read
// and post through it: a real reader and writer of our bases.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/binkdrun.h"
#include "peers/peers.h"

namespace jamtest {

// A jamnntpd process with its configuration files in `dir`; each group is
// a line of its groups file ("TAG A 2:250/1 /path/base").
class nntpserver {
 public:
  static std::string program() { return peers::findtool("jamnntpd"); }

  bool start(const std::string& dir, const std::vector<std::string>& groups) {
    std::string bin = program();
    if (bin.empty()) return false;
    {
      std::ofstream g(dir + "/groups");
      for (const std::string& l : groups) g << l << "\n";
      std::ofstream(dir + "/allow") << "127.0.0.1 * *\n";
      std::ofstream(dir + "/users") << "sysop secret * * \"Test Sysop\"\n";
      // The character sets of the Debian package's example: messages marked
      // CP437 (or with no mark) are read as IBMPC and shown in ISO 8859-1.
      std::ofstream(dir + "/xlat") << "chsdir /usr/share/jamnntpd/xlat\n"
                                      "defaultread IBMPC\n"
                                      "read CP437 iso-8859-1 437_iso.chs\n"
                                      "readalias IBMPC CP437\n"
                                      "defaultpost iso-8859-1\n"
                                      "post iso-8859-1 IBMPC iso_437.chs\n"
                                      "postalias us-ascii iso-8859-1\n";
    }
    for (int attempt = 0; attempt < 5; attempt++) {
      port = peers::freeport();
      pid = fork();
      if (pid == 0) {
        setpgid(0, 0);
        FILE* f = freopen((dir + "/jamnntpd.out").c_str(), "w", stdout);
        if (!f || !freopen("/dev/null", "r", stdin)) _exit(127);
        dup2(fileno(stdout), 2);
        std::string p = std::to_string(port);
        execl(bin.c_str(), bin.c_str(), "-port", p.c_str(), "-groups", (dir + "/groups").c_str(),
              "-allow", (dir + "/allow").c_str(), "-users", (dir + "/users").c_str(), "-xlat",
              (dir + "/xlat").c_str(), "-logfile", (dir + "/jamnntpd.log").c_str(), "-noecholog",
              static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid < 0) return false;
      setpgid(pid, pid);
      for (int i = 0; i < 100; i++) {
        if (peers::accepting(port)) return true;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {  // the port was taken meanwhile
          pid = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      stop();
    }
    return false;
  }

  void stop() {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    for (int i = 0; i < 100; i++) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~nntpserver() { stop(); }

  int port = -1;

 private:
  pid_t pid = -1;
};

// One NNTP connection: command lines, status lines and dot-ended texts.
class nntpclient {
 public:
  bool connect(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    welcome = line();
    return welcome.compare(0, 1, "2") == 0;
  }
  ~nntpclient() { quit(); }
  // Ends the session and waits until the server has closed it (jamnntpd
  // writes through buffered files: what it posted is in them only then).
  void quit() {
    if (fd < 0) return;
    send("QUIT");
    char tmp[256];
    while (recv(fd, tmp, sizeof tmp, 0) > 0) {
    }
    close(fd);
    fd = -1;
  }

  // Sends a command and gives the status line.
  std::string command(const std::string& c) {
    send(c);
    return line();
  }
  // The lines of a text after a status line that announced one, unstuffed.
  std::vector<std::string> text() {
    std::vector<std::string> out;
    for (;;) {
      std::string l = line();
      if (l == "." || l == "<closed>") break;
      if (l.compare(0, 2, "..") == 0) l.erase(0, 1);
      out.push_back(l);
    }
    return out;
  }
  // POST: the article's lines (headers, an empty line, the body); the final status.
  std::string post(const std::vector<std::string>& lines) {
    std::string st = command("POST");
    if (st.compare(0, 3, "340") != 0) return st;
    std::string all;
    for (const std::string& l : lines) all += (l.compare(0, 1, ".") == 0 ? "." : "") + l + "\r\n";
    all += ".\r\n";
    sendraw(all);
    return line();
  }

  std::string welcome;

 private:
  void sendraw(const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
      ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  void send(const std::string& c) { sendraw(c + "\r\n"); }
  std::string line() {
    std::string l;
    for (;;) {
      if (pos >= buf.size()) {
        char tmp[4096];
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return l.empty() ? "<closed>" : l;
        buf.assign(tmp, static_cast<size_t>(n));
        pos = 0;
      }
      char c = buf[pos++];
      if (c == '\n') break;
      l += c;
    }
    if (!l.empty() && l.back() == '\r') l.pop_back();
    return l;
  }
  int fd = -1;
  std::string buf;
  size_t pos = 0;
};

// An article split into its header lines and body lines.
struct article {
  std::vector<std::string> head, body;
  std::string header(const std::string& name) const {  // first one, "" when none
    for (const std::string& h : head)
      if (h.size() > name.size() + 1 && h.compare(0, name.size() + 2, name + ": ") == 0)
        return h.substr(name.size() + 2);
    return "";
  }
  std::vector<std::string> headers(const std::string& name) const {
    std::vector<std::string> out;
    for (const std::string& h : head)
      if (h.compare(0, name.size() + 2, name + ": ") == 0) out.push_back(h.substr(name.size() + 2));
    return out;
  }
};

inline article splitarticle(const std::vector<std::string>& lines) {
  article a;
  size_t i = 0;
  for (; i < lines.size() && !lines[i].empty(); i++) a.head.push_back(lines[i]);
  for (i++; i < lines.size(); i++) a.body.push_back(lines[i]);
  return a;
}

}  // namespace jamtest
