/*
 * Formats printf-style arguments into a fixed stack buffer and passes the text to WriteLog, whose
 * result the variadic functions discard. A record holds at most 1023 characters plus the
 * terminating zero.
 */
#include "velcona/vlog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/logbind.h"
#include "platform/report.h"

namespace velcona {

namespace {

// Records are short; a longer text is cut, never overrun.
constexpr size_t kMaxRecord = 1024;
constexpr int kLevel = 1;

void Write(const char* module, const char* format, va_list args) {
  char text[kMaxRecord];
  std::vsnprintf(text, sizeof text, format, args);
  (void)WriteLog(text, module);
}

}  // namespace

void VLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write("Velcona", format, args);
  va_end(args);
}

void VLogAndDebug(const char* format, ...) {
  // Formatted here and not through Write, because the same text goes to two outputs.
  char text[kMaxRecord];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  (void)WriteLog(text, "Velcona");
  // Added after the cut, so even a full-length text keeps its line end.
  zplat::DebugOutput(std::string(text) + "\r\n");
}

void StrandelLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write("Strandel", format, args);
  va_end(args);
}

int WriteLog(const char* text, const char* module) {
  if (!text) return 1;
  return zplat::LogByNameA(module, text, kLevel);
}

}  // namespace velcona
