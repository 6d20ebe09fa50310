// Error reports in place of message boxes: to the test's sink, else to stderr and a log record.
// Kept apart from the debug output (report.cc) because it logs, and logging loads a library,
// which reports through the debug output.
#include <cstdio>

#include "platform/logbind.h"
#include "platform/mutex.h"
#include "platform/report.h"

namespace zplat {
namespace {
struct ReportState {
  Mutex mu;
  ReportSink sink GUARDED_BY(mu);
};
ReportState& Report() {
  static ReportState s;
  return s;
}
}  // namespace

void ReportError(const std::string& caption, const std::string& text) {
  ReportSink sink;
  {
    ReportState& r = Report();
    MutexLock hold(&r.mu);
    sink = r.sink;
  }
  if (sink) {
    sink(caption, text);
    return;
  }
  std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
  LogByNameA("zplat", (caption + ": " + text).c_str(), 2);
}

ReportSink SetReportSink(ReportSink sink) {
  ReportState& r = Report();
  MutexLock hold(&r.mu);
  ReportSink old = std::move(r.sink);
  r.sink = std::move(sink);
  return old;
}

}  // namespace zplat
