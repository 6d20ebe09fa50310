// Starts a private Xvfb for a test or benchmark process. The display number is chosen away from
// the low numbers that desktops and other test runs take, and one is used only when neither its
// lock file nor its abstract socket exists: servers in other mount namespaces leave no lock file
// here but still hold the abstract name, and clients would reach them instead of ours.
#pragma once

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace oculet_test {

inline pid_t SpawnQuiet(const std::vector<std::string>& argv, int keep_fd = -1, int as_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&fa, keep_fd, as_fd);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

inline void StopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int st;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

inline bool DisplayTaken(int n) {
  if (access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) return true;
  std::ifstream unix_sockets("/proc/net/unix");
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
  for (std::string line; std::getline(unix_sockets, line);) {
    const size_t at = line.rfind(' ');
    if (at == std::string::npos) continue;
    std::string path = line.substr(at + 1);
    if (!path.empty() && path[0] == '@') path.erase(0, 1);
    if (path == name) return true;
  }
  return false;
}

// Starts Xvfb, points DISPLAY at it and returns its pid; -1 when none would start. A server is
// ready once it writes its number to the descriptor we hand it; then a connection must work.
// `extra` goes on the server's command line (say, "-extension NAME" to leave one out).
inline pid_t StartXvfb(const std::string& screen, int patience_ms,
                       const std::vector<std::string>& extra = {}) {
  constexpr int kFirst = 300, kSpan = 600, kTries = 12;
  for (int i = 0, n = kFirst + static_cast<int>(getpid()) % kSpan; i < kTries;
       ++i, n = kFirst + (n - kFirst + 37) % kSpan) {
    if (DisplayTaken(n)) continue;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const std::string display = ":" + std::to_string(n);
    std::vector<std::string> argv = {"Xvfb", display,    "-displayfd", "3", "-nolisten",
                                     "tcp",  "-noreset", "-screen",    "0", screen};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const pid_t pid = SpawnQuiet(argv, fds[1], 3);
    close(fds[1]);
    std::string said;
    pollfd p = {fds[0], POLLIN, 0};
    while (pid > 0 && said.find('\n') == std::string::npos && poll(&p, 1, patience_ms) > 0) {
      char buf[32];
      const ssize_t got = read(fds[0], buf, sizeof buf);
      if (got <= 0) break;
      said.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);
    setenv("DISPLAY", display.c_str(), 1);
    Display* d = said.find('\n') != std::string::npos ? XOpenDisplay(nullptr) : nullptr;
    if (d) {
      XCloseDisplay(d);
      return pid;
    }
    StopChild(pid);
  }
  return -1;
}

}  // namespace oculet_test
