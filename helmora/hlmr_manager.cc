#include "helmora/hlmr_manager.h"

#include <mutex>
#include <utility>
#include <vector>

#include "helmora/event_thread.h"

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
};

std::mutex g_mu;
CHLMRManager* g_manager = nullptr;           // under g_mu
std::unique_ptr<CHLMRService> g_standalone;  // under g_mu
std::vector<Retired> g_retired;              // under g_mu; released off the workers

// Takes the manager's queries out of service (g_mu held).
Retired TakeQueries(CHLMRManager* m) {
  Retired r;
  if (m->link) m->link->live = false;
  r.link = std::move(m->link);
  r.control = std::move(m->control);
  r.service = std::move(m->service);
  return r;
}

// Ends what was taken out: waits for the workers here, or, on a worker of the module (inside a
// callback), leaves them to be released later, because a worker cannot wait for itself.
void Dispose(Retired r) {
  r.RequestStop();
  if (CEMEventThread::OnAnyWorker()) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_retired.push_back(std::move(r));
  }
  // Otherwise r's destructor waits for the workers now, outside the lock.
}

// Releases what callbacks left behind; only off the workers.
void Reap() {
  if (CEMEventThread::OnAnyWorker()) return;
  std::vector<Retired> done;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    done.swap(g_retired);
  }
}

// At unload, nothing may be left running.
struct ModuleGuard {
  ~ModuleGuard() {
    if (!CEMEventThread::OnAnyWorker()) HLMRA_StopQueryControl();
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
    std::lock_guard<std::mutex> lk(g_mu);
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
    std::lock_guard<std::mutex> lk(g_mu);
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
  try {
    helmora::Reap();
    helmora::Retired old;
    {
      std::lock_guard<std::mutex> lk(helmora::g_mu);
      if (helmora::g_manager) old = helmora::TakeQueries(helmora::g_manager);
    }
    helmora::Dispose(std::move(old));  // the previous query sends nothing more
    helmora::Retired raced;  // a query another thread started meanwhile
    int32_t result;
    {
      std::lock_guard<std::mutex> lk(helmora::g_mu);
      if (!helmora::g_manager) helmora::g_manager = new CHLMRManager();
      raced = helmora::TakeQueries(helmora::g_manager);
      result = helmora::g_manager->QueryControl(name, callback, user, checkMaintenance, locator);
    }
    helmora::Dispose(std::move(raced));
    return result;
  } catch (...) {
    return -1;
  }
}

void HLMRA_StopQueryControl() {
  try {
    helmora::Reap();
    helmora::Retired queries, standalone;
    {
      std::lock_guard<std::mutex> lk(helmora::g_mu);
      if (helmora::g_manager) {
        queries = helmora::TakeQueries(helmora::g_manager);
        queries.manager.reset(helmora::g_manager);
        helmora::g_manager = nullptr;
      }
      standalone.service = std::move(helmora::g_standalone);
    }
    helmora::Dispose(std::move(queries));
    helmora::Dispose(std::move(standalone));
  } catch (...) {
  }
}

int32_t HLMRA_QueryService(HLMRCallback callback, void* user) {
  try {
    helmora::Reap();
    helmora::Retired old;
    {
      std::lock_guard<std::mutex> lk(helmora::g_mu);
      old.service = std::move(helmora::g_standalone);
    }
    helmora::Dispose(std::move(old));
    helmora::Retired raced;
    int32_t result;
    {
      std::lock_guard<std::mutex> lk(helmora::g_mu);
      raced.service = std::move(helmora::g_standalone);
      helmora::g_standalone = std::make_unique<CHLMRService>();
      helmora::g_standalone->Prepare(callback, user);
      result = helmora::g_standalone->Start() == 1 ? 0 : -1;
    }
    helmora::Dispose(std::move(raced));
    return result;
  } catch (...) {
    return -1;
  }
}
