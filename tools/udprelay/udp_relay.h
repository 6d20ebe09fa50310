// A UDP relay that spoils traffic on purpose, seeded so a run can be repeated: it drops,
// duplicates, reorders and delays datagrams, and drops those above a size (as a path with a
// smaller MTU would). It listens on loopback for one client and forwards to one server; the
// server's answers go back to the client that spoke last.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace zvtools {

struct RelayOptions {
  uint64_t seed = 1;
  double drop = 0;       // probability that a datagram is lost
  double duplicate = 0;  // probability that it arrives twice
  double reorder = 0;    // probability that it is held back behind later ones
  size_t max_size = 0;   // datagrams above this many bytes are lost (0: no limit)
  uint32_t delay_ms = 0; // added to every datagram
};

struct RelayStats {
  uint64_t forwarded = 0, dropped = 0, duplicated = 0, reordered = 0, oversize = 0;
};

class UdpRelay {
 public:
  UdpRelay(const std::string& server_ip, uint16_t server_port, const RelayOptions& options);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // Binds 127.0.0.1 on an ephemeral port and starts relaying; false when a socket failed.
  bool Start();
  // Stops relaying and joins the thread.
  void Stop();
  uint16_t port() const { return port_; }
  RelayStats stats() const;

 private:
  void Run();

  sockaddr_in server_{};
  RelayOptions options_;
  int listen_fd_ = -1, upstream_fd_ = -1, wake_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<uint64_t> forwarded_{0}, dropped_{0}, duplicated_{0}, reordered_{0}, oversize_{0};
};

}  // namespace zvtools
