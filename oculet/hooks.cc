#include "oculet/hooks.h"

#include "oculet/x11_watcher.h"
#include "platform/mutex.h"

namespace oculet {

namespace {

struct HookState {
  zplat::Mutex mu;
  SourcesFactory factory GUARDED_BY(mu) = [] { return X11Watcher::Start(); };
  std::unique_ptr<EventSources> sources GUARDED_BY(mu);  // running while any hook is installed
  uint32_t installed GUARDED_BY(mu) = 0;                 // bit per kind
  uint32_t next_handle GUARDED_BY(mu) = 0;
};

HookState& State() {
  static HookState state;  // its destruction at exit stops a watcher that is still running
  return state;
}

uint32_t NextHandle(HookState& s) REQUIRES(s.mu) {
  if (++s.next_handle == 0) ++s.next_handle;
  return s.next_handle;
}

}  // namespace

SharedSection& Shared() {
  static SharedSection section{};
  return section;
}

void SetSourcesFactoryForTesting(SourcesFactory factory) {
  HookState& s = State();
  zplat::MutexLock lock(&s.mu);
  s.sources.reset();
  s.installed = 0;
  s.factory = std::move(factory);
}

int32_t SetHook(WindowId target) {
  HookState& s = State();
  zplat::MutexLock lock(&s.mu);
  SharedSection& shared = Shared();
  shared.target.store(target, std::memory_order_release);
  if (!s.sources) {
    s.sources = s.factory();
    s.installed = 0;
  }
  bool all = true;
  for (int kind = 0; kind < kHookCount; ++kind) {
    uint32_t handle = 0;
    if (s.sources) {
      const uint32_t candidate = NextHandle(s);
      if (s.sources->Install(static_cast<HookKind>(kind), candidate)) {
        handle = candidate;
        s.installed |= 1u << kind;
      }
    }
    shared.hooks[kind].store(handle, std::memory_order_release);
    all = all && handle != 0;
  }
  if (s.installed == 0) s.sources.reset();
  return all ? 1 : 0;
}

bool UnsetHook() {
  HookState& s = State();
  zplat::MutexLock lock(&s.mu);
  SharedSection& shared = Shared();
  bool any = false;
  for (int kind = 0; kind < kHookCount; ++kind) {
    const uint32_t handle = shared.hooks[kind].load(std::memory_order_acquire);
    // A hook that setHook could not install (the content hook without DAMAGE) has nothing to
    // remove; stopping there would leave the others running until the process ends.
    if (handle == 0) continue;
    any = true;
    if (!s.sources || !s.sources->Remove(static_cast<HookKind>(kind), handle)) return false;
    s.installed &= ~(1u << kind);
  }
  if (!any) return false;
  // Everything removed: the watcher stops and gives back its connection before we return.
  s.sources.reset();
  return true;
}

}  // namespace oculet
