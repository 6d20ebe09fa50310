#include "kernova/module_loader.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "kernova/kernova.h"
#include "platform/export_guard.h"
#include "platform/msgqueue.h"
#include "platform/mutex.h"
#include "platform/report.h"
#include "platform/utf.h"

namespace kernova {
namespace {

// The loader lock is re-entrant: a module's contract functions run under it and may load or
// free other modules on the same thread. The mutex itself lives as long as the process;
// g_lockCreated is the loader's own notion of having a lock (made on first need, dropped by
// UTILA_ReleaseModule), which decides what the exports do.
zplat::RecursiveMutex g_mu;
bool g_lockCreated GUARDED_BY(g_mu) = false;
using ModuleList = std::vector<std::unique_ptr<UTILModuleEntry>>;
std::unique_ptr<ModuleList> g_list GUARDED_BY(g_mu);  // none until the first managed load
uint64_t g_listGeneration GUARDED_BY(g_mu) = 0;       // changes whenever the list is deleted
uintptr_t g_timer GUARDED_BY(g_mu) = 0;
bool g_inTick GUARDED_BY(g_mu) = false;

// The unload reports are formatted into a buffer of this many UTF-16 units (terminator
// included), so a long name is cut as the client's message box would show it.
constexpr size_t kReportBufferUnits = 512;

std::u16string Format(std::u16string_view tmpl, std::initializer_list<std::u16string_view> args) {
  std::u16string out;
  auto arg = args.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == u'%' && i + 1 < tmpl.size() && tmpl[i + 1] == u's' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

void Report(std::u16string text, size_t bufferUnits = 0) {
  if (bufferUnits && text.size() > bufferUnits - 1) {
    size_t cut = bufferUnits - 1;
    // Never leave half a surrogate pair behind.
    if (cut > 0 && text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
    text.resize(cut);
  }
  zplat::ReportError(kErrorCaption, zplat::Utf16ToUtf8(text));
}

// Whether the platform still has this entry's module loaded under its name, as this very
// handle. Someone may have freed it directly; its handle and functions are then stale.
bool StillLoaded(const UTILModuleEntry& e) {
  return zplat::GetLoadedModule(zplat::Utf16ToUtf8(e.name)) == e.module;
}

// MODA_Release (or the report of its absence), then the platform's free.
void ReleaseAndUnload(const UTILModuleEntry& e, bool reportUnloadFailure) {
  if (auto release = reinterpret_cast<MODA_ReleaseFn>(zplat::GetProc(e.module, MODA_RELEASE_NAME))) {
    release();
  } else {
    Report(Format(kNoReleaseText, {e.name}), kReportBufferUnits);
  }
  if (!zplat::FreeModule(e.module) && reportUnloadFailure) {
    Report(Format(kUnloadFailedText, {e.name}), kReportBufferUnits);
  }
}

UTILModuleEntry* FindEntry(zplat::ModuleHandle module) REQUIRES(g_mu) {
  if (!g_list || !module) return nullptr;
  for (auto& e : *g_list) {
    if (e->module == module) return e.get();
  }
  return nullptr;
}

}  // namespace

void UnloadTimerTick() {
  zplat::RecursiveMutexLock lk(&g_mu);
  if (!g_lockCreated || !g_list || g_list->empty() || g_inTick) return;
  g_inTick = true;
  const uint64_t generation = g_listGeneration;
  // The contract functions may load or free modules through the loader meanwhile: the list is
  // looked at afresh after every call out, and the walk stops if the list was deleted.
  size_t i = 0;
  while (g_list && g_listGeneration == generation && i < g_list->size()) {
    UTILModuleEntry* e = (*g_list)[i].get();
    if (!StillLoaded(*e)) {
      g_list->erase(g_list->begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (e->references > 0) {
      ++i;
      continue;
    }
    const int canFree = e->canFree();
    if (!g_list || g_listGeneration != generation) break;
    auto it = std::find_if(g_list->begin(), g_list->end(), [e](const auto& p) { return p.get() == e; });
    if (it == g_list->end()) continue;  // gone meanwhile; look at whatever is at i now
    i = static_cast<size_t>(it - g_list->begin());
    if (!canFree) {
      ++i;
      continue;
    }
    std::unique_ptr<UTILModuleEntry> owned = std::move(*it);
    g_list->erase(it);
    ReleaseAndUnload(*owned, true);
  }
  g_inTick = false;
}

std::vector<ModuleEntryView> ModuleListSnapshot() {
  zplat::RecursiveMutexLock lk(&g_mu);
  std::vector<ModuleEntryView> out;
  if (g_list) {
    for (auto& e : *g_list) out.push_back({e->module, e->name, e->references});
  }
  return out;
}

bool ModuleListExists() {
  zplat::RecursiveMutexLock lk(&g_mu);
  return g_list != nullptr;
}

uintptr_t UnloadTimerId() {
  zplat::RecursiveMutexLock lk(&g_mu);
  return g_timer;
}

}  // namespace kernova

using kernova::g_list;
using kernova::g_listGeneration;
using kernova::g_lockCreated;
using kernova::g_mu;
using kernova::g_timer;

void UTILA_InitModule(void) {
  zplat::GuardExport("UTILA_InitModule", [&] {
    zplat::RecursiveMutexLock lk(&g_mu);
    g_lockCreated = true;
    if (!g_timer) {
      // A thread timer of the calling thread: it fires only while that thread pumps.
      g_timer = zplat::SetThreadTimer(kernova::kUnloadPeriodMs,
                                      [](uintptr_t, uint32_t) { kernova::UnloadTimerTick(); });
    }
  });
}

void UTILA_ReleaseModule(void) {
  UTILA_FreeAllLibrary();
  zplat::GuardExport("UTILA_ReleaseModule", [&] {
    zplat::RecursiveMutexLock lk(&g_mu);
    if (g_timer) {
      zplat::KillThreadTimer(g_timer);
      g_timer = 0;
    }
    g_lockCreated = false;
    if (g_list) {
      g_list.reset();
      ++g_listGeneration;
    }
  });
}

UTILA_Module UTILA_LoadLibrary(const char16_t* name) {
  if (!name || !*name) return nullptr;
  return zplat::GuardExport<UTILA_Module>("UTILA_LoadLibrary", nullptr, [&]() -> UTILA_Module {
    zplat::RecursiveMutexLock lk(&g_mu);
    g_lockCreated = true;
    const std::u16string wide(name);
    const std::string narrow = zplat::Utf16ToUtf8(wide);
    // Already loaded and listed: one more reference, no second load.
    if (kernova::UTILModuleEntry* e = kernova::FindEntry(zplat::GetLoadedModule(narrow))) {
      ++e->references;
      return e->module;
    }
    std::string error;
    zplat::ModuleHandle module = zplat::LoadModule(narrow, &error);
    if (!module) {
      kernova::Report(kernova::Format(kernova::kLoadFailedText, {wide, zplat::Utf8ToUtf16(error)}));
      return nullptr;
    }
    auto init = reinterpret_cast<MODA_InitFn>(zplat::GetProc(module, MODA_INIT_NAME));
    auto canFree = reinterpret_cast<MODA_IsCanFreeFn>(zplat::GetProc(module, MODA_ISCANFREE_NAME));
    if (canFree) {
      if (init) init();
      if (!g_list) g_list = std::make_unique<kernova::ModuleList>();
      auto entry = std::make_unique<kernova::UTILModuleEntry>();
      entry->module = module;
      entry->name = wide;
      entry->references = 1;
      entry->canFree = canFree;
      g_list->push_back(std::move(entry));
    }
    return module;
  });
}

int32_t UTILA_FreeLibrary(UTILA_Module module) {
  return zplat::GuardExport<int32_t>("UTILA_FreeLibrary", 0, [&]() -> int32_t {
    zplat::RecursiveMutexLock lk(&g_mu);
    if (g_lockCreated && g_list) {
      if (kernova::UTILModuleEntry* e = kernova::FindEntry(module)) {
        --e->references;  // unloaded later by the timer, once the module agrees
        return 1;
      }
    }
    return zplat::FreeModule(module) ? 1 : 0;
  });
}

void UTILA_FreeAllLibrary(void) {
  zplat::GuardExport("UTILA_FreeAllLibrary", [&] {
    zplat::RecursiveMutexLock lk(&g_mu);
    if (!g_lockCreated || !g_list) return;
    // Forget the list first: a MODA_Release that loads a module starts a new one.
    std::unique_ptr<kernova::ModuleList> list = std::move(g_list);
    ++g_listGeneration;
    for (auto& e : *list) {
      // Freed directly by someone else: its MODA_Release is gone with it, and the handle
      // must not be freed a second time.
      if (!kernova::StillLoaded(*e)) continue;
      kernova::ReleaseAndUnload(*e, false);
    }
  });
}
