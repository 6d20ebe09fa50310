// A helper program driven through its standard input and output, one command line and one answer
// line at a time, optionally started inside another process's network namespace.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tools/testsupport/line_reader.h"

namespace vbench {

class LineProcess {
 public:
  LineProcess() = default;
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;
  ~LineProcess() { Stop(); }

  struct Options {
    int netns_pid = 0;               // > 0: run it in the network namespace of this process (nsenter)
    std::vector<std::string> env;    // NAME=VALUE, replacing an inherited value of that name
    std::string stderr_path;         // empty: the bench's own standard error
  };
  // argv[0] is the program's path. False when it could not be started.
  bool Start(const std::vector<std::string>& argv, const Options& options);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }

  // Writes one line and returns the next line of output; empty on time-out or end of output.
  std::string Ask(const std::string& line, int timeout_ms = 10000);
  // The next line of output that starts with `prefix` (earlier lines are dropped); empty on
  // time-out or end of output.
  std::string WaitLine(const std::string& prefix, int timeout_ms);
  // Closes the input (the line programs end on it), or sends SIGTERM when `terminate`; then
  // waits, and kills what is left after two seconds. Returns the exit status or -1.
  int Stop(bool terminate = false);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string name_;
  zvtest::LineReader output_;
};

// The folder of the running program (its helper programs sit beside it).
std::string OwnFolder();

}  // namespace vbench
