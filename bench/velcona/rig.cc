/*
 * Runs the media-rig script and nft to build, change and remove the network paths between the
 * bench's peers. Up starts the script, reads the peers and the hub socket from its output, then
 * adds an nft table for the loopback peers. Set puts one block on both kinds of peers and needs a
 * successful Up first. Down undoes both parts, and a_pid_ is the state that tells whether the rig
 * stands.
 */
#include "bench/velcona/rig.h"

#include <cstdio>
#include <sstream>

#include "tools/testsupport/run_capture.h"

namespace vbench {

namespace {

// Joined at compile time, so the macro must be a string literal and the program needs the source
// tree where it was built.
constexpr const char* kRigScript = ZV_SOURCE_DIR "/tools/media-rig/media-rig.sh";

}  // namespace

const char* BlockName(Rig::Block block) {
  switch (block) {
    case Rig::Block::kNone:
      return "open";
    case Rig::Block::kTcp:
      return "TCP blocked";
    case Rig::Block::kUdp:
      return "UDP blocked";
    case Rig::Block::kUdpTcpFromA:
      return "UDP blocked, TCP only from a to b";
    case Rig::Block::kAll:
      return "everything blocked";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

int RunQuiet(const std::vector<std::string>& argv, std::string* output) {
  const zvtest::RunResult r = zvtest::RunCapture(argv, {}, true);
  // Assigned whatever the status, so callers can quote a failed command's words.
  if (output) *output = r.out;
  return r.status;
}

bool Rig::Up(const std::string& out, const std::string& work) {
  // A second call keeps the standing rig and ignores its arguments.
  if (up()) return true;
  script_ = kRigScript;
  work_ = work + "/rig";
  std::string text;
  if (RunQuiet({"bash", script_, "up", out, work_}, &text) != 0) {
    error_ = "tools/media-rig failed: " + text;
    // work_ is already set, so Down has the script clear away whatever a half-finished "up" left.
    Down();
    return false;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string what, side;
    in >> what;
    if (what == "peer") {
      int pid = 0;
      std::string ip;
      in >> side >> pid >> ip;
      (side == "a" ? a_pid_ : b_pid_) = pid;
      (side == "a" ? a_ip_ : b_ip_) = ip;
    } else if (what == "hub") {
      in >> hub_;
    }
  }
  // The loopback peers' rules: between them traffic goes out through this namespace's output.
  const std::vector<std::vector<std::string>> steps = {
      {"nft", "add", "table", "inet", "vbench"},
      {"nft", "add chain inet vbench loop { type filter hook output priority 0 ; }"}};
  // In order: the chain needs its table.
  for (const auto& step : steps)
    if (RunQuiet(step, &text) != 0) {
      error_ = "nft: " + text;
      Down();
      return false;
    }
  if (a_pid_ <= 0 || b_pid_ <= 0 || hub_.empty()) {
    error_ = "tools/media-rig said: " + text;
    Down();
    return false;
  }
  return true;
}

bool Rig::Set(Block block) {
  if (!up()) return false;
  std::vector<std::string> rig = {"bash", script_, "block"};
  switch (block) {
    case Block::kNone:
      rig.push_back("none");
      break;
    case Block::kTcp:
      rig.push_back("tcp");
      break;
    case Block::kUdp:
      rig.push_back("udp");
      break;
    case Block::kUdpTcpFromA:
      rig.insert(rig.end(), {"udp", "tcp-to-a"});
      break;
    case Block::kAll:
      rig.push_back("all");
      break;
  }
  // Flushing first keeps rules of the last block from adding up; kNone ends with the empty chain.
  if (RunQuiet(rig) != 0 || RunQuiet({"nft", "flush", "chain", "inet", "vbench", "loop"}) != 0) return false;
  // Dropped, not refused: a blocked path looks as it does behind a firewall, silent. On
  // loopback a peer's outgoing connection may leave from 127.0.0.1, so what goes to a peer's
  // address is matched, and for TCP only new connections: the peers' own connections to the
  // relay get their answers.
  const std::string both = std::string("{ ") + kLoopA + ", " + kLoopB + " }";
  std::vector<std::string> rules;
  if (block == Block::kTcp || block == Block::kAll)
    rules.push_back("add rule inet vbench loop ip daddr " + both + " meta l4proto tcp ct state new drop");
  if (block == Block::kUdp || block == Block::kUdpTcpFromA || block == Block::kAll)
    rules.push_back("add rule inet vbench loop ip daddr " + both + " meta l4proto udp drop");
  if (block == Block::kUdpTcpFromA)
    rules.push_back(std::string("add rule inet vbench loop ip daddr ") + kLoopA + " meta l4proto tcp ct state new drop");
  for (const std::string& rule : rules)
    if (RunQuiet({"nft", rule}) != 0) return false;
  return true;
}

void Rig::Down() {
  // work_ is empty before the first Up and after a Down, so the destructor may call this again
  // without a second script run.
  if (!work_.empty()) (void)RunQuiet({"bash", script_, "down", work_});
  work_.clear();
  // Makes up() false, which lets Up build anew.
  a_pid_ = b_pid_ = -1;
  (void)RunQuiet({"nft", "delete", "table", "inet", "vbench"});
}

}  // namespace vbench
