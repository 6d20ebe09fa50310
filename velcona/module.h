// The module-wide state of Velcona: the session and service registries (each made on first
// need), the 10-second sweep on the shared timer queue (runtime.h), and the 512-byte block of
// VCNA_SetProxyInfo. The proxy record itself lives with the network helpers (net_util.h). This
// is the top of the module: the objects below it get what they need of it handed in.
//
// Threads: every function may be called from any thread, the sweep runs on the timer queue's
// thread. The registries are shared: a caller that got one keeps it alive while it uses it, even
// when MODA_Release drops the module's hold meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "velcona/connect.h"
#include "velcona/connects.h"
#include "velcona/runtime.h"
#include "velcona/services.h"

namespace velcona {

// The sweep ends sessions that never connected and services without members: every 10 s is
// often enough for time-outs counted in minutes.
constexpr uint32_t kSweepPeriodMs = 10000;
static_assert(kSessionTimeoutMs % kSweepPeriodMs == 0, "a time-out is checked on a sweep boundary");
// Size of the block VCNA_SetProxyInfo keeps beside the proxy record.
constexpr size_t kProxyBlockBytes = 512;

// The registries; with `create`, made when missing. Empty when missing and not asked to create.
// The session registry hands its sessions the way to the service registry (Services(true)).
std::shared_ptr<CP2PConnects> Connects(bool create);
std::shared_ptr<CP2PServices> Services(bool create);
// Starts the sweep timer when it does not run yet.
void StartSweep();
// One sweep tick: the services first, then the sessions, with `now` as the time.
void Sweep(uint32_t now);
// MODA_Release: cancels the sweep timer (waiting for a running tick), then drops the session
// registry and closes and drops every service and the service registry.
void ReleaseRegistries();
void SetProxyBlock(const uint8_t* block);
void GetProxyBlock(uint8_t (&out)[kProxyBlockBytes]);
bool SweepRunningForTesting();

}  // namespace velcona
