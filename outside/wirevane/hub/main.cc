// The session library's hub as a program:
//
//   wirevane_hub --socket PATH [--relay HOST:PORT]
//
// HOST:PORT is the relay server's control address (an IPv4 address), used for relay requests.
// Prints "ready" once it listens; runs until SIGTERM or SIGINT, then removes its socket.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "outside/wirevane/hub/hub_server.h"

namespace {

bool ParseHostPort(const std::string& text, sockaddr_in* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  char* end = nullptr;
  const long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p <= 0 || p > 65535) return false;
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(p));
  return inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

int Usage() {
  std::fprintf(stderr, "usage: wirevane_hub --socket PATH [--relay HOST:PORT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  sockaddr_in relay{};
  bool has_relay = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--socket") {
      socket_path = value;
    } else if (arg == "--relay") {
      if (!ParseHostPort(value, &relay)) return Usage();
      has_relay = true;
    } else {
      return Usage();
    }
  }
  if (socket_path.empty()) return Usage();

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC);
  if (stop_fd < 0) {
    std::perror("wirevane_hub: signalfd");
    return 1;
  }
  wirevane::HubServer hub(socket_path, relay, has_relay);
  if (!hub.Listen()) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  hub.Run(stop_fd);
  close(stop_fd);
  return 0;
}
