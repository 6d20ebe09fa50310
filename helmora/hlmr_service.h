// The maintenance query: asks the maintenance service whether the servers are in maintenance
// and reports one HLMRMaintenanceInfo (kind 1) per Start, on a worker thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "helmora/event_thread.h"
#include "helmora/helmora.h"
#include "platform/sync.h"
#include "webvane.h"

namespace helmora {

struct XMLElement;

class CHLMRService {
 public:
  CHLMRService();
  ~CHLMRService();
  CHLMRService(const CHLMRService&) = delete;
  CHLMRService& operator=(const CHLMRService&) = delete;

  // Stops, stores where the record goes and works out the service address. 1 when the address
  // is usable, else 0.
  int32_t Prepare(HLMRCallback callback, void* user);
  // Posts the query on the worker. Returns 1 (0 only when the HTTP client is missing).
  int32_t Start();
  // Ends a running query and forgets the address. On the worker itself it only marks the query
  // stopped.
  void Stop();
  // Marks the query stopped and breaks off its request without waiting (safe on any thread).
  void RequestStop();
  // Stops the query and waits up to timeoutMs for its worker; true when no worker is left.
  [[nodiscard]] bool Collect(uint32_t timeoutMs);
  bool Ended() const { return worker_.Ended(); }

  // The address of the last Prepare (for tests and diagnostics).
  const std::u16string& host() const { return host_; }
  const std::u16string& path() const { return path_; }
  uint16_t port() const { return port_; }
  int32_t serviceType() const { return serviceType_; }
  bool prepared() const { return prepared_ != 0; }

 private:
  static int32_t RunProc(void* user, zplat::Event* signalled);
  static void OnDocument(XMLElement* doc, void* user);
  void Run();

  std::atomic<int32_t> stop_{1};
  int32_t prepared_ = 0;
  HLMRCallback callback_ = nullptr;
  void* user_ = nullptr;
  uint16_t port_ = 0;
  int32_t serviceType_ = 3;
  std::u16string host_, path_;
  HTTPC_CW3Client* http_;
  std::unique_ptr<zplat::Event> startEvent_;
  CEMEventThread worker_;  // last: it ends before the members it uses go
};

}  // namespace helmora
