#include "bench/velcona/line_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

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
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return false;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return false;
  }
  std::vector<std::string> env_store = options.env;
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int ns_fd =
      options.netns_pid > 0 ? open(("/proc/" + std::to_string(options.netns_pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (options.netns_pid > 0 && ns_fd < 0) return false;
  const int err_fd = options.stderr_path.empty()
                         ? -1
                         : open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    if (ns_fd >= 0 && setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  if (ns_fd >= 0) close(ns_fd);
  if (err_fd >= 0) close(err_fd);
  if (pid < 0) {
    close(to_child[1]);
    close(from_child[0]);
    return false;
  }
  pid_ = pid;
  in_ = to_child[1];
  out_ = from_child[0];
  output_.Reset(out_);
  signal(SIGPIPE, SIG_IGN);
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
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vbench
