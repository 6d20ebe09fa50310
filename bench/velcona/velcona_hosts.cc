/*
 * Starts the servers and host programs of a bench run and steers media sessions between two hosts
 * through one-line commands and answers. SessionServers brings up the relay before the hub,
 * because the hub is told the relay's port. HostPair::Start joins both hosts to a hub, which Open
 * needs, and Close ends the session that Open began. Failures return false or null with the reason
 * in *error.
 */
#include "bench/velcona/velcona_hosts.h"

#include <sys/stat.h>

#include "bench/velcona/measure.h"

namespace vbench {

namespace {

// Long enough for the relay to take over: it is asked for only after the direct kinds have
// had their 5 s, and answers within a few seconds more.
constexpr int kActivationWaitMs = 30000;
constexpr int kTerminateWaitMs = 5000;
constexpr int kServerStartMs = 5000;
constexpr int kHubJoinMs = 20000;

}  // namespace

std::unique_ptr<LineProcess> StartHost(BenchRun& run, const std::string& name, int netns_pid, std::string* error) {
  const std::string root = run.work_dir() + "/" + name;
  // The result is not checked: a folder that already exists serves as well.
  mkdir(root.c_str(), 0755);
  auto p = std::make_unique<LineProcess>();
  LineProcess::Options o;
  o.netns_pid = netns_pid;
  o.env = {"ZERIVUD_SYSROOT=" + root, "ZERIVUD_LOG=" + root + "/host.log"};
  o.stderr_path = root + "/stderr.log";
  if (!p->Start({run.Helper("Zerivud")}, o)) {
    *error = "Zerivud could not be started (" + run.Helper("Zerivud") + ")";
    return nullptr;
  }
  return p;
}

bool SessionServers::Start(BenchRun& run, const std::string& relay_ip, std::string* error) {
  relay_ = std::make_unique<LineProcess>();
  // Port 0 lets the system choose a free port, which is why the relay's "port " line has to be
  // read next.
  if (!relay_->Start({run.Helper("tcp_relay"), "--ip", "0.0.0.0", "--port", "0"}, {})) {
    *error = "tcp_relay could not be started";
    return false;
  }
  const std::string relay_port = relay_->WaitLine("port ", kServerStartMs);
  if (relay_port.empty()) {
    *error = "tcp_relay did not say its port";
    return false;
  }
  hub_socket_ = run.work_dir() + "/hub.sock";
  hub_ = std::make_unique<LineProcess>();
  // substr(5) cuts off "port ", so "port 40123" yields "40123".
  if (!hub_->Start({run.Helper("wirevane_hub"), "--socket", hub_socket_, "--relay", relay_ip + ":" + relay_port.substr(5)},
                   {}) ||
      hub_->WaitLine("ready", kServerStartMs).empty()) {
    *error = "wirevane_hub did not start";
    return false;
  }
  return true;
}

void SessionServers::Stop() {
  for (auto* p : {&hub_, &relay_})
    if (*p) (*p)->Stop(true);
}

bool HostPair::Start(BenchRun& run, const std::string& hub_socket, const HostPlace& place, std::string* error) {
  // Kept because Open needs the hosts' hub names later.
  place_ = place;
  a_ = StartHost(run, place.id_a, place.ns_a, error);
  b_ = StartHost(run, place.id_b, place.ns_b, error);
  // Checked after both starts; a host that did start runs on until Stop or the destructor.
  if (!a_ || !b_) return false;
  for (auto [host, id, ip] : {std::tuple{a_.get(), place.id_a, place.ip_a}, std::tuple{b_.get(), place.id_b, place.ip_b}}) {
    const std::string answer = host->Ask("media-hub " + hub_socket + " " + id + " " + ip, kHubJoinMs);
    if (answer != "rc=0") {
      *error = id + " could not join the hub: " + (answer.empty() ? "no answer" : answer);
      return false;
    }
  }
  return true;
}

void HostPair::Stop() {
  for (auto* p : {&a_, &b_})
    if (*p) (*p)->Stop();
}

bool HostPair::Open(int* kind, double* setup_ms, std::string* error) {
  const std::string started = a_->Ask("media-start " + place_.id_b);
  // The blank is part of the test: further fields must follow the zero code.
  if (started.rfind("rc=0 ", 0) != 0) {
    *error = "media-start: " + (started.empty() ? std::string("no answer") : started);
    return false;
  }
  // a's activation needs b's accept, so b's latest session is this one when a has its event.
  for (auto [host, id] : {std::pair{a_.get(), place_.id_a}, std::pair{b_.get(), place_.id_b}}) {
    // Ask waits 5 s longer than the host does, 35 s against 30 s, so the host's own timeout answer
    // can still arrive.
    const std::string e = host->Ask("media-wait 4 " + std::to_string(kActivationWaitMs), kActivationWaitMs + 5000);
    // A missing code reads as -1 and missing data as 0, so an empty answer fails here too.
    if (NumberField(e, "code") != 0 || NumberField(e, "data", 0) <= 0) {
      *error = id + " had no activation: " + (e.empty() ? "no answer" : e);
      return false;
    }
  }
  const std::string k = a_->Ask("media-kind");
  *kind = static_cast<int>(NumberField(k, "kind", 0));
  *setup_ms = NumberField(k, "setup_us", -1) / 1000.0;
  // setup_us=1500 gives 1.5 ms; a missing field gives -0.001 and is caught as negative.
  if (*kind <= 0 || *setup_ms < 0) {
    *error = "media-kind: " + k;
    return false;
  }
  return true;
}

bool HostPair::Close(std::string* error) {
  const std::string r = a_->Ask("media-terminate bench");
  if (r != "rc=0") {
    *error = "media-terminate: " + r;
    return false;
  }
  for (LineProcess* host : {a_.get(), b_.get()}) {
    // The side that terminates must report the end as well, so neither host still owes this event
    // when the next session opens.
    const std::string e = host->Ask("media-wait 11 " + std::to_string(kTerminateWaitMs), kTerminateWaitMs + 2000);
    if (NumberField(e, "event") != 11) {
      *error = "no end of the session: " + e;
      return false;
    }
  }
  return true;
}

}  // namespace vbench
