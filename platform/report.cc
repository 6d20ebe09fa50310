#include "platform/report.h"

#include <cstdio>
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
  std::fprintf(stderr, "%s", text.c_str());
  if (text.empty() || text.back() != '\n') std::fputc('\n', stderr);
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
