// The data path of a media session, kind by kind, against plain socket pairs doing the same
// sends: one-way latency (median and 99th percentile of paced frames) and frames per second
// (frames back to back), for 200- and 1200-byte frames; and the set-up time from Start to the
// activation event of each kind.
//
// Each kind is forced by the rig: UDP blocked and TCP only from the caller (a) to the callee (b)
// leaves direct TCP (3), TCP blocked leaves UDP local (4), everything blocked leaves the relay
// (6). (With TCP open both ways the callee, whose own connection also passed, leaves the
// caller's kind-3 activation unanswered, so UDP blocked alone never activates kind 3.) The
// block is lifted
// once the session is active (the active channel stays), so the plain pairs between the same
// two namespaces can be measured in the same rounds. Two plain pairs per transport: one between
// the rig's peer namespaces, the same path the hosts' frames take (the fair peer), and one on
// loopback inside one namespace (the peer the goal names). Rounds interleave the paths in a
// rotating order, so each sees the same machine load.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/velcona/bench_run.h"
#include "bench/velcona/measure.h"
#include "bench/velcona/stats.h"
#include "bench/velcona/velcona_hosts.h"

namespace vbench {

namespace {

// The goal on kinds 3 and 4: latency within 1.5x of the plain pair, frames/s at least 0.7x.
constexpr double kLatencyGoal = 1.5;
constexpr double kRateGoal = 0.7;
constexpr uint32_t kFrameSizes[] = {200, 1200};

struct KindPlan {
  int kind;
  const char* name;
  Rig::Block block;  // what the rig blocks between the peers while the session is set up
  bool tcp;          // compared with the TCP pairs, else with the UDP pairs
  bool goal;         // the goal applies to this kind
};
constexpr KindPlan kPlans[] = {
    {3, "direct TCP", Rig::Block::kUdpTcpFromA, true, true},
    {4, "UDP local", Rig::Block::kTcp, false, true},
    {6, "relay", Rig::Block::kAll, true, false},
};

// Two plain socket peers: a sends, b receives.
struct PlainPair {
  std::string label;
  std::unique_ptr<LineProcess> a, b;
};

bool OpenPlain(BenchRun& run, bool tcp, int ns_a, const std::string& ip_a, int ns_b, const std::string& ip_b,
               PlainPair* pair, std::string* error) {
  pair->a = run.StartPeer(ns_a);
  pair->b = run.StartPeer(ns_b);
  if (!pair->a || !pair->b) {
    *error = "bench_velcona_peer could not be started";
    return false;
  }
  LineProcess &a = *pair->a, &b = *pair->b;
  std::string answer;
  if (tcp) {
    const std::string port = b.Ask("listen tcp " + ip_b);
    if (NumberField(port, "port") <= 0) {
      *error = "listen: " + port;
      return false;
    }
    answer = a.Ask("connect tcp " + ip_b + " " + port.substr(5));
    if (answer == "ok") answer = b.Ask("wait-connected");
  } else {
    const std::string pa = a.Ask("bind udp " + ip_a), pb = b.Ask("bind udp " + ip_b);
    if (NumberField(pa, "port") <= 0 || NumberField(pb, "port") <= 0) {
      *error = "bind: " + pa + " / " + pb;
      return false;
    }
    answer = a.Ask("peer udp " + ip_b + " " + pb.substr(5));
    if (answer == "ok") answer = b.Ask("peer udp " + ip_a + " " + pa.substr(5));
  }
  if (answer != "ok") *error = answer.empty() ? "no answer" : answer;
  return answer == "ok";
}

// The rounds of one path at one frame size.
struct Row {
  std::string label;
  LineProcess* tx;
  LineProcess* rx;
  std::vector<double> p50, p99, fps, lost;
  int failed = 0;
  std::string error;
  Stats P50() const { return Summarise(p50); }
  Stats P99() const { return Summarise(p99); }
  Stats Fps() const { return Summarise(fps); }
};

void MeasureRounds(BenchRun& run, std::vector<Row>& rows, uint32_t bytes) {
  const BenchOptions& o = run.options();
  for (int r = 0; r < o.rounds; ++r)
    for (size_t k = 0; k < rows.size(); ++k) {
      Row& row = rows[(k + static_cast<size_t>(r)) % rows.size()];
      const Sample lat = MeasureLatency(*row.tx, *row.rx, bytes, o.latency_frames, o.latency_interval_us);
      const Sample rate = MeasureRate(*row.tx, *row.rx, bytes, o.rate_frames);
      if (!lat.ok || !rate.ok) {
        ++row.failed;
        row.error = !lat.ok ? lat.error : rate.error;
        continue;
      }
      row.p50.push_back(lat.p50_us);
      row.p99.push_back(lat.p99_us);
      row.fps.push_back(rate.fps);
      row.lost.push_back(rate.lost);
    }
}

void PrintRows(const std::vector<Row>& rows) {
  std::printf("  %s%s%s%s%s\n", Pad("path", 44).c_str(), Pad("latency p50 us", 17).c_str(), Pad("p99 us", 17).c_str(),
              Pad("frames/s", 15).c_str(), "lost at full rate");
  for (const Row& row : rows) {
    if (row.p50.empty()) {
      std::printf("  %sno round measured: %s\n", Pad(row.label, 44).c_str(), row.error.c_str());
      continue;
    }
    const Stats fps = row.Fps();
    char rate[48], lost[32];
    std::snprintf(rate, sizeof rate, "%s ±%.0f%%", Rate(fps.median).c_str(), fps.spread * 100);
    std::snprintf(lost, sizeof lost, "%.1f%%", Summarise(row.lost).median * 100);
    std::string failed;
    if (row.failed) failed = "  (" + std::to_string(row.failed) + " rounds failed: " + row.error + ")";
    std::printf("  %s%s%s%s%s%s\n", Pad(row.label, 44).c_str(), Pad(WithSpread(row.P50(), 1), 17).c_str(),
                Pad(WithSpread(row.P99(), 1), 17).c_str(), Pad(rate, 15).c_str(), lost, failed.c_str());
  }
}

// A path against a peer at one frame size: the ratios, and whether they meet the goal.
struct Ratio {
  double latency = 0, p99 = 0, rate = 0;
  bool measured = false, met = false, unclear = false;
};

Ratio Compare(const Row& path, const Row& peer) {
  Ratio q;
  if (path.p50.empty() || peer.p50.empty()) return q;
  q.measured = true;
  q.latency = path.P50().median / peer.P50().median;
  q.p99 = path.P99().median / peer.P99().median;
  q.rate = path.Fps().median / peer.Fps().median;
  q.met = q.latency <= kLatencyGoal && q.rate >= kRateGoal;
  // Within spread: the goal's line crosses the range of the rounds, so the verdict may change
  // from run to run.
  const Stats a = path.P50(), b = peer.P50(), c = path.Fps(), d = peer.Fps();
  q.unclear = (a.low <= kLatencyGoal * b.high && a.high >= kLatencyGoal * b.low) ||
              (c.low <= kRateGoal * d.high && c.high >= kRateGoal * d.low);
  return q;
}

struct SetupTimes {
  const KindPlan* plan;
  std::vector<double> ms;
  std::vector<int> kinds;  // the kind each set-up activated
  std::string error;
};

}  // namespace

int DataPathSection(BenchRun& run) {
  Rig* rig = run.rig();
  const BenchOptions& o = run.options();
  std::printf(
      "one-way latency of %u paced frames (one every %u us) and frames/s of %u frames back to back, per\n"
      "round; median of %d interleaved rounds ±spread ((max - min) / median); %d session set-ups per kind\n",
      o.latency_frames, o.latency_interval_us, o.rate_frames, o.rounds, o.setups);

  // The plain pairs, made once and kept: loopback in the bench's namespace, and across the rig.
  PlainPair tcp_lo{"plain TCP pair on loopback", nullptr, nullptr};
  PlainPair udp_lo{"plain UDP pair on loopback", nullptr, nullptr};
  PlainPair tcp_ns{"plain TCP pair between the rig's peers", nullptr, nullptr};
  PlainPair udp_ns{"plain UDP pair between the rig's peers", nullptr, nullptr};
  std::string error;
  if (!OpenPlain(run, true, 0, "127.0.0.1", 0, "127.0.0.1", &tcp_lo, &error) ||
      !OpenPlain(run, false, 0, "127.0.0.1", 0, "127.0.0.1", &udp_lo, &error)) {
    run.Fail("plain loopback pair: " + error);
    return 1;
  }
  if (rig &&
      (!OpenPlain(run, true, rig->a_pid(), Rig::kAddressA, rig->b_pid(), Rig::kAddressB, &tcp_ns, &error) ||
       !OpenPlain(run, false, rig->a_pid(), Rig::kAddressA, rig->b_pid(), Rig::kAddressB, &udp_ns, &error))) {
    run.Fail("plain pair across the rig: " + error);
    return 1;
  }

  HostPair hosts;
  const bool have_hosts = hosts.Start(run, rig, &error);
  if (!have_hosts) run.Fail("the Velcona hosts: " + error);

  std::vector<SetupTimes> setups;
  for (const KindPlan& plan : kPlans) {
    SetupTimes times{&plan, {}, {}, {}};
    bool open = false;
    if (have_hosts) {
      if (rig) (void)rig->Set(plan.block);
      for (int s = 0; s < o.setups; ++s) {
        if (open && !hosts.Close(&error)) {
          times.error = "close: " + error;
          open = false;
          break;
        }
        int kind = 0;
        double ms = 0;
        open = hosts.Open(&kind, &ms, &error);
        if (!open) {
          times.error = error;
          break;
        }
        times.ms.push_back(ms);
        times.kinds.push_back(kind);
      }
      if (rig) (void)rig->Set(Rig::Block::kNone);
    }
    setups.push_back(times);
    const int got = times.kinds.empty() ? 0 : times.kinds.back();
    char velcona_label[96];
    std::snprintf(velcona_label, sizeof velcona_label, "velcona kind %d%s", got ? got : plan.kind,
                  rig ? " between the rig's peers" : " on loopback");
    if (open && got != plan.kind)
      std::printf("\nnote: with %s between the peers the session chose kind %d, not %d\n",
                  rig ? BlockName(plan.block) : "nothing blocked", got, plan.kind);

    PlainPair& lo = plan.tcp ? tcp_lo : udp_lo;
    PlainPair& ns = plan.tcp ? tcp_ns : udp_ns;
    std::vector<Ratio> vs_ns, vs_lo;
    for (uint32_t bytes : kFrameSizes) {
      std::vector<Row> rows;
      if (open) rows.push_back(Row{velcona_label, &hosts.a(), &hosts.b(), {}, {}, {}, {}, 0, {}});
      if (ns.a) rows.push_back(Row{ns.label, ns.a.get(), ns.b.get(), {}, {}, {}, {}, 0, {}});
      rows.push_back(Row{lo.label, lo.a.get(), lo.b.get(), {}, {}, {}, {}, 0, {}});
      MeasureRounds(run, rows, bytes);
      std::printf("\nkind %d (%s), %u-byte frames:\n", plan.kind, plan.name, bytes);
      PrintRows(rows);
      if (!open) {
        std::printf("  (no session of kind %d: %s)\n", plan.kind, times.error.empty() ? error.c_str() : times.error.c_str());
        continue;
      }
      for (size_t p = 1; p < rows.size(); ++p) {
        const Ratio q = Compare(rows[0], rows[p]);
        if (!q.measured) continue;
        std::printf("  ratio vs %s: latency %.2fx (p99 %.2fx), frames/s %.2fx\n", rows[p].label.c_str(), q.latency,
                    q.p99, q.rate);
        (rows[p].label == ns.label ? vs_ns : vs_lo).push_back(q);
      }
    }
    if (open && !hosts.Close(&error)) std::printf("note: the kind %d session did not close: %s\n", plan.kind, error.c_str());
    // The goal is judged only on the kind it names.
    if (!plan.goal || !open || got != plan.kind) continue;
    // One verdict per peer over both frame sizes.
    for (const PlainPair* peer : {&ns, &lo}) {
      const std::vector<Ratio>& qs = peer == &ns ? vs_ns : vs_lo;
      if (qs.empty()) continue;
      bool met = qs.size() == std::size(kFrameSizes), unclear = false;
      std::string worst;
      for (size_t i = 0; i < qs.size(); ++i) {
        met = met && qs[i].met;
        unclear = unclear || qs[i].unclear;
        char part[96];
        std::snprintf(part, sizeof part, "%s%u bytes %.2fx latency, %.2fx frames/s", worst.empty() ? "" : "; ",
                      kFrameSizes[i], qs[i].latency, qs[i].rate);
        worst += part;
      }
      char goal[256];
      std::snprintf(goal, sizeof goal, "%s (kind %d, latency within %.1fx, frames/s at least %.1fx)",
                    peer->label.c_str(), plan.kind, kLatencyGoal, kRateGoal);
      run.Verdict(met, goal, worst + (unclear ? " (within spread)" : ""));
    }
  }

  std::printf("\nset-up time from Start to the activation event (ms, median ±spread of the set-ups):\n");
  for (const SetupTimes& t : setups) {
    if (t.ms.empty()) {
      std::printf("  kind %d (%s, %s): not measured: %s\n", t.plan->kind, t.plan->name,
                  rig ? BlockName(t.plan->block) : "loopback", t.error.empty() ? error.c_str() : t.error.c_str());
      continue;
    }
    const Stats s = Summarise(t.ms);
    std::string kinds;
    for (int k : t.kinds) kinds += (kinds.empty() ? "" : ",") + std::to_string(k);
    std::printf("  kind %d (%s, %s): %s  (min %.1f, max %.1f; kinds activated: %s)\n", t.plan->kind, t.plan->name,
                rig ? BlockName(t.plan->block) : "loopback", WithSpread(s, 1).c_str(), s.low, s.high, kinds.c_str());
  }
  return 0;
}

}  // namespace vbench
