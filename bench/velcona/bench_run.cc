/*
 * Runs the chosen sections of the bench one by one and keeps the tally that decides its exit
 * status. Each section gets the same BenchRun, takes helpers, the scratch folder and the lazily
 * built rig from it, and reports back through Verdict and Fail. Finish reads those counters, so it
 * belongs after the last section.
 */
#include "bench/velcona/bench_run.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

namespace vbench {

BenchRun::BenchRun(const BenchOptions& options, bool namespaces, std::string why_not)
    : options_(options), namespaces_(namespaces), why_not_(std::move(why_not)), out_dir_(OwnFolder()) {
  char tmpl[] = "/tmp/bench_velcona.XXXXXX";
  const char* made = mkdtemp(tmpl);
  // If mkdtemp fails, the shared /tmp itself serves as the scratch folder; the destructor compares
  // against this value so as never to delete it.
  work_dir_ = made ? made : "/tmp";
}

BenchRun::~BenchRun() {
  // The rig was built with work_dir_, so it goes before that folder is removed.
  rig_.reset();
  std::error_code ec;
  // ZV_BENCH_KEEP=1 keeps the helpers' logs for a look after the run.
  if (const char* keep = getenv("ZV_BENCH_KEEP"); keep && std::string(keep) == "1")
    std::printf("the helpers' logs are kept in %s\n", work_dir_.c_str());
  else if (work_dir_ != "/tmp")
    std::filesystem::remove_all(work_dir_, ec);
}

std::string BenchRun::Helper(const std::string& name) const { return out_dir_ + "/" + name; }

Rig* BenchRun::rig() {
  if (rig_tried_) return rig_.get();
  // Set before the attempt, so a failure is remembered too: later calls return nullptr without a
  // second try or note.
  rig_tried_ = true;
  if (!namespaces_) {
    std::printf("note: %s: no path can be blocked and no rig built, so only the kind that the open\n"
                "loopback path chooses is measured\n",
                why_not_.c_str());
    return nullptr;
  }
  auto rig = std::make_unique<Rig>();
  if (!rig->Up(out_dir_, work_dir_)) {
    std::printf("note: the namespace rig could not be built (%s): only the kind that the open loopback\n"
                "path chooses is measured\n",
                rig->error().c_str());
    return nullptr;
  }
  // Stored only once Up has succeeded; a rig that failed is destroyed on return above.
  rig_ = std::move(rig);
  return rig_.get();
}

std::unique_ptr<LineProcess> BenchRun::StartPeer(int netns_pid) {
  auto p = std::make_unique<LineProcess>();
  LineProcess::Options o;
  o.netns_pid = netns_pid;
  if (!p->Start({Helper("velcona_socket_peer")}, o)) return nullptr;
  return p;
}

void BenchRun::Verdict(bool met, const std::string& peer_and_goal, const std::string& note) {
  ++verdicts_;
  met_ += met;
  std::printf("verdict vs %s: %s%s%s\n", peer_and_goal.c_str(), met ? "met" : "NOT met", note.empty() ? "" : ", ",
              note.c_str());
  std::fflush(stdout);
}

void BenchRun::Fail(const std::string& what) {
  ++failures_;
  std::printf("FAILED: %s\n", what.c_str());
  std::fflush(stdout);
}

// The load of the machine beside the figures: other work on it moves them.
static void PrintLoad(const char* when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3)
    std::printf("machine: %ld cores, load average %.1f (1 min) %s\n", sysconf(_SC_NPROCESSORS_ONLN), load[0], when);
}

void BenchRun::Section(const std::string& name, int (*section)(BenchRun&)) {
  if (!options_.only.empty() && options_.only != name) return;
  std::printf("\n== %s\n", name.c_str());
  PrintLoad("at the start");
  std::fflush(stdout);
  if (section(*this) != 0) Fail("section \"" + name + "\" ended early");
  PrintLoad("at the end");
}

int BenchRun::Finish() {
  std::printf("\n%d of %d verdicts met; %d failures\n", met_, verdicts_, failures_);
  // Missed verdicts don't count here: 3 of 5 met with no failures still exits 0.
  return failures_ == 0 ? 0 : 1;
}

}  // namespace vbench
