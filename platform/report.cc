#include "platform/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/logbind.h"

namespace zplat {
namespace {
std::mutex g_mu;
ReportSink& Report() {
  static ReportSink s;
  return s;
}
DebugSink& Debug() {
  static DebugSink s;
  return s;
}
}  // namespace

void ReportError(const std::string& caption, const std::string& text) {
  ReportSink sink;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    sink = Report();
  }
  if (sink) {
    sink(caption, text);
    return;
  }
  std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
  LogByNameA("zplat", (caption + ": " + text).c_str(), 2);
}

void DebugOutput(const std::string& text) {
  DebugSink sink;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    sink = Debug();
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

ReportSink SetReportSink(ReportSink sink) {
  std::lock_guard<std::mutex> lk(g_mu);
  ReportSink old = std::move(Report());
  Report() = std::move(sink);
  return old;
}

DebugSink SetDebugSink(DebugSink sink) {
  std::lock_guard<std::mutex> lk(g_mu);
  DebugSink old = std::move(Debug());
  Debug() = std::move(sink);
  return old;
}

}  // namespace zplat
