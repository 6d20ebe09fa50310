// A server program run as a child for a test: started without a shell, its first line of output
// (a port, "ready") read at once, ended with SIGTERM when the holder goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/testsupport/line_reader.h"
#include "tools/testsupport/piped_spawn.h"

namespace zvtest {

// The folder of the running program, where the build puts the server programs beside the tests.
inline std::string OwnDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  const std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  return exe.substr(0, exe.rfind('/'));
}

class ServerProcess {
 public:
  // env_first and err as for SpawnPiped; the first line waits up to wait_ms.
  ServerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env_first,
                const std::string& err = "", int wait_ms = 10000) {
    child_ = SpawnPiped(argv, env_first, err);
    lines_.Reset(child_.from);
    first_line_ = lines_.Read(wait_ms);
  }
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return child_.pid; }
  // What it printed first ("" when nothing came in time).
  const std::string& first_line() const { return first_line_; }

  // SIGTERM, then waits: its wait status (-1 when it was not running).
  int Stop() {
    int status = -1;
    if (child_.pid > 0) {
      kill(child_.pid, SIGTERM);
      waitpid(child_.pid, &status, 0);
      child_.pid = -1;
    }
    if (child_.to >= 0) close(child_.to);
    if (child_.from >= 0) close(child_.from);
    child_.to = child_.from = -1;
    return status;
  }

 private:
  PipedChild child_;
  LineReader lines_;
  std::string first_line_;
};

}  // namespace zvtest
