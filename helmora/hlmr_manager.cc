#include "helmora/hlmr_manager.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "helmora/common.h"
#include "helmora/event_thread.h"
#include "platform/export_guard.h"
#include "platform/mutex.h"

namespace helmora {
namespace {

// Objects taken out of service. Members go in reverse order: the queries (whose destructors
// wait for their workers) before the manager and the link that those workers use.
struct Retired {
  std::unique_ptr<QueryLink> link;
  std::unique_ptr<CHLMRManager> manager;
  std::unique_ptr<CHLMRService> service;
  std::unique_ptr<CHLMRControl> control;

  void RequestStop() {
    if (control) control->RequestStop();
    if (service) service->RequestStop();
  }
  // Waits up to timeoutMs in all for the workers; true when none is left.
  bool Collect(uint32_t timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto left = [&] {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      return static_cast<uint32_t>(std::max<int64_t>(ms.count(), 0));
    };
    const bool controlDone = !control || control->Collect(left());
    const bool serviceDone = !service || service->Collect(left());
    return controlDone && serviceDone;
  }
  bool Ended() const { return (!control || control->Ended()) && (!service || service->Ended()); }
};

zplat::Mutex g_mu;
CHLMRManager* g_manager GUARDED_BY(g_mu) = nullptr;
std::unique_ptr<CHLMRService> g_standalone GUARDED_BY(g_mu);
std::vector<Retired> g_retired GUARDED_BY(g_mu);  // released off the workers

// Takes the manager's queries out of service.
Retired TakeQueries(CHLMRManager* m) REQUIRES(g_mu) {
  Retired r;
  if (m->link) m->link->live = false;
  r.link = std::move(m->link);
  r.control = std::move(m->control);
  r.service = std::move(m->service);
  return r;
}

// Ends what was taken out (its records are already cut off): waits for the workers up to the
// stop bound, and retires what is still running then, or everything on a worker of the module
// (inside a callback, which cannot wait for itself): retired objects are released by a later
// export call once their workers ended. So a stop never waits for ever on a callback, even one
// that waits for the stopping thread.
void Dispose(Retired r) {
  r.RequestStop();
  if (!CEMEventThread::OnAnyWorker() && r.Collect(kStopWaitMs)) return;  // released here
  zplat::MutexLock lk(&g_mu);
  g_retired.push_back(std::move(r));
}

// Releases the retired objects whose workers have ended or end within waitMs; only off the
// workers, waiting outside the lock.
void Reap(uint32_t waitMs) {
  if (CEMEventThread::OnAnyWorker()) return;
  std::vector<Retired> all;
  {
    zplat::MutexLock lk(&g_mu);
    all.swap(g_retired);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  std::vector<Retired> busy;
  for (Retired& r : all) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (!r.Ended() && !r.Collect(static_cast<uint32_t>(std::max<int64_t>(ms.count(), 0))))
      busy.push_back(std::move(r));
  }
  zplat::MutexLock lk(&g_mu);
  for (Retired& r : busy) g_retired.push_back(std::move(r));
  // What has ended goes with `all`.
}

// At unload, nothing may be left running. A worker still held in a caller's callback at process
// exit keeps its objects: they are left, not freed under it.
struct ModuleGuard {
  ~ModuleGuard() {
    if (CEMEventThread::OnAnyWorker()) return;
    HLMRA_StopQueryControl();
    zplat::MutexLock lk(&g_mu);
    for (Retired& r : g_retired) {
      (void)r.control.release();
      (void)r.service.release();
      (void)r.manager.release();
      (void)r.link.release();
    }
    g_retired.clear();
  }
} g_moduleGuard;

}  // namespace

int32_t CHLMRManager::QueryControl(const char16_t* name, HLMRCallback cb, void* u,
                                   int32_t check, const char16_t* locator) {
  // g_mu held.
  callback = cb;
  user = u;
  answered = 0;
  checkMaintenance = check;
  link = std::make_unique<QueryLink>(QueryLink{this, true});
  control = std::make_unique<CHLMRControl>();
  control->Load(&CHLMRManager::ControlDispatch, link.get());
  answered = 0;
  return control->Start(name, locator) == 1 ? 0 : -1;
}

void CHLMRManager::ControlDispatch(int32_t kind, const void* record, void* u) {
  auto* link = static_cast<QueryLink*>(u);
  HLMRCallback cb;
  void* cbUser;
  {
    zplat::MutexLock lk(&g_mu);
    if (!link->live) return;
    CHLMRManager* m = link->manager;
    cb = m->callback;
    cbUser = m->user;
    if (kind == HLMR_KIND_LOCATION) {
      const int32_t status = record ? static_cast<const HLMRLocationResult*>(record)->status : 4;
      if (m->checkMaintenance && !m->answered && (status == 0 || status == 1)) {
        if (m->service) {  // cannot wait for its worker under the lock
          Retired old;
          old.service = std::move(m->service);
          old.RequestStop();
          g_retired.push_back(std::move(old));
        }
        m->service = std::make_unique<CHLMRService>();
        m->service->Prepare(&CHLMRManager::ServiceDispatch, link);
        if (m->service->Start() != 0) return;  // the maintenance record replaces this one
      }
    }
  }
  if (cb) cb(kind, record, cbUser);
}

void CHLMRManager::ServiceDispatch(int32_t kind, const void* record, void* u) {
  auto* link = static_cast<QueryLink*>(u);
  HLMRCallback cb;
  void* cbUser;
  {
    zplat::MutexLock lk(&g_mu);
    if (!link->live) return;
    CHLMRManager* m = link->manager;
    cb = m->callback;
    cbUser = m->user;
    if (kind != HLMR_KIND_PROGRESS) m->answered = 1;
  }
  if (cb) cb(kind == HLMR_KIND_PROGRESS ? HLMR_KIND_PROGRESS : HLMR_KIND_MAINTENANCE, record, cbUser);
}

}  // namespace helmora

using helmora::CHLMRManager;
using helmora::CHLMRService;

int32_t HLMRA_QueryControl(const char16_t* name, HLMRCallback callback, void* user,
                           int32_t checkMaintenance, const char16_t* locator) {
  if (!name || !*name || !callback) return 1;
  return zplat::GuardExport("HLMRA_QueryControl", -1, [&]() -> int32_t {
    helmora::Reap(0);
    helmora::Retired old;
    {
      zplat::MutexLock lk(&helmora::g_mu);
      if (helmora::g_manager) old = helmora::TakeQueries(helmora::g_manager);
    }
    helmora::Dispose(std::move(old));  // the previous query sends nothing more
    helmora::Retired raced;  // a query another thread started meanwhile
    int32_t result;
    {
      zplat::MutexLock lk(&helmora::g_mu);
      if (!helmora::g_manager) helmora::g_manager = new CHLMRManager();
      raced = helmora::TakeQueries(helmora::g_manager);
      result = helmora::g_manager->QueryControl(name, callback, user, checkMaintenance, locator);
    }
    helmora::Dispose(std::move(raced));
    return result;
  });
}

void HLMRA_StopQueryControl() {
  zplat::GuardExport("HLMRA_StopQueryControl", 0, [] {
    // Workers retired earlier get the stop bound to end.
    helmora::Reap(helmora::kStopWaitMs);
    helmora::Retired queries, standalone;
    {
      zplat::MutexLock lk(&helmora::g_mu);
      if (helmora::g_manager) {
        queries = helmora::TakeQueries(helmora::g_manager);
        queries.manager.reset(helmora::g_manager);
        helmora::g_manager = nullptr;
      }
      standalone.service = std::move(helmora::g_standalone);
    }
    helmora::Dispose(std::move(queries));
    helmora::Dispose(std::move(standalone));
    return 0;
  });
}

int32_t HLMRA_QueryService(HLMRCallback callback, void* user) {
  return zplat::GuardExport("HLMRA_QueryService", -1, [&]() -> int32_t {
    helmora::Reap(0);
    helmora::Retired old;
    {
      zplat::MutexLock lk(&helmora::g_mu);
      old.service = std::move(helmora::g_standalone);
    }
    helmora::Dispose(std::move(old));
    helmora::Retired raced;
    int32_t result;
    {
      zplat::MutexLock lk(&helmora::g_mu);
      raced.service = std::move(helmora::g_standalone);
      helmora::g_standalone = std::make_unique<CHLMRService>();
      helmora::g_standalone->Prepare(callback, user);
      result = helmora::g_standalone->Start() == 1 ? 0 : -1;
    }
    helmora::Dispose(std::move(raced));
    return result;
  });
}
