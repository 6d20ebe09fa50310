// Velcona's media sessions between two host processes against plain socket pairs doing the
// same sends, in one run. Each section prints its tables, ratios and verdict lines naming the
// peer compared with; see bench_run.h for adding a section.
//
// The bench runs in a network namespace of its own (re-started under unshare when namespaces
// are allowed, as root or in a user namespace), where it builds a rig of two peer namespaces
// whose paths it can block. Where namespaces are not allowed it says so and measures the
// loopback paths only.
//
// usage: bench_velcona [--rounds N] [--setups N] [--quick] [--section NAME] [--kind 3|4|6]
//   --quick: three rounds, one set-up per kind and fewer frames, for a look rather than figures;
//   --kind: that channel kind alone, for profiling one path.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/velcona/bench_run.h"
#include "bench/velcona/rig.h"

namespace {

constexpr const char* kInNamespace = "ZV_BENCH_VELCONA_NETNS";

int Usage() {
  std::fprintf(stderr, "usage: bench_velcona [--rounds N] [--setups N] [--quick] [--section NAME] [--kind 3|4|6]\n");
  return 2;
}

// Re-starts the bench in a new network namespace when it is not in one of its own yet; returns
// only when it stays in this one, with the reason in *why_not when that is not its own.
bool EnterOwnNamespace(char** argv, std::string* why_not) {
  if (const char* in = getenv(kInNamespace); in && std::strcmp(in, "1") == 0) {
    (void)vbench::RunQuiet({"ip", "link", "set", "lo", "up"});
    return true;
  }
  // Root makes a plain network namespace; anyone else one inside a user namespace of their own.
  const bool root = geteuid() == 0;
  const std::vector<std::string> probe = root ? std::vector<std::string>{"unshare", "-n", "true"}
                                              : std::vector<std::string>{"unshare", "-rn", "true"};
  if (vbench::RunQuiet(probe) != 0) {
    *why_not = "network namespaces are not allowed here";
    return false;
  }
  // The bench's own path, read now: under unshare /proc/self/exe is unshare itself.
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    *why_not = "the bench cannot find its own program file";
    return false;
  }
  self[n] = '\0';
  std::vector<std::string> args = {"unshare", root ? "-n" : "-rn", self};
  for (char** a = argv + 1; *a; ++a) args.push_back(*a);
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  setenv(kInNamespace, "1", 1);
  std::fflush(stdout);
  execvp("unshare", raw.data());
  unsetenv(kInNamespace);
  *why_not = "unshare could not be started";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  vbench::BenchOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--rounds" || a == "--setups") {
      const char* v = next();
      const int n = v ? std::atoi(v) : 0;
      if (n < 1 || n > 1000) return Usage();
      (a == "--rounds" ? options.rounds : options.setups) = n;
    } else if (a == "--quick") {
      options.rounds = 3;
      options.setups = 1;
      options.latency_frames = 300;
      options.rate_frames = 5000;
    } else if (a == "--kind") {
      const char* v = next();
      options.kind = v ? std::atoi(v) : 0;
      if (options.kind != 3 && options.kind != 4 && options.kind != 6) return Usage();
    } else if (a == "--section") {
      const char* v = next();
      if (!v) return Usage();
      options.only = v;
    } else {
      return Usage();
    }
  }
  std::string why_not;
  const bool own_namespace = EnterOwnNamespace(argv, &why_not);
  vbench::BenchRun run(options, own_namespace, why_not);
  run.Section("data path", vbench::DataPathSection);
  run.Section("conference", vbench::ConferenceSection);
  return run.Finish();
}
