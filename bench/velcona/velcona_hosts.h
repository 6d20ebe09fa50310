// Host programs (Zerivud) playing Velcona's client for each other, and the servers they share
// where the rig does not provide them: the session library's hub (signalling across processes
// and namespaces) and the TCP relay server, both in the bench's namespace.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "bench/velcona/bench_run.h"
#include "bench/velcona/line_process.h"

namespace vbench {

class SessionServers {
 public:
  // relay_ip: the relay's address as the hub hands it out; every host must reach it.
  bool Start(BenchRun& run, const std::string& relay_ip, std::string* error);
  void Stop();
  ~SessionServers() { Stop(); }
  const std::string& hub_socket() const { return hub_socket_; }

 private:
  std::unique_ptr<LineProcess> relay_, hub_;
  std::string hub_socket_;
};

// One host program with its own system root and log under the bench's scratch folder (named
// `name` there), in the namespace of `netns_pid` when > 0; nullptr with the reason otherwise.
std::unique_ptr<LineProcess> StartHost(BenchRun& run, const std::string& name, int netns_pid, std::string* error);

// Where two hosts sit: their namespaces (0: the bench's), addresses and names on the hub.
struct HostPlace {
  int ns_a = 0, ns_b = 0;
  std::string ip_a, ip_b, id_a, id_b;
};

class HostPair {
 public:
  HostPair() = default;
  ~HostPair() { Stop(); }

  // Both hosts join the hub at `hub_socket`.
  bool Start(BenchRun& run, const std::string& hub_socket, const HostPlace& place, std::string* error);
  void Stop();
  // Opens a media session from a to b and waits until both sides report an active channel
  // kind: the kind, and the set-up time on a's side from Start to the activation event.
  bool Open(int* kind, double* setup_ms, std::string* error);
  // Terminates the session from a; true once both sides have reported its end.
  bool Close(std::string* error);
  LineProcess& a() { return *a_; }
  LineProcess& b() { return *b_; }

 private:
  std::unique_ptr<LineProcess> a_, b_;
  HostPlace place_;
};

}  // namespace vbench
