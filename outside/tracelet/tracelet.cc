// The logging library: one line per record, to the file named by ZERIVUD_LOG or to stderr.
#include "tracelet.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/utf.h"

namespace {

std::mutex g_mu;
FILE* g_out = nullptr;
std::atomic<TRCL_CaptureFn> g_capture{nullptr};
std::atomic<void*> g_captureCtx{nullptr};

FILE* Out() {  // g_mu held
  if (!g_out) {
    const char* path = std::getenv("ZERIVUD_LOG");
    if (path && *path) g_out = std::fopen(path, "ae");
    if (!g_out) g_out = stderr;
  }
  return g_out;
}

std::string Format(const char* format, va_list args) {
  if (!format) return {};
  va_list copy;
  va_copy(copy, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, args);
  big.resize(static_cast<size_t>(n));
  return big;
}

const char* Safe(const char* s) { return s ? s : ""; }

void Emit(const TRCL_Record& r) {
  if (TRCL_CaptureFn fn = g_capture.load(std::memory_order_acquire)) {
    fn(&r, g_captureCtx.load(std::memory_order_acquire));
  }
  const int64_t us = zplat::WallMicros();
  const time_t secs = static_cast<time_t>(us / 1000000);
  struct tm tmv;
  localtime_r(&secs, &tmv);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
  const long tid = syscall(SYS_gettid);
  std::lock_guard<std::mutex> lk(g_mu);
  std::fprintf(Out(), "%s.%03d [%ld] %s %s:%d %s L%d %s | %s\n", stamp,
               static_cast<int>((us / 1000) % 1000), tid, Safe(r.module), Safe(r.source), r.line,
               Safe(r.function), r.level, Safe(r.category), Safe(r.text));
  std::fflush(Out());
}

}  // namespace

extern "C" {

int LOGA_AddLogRecord(const char* module, const char* source, int line, const char* function,
                      int level, const char* category, int /*reserved*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  Emit(TRCL_Record{0, module, source, line, function, level, category, text.c_str()});
  return 0;
}

void LOGA_AddTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  Emit(TRCL_Record{1, "", "", 0, "", 0, "trace", text.c_str()});
}

int LOGA_AddLogA(const char* module, const char* text, int level) {
  Emit(TRCL_Record{2, module, "", 0, "", level, "", Safe(text)});
  return 0;
}

int LOGA_AddLogW(const char16_t* module, const char16_t* text, int level) {
  const std::string m = zplat::Utf16ToUtf8(zplat::U16View(module));
  const std::string t = zplat::Utf16ToUtf8(zplat::U16View(text));
  Emit(TRCL_Record{3, m.c_str(), "", 0, "", level, "", t.c_str()});
  return 0;
}

void TRCL_SetCapture(TRCL_CaptureFn fn, void* context) {
  g_captureCtx.store(context, std::memory_order_release);
  g_capture.store(fn, std::memory_order_release);
}

}  // extern "C"
