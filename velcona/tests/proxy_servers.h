// Test helpers: real proxy servers (tinyproxy, dante) started in the test's own network
// namespace, a target that greets first and echoes, and a scripted proxy for what real servers
// never do. Every process started here is stopped by its own pid when its holder goes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/stop_signal.h"
#include "velcona/tests/io.h"
#include "tools/testsupport/temp_dir.h"

namespace vtest {

inline sockaddr_in Loopback(uint16_t port) {
  in_addr lo{};
  zplat::ParseIPv4("127.0.0.1", &lo);
  return zplat::MakeAddr(lo, port);
}

// A listener on 127.0.0.1 (port 0: any); the port it got.
inline zplat::Socket Listen(uint16_t port, uint16_t* bound) {
  zplat::Socket s = zplat::NewTcpSocket();
  const int on = 1;
  setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = Loopback(port);
  if (bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s.fd(), 16) != 0) return {};
  socklen_t len = sizeof a;
  getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  if (bound) *bound = ntohs(a.sin_port);
  return s;
}

// True once something accepts connections on 127.0.0.1:port (a started server is ready).
inline bool AwaitListening(uint16_t port) {
  for (int i = 0; i < 1000; ++i) {
    zplat::Socket s = zplat::NewTcpSocket();
    if (zplat::ConnectWithTimeout(s.fd(), Loopback(port), 1000) == zplat::ConnectResult::kConnected) return true;
    (void)zplat::WaitFd(-1, 0, 10);
  }
  return false;
}

// A server process; `binds` are (file, over) pairs mounted in a mount namespace of its own
// before it starts, so it can read a test's own password files.
class Process {
 public:
  Process(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> binds = {}) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      if (!getenv("VTEST_SERVER_LOGS")) dup2(null, 2);
      if (!binds.empty()) {
        if (unshare(CLONE_NEWNS) != 0) _exit(126);
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        for (auto& [file, over] : binds)
          if (mount(file.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(125);
      }
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

 private:
  pid_t pid_ = -1;
};

// A target on 127.0.0.1:port that sends `greeting` on every connection, then echoes.
class GreetingTarget {
 public:
  GreetingTarget(uint16_t port, std::string greeting) : greeting_(std::move(greeting)) {
    listener_ = Listen(port, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~GreetingTarget() {
    listener_.Shutdown();
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    for (;;) {
      const int c = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::thread([c, g = greeting_] {
        zplat::Socket s(c);
        if (!zplat::SendAll(c, g.data(), g.size())) return;
        char b[256];
        for (ssize_t n; (n = zplat::RecvSome(c, b, sizeof b)) > 0;)
          if (!zplat::SendAll(c, b, static_cast<size_t>(n))) return;
      }).detach();
    }
  }
  std::string greeting_;
  zplat::Socket listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A proxy that plays one script on the first connection; `received` holds every byte that the
// client sent before the script ended and the client closed.
class ScriptedProxy {
 public:
  using Script = std::function<void(int fd)>;
  explicit ScriptedProxy(Script script) : script_(std::move(script)) {
    listener_ = Listen(0, &port_);
    thread_ = std::thread([this] {
      const int c = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      zplat::Socket s(c);
      script_(c);
    });
  }
  ~ScriptedProxy() {
    listener_.Shutdown();
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  Script script_;
  zplat::Socket listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace vtest
