/*
 * Keeps the list of running conference services and takes each one from creation to removal.
 * Create picks the class by media type, lists the service and starts it; the service goes out
 * through its leave callback, a timeout sweep or CloseAll. The list is shared under mu_, but
 * Start, Stop and RemoveMember are called without that lock, so a service may call back into the
 * registry.
 */
#include "velcona/services.h"

#include <algorithm>

#include "platform/text_util.h"
#include "velcona/runtime.h"
#include "velcona/service.h"
#include "velcona/wbd_service.h"

using namespace velcona;

int32_t CP2PServices::Create(std::shared_ptr<CP2PService>* out, const __WRVS_MEDIA_SESSIONINFO* info,
                             const P2PServerInfo* server, const char16_t* id) {
  if (!out || !info || !id) return 1;
  out->reset();
  std::shared_ptr<CP2PService> service;
  switch (info->media.media_type) {
    case WRVS_MEDIA_AUDIO:
    case WRVS_MEDIA_VIDEO:
      service = velcona::MakeWorkerShared<CMultimediaService>();
      break;
    case WRVS_MEDIA_DATA:
      service = velcona::MakeWorkerShared<CWBDService>();
      break;
    default:
      return 10;
  }
  // Listing comes before Start, so a service that leaves while starting is already there for
  // Remove to find.
  Add(service);
  (void)service->Start(info, server, id);
  *out = std::move(service);
  return 0;
}

std::shared_ptr<CP2PService> CP2PServices::Find(const char16_t* key) {
  if (!key) return nullptr;
  zplat::MutexLock hold(&mu_);
  for (const auto& s : services_)
    if (s->HasSessionId(key)) return s;
  return nullptr;
}

void CP2PServices::Remove(const char16_t* key) {
  if (!key) return;
  // This reference keeps the service alive past the erase, so Stop can run after mu_ is released.
  std::shared_ptr<CP2PService> gone;
  {
    zplat::MutexLock hold(&mu_);
    auto it =
        std::find_if(services_.begin(), services_.end(), [&](const auto& s) { return s->HasSessionId(key); });
    if (it == services_.end()) return;
    gone = *it;
    services_.erase(it);
  }
  gone->Stop();
}

std::vector<std::shared_ptr<CP2PService>> CP2PServices::Snapshot() {
  zplat::MutexLock hold(&mu_);
  return services_;
}

void CP2PServices::CheckServiceTimeouts(uint32_t now) {
  std::vector<std::shared_ptr<CP2PService>> due;
  {
    zplat::MutexLock hold(&mu_);
    for (auto it = services_.begin(); it != services_.end();) {
      if ((*it)->IsTimedOut(now)) {
        due.push_back(*it);
        it = services_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& s : due) s->Stop();
}

void CP2PServices::ContactOffline(const char16_t* user_id) {
  if (zplat::Empty(user_id)) return;
  for (const auto& s : Snapshot())
    if (s->IsStarted()) s->RemoveMember(user_id);
}

void CP2PServices::CloseAll() {
  std::vector<std::shared_ptr<CP2PService>> all;
  {
    zplat::MutexLock hold(&mu_);
    all.swap(services_);
  }
  for (const auto& s : all)
    if (s->IsStarted()) s->Stop();
}

void CP2PServices::Add(const std::shared_ptr<CP2PService>& service) {
  // A strong pointer here would make a cycle from registry to service to callback and back, and
  // neither object would be freed. The registry must itself be held by a shared_ptr, or lock()
  // gives null and the callback does nothing.
  std::weak_ptr<CP2PServices> self = weak_from_this();
  service->SetLeave([self](const char16_t* key) {
    if (std::shared_ptr<CP2PServices> registry = self.lock()) registry->Remove(key);
  });
  zplat::MutexLock hold(&mu_);
  services_.push_back(service);
}

void CP2PServices::AddForTesting(std::shared_ptr<CP2PService> service) { Add(service); }
