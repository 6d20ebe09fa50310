/*
 * Runs a helper program over a pair of pipes, sending it command lines and reading its answer
 * lines against a time limit. Start fills the pid and the two descriptors that the other methods
 * use, and Stop closes them and sets them back to -1, so an Ask after Stop returns an empty
 * string. Nothing ties an answer to its command: an answer that arrives after its Ask timed out is
 * the next line a later call reads.
 */
#include "bench/velcona/line_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tools/testsupport/piped_spawn.h"

namespace vbench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStopWait = std::chrono::seconds(2);

int MsLeft(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::string OwnFolder() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

bool LineProcess::Start(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) return false;
  name_ = std::filesystem::path(argv[0]).filename().string();
  std::vector<std::string> command;
  if (options.netns_pid > 0) {
    const std::string ns = "/proc/" + std::to_string(options.netns_pid) + "/ns/net";
    // Checked before the spawn, because an nsenter that fails on this path would still have been
    // started and have a pid.
    if (access(ns.c_str(), R_OK) != 0) return false;
    command = {"nsenter", "--net=" + ns, "--"};
  }
  command.insert(command.end(), argv.begin(), argv.end());
  const zvtest::PipedChild child = zvtest::SpawnPiped(command, options.env, options.stderr_path);
  if (child.pid <= 0) return false;
  pid_ = child.pid;
  in_ = child.to;
  out_ = child.from;
  output_.Reset(out_);
  return true;
}

std::string LineProcess::Ask(const std::string& line, int timeout_ms) {
  if (in_ < 0) return "";
  const std::string text = line + "\n";
  if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  std::string answer;
  return output_.Read(&answer, timeout_ms) ? answer : "";
}

std::string LineProcess::WaitLine(const std::string& prefix, int timeout_ms) {
  // One deadline covers all lines read, so a stream of other lines cannot extend the wait.
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string line;
  while (output_.Read(&line, MsLeft(until)))
    if (line.compare(0, prefix.size(), prefix) == 0) return line;
  return "";
}

int LineProcess::Stop(bool terminate) {
  if (pid_ <= 0) return -1;
  if (terminate) kill(pid_, SIGTERM);
  if (in_ >= 0) close(in_);
  in_ = -1;
  const auto until = Clock::now() + kStopWait;
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (r == 0) {
    kill(pid_, SIGKILL);
    r = waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) close(out_);
  out_ = -1;
  output_.Reset(-1);
  pid_ = -1;
  if (r <= 0) return -1;
  // Death by a signal follows the shell's convention: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vbench
