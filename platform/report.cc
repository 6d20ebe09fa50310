// Debug output, the bottom of the platform layer: the loader reports through it, so it uses
// nothing above it. Error reports, which also log, are in report_error.cc.
#include "platform/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/mutex.h"

namespace zplat {
namespace {
struct DebugState {
  Mutex mu;
  DebugSink sink GUARDED_BY(mu);
};
DebugState& Debug() {
  static DebugState s;
  return s;
}
}  // namespace

void DebugOutput(const std::string& text) {
  DebugSink sink;
  {
    DebugState& d = Debug();
    MutexLock hold(&d.mu);
    sink = d.sink;
  }
  if (sink) {
    sink(text);
    return;
  }
  // Like a debugger's output, unseen unless asked for: ZERIVUD_DEBUG names a file to append
  // to, or "-" for standard error.
  const char* where = std::getenv("ZERIVUD_DEBUG");
  if (!where || !*where) return;
  std::string line = text;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  const bool toStderr = std::strcmp(where, "-") == 0;
  const int fd =
      toStderr ? STDERR_FILENO : ::open(where, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return;
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (!toStderr) ::close(fd);
}

DebugSink SetDebugSink(DebugSink sink) {
  DebugState& d = Debug();
  MutexLock hold(&d.mu);
  DebugSink old = std::move(d.sink);
  d.sink = std::move(sink);
  return old;
}

}  // namespace zplat
