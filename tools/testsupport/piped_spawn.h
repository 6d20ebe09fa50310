// Starts a child process without a shell, its standard input and output on pipes held by the
// caller: the drivers of line-command programs (hosts, servers, scripts) in the tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace zvtest {

struct PipedChild {
  pid_t pid = -1;  // -1: not started (the descriptors are then -1 too)
  int to = -1;     // the child's standard input
  int from = -1;   // the child's standard output
};

// argv[0] is looked up on PATH. env_first: NAME=VALUE entries that replace the inherited ones
// of the same names. err: a file that the child's standard error is appended to ("" keeps the
// caller's).
inline PipedChild SpawnPiped(const std::vector<std::string>& argv, const std::vector<std::string>& env_first,
                             const std::string& err = "") {
  PipedChild child;
  if (argv.empty()) return child;
  // A child that died shows as a failed write or a missing answer, not as the caller's own end
  // by SIGPIPE (which would also skip the clean-up of everything it had started).
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return child;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return child;
  }
  std::vector<std::string> env_text = env_first;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const std::string& mine : env_first) {
      const size_t eq = mine.find('=');
      if (eq != std::string::npos && entry.compare(0, eq + 1, mine, 0, eq + 1) == 0) replaced = true;
    }
    if (!replaced) env_text.push_back(entry);
  }
  std::vector<std::string> argv_text = argv;
  std::vector<char*> args, envp;
  for (auto& s : argv_text) args.push_back(s.data());
  args.push_back(nullptr);
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (!err.empty()) posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const bool started = posix_spawnp(&child.pid, args[0], &fa, nullptr, args.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (!started) {
    close(in[1]);
    close(out[0]);
    child.pid = -1;
    return child;
  }
  child.to = in[1];
  child.from = out[0];
  return child;
}

}  // namespace zvtest
