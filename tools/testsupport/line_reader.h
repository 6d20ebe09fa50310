// Lines from a child's output pipe: what came after the last whole line waits for the next call.
// Shared by the drivers of line-command programs in the tests and benchmarks.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace zvtest {

class LineReader {
 public:
  // Reads from fd from now on; what was buffered from an earlier descriptor is dropped.
  void Reset(int fd) {
    fd_ = fd;
    buffer_.clear();
  }

  // The next line without its newline; false when none came within timeout_ms or the output
  // ended (or there is no descriptor).
  bool Read(std::string* line, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line->assign(buffer_, 0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      if (fd_ < 0) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The same, "" for none: for protocols whose lines are never empty.
  std::string Read(int timeout_ms) {
    std::string line;
    return Read(&line, timeout_ms) ? line : std::string();
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace zvtest
