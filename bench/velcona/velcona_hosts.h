// Two host programs (Zerivud) playing Velcona's client for each other, with the servers they
// share: the session library's hub (signalling across processes and namespaces) and the TCP
// relay server. With the rig, host a sits in peer a's namespace and host b in peer b's, the
// servers in the bench's; without it, all of them sit on loopback.
#pragma once

#include <memory>
#include <tuple>
#include <string>

#include "bench/velcona/bench_run.h"
#include "bench/velcona/line_process.h"

namespace vbench {

class HostPair {
 public:
  HostPair() = default;
  ~HostPair() { Stop(); }

  bool Start(BenchRun& run, Rig* rig, std::string* error);
  void Stop();
  // Opens a media session from a to b and waits until both sides report an active channel
  // kind: the kind, and the set-up time on a's side from Start to the activation event.
  bool Open(int* kind, double* setup_ms, std::string* error);
  // Terminates the session from a; true once both sides have reported its end.
  bool Close(std::string* error);
  LineProcess& a() { return *a_; }
  LineProcess& b() { return *b_; }

 private:
  std::unique_ptr<LineProcess> relay_, hub_, a_, b_;
  std::string where_a_, where_b_;
  int session_ = 0;
};

}  // namespace vbench
