#include "bench/velcona/rig.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace vbench {

namespace {

// A child that sits in a network namespace of its own until it is killed; its pid, or -1.
int HoldNamespace() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    const char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
    (void)write(ready[1], &ok, 1);
    close(ready[1]);
    if (!ok) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  const bool in = pid > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
  close(ready[0]);
  if (!in && pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return in ? pid : -1;
}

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
  return "?";
}

int RunQuiet(const std::vector<std::string>& argv, std::string* output) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[1024];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Rig::Up() {
  if (up()) return true;
  a_pid_ = HoldNamespace();
  b_pid_ = HoldNamespace();
  if (a_pid_ < 0 || b_pid_ < 0) {
    error_ = "no network namespace could be made";
    Down();
    return false;
  }
  struct Side {
    int pid;
    const char *outer, *inner, *outer_ip, *inner_ip, *gateway;
  } sides[] = {{a_pid_, "vb-a0", "vb-a1", "10.77.1.1/24", "10.77.1.2/24", "10.77.1.1"},
               {b_pid_, "vb-b0", "vb-b1", "10.77.2.1/24", "10.77.2.2/24", "10.77.2.1"}};
  std::vector<std::vector<std::string>> steps = {{"ip", "link", "set", "lo", "up"}};
  for (const Side& s : sides) {
    const std::string pid = std::to_string(s.pid);
    const std::vector<std::string> in = {"nsenter", "-t", pid, "-n"};
    auto inside = [&in](std::vector<std::string> cmd) {
      cmd.insert(cmd.begin(), in.begin(), in.end());
      return cmd;
    };
    steps.push_back({"ip", "link", "add", s.outer, "type", "veth", "peer", "name", s.inner});
    steps.push_back({"ip", "link", "set", s.inner, "netns", pid});
    steps.push_back({"ip", "addr", "add", s.outer_ip, "dev", s.outer});
    steps.push_back({"ip", "link", "set", s.outer, "up"});
    steps.push_back(inside({"ip", "link", "set", "lo", "up"}));
    steps.push_back(inside({"ip", "addr", "add", s.inner_ip, "dev", s.inner}));
    steps.push_back(inside({"ip", "link", "set", s.inner, "up"}));
    steps.push_back(inside({"ip", "route", "add", "default", "via", s.gateway}));
  }
  steps.push_back({"nft", "add", "table", "inet", "vbench"});
  // Between the rig's peers traffic is forwarded; between the loopback peers it goes out here.
  steps.push_back({"nft", "add chain inet vbench peers { type filter hook forward priority 0 ; }"});
  steps.push_back({"nft", "add chain inet vbench loop { type filter hook output priority 0 ; }"});
  for (const auto& step : steps) {
    std::string out;
    if (RunQuiet(step, &out) != 0) {
      error_ = "rig step failed: " + step[0] + " ... " + step.back() + ": " + out;
      Down();
      return false;
    }
  }
  std::ofstream forward("/proc/sys/net/ipv4/ip_forward");
  forward << "1\n";
  if (!forward.flush()) {
    error_ = "forwarding cannot be switched on";
    Down();
    return false;
  }
  return true;
}

bool Rig::Set(Block block) {
  if (!up()) return false;
  for (const char* chain : {"peers", "loop"})
    if (RunQuiet({"nft", "flush", "chain", "inet", "vbench", chain}) != 0) return false;
  // Dropped, not refused: a blocked path looks as it does behind a firewall, silent. Between the
  // rig's peers every forwarded packet is theirs. On loopback a peer's outgoing connection may
  // leave from 127.0.0.1, so what goes to a peer's address is matched, and for TCP only new
  // connections: the peers' own connections to the relay get their answers.
  const std::string both = std::string("{ ") + kLoopA + ", " + kLoopB + " }";
  std::vector<std::string> rules;
  if (block == Block::kTcp || block == Block::kAll) {
    rules.push_back("add rule inet vbench peers meta l4proto tcp drop");
    rules.push_back("add rule inet vbench loop ip daddr " + both + " meta l4proto tcp ct state new drop");
  }
  if (block == Block::kUdp || block == Block::kUdpTcpFromA || block == Block::kAll) {
    rules.push_back("add rule inet vbench peers meta l4proto udp drop");
    rules.push_back("add rule inet vbench loop ip daddr " + both + " meta l4proto udp drop");
  }
  if (block == Block::kUdpTcpFromA) {
    rules.push_back("add rule inet vbench peers ip saddr 10.77.2.0/24 meta l4proto tcp ct state new drop");
    rules.push_back(std::string("add rule inet vbench loop ip daddr ") + kLoopA + " meta l4proto tcp ct state new drop");
  }
  if (block == Block::kAll) rules.push_back("add rule inet vbench peers drop");
  for (const std::string& rule : rules)
    if (RunQuiet({"nft", rule}) != 0) return false;
  return true;
}

void Rig::Down() {
  for (int* pid : {&a_pid_, &b_pid_}) {
    if (*pid > 0) {
      kill(*pid, SIGKILL);
      waitpid(*pid, nullptr, 0);
    }
    *pid = -1;
  }
  // The veth pairs went with the peers' namespaces; the table goes with the bench's own.
  (void)RunQuiet({"nft", "delete", "table", "inet", "vbench"});
}

}  // namespace vbench
