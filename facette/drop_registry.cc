#include "facette/drop_registry.h"

#include <new>
#include <vector>

#include "facette/app.h"
#include "facette/ole_drop_target.h"
#include "platform/window.h"

namespace facette {
namespace {

// The place names and lines that allocation failures are reported with.
constexpr char kReportSource[] = "FACETTE_DropTarget";
constexpr char kReportFunction[] = "FACETTEA_RegisterDropTarget";
constexpr int kDropTargetAllocLine = 110;
constexpr int kRegistryAllocLine = 128;

std::vector<CEMOleDropTarget*>* g_targets = nullptr;

template <typename T>
T* Allocate() {
  if (AllocationRefused()) return nullptr;
  return new (std::nothrow) T;
}

// Removes empty entries and drop targets whose window is gone, from the back, and deletes them
// without revoking (the window is gone with its registration).
void Purge() {
  if (!g_targets) return;
  for (size_t i = g_targets->size(); i-- > 0;) {
    CEMOleDropTarget* t = (*g_targets)[i];
    if (t && zplat::IsWindow(t->hwnd())) continue;
    g_targets->erase(g_targets->begin() + static_cast<std::ptrdiff_t>(i));
    delete t;
  }
}

// Appends a registered drop target, creating the registry when there is none. False when memory
// ran out (reported).
bool Append(CEMOleDropTarget* target) {
  const bool created = !g_targets;
  if (created) g_targets = Allocate<std::vector<CEMOleDropTarget*>>();
  // Growing the registry is an allocation of its own.
  if (g_targets && (created || !AllocationRefused())) {
    try {
      g_targets->push_back(target);
      return true;
    } catch (const std::bad_alloc&) {
    }
  }
  ReportAllocFailure(kReportSource, kReportFunction, kRegistryAllocLine);
  return false;
}

}  // namespace

int32_t RegisterDropTarget(zplat::Hwnd wnd, zplat::Hwnd notify) {
  Purge();
  if (g_targets) {
    for (CEMOleDropTarget* t : *g_targets) {
      if (t->hwnd() == wnd) {
        t->set_notify_wnd(notify);
        return 1;
      }
    }
  }
  if (!zplat::IsWindow(wnd)) return 2;
  CEMOleDropTargetEx* target = Allocate<CEMOleDropTargetEx>();
  if (!target) {
    ReportAllocFailure(kReportSource, kReportFunction, kDropTargetAllocLine);
    return -1;
  }
  if (!target->Register(wnd)) {
    delete target;
    return -1;
  }
  target->set_notify_wnd(notify);
  if (!Append(target)) {
    // A registration that nothing could take away again is worse than none: the window stops
    // accepting drops and the call fails.
    target->Revoke();
    delete target;
    return -1;
  }
  return 0;
}

int32_t UnregisterDropTarget(zplat::Hwnd wnd) {
  if (!g_targets) return 0;
  for (size_t i = g_targets->size(); i-- > 0;) {
    CEMOleDropTarget* t = (*g_targets)[i];
    if (!t || t->hwnd() != wnd) continue;
    g_targets->erase(g_targets->begin() + static_cast<std::ptrdiff_t>(i));
    t->Revoke();
    delete t;
    break;
  }
  return 0;
}

void RevokeAllDropTargets() {
  if (!g_targets) return;
  for (size_t i = g_targets->size(); i-- > 0;) {
    CEMOleDropTarget* t = (*g_targets)[i];
    if (!t) continue;
    if (zplat::IsWindow(t->hwnd())) t->Revoke();
    delete t;
  }
  delete g_targets;
  g_targets = nullptr;
}

const void* RegistryForTesting() { return g_targets; }

size_t DropTargetCountForTesting() { return g_targets ? g_targets->size() : 0; }

CEMOleDropTarget* DropTargetAtForTesting(size_t index) {
  return g_targets && index < g_targets->size() ? (*g_targets)[index] : nullptr;
}

}  // namespace facette
