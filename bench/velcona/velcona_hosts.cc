#include "bench/velcona/velcona_hosts.h"

namespace vbench {

bool HostPair::Start(BenchRun&, Rig*, std::string* error) {
  *error = "the host has no media session commands yet";
  return false;
}

void HostPair::Stop() {
  for (auto* p : {&a_, &b_})
    if (*p) (*p)->Stop();
  for (auto* p : {&hub_, &relay_})
    if (*p) (*p)->Stop(true);
}

bool HostPair::Open(int*, double*, std::string* error) {
  *error = "not built";
  return false;
}

bool HostPair::Close(std::string* error) {
  *error = "not built";
  return false;
}

}  // namespace vbench
