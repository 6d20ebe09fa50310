/*
 * Turns the end of a child process into one window message: a thread polls the process's pidfd
 * together with an eventfd, and a write to the eventfd ends the poll early. The pidfd belongs to
 * the thread, which closes it on leaving; the eventfd belongs to the object, which closes it after
 * the join.
 */
#include "installer/process_watch.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace installer {

bool ProcessExitWatch::Watch(pid_t pid, zplat::Hwnd window, uint32_t message) {
  Stop();
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) {
    ::close(pidfd);
    return false;
  }
  thread_ = std::thread(&ProcessExitWatch::Loop, this, pidfd, wake_, pid, window, message);
  return true;
}

void ProcessExitWatch::Stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  wake_ = -1;
}

void ProcessExitWatch::Loop(int pidfd, int wake, pid_t pid, zplat::Hwnd window, uint32_t message) {
  pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake is tested before the process, so when both are ready nothing is posted and the
    // child stays unreaped.
    if (n < 0 || (fds[1].revents & POLLIN)) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
      }
      zplat::PostMessage(window, message, 0, 0);
      break;
    }
  }
  ::close(pidfd);
}

}  // namespace installer
