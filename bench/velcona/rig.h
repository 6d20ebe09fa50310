// The paths the bench can block, inside its own network namespace (see main.cc):
// - the media rig (tools/media-rig/media-rig.sh): two peers on their own addresses in
//   namespaces of their own, routed through the bench's namespace, which holds the session
//   library's hub, the relay server and the traversal server;
// - two loopback addresses in the bench's namespace, 127.0.0.2 (a) and 127.0.0.3 (b), for peers
//   that share one namespace, with rules of the bench's own.
// Traffic between a and b (both kinds of peers) can be blocked while every peer still reaches
// the servers.
#pragma once

#include <string>
#include <vector>

namespace vbench {

class Rig {
 public:
  // kUdpTcpFromA: UDP blocked, and TCP connections only from peer a to peer b.
  enum class Block { kNone, kTcp, kUdp, kUdpTcpFromA, kAll };

  Rig() = default;
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() { Down(); }

  // Builds the rig with the servers from `out` (the programs' folder) and its files in `work`;
  // false (with the reason in error()) when it cannot be made here.
  bool Up(const std::string& out, const std::string& work);
  void Down();
  bool up() const { return a_pid_ > 0; }
  // The process holding each rig peer's namespace (enter it through /proc/PID/ns/net), and the
  // address the peer's programs bind.
  int a_pid() const { return a_pid_; }
  int b_pid() const { return b_pid_; }
  const std::string& a_ip() const { return a_ip_; }
  const std::string& b_ip() const { return b_ip_; }
  // The rig's hub socket and relay server, reachable from the loopback peers too.
  const std::string& hub_socket() const { return hub_; }
  static constexpr const char* kLoopA = "127.0.0.2";
  static constexpr const char* kLoopB = "127.0.0.3";
  // Replaces the blocking rules between the peers.
  bool Set(Block block);
  const std::string& error() const { return error_; }

 private:
  std::string script_, work_, a_ip_, b_ip_, hub_, error_;
  int a_pid_ = -1, b_pid_ = -1;
};

const char* BlockName(Rig::Block block);

// Runs a program (argv, no shell) and waits for it; its exit status (128 + the signal that
// ended it), or -1 when it could not start. The output (both streams) goes to *output when
// given.
int RunQuiet(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace vbench
