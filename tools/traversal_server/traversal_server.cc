// A traversal server for tests and small deployments: it answers each Binding Request that
// carries the deployment's USERNAME with a Binding Response whose MAPPED-ADDRESS is the source
// address and port it saw. Written apart from the module's own codec, byte by byte.
//
//   traversal_server [--ip A.B.C.D] [--port N] [--mode answer|silent|error] [--delay MS]
//
// --port 0 (the default) takes any free port; the chosen one is printed as "port N" once the
// server listens. silent: never answers; error: answers with a Binding Error Response; delay:
// waits that long before each answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "velcona/traversal_name.h"

namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// True for a Binding Request whose USERNAME attribute is the deployment's.
bool IsOurRequest(const uint8_t* b, ssize_t n) {
  if (n < 8 || Get16(b) != 0x0001) return false;
  const size_t end = 8 + Get16(b + 2);
  size_t off = 8;
  while (off + 4 <= end && off + 4 <= static_cast<size_t>(n)) {
    const uint16_t type = Get16(b + off), len = Get16(b + off + 2);
    if (off + 4 + len > static_cast<size_t>(n)) return false;
    if (type == 0x0006 && len == sizeof velcona::kTraversalUsername - 1 &&
        std::memcmp(b + off + 4, velcona::kTraversalUsername, len) == 0)
      return true;
    off += 4 + len;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ip = "0.0.0.0", mode = "answer";
  int port = 0, delay_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--ip") ip = v;
    else if (k == "--port") port = std::atoi(v.c_str());
    else if (k == "--mode") mode = v;
    else if (k == "--delay") delay_ms = std::atoi(v.c_str());
  }
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (s < 0 || inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
      bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("traversal_server");
    return 1;
  }
  socklen_t alen = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &alen);
  std::printf("port %d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  uint8_t b[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    const ssize_t n = recvfrom(s, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0 || !IsOurRequest(b, n) || mode == "silent") continue;
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    uint8_t r[32] = {};
    size_t len;
    if (mode == "error") {
      // Binding Error Response with an ERROR-CODE attribute (class 4, number 0: bad request).
      Put16(r, 0x0111);
      Put16(r + 2, 8);
      std::memcpy(r + 4, b + 4, 4);
      Put16(r + 8, 0x0009);
      Put16(r + 10, 4);
      r[14] = 4;
      len = 16;
    } else {
      Put16(r, 0x0101);
      Put16(r + 2, 24);
      std::memcpy(r + 4, b + 4, 4);  // the request's transaction id
      Put16(r + 8, 0x0001);
      Put16(r + 10, 20);
      r[13] = 1;  // IPv4
      std::memcpy(r + 14, &from.sin_port, 2);
      std::memcpy(r + 16, &from.sin_addr, 4);
      len = 32;
    }
    sendto(s, r, len, 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}
