// The host's service-location road: Helmora loaded by name from the host's folder, a query
// started as the client starts it, and the records it calls back turned into one answer line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "helmora/helmora.h"
#include "platform/module.h"
#include "platform/mutex.h"

namespace zerivud {

class HelmoraRoad {
 public:
  HelmoraRoad() = default;
  ~HelmoraRoad();
  HelmoraRoad(const HelmoraRoad&) = delete;
  HelmoraRoad& operator=(const HelmoraRoad&) = delete;

  // Loads and binds the module on first use; false (with the reason in *error) when it cannot.
  bool Load(std::string* error);

  // "locate NAME [LOCATOR]": a location query that falls back to the maintenance service when
  // no control server answers. The answer names every control server tried with its outcome,
  // then either the service entries or the maintenance record.
  std::string Locate(const std::string& name, const std::string& locator);
  // "maintenance": a standalone maintenance query.
  std::string Maintenance();
  // Ends every query of the module (at quit).
  void Stop();

 private:
  struct Attempt {
    std::string host;
    std::string outcome;  // connecting, requesting, failed, http<status>, answered
  };

  static void Callback(int32_t kind, const void* record, void* user);
  void OnRecord(int32_t kind, const void* record);
  // Waits for the query's one final record; empty when none came within the bound.
  std::string WaitForFinal();

  zplat::ModuleHandle module_ = nullptr;
  decltype(&HLMRA_QueryControl) query_control_ = nullptr;
  decltype(&HLMRA_StopQueryControl) stop_query_control_ = nullptr;
  decltype(&HLMRA_QueryService) query_service_ = nullptr;

  zplat::Mutex mu_;
  zplat::CondVar cv_{&mu_};
  std::vector<Attempt> attempts_ GUARDED_BY(mu_);
  std::string final_ GUARDED_BY(mu_);  // the final record as answer fields
};

}  // namespace zerivud
