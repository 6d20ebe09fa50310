// A Zerivud host process driven through its standard input and output, one command and one
// answer line at a time (see outside/zerivud). Started without a shell; ended by "quit", or
// killed as a crash would end it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/module.h"
#include "tools/testsupport/line_reader.h"
#include "tools/testsupport/piped_spawn.h"

namespace zvtest {

class HostProcess {
 public:
  // log: the file the host's records go to; wrapper: a program (looked up on PATH) and its
  // arguments that run the host (nsenter into a namespace, say); args: the host's own.
  explicit HostProcess(const std::string& log, const std::vector<std::string>& wrapper = {},
                       const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(zplat::ProgramDir() + "/Zerivud");
    argv.insert(argv.end(), args.begin(), args.end());
    const PipedChild child = SpawnPiped(argv, {"ZERIVUD_LOG=" + log});
    pid_ = child.pid;
    to_ = child.to;
    from_ = child.from;
    answers_.Reset(from_);
  }
  ~HostProcess() { Quit(); }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Sends one command and returns its answer line ("" when the host said nothing in time).
  std::string Ask(const std::string& command, int timeout_ms = 60000) {
    const std::string line = command + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    return answers_.Read(timeout_ms);
  }

  // "name=value" fields of an answer.
  static std::map<std::string, std::string> Fields(const std::string& answer) {
    std::map<std::string, std::string> out;
    std::istringstream in(answer);
    std::string token;
    while (in >> token) {
      const size_t eq = token.find('=');
      if (eq != std::string::npos) out[token.substr(0, eq)] = token.substr(eq + 1);
    }
    return out;
  }

  // Ends the host with SIGKILL and waits for it.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    close(to_);
    close(from_);
    answers_.Reset(-1);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Ends the host: "quit" closes its server; waits for it to exit.
  int Quit() {
    if (pid_ <= 0) return -1;
    const std::string line = "quit\n";
    (void)!write(to_, line.data(), line.size());
    close(to_);
    close(from_);
    answers_.Reset(-1);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  LineReader answers_;
};

}  // namespace zvtest
