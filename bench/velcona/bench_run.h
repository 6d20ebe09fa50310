// What every section of bench_velcona shares: the options, the helper programs beside the
// bench, a scratch folder, the namespace rig, and the verdict lines. A section is a function
// `int NameSection(BenchRun&)` in a file of its own (listed in CMakeLists.txt), declared at the
// end of this header and run from main with one `run.Section("name", NameSection)` call; it
// may use the hosts and servers of velcona_hosts.h and the measures of measure.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/velcona/line_process.h"
#include "bench/velcona/rig.h"

namespace vbench {

struct BenchOptions {
  // Many short rounds, interleaved: bursts of other work on the machine fall on every path
  // alike, and a few noisy rounds move no median.
  int rounds = 21;
  int setups = 3;          // session set-ups timed per channel kind
  uint32_t latency_frames = 500;
  uint32_t latency_interval_us = 200;
  uint32_t rate_frames = 10000;
  std::string only;        // run only the section of this name
  int kind = 0;            // > 0: only this channel kind (for profiling one path)
};

class BenchRun {
 public:
  // `namespaces`: the bench runs in a network namespace of its own and may build the rig;
  // `why_not` says why not otherwise.
  BenchRun(const BenchOptions& options, bool namespaces, std::string why_not);
  ~BenchRun();

  const BenchOptions& options() const { return options_; }
  // The path of a helper program built beside the bench.
  std::string Helper(const std::string& name) const;
  // A scratch folder for sockets, logs and system roots, removed at the end.
  const std::string& work_dir() const { return work_dir_; }
  // The rig, built on first use; nullptr (the reason printed once) where it cannot be.
  Rig* rig();
  // A plain socket peer (velcona_socket_peer), in the namespace of `netns_pid` when > 0.
  std::unique_ptr<LineProcess> StartPeer(int netns_pid = 0);

  // Prints a verdict line ("verdict vs PEER (GOAL): met|NOT met[, note]") and counts it.
  void Verdict(bool met, const std::string& peer_and_goal, const std::string& note = "");
  // A section that could not measure what it should: printed, and the run ends non-zero.
  void Fail(const std::string& what);
  void Section(const std::string& name, int (*section)(BenchRun&));
  // The closing line; the exit status of the bench.
  int Finish();

 private:
  BenchOptions options_;
  bool namespaces_;
  std::string why_not_, out_dir_, work_dir_;
  std::unique_ptr<Rig> rig_;
  bool rig_tried_ = false;
  int verdicts_ = 0, met_ = 0, failures_ = 0;
};

// The sections, each in a file of its own.
int DataPathSection(BenchRun& run);
int ConferenceSection(BenchRun& run);

}  // namespace vbench
