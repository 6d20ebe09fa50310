// The data path of a media session, kind by kind, against plain socket pairs doing the same
// sends: one-way latency (median and 99th percentile of paced frames) and frames per second
// (frames back to back), for 200- and 1200-byte frames; and the set-up time from Start to the
// activation event of each kind.
//
// Each kind is forced by the rig: UDP blocked and TCP only from the caller (a) to the callee (b)
// leaves direct TCP (3), TCP blocked leaves UDP local (4), everything blocked leaves the relay
// (6). (With TCP open both ways the callee, whose own connection also passed, leaves the
// caller's kind-3 activation unanswered, so UDP blocked alone never activates kind 3: the relay
// takes over once the TCP test window has passed.) The block is lifted once the session is
// active (the active channel stays), so the plain pairs can be measured in the same rounds.
//
// Two placements, each with its two hosts and its plain pairs on the same addresses: on
// loopback in the bench's namespace (127.0.0.2 and 127.0.0.3), and between the rig's peer
// namespaces, where every frame crosses two veth links and the bench's forwarding. Each host
// pair is compared with the plain pair of its own placement, and the rig's hosts also with the
// loopback pair. Rounds interleave the paths in a rotating order, so each sees the same load.
// Without namespaces nothing can be blocked: only loopback, and the kind the open path chooses.
#include <cstdio>
#include <iterator>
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
    *error = "velcona_socket_peer could not be started";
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

struct Placement {
  std::string where;  // "on loopback", "between the rig's peers"
  HostPlace place;
  PlainPair tcp, udp;
  HostPair hosts;
  bool hosts_ok = false;
  // The phase's session.
  bool open = false;
  int kind = 0;
};

std::string KindList(const std::vector<int>& kinds) {
  std::string out;
  for (int k : kinds) out += (out.empty() ? "" : ",") + std::to_string(k);
  return out;
}

struct Setups {
  std::string label;
  std::vector<double> ms;
  std::vector<int> kinds;
  std::string error;
};

// Opens `setups` sessions one after another, closing all but the last; false when none is open.
bool OpenTimed(BenchRun& run, Placement& p, Setups* times) {
  for (int s = 0; s < run.options().setups; ++s) {
    std::string error;
    if (p.open && !p.hosts.Close(&error)) {
      times->error = "close: " + error;
      p.open = false;
      return false;
    }
    double ms = 0;
    p.open = p.hosts.Open(&p.kind, &ms, &error);
    if (!p.open) {
      times->error = error;
      return false;
    }
    times->ms.push_back(ms);
    times->kinds.push_back(p.kind);
  }
  return p.open;
}

}  // namespace

int DataPathSection(BenchRun& run) {
  Rig* rig = run.rig();
  const BenchOptions& o = run.options();
  std::printf(
      "one-way latency of %u paced frames (one every %u us) and frames/s of %u frames back to back, per\n"
      "round; median of %d interleaved rounds ±spread ((max - min) / median); %d session set-ups per kind\n",
      o.latency_frames, o.latency_interval_us, o.rate_frames, o.rounds, o.setups);

  std::string error;
  // The rig brings the hub and the relay; without it the bench starts its own on loopback.
  SessionServers servers;
  const bool have_servers = rig != nullptr || servers.Start(run, "127.0.0.1", &error);
  if (!have_servers) run.Fail("the session servers: " + error);
  const std::string hub = rig ? rig->hub_socket() : servers.hub_socket();

  std::vector<std::unique_ptr<Placement>> places;
  auto add = [&](const char* where, HostPlace place) {
    auto p = std::make_unique<Placement>();
    p->where = where;
    p->place = place;
    places.push_back(std::move(p));
  };
  add("on loopback", HostPlace{0, 0, Rig::kLoopA, Rig::kLoopB, "loop-a", "loop-b"});
  if (rig) add("between the rig's peers", HostPlace{rig->a_pid(), rig->b_pid(), rig->a_ip(), rig->b_ip(), "rig-a", "rig-b"});
  for (auto& p : places) {
    const HostPlace& h = p->place;
    p->tcp.label = "plain TCP pair " + p->where;
    p->udp.label = "plain UDP pair " + p->where;
    if (!OpenPlain(run, true, h.ns_a, h.ip_a, h.ns_b, h.ip_b, &p->tcp, &error) ||
        !OpenPlain(run, false, h.ns_a, h.ip_a, h.ns_b, h.ip_b, &p->udp, &error)) {
      run.Fail("plain pair " + p->where + ": " + error);
      return 1;
    }
    p->hosts_ok = have_servers && p->hosts.Start(run, hub, h, &error);
    if (have_servers && !p->hosts_ok) run.Fail("the hosts " + p->where + ": " + error);
  }

  // Without the rig nothing can be blocked: one phase on the open path, judged on its kind.
  static constexpr KindPlan kOpenPath = {0, "open path", Rig::Block::kNone, true, true};
  std::vector<const KindPlan*> plans;
  if (rig) {
    for (const KindPlan& plan : kPlans)
      if (o.kind == 0 || o.kind == plan.kind) plans.push_back(&plan);
  } else {
    plans.push_back(&kOpenPath);
  }

  std::vector<Setups> setups;
  for (const KindPlan* plan : plans) {
    if (rig) (void)rig->Set(plan->block);
    for (auto& p : places) {
      Setups times{"", {}, {}, {}};
      if (p->hosts_ok) OpenTimed(run, *p, &times);
      char label[160];
      if (plan->kind == 0)
        std::snprintf(label, sizeof label, "open path (nothing blocked) %s", p->where.c_str());
      else
        std::snprintf(label, sizeof label, "kind %d (%s, %s) %s", plan->kind, plan->name, BlockName(plan->block),
                      p->where.c_str());
      times.label = label;
      if (!p->hosts_ok) times.error = "no hosts";
      setups.push_back(times);
    }
    if (rig) (void)rig->Set(Rig::Block::kNone);

    // The kind this phase measures: the planned one, or on the open path what was chosen.
    int kind = plan->kind;
    if (kind == 0)
      for (auto& p : places)
        if (p->open) kind = p->kind;
    const bool tcp = kind == 0 ? plan->tcp : (kind == 3 || kind == 6);
    const bool goal = plan->goal && (kind == 3 || kind == 4);
    for (auto& p : places)
      if (p->open && p->kind != kind)
        std::printf("\nnote: %s, with %s between the peers, the session chose kind %d, not %d\n", p->where.c_str(),
                    rig ? BlockName(plan->block) : "nothing blocked", p->kind, kind);

    // The comparisons: each placement's hosts with its own pair, and the rig's hosts also with
    // the loopback pair (index 0).
    struct Judged {
      size_t hosts, pair;
      std::vector<Ratio> ratios;
    };
    std::vector<Judged> judged;
    for (size_t i = 0; i < places.size(); ++i) judged.push_back(Judged{i, i, {}});
    for (size_t i = 1; i < places.size(); ++i) judged.push_back(Judged{i, 0, {}});
    for (uint32_t bytes : kFrameSizes) {
      std::vector<Row> rows;
      std::vector<int> host_row(places.size(), -1), pair_row(places.size(), -1);
      for (size_t i = 0; i < places.size(); ++i)
        if (places[i]->open) {
          host_row[i] = static_cast<int>(rows.size());
          Placement& p = *places[i];
          rows.push_back(Row{"velcona kind " + std::to_string(p.kind) + " " + p.where, &p.hosts.a(), &p.hosts.b(),
                             {}, {}, {}, {}, 0, {}});
        }
      for (size_t i = 0; i < places.size(); ++i) {
        pair_row[i] = static_cast<int>(rows.size());
        PlainPair& pair = tcp ? places[i]->tcp : places[i]->udp;
        rows.push_back(Row{pair.label, pair.a.get(), pair.b.get(), {}, {}, {}, {}, 0, {}});
      }
      MeasureRounds(run, rows, bytes);
      std::printf("\nkind %d (%s), %u-byte frames:\n", kind, kind == plan->kind ? plan->name : "chosen on the open path", bytes);
      PrintRows(rows);
      for (Judged& j : judged) {
        if (host_row[j.hosts] < 0) continue;
        const Row& v = rows[static_cast<size_t>(host_row[j.hosts])];
        const Row& pair = rows[static_cast<size_t>(pair_row[j.pair])];
        const Ratio q = Compare(v, pair);
        if (!q.measured) continue;
        std::printf("  ratio velcona %s / %s: latency %.2fx (p99 %.2fx), frames/s %.2fx\n",
                    places[j.hosts]->where.c_str(), pair.label.c_str(), q.latency, q.p99, q.rate);
        j.ratios.push_back(q);
      }
    }
    for (auto& p : places) {
      std::string close_error;
      if (p->open && !p->hosts.Close(&close_error))
        std::printf("note: the kind %d session %s did not close: %s\n", p->kind, p->where.c_str(), close_error.c_str());
      p->open = false;
    }
    if (!goal) continue;
    // One verdict per comparison over both frame sizes.
    for (const Judged& j : judged) {
      const std::vector<Ratio>& qs = j.ratios;
      if (qs.empty()) continue;
      bool met = qs.size() == std::size(kFrameSizes), unclear = false;
      std::string detail;
      for (size_t i = 0; i < qs.size(); ++i) {
        met = met && qs[i].met;
        unclear = unclear || qs[i].unclear;
        char part[96];
        std::snprintf(part, sizeof part, "%s%u bytes %.2fx latency, %.2fx frames/s", detail.empty() ? "" : "; ",
                      kFrameSizes[i], qs[i].latency, qs[i].rate);
        detail += part;
      }
      char goal_text[256];
      std::snprintf(goal_text, sizeof goal_text,
                    "plain %s pair %s (velcona kind %d %s: latency within %.1fx, frames/s at least %.1fx)",
                    tcp ? "TCP" : "UDP", places[j.pair]->where.c_str(), kind, places[j.hosts]->where.c_str(),
                    kLatencyGoal, kRateGoal);
      run.Verdict(met, goal_text, detail + (unclear ? " (within spread)" : ""));
    }
  }

  std::printf("\nset-up time from Start to the activation event (ms, median ±spread of the set-ups):\n");
  for (const Setups& t : setups) {
    if (t.ms.empty()) {
      std::printf("  %s: not measured: %s\n", t.label.c_str(), t.error.c_str());
      continue;
    }
    const Stats s = Summarise(t.ms);
    std::printf("  %s: %s  (min %.1f, max %.1f; kinds activated: %s)\n", t.label.c_str(), WithSpread(s, 1).c_str(),
                s.low, s.high, KindList(t.kinds).c_str());
  }
  return 0;
}

}  // namespace vbench
