// The local analytics server (tools/analytics_server) as a child process of a test: started on
// loopback, told how to answer through its mode file, and read back through its log.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quantia/tests/test_env.h"

namespace qtest {

class AnalyticsServer {
 public:
  // With a certificate and key file the server speaks HTTPS. `env` ("NAME=VALUE" entries) goes
  // into the server's environment only: changing the test's own environment would race with
  // the threads of the code under test, which read it (libcurl reads the proxy variables).
  explicit AnalyticsServer(const std::string& dir, const std::string& cert = {}, const std::string& key = {},
                           const std::vector<std::string>& env = {})
      : log_(dir + "/server.log"), mode_(dir + "/server.mode") {
    SetMode("Y");
    const char* src = getenv("ZV_SOURCE_DIR");
    const std::string script = std::string(src ? src : ".") + "/tools/analytics_server/analytics_server.py";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string python = zvtest::PythonPath();
    std::vector<char*> argv = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                               const_cast<char*>(log_.c_str()), const_cast<char*>(mode_.c_str())};
    if (!cert.empty()) {
      argv.push_back(const_cast<char*>(cert.c_str()));
      argv.push_back(const_cast<char*>(key.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& mine) {
        return entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
      });
      if (!replaced) envp.push_back(*e);
    }
    for (const std::string& mine : env) envp.push_back(const_cast<char*>(mine.c_str()));
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string line;
    char c;
    while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~AnalyticsServer() { Shutdown(); }

  // Ends the server (the "server is down" case); later connections are refused.
  void Shutdown() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }

  int port() const { return port_; }
  std::string Url(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + "/quantia/upload";
  }
  void SetMode(const std::string& mode) { std::ofstream(mode_, std::ios::trunc) << mode << "\n"; }

  // One line per request, as the server decoded it.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(line);
    return out;
  }

  // Waits (without a fixed sleep: until the condition holds or a generous deadline passes).
  template <typename Pred>
  static bool WaitFor(Pred pred, int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::string log_, mode_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qtest
