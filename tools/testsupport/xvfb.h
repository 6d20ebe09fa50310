// Test helper: a private X server (Xvfb, or a nested Xephyr) on a display number it picks itself
// (-displayfd), so GUI test binaries can run side by side. Stopped (SIGTERM, then reaped) when
// the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace zvtest {

class XvfbServer {
 public:
  XvfbServer() = default;
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  ~XvfbServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  // Starts the server with one screen of width x height x 24; *display gets ":N". False when
  // Xvfb cannot be started or does not report a display within `bound_ms` (a bound against a
  // hung server, not a timing expectation).
  bool Start(std::string* display, int width = 1024, int height = 768, int bound_ms = 30000) {
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    return StartServer({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"}, display, bound_ms);
  }

  // Starts a nested Xephyr on the display in DISPLAY with two screens of width x height side
  // by side, joined by Xinerama into one X screen of two monitors (heads). False as for Start.
  bool StartTwoMonitors(std::string* display, int width, int height, int bound_ms = 30000) {
    const std::string screen = std::to_string(width) + "x" + std::to_string(height);
    return StartServer(
        {"Xephyr", "-displayfd", "3", "-screen", screen, "-screen", screen, "+xinerama", "-nolisten", "tcp"},
        display, bound_ms);
  }

 private:
  // Runs the server (argv names fd 3 as the one to report its display number on).
  bool StartServer(const std::vector<std::string>& args, std::string* display, int bound_ms) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // dup2 clears close-on-exec
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      return false;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.empty() || number.back() != '\n') {
      if (poll(&p, 1, bound_ms) <= 0) break;
      char buf[16];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.empty() || number.back() != '\n') return false;
    number.pop_back();
    *display = ":" + number;
    return true;
  }

  pid_t pid_ = -1;
};

}  // namespace zvtest
