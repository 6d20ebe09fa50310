#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace zplat {
namespace {

// Every handler, ignored signal and blocked signal of the caller's thread would otherwise pass
// into the child: it starts as a freshly started program does, with default dispositions and
// nothing blocked.
[[nodiscard]] int ResetSignals(posix_spawnattr_t* attr) {
  sigset_t all, none;
  // Every bit, the C library's own two real-time signals included: sigfillset leaves those
  // out, and the spawn would then hand them to the new program ignored.
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  if (const int rc = posix_spawnattr_setsigdefault(attr, &all); rc != 0) return rc;
  return posix_spawnattr_setsigmask(attr, &none);
}

}  // namespace

pid_t SpawnProcess(const std::string& path, const std::vector<std::string>& argv,
                   const SpawnOptions& options) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (const int rc = posix_spawnattr_init(&attr); rc != 0) return -rc;
  if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    posix_spawnattr_destroy(&attr);
    return -rc;
  }
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  int rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0) rc = ResetSignals(&attr);
  // A working folder that cannot be entered fails the spawn (posix_spawn reports the child's
  // chdir error); the child never runs in the caller's folder instead.
  if (rc == 0 && !options.workingDir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  }
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -rc;
}

int WaitProcess(pid_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace zplat
