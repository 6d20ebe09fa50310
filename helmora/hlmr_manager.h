// The query manager behind the exports: one location query per HLMRA_QueryControl, chained to
// a fallback maintenance query when no control server answered, plus the standalone
// maintenance query of HLMRA_QueryService.
//
// Every record goes through a dispatcher that checks, under the module lock, that its query is
// still the current one; ended queries are cut off at once. Objects are released only after
// their worker has ended: by the ending call itself, or, when that call comes from inside a
// callback (on the worker), by the next export call from another thread.
#pragma once

#include <cstdint>
#include <memory>

#include "helmora/helmora.h"
#include "helmora/hlmr_control.h"
#include "helmora/hlmr_service.h"

namespace helmora {

class CHLMRManager;

// Ties a query's records to the manager while the query is current.
struct QueryLink {
  CHLMRManager* manager;
  bool live;  // under the module lock
};

class CHLMRManager {
 public:
  int32_t QueryControl(const char16_t* name, HLMRCallback callback, void* user,
                       int32_t checkMaintenance, const char16_t* locator);

  std::unique_ptr<CHLMRControl> control;
  std::unique_ptr<CHLMRService> service;  // the fallback
  std::unique_ptr<QueryLink> link;
  int32_t answered = 0;
  int32_t checkMaintenance = 1;
  HLMRCallback callback = nullptr;
  void* user = nullptr;

  static void ControlDispatch(int32_t kind, const void* record, void* user);
  static void ServiceDispatch(int32_t kind, const void* record, void* user);
};

}  // namespace helmora
