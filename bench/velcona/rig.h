// Two peers on their own addresses in network namespaces of their own, joined through the
// bench's namespace, which routes between them and holds the shared servers (relay, hub):
//
//   peer a namespace   10.77.1.2/24 -- 10.77.1.1  bench namespace  10.77.2.1 -- 10.77.2.2/24   peer b namespace
//
// and two loopback addresses in the bench's namespace, 127.0.0.2 (a) and 127.0.0.3 (b), for
// peers that share one namespace. Traffic between the two a's and b's can be blocked (TCP, UDP
// or all) while every peer still reaches the servers. Made only inside the bench's own network
// namespace (see main.cc), whose rules it changes.
#pragma once

#include <string>
#include <vector>

namespace vbench {

class Rig {
 public:
  // kUdpTcpFromA: UDP blocked, and TCP connections only from peer a to peer b (b's own
  // connections towards a are dropped).
  enum class Block { kNone, kTcp, kUdp, kUdpTcpFromA, kAll };

  Rig() = default;
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() { Down(); }

  // Builds the rig; false (with the reason in error()) when it cannot be made here.
  bool Up();
  void Down();
  bool up() const { return a_pid_ > 0; }
  // The process holding each peer's namespace (enter it through /proc/PID/ns/net).
  int a_pid() const { return a_pid_; }
  int b_pid() const { return b_pid_; }
  static constexpr const char* kLoopA = "127.0.0.2";
  static constexpr const char* kLoopB = "127.0.0.3";
  static constexpr const char* kAddressA = "10.77.1.2";
  static constexpr const char* kAddressB = "10.77.2.2";
  // The bench namespace's address as peer a and peer b see it (servers listen on both).
  static constexpr const char* kServerAddress = "10.77.1.1";
  static constexpr const char* kServerAddressB = "10.77.2.1";
  // Replaces the blocking rule between the peers.
  bool Set(Block block);
  const std::string& error() const { return error_; }

 private:
  int a_pid_ = -1, b_pid_ = -1;
  std::string error_;
};

const char* BlockName(Rig::Block block);

// Runs a program (argv, no shell) and waits for it; its exit status, or -1.
int RunQuiet(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace vbench
