// A small FidoNet system in a temporary directory, and runs of the built
// velmaris binary in it, for end-to-end tests.
//
//   fidosystem sys;                       // config, AREAS.BBS, in/ out/ netmail/
//   sys.writefile("in/0000FFFE.PKT", bytes);
//   runresult r = sys.run({"-ET"});
//   EXPECT_EQ(r.status, 0);
//   EXPECT_NE(sys.log().find("Begin Velmaris"), std::string::npos);
#pragma once

#include <string>
#include <vector>

struct runresult {
  int status = -1;   // exit status, -1 when the program died of a signal
  std::string out;   // everything it wrote to standard output
  std::string err;   // standard error
};

class fidosystem {
 public:
  // In configuration and area texts, "{dir}" stands for the system's
  // directory: directories are given absolute, because the jobs of a run
  // change the current directory and a relative name would then point
  // elsewhere.
  //
  // Lines of the default configuration: own address 2:250/1, directories
  // {dir}/in, {dir}/out, {dir}/netmail, log VELMARIS.LOG at level 3, no
  // Hudson bases.
  static std::string defaultconfig();
  // An area file with its origin line and one *.MSG echo area TEST.ECHO in
  // {dir}/echo/test, linked to 2:250/2.
  static std::string defaultareas();

  // Makes the directory tree and writes Velmaris.Cfg and AREAS.BBS with the
  // defaults (`config` and `areas` replace them when given).
  explicit fidosystem(const std::string& config = defaultconfig(),
                      const std::string& areas = defaultareas());
  ~fidosystem();  // removes the whole tree
  fidosystem(const fidosystem&) = delete;
  fidosystem& operator=(const fidosystem&) = delete;

  const std::string& dir() const { return root; }
  std::string path(const std::string& rel) const;  // rel inside the system

  void writefile(const std::string& rel, const std::string& bytes) const;
  std::string readfile(const std::string& rel) const;  // "" when missing
  bool exists(const std::string& rel) const;
  void makedir(const std::string& rel) const;
  void removefile(const std::string& rel) const;
  std::vector<std::string> listdir(const std::string& rel) const;  // names, sorted

  // Write a text file with "{dir}" replaced by the system's directory.
  void writeconfig(const std::string& text, const std::string& name = "Velmaris.Cfg") const;
  void writeareas(const std::string& text) const;
  std::string expand(const std::string& text) const;  // "{dir}" replaced

  // Runs VELMARIS_BIN with the arguments, in the system directory, with
  // standard input from /dev/null; under the program and arguments of
  // `under` when given (strace ...), found in PATH.
  runresult run(const std::vector<std::string>& args,
                const std::vector<std::string>& under = {}) const;

  // Runs a tool built beside VELMARIS_BIN (one of tools/) in the system
  // directory, standard input from /dev/null.
  runresult runtool(const std::string& tool, const std::vector<std::string>& args) const;

  // The log file VELMARIS.LOG as bytes, and its lines split at CR LF.
  std::string log() const;
  std::vector<std::string> loglines() const;

 private:
  std::string root;
};

// The path of a tool built beside VELMARIS_BIN.
std::string toolpath(const std::string& tool);

// True when strace is installed and may trace here: the tests that kill a
// run at a chosen system call skip without it.
bool canstrace();
// Runs velmaris with `args` (one string, split by the shell) in the system's
// directory under strace, killed with SIGKILL at the n-th of the system calls
// `calls` (a strace list: "write", "rename,renameat2"). True when the run
// ended otherwise than with status 0 (it was killed, or had nothing left to
// do at that call and failed anyway). `tracer` are more strace options
// ("-e inject=syncfs:delay_exit=200000": a flush made slow).
bool killedat(const fidosystem& sys, const std::string& calls, int n, const std::string& args,
              const std::string& tracer = "");
// The same, counting only the calls on the file `onpath` (absolute; strace
// -P), and with another fault in place of the kill when `fault` is given
// ("error=ENOSPC": the call fails with that error and is not made).
bool faultedat(const fidosystem& sys, const std::string& calls, int n, const std::string& args,
               const std::string& onpath, const std::string& fault = "signal=SIGKILL",
               const std::string& tracer = "");

// The texts of a log's lines with their date and time taken off:
// "+ 03 Mar 07:05:09 VLMRS text" -> "+ VLMRS text", "> 07:05:09  text" -> ">  text".
std::string untimed(const std::string& line);
// True when `text` holds `part`.
inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
