// Conference forwarding: six hosts in one conference (the owner on its TCP link to its own
// service, five members on local UDP), each on its own loopback address. A member's media frame
// goes to the owner's service and from there to the five others, each in its own framing.
// Measured: one-way latency of paced frames and frames per second of frames back to back, on
// the paths UDP member -> UDP member, UDP member -> the owner (TCP) and the owner -> UDP member,
// against one direct media session between two hosts on the same kinds (4 and 3) in the same
// rounds; the difference in latency is what the owner adds. Then the data relay: messages per
// second from a UDP member to a TCP member (the owner) and to a UDP member, and from the owner
// to a UDP member, each message relayed reliably.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/velcona/bench_run.h"
#include "bench/velcona/measure.h"
#include "bench/velcona/stats.h"
#include "bench/velcona/velcona_hosts.h"

namespace vbench {

namespace {

constexpr int kMembers = 5;  // besides the owner
constexpr uint32_t kFrameBytes = 200;
constexpr int kJoinWaitMs = 30000;
// A receiver quiet this long after the burst has everything it will get: longer than on a
// session's road, as a member's frames pass the owner first.
constexpr std::chrono::milliseconds kQuietAfterSend{300};
// Data relay: messages per run and their size.
constexpr int kRelayMessages = 400;
constexpr int kRelayMessageBytes = 200;
constexpr int kRelayWaitMs = 120000;


std::unique_ptr<LineProcess> StartConferenceHost(BenchRun& run, const std::string& name, const std::string& hub,
                                                 const std::string& ip, std::string* error) {
  std::unique_ptr<LineProcess> p = StartHost(run, name, 0, error);
  if (!p) return nullptr;
  const std::string joined = p->Ask("media-hub " + hub + " " + name + " " + ip, kJoinWaitMs);
  if (joined != "rc=0") {
    *error = name + " could not join the hub: " + joined;
    return nullptr;
  }
  return p;
}

// One burst of the conference's frames from tx, timed at every receiver.
std::vector<Sample> Burst(const std::string& prefix, LineProcess& tx, const std::vector<LineProcess*>& rx,
                          uint32_t count, uint32_t interval_us) {
  return MeasureBurst(prefix, tx, rx, kFrameBytes, count, interval_us, kQuietAfterSend);
}

struct Row {
  explicit Row(std::string l) : label(std::move(l)) {}
  std::string label;
  std::vector<double> p50, p99, fps, lost;
  std::string error;
  void Add(const Sample& lat, const Sample& rate) {
    if (!lat.ok || !rate.ok) {
      error = !lat.ok ? lat.error : rate.error;
      return;
    }
    p50.push_back(lat.p50_us);
    p99.push_back(lat.p99_us);
    fps.push_back(rate.fps);
    lost.push_back(rate.lost);
  }
};

void PrintRow(const Row& row) {
  if (row.p50.empty()) {
    std::printf("  %sno round measured: %s\n", Pad(row.label, 46).c_str(), row.error.c_str());
    return;
  }
  const Stats fps = Summarise(row.fps);
  char rate[48], lost[32];
  std::snprintf(rate, sizeof rate, "%s ±%.0f%%", Rate(fps.median).c_str(), fps.spread * 100);
  std::snprintf(lost, sizeof lost, "%.1f%%", Summarise(row.lost).median * 100);
  std::printf("  %s%s%s%s%s\n", Pad(row.label, 46).c_str(), Pad(WithSpread(Summarise(row.p50), 1), 17).c_str(),
              Pad(WithSpread(Summarise(row.p99), 1), 17).c_str(), Pad(rate, 15).c_str(), lost);
}

void PrintAdded(const Row& path, const Row& direct) {
  if (path.p50.empty() || direct.p50.empty()) return;
  const double a = Summarise(path.p50).median, b = Summarise(direct.p50).median;
  const double r = Summarise(path.fps).median / Summarise(direct.fps).median;
  std::printf("  %s vs %s: +%.1f us latency through the owner (x%.2f), frames/s x%.2f\n", path.label.c_str(),
              direct.label.c_str(), a - b, a / b, r);
}

// The data relay: messages from `from` (a fresh conference: its first); messages per second
// from the first send to the last arrival at each receiver.
void RelayRate(LineProcess& tx, const std::string& from, const std::vector<std::pair<std::string, LineProcess*>>& rx) {
  const std::string sent = tx.Ask("conf-send " + std::to_string(kRelayMessages) + " " +
                                      std::to_string(kRelayMessageBytes) + " " + std::to_string(kRelayWaitMs),
                                  kRelayWaitMs + 5000);
  const double start = NumberField(sent, "start_ns", 0);
  for (const auto& [label, p] : rx) {
    const std::string a =
        p->Ask("conf-wait-data " + from + " " + std::to_string(kRelayMessages) + " " + std::to_string(kRelayWaitMs),
               kRelayWaitMs + 5000);
    const double last = NumberField(a, "last_ns", 0);
    if (sent.rfind("rc=0", 0) != 0 || start <= 0 || last <= start || a.rfind("timeout", 0) == 0) {
      std::printf("  %s: not measured (%s / %s)\n", label.c_str(), sent.c_str(), a.c_str());
      continue;
    }
    std::printf("  %s%s msg/s\n", Pad(label, 46).c_str(), Rate(kRelayMessages / ((last - start) / 1e9)).c_str());
  }
}

}  // namespace

int ConferenceSection(BenchRun& run) {
  Rig* rig = run.rig();
  if (rig == nullptr) {
    run.Fail("the conference section needs the rig (for its direct sessions of a forced kind)");
    return 1;
  }
  SessionServers servers;
  std::string error;
  if (!servers.Start(run, "127.0.0.1", &error)) {
    run.Fail(error);
    return 1;
  }
  // The conference: owner on 127.0.0.10, members on .11 to .15.
  std::vector<std::unique_ptr<LineProcess>> hosts;
  std::vector<std::string> names = {"owner"};
  for (int i = 1; i <= kMembers; ++i) names.push_back("m" + std::to_string(i));
  for (size_t i = 0; i < names.size(); ++i) {
    hosts.push_back(StartConferenceHost(run, names[i], servers.hub_socket(), "127.0.0." + std::to_string(10 + i), &error));
    if (!hosts.back()) {
      run.Fail(error);
      return 1;
    }
  }
  LineProcess &owner = *hosts[0], &m1 = *hosts[1], &m2 = *hosts[2];
  auto start_conference = [&](const std::string& type) {
    std::string members;
    for (size_t i = 1; i < names.size(); ++i) members += " " + names[i];
    const std::string started = owner.Ask("conf-start " + type + members, kJoinWaitMs);
    if (started.rfind("rc=0 ", 0) != 0) {
      error = "conf-start: " + started;
      return false;
    }
    for (size_t i = 0; i < hosts.size(); ++i) {
      const std::string k = hosts[i]->Ask("conf-wait-active " + std::to_string(kJoinWaitMs), kJoinWaitMs + 5000);
      const int want = i == 0 ? 3 : 4;
      if (NumberField(k, "kind") != want) {
        error = names[i] + " is not on kind " + std::to_string(want) + ": " + k;
        return false;
      }
      const std::string all = hosts[i]->Ask("conf-wait-members " + std::to_string(hosts.size()) + " " +
                                                std::to_string(kJoinWaitMs),
                                            kJoinWaitMs + 5000);
      if (all.rfind("self=", 0) != 0) {
        error = names[i] + " does not know every member: " + all;
        return false;
      }
    }
    return true;
  };
  if (!start_conference("media")) {
    run.Fail(error);
    return 1;
  }

  // The direct sessions on the same kinds: TCP blocked leaves 4, UDP blocked and TCP only from
  // the caller leaves 3; the block is lifted once the session is up.
  HostPlace place;
  place.ip_a = Rig::kLoopA;
  place.ip_b = Rig::kLoopB;
  HostPair direct4, direct3;
  place.id_a = "direct4-a";
  place.id_b = "direct4-b";
  int kind = 0;
  double setup_ms = 0;
  if (!direct4.Start(run, servers.hub_socket(), place, &error) || !rig->Set(Rig::Block::kTcp) ||
      !direct4.Open(&kind, &setup_ms, &error) || kind != 4) {
    run.Fail("direct session on kind 4: " + (error.empty() ? "kind " + std::to_string(kind) : error));
    return 1;
  }
  (void)rig->Set(Rig::Block::kNone);
  std::vector<LineProcess*> fan;  // every member but the sender m1
  for (size_t i = 0; i < hosts.size(); ++i)
    if (i != 1) fan.push_back(hosts[i].get());

  const BenchOptions& o = run.options();
  Row m_to_m{"member(4) -> owner -> member(4)"}, m_to_owner{"member(4) -> owner's own session(3)"},
      owner_to_m{"owner(3) -> member(4)"}, d4{"direct session, kind 4"}, d3{"direct session, kind 3"};
  // Kind 4 rounds first; the kind-3 session replaces the kind-4 one below (a host keeps one).
  for (int r = 0; r < o.rounds; ++r) {
    const auto lat = Burst("conf-probe", m1, fan, o.latency_frames, o.latency_interval_us);
    const auto rate = Burst("conf-probe", m1, fan, o.rate_frames, 0);
    m_to_owner.Add(lat[0], rate[0]);
    m_to_m.Add(lat[1], rate[1]);
    std::vector<LineProcess*> from_owner(hosts.size() - 1);
    for (size_t i = 1; i < hosts.size(); ++i) from_owner[i - 1] = hosts[i].get();
    const auto olat = Burst("conf-probe", owner, from_owner, o.latency_frames, o.latency_interval_us);
    const auto orate = Burst("conf-probe", owner, from_owner, o.rate_frames, 0);
    owner_to_m.Add(olat[1], orate[1]);
    d4.Add(Burst("media-probe", direct4.a(), {&direct4.b()}, o.latency_frames, o.latency_interval_us)[0],
           Burst("media-probe", direct4.a(), {&direct4.b()}, o.rate_frames, 0)[0]);
  }
  direct4.Stop();
  place.id_a = "direct3-a";
  place.id_b = "direct3-b";
  if (!direct3.Start(run, servers.hub_socket(), place, &error) || !rig->Set(Rig::Block::kUdpTcpFromA) ||
      !direct3.Open(&kind, &setup_ms, &error) || kind != 3) {
    (void)rig->Set(Rig::Block::kNone);
    run.Fail("direct session on kind 3: " + (error.empty() ? "kind " + std::to_string(kind) : error));
    return 1;
  }
  (void)rig->Set(Rig::Block::kNone);
  for (int r = 0; r < o.rounds; ++r)
    d3.Add(Burst("media-probe", direct3.a(), {&direct3.b()}, o.latency_frames, o.latency_interval_us)[0],
           Burst("media-probe", direct3.a(), {&direct3.b()}, o.rate_frames, 0)[0]);
  direct3.Stop();

  std::printf("Conference of %d members (owner on kind 3, %d members on kind 4, loopback addresses), %u-byte media "
              "frames,\n%d rounds; a member's frame reaches the %d others at once:\n",
              kMembers + 1, kMembers, kFrameBytes, o.rounds, kMembers);
  std::printf("  %s%s%s%s%s\n", Pad("path", 46).c_str(), Pad("latency p50 us", 17).c_str(), Pad("p99 us", 17).c_str(),
              Pad("frames/s", 15).c_str(), "lost at full rate");
  for (const Row* row : {&m_to_m, &m_to_owner, &owner_to_m, &d4, &d3}) PrintRow(*row);
  PrintAdded(m_to_m, d4);
  PrintAdded(owner_to_m, d4);
  PrintAdded(m_to_owner, d3);

  // The data relay, in a conference of the same hosts.
  if (owner.Ask("conf-end").rfind("rc=0", 0) != 0 || !start_conference("data")) {
    run.Fail("data conference: " + error);
    return 1;
  }
  std::printf("Data relay, %d messages of %d bytes, each relayed reliably (stop-and-wait to UDP members):\n",
              kRelayMessages, kRelayMessageBytes);
  RelayRate(m1, "m1", {{"UDP member -> owner (TCP member)", &owner}, {"UDP member -> UDP member", &m2}});
  RelayRate(owner, "owner", {{"owner (TCP) -> UDP member", &m2}});
  if (!d4.fps.empty())
    std::printf("  (the direct kind-4 session carries %s frames/s back to back)\n",
                Rate(Summarise(d4.fps).median).c_str());
  (void)owner.Ask("conf-end");
  return 0;
}

}  // namespace vbench
