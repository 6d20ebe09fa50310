// The hook table behind setHook and unsetHook: the block that every watcher reads (three hook
// handles and the target window) and the order and results of installing and removing.
//
// The event sources themselves sit behind EventSources (the X11 watcher in the library, a fake
// in tests). Calls are serialised by one process-wide lock; the watcher thread only reads the
// target through Shared().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "oculet/dispatcher.h"

namespace oculet {

// The three hooks, in the order they are installed and removed.
enum HookKind : int {
  kContentHook = 0,  // content changes (damage), after the window has drawn
  kQueueHook = 1,    // expose and structure events
  kFocusHook = 2,    // focus changes
  kHookCount = 3,
};

// Written by setHook, read by the watcher. A handle of 0 means "not installed".
struct SharedSection {
  std::atomic<uint32_t> hooks[kHookCount];
  std::atomic<WindowId> target;
};
static_assert(sizeof(SharedSection) == 16, "three handles and the target window");

SharedSection& Shared();

// A running set of event sources.
class EventSources {
 public:
  virtual ~EventSources() = default;
  // Starts delivering events of that kind under the new handle, replacing an earlier handle of
  // the kind; false when this kind cannot be had here (the old handle stays then).
  [[nodiscard]] virtual bool Install(HookKind kind, uint32_t handle) = 0;
  // Stops the kind when handle is the one installed for it; false otherwise. Once this returns
  // true no further message of that kind is posted.
  [[nodiscard]] virtual bool Remove(HookKind kind, uint32_t handle) = 0;
};

// Makes the sources when watching starts; null when they cannot start (no display).
using SourcesFactory = std::function<std::unique_ptr<EventSources>()>;

// Replaces the factory and drops any running sources; for tests.
void SetSourcesFactoryForTesting(SourcesFactory factory);

// The two exports' work.
int32_t SetHook(WindowId target);
bool UnsetHook();

}  // namespace oculet
