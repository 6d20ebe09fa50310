#include "platform/logbind.h"

#include <atomic>

#include "platform/mutex.h"

namespace zplat {
namespace {

using LogAFn = int (*)(const char*, const char*, int);
using LogWFn = int (*)(const char16_t*, const char16_t*, int);

struct Entries {
  LogAFn logA = nullptr;
  LogWFn logW = nullptr;
};

// Set once, at the first record of the process; read without a lock after that.
std::atomic<const Entries*> g_entries{nullptr};
Mutex g_resolveMu;  // one resolution at a time; the result is published through g_entries

const Entries& Resolve(const void* caller) {
  if (const Entries* e = g_entries.load(std::memory_order_acquire)) return *e;
  MutexLock hold(&g_resolveMu);
  if (const Entries* e = g_entries.load(std::memory_order_acquire)) return *e;
  auto* e = new Entries;  // kept for the life of the process, as the library is
  if (ModuleHandle lib = LoadModuleFor(caller, "Tracelet.dll")) {
    e->logA = reinterpret_cast<LogAFn>(GetProc(lib, "LOGA_AddLogA"));
    e->logW = reinterpret_cast<LogWFn>(GetProc(lib, "LOGA_AddLogW"));
  }
  g_entries.store(e, std::memory_order_release);
  return *e;
}

}  // namespace

int LogByNameAFor(const void* callerAddress, const char* module, const char* text, int level) {
  if (LogAFn fn = Resolve(callerAddress).logA) return fn(module, text, level);
  return -1;
}

int LogByNameWFor(const void* callerAddress, const char16_t* module, const char16_t* text, int level) {
  if (LogWFn fn = Resolve(callerAddress).logW) return fn(module, text, level);
  return -1;
}

}  // namespace zplat
