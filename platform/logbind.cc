#include "platform/logbind.h"

#include "platform/module.h"

namespace zplat {
namespace {

template <typename Fn, typename Ch>
void CallByName(const char* entry, const Ch* module, const Ch* text, int level) {
  ModuleHandle lib = LoadModule("Tracelet.dll");
  if (!lib) return;
  if (auto fn = reinterpret_cast<Fn>(GetProc(lib, entry))) fn(module, text, level);
  FreeModule(lib);
}

}  // namespace

void LogByNameA(const char* module, const char* text, int level) {
  CallByName<int (*)(const char*, const char*, int)>("LOGA_AddLogA", module, text, level);
}

void LogByNameW(const char16_t* module, const char16_t* text, int level) {
  CallByName<int (*)(const char16_t*, const char16_t*, int)>("LOGA_AddLogW", module, text, level);
}

}  // namespace zplat
