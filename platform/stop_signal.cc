/*
 * Lets a thread wait for a descriptor, a time limit or its own stop signal, whichever comes first.
 * The thread's signal sits in a thread-local pointer; WaitFd polls its eventfd beside the caller's
 * descriptor, and SleepUnlessStopped is the same wait with no descriptor. Nothing here reads the
 * eventfd, so once Stop has written to it, it stays readable and later waits end at once too.
 */
#include "platform/stop_signal.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace zplat {
namespace {

thread_local StopSignal* t_current = nullptr;

// Without an eventfd a wait looks at the stop flag this often.
constexpr int kFlagSliceMs = 5;

int MsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<int64_t>(left, INT32_MAX)) : 0;
}

}  // namespace

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) close(fd_);
}

void StopSignal::Stop() {
  // The flag is set before the write, so a thread woken by the eventfd already finds stopped()
  // true.
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  if (fd_ >= 0) {
    const uint64_t one = 1;
    ssize_t n;
    do {
      n = write(fd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }
}

StopSignal* CurrentStopSignal() { return t_current; }
void SetCurrentStopSignal(StopSignal* signal) { t_current = signal; }

WaitResult WaitFd(int fd, short events, int timeout_ms) {
  StopSignal* stop = t_current;
  const bool forever = timeout_ms < 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
  for (;;) {
    if (stop && stop->stopped()) return WaitResult::kStopped;
    pollfd fds[2];
    int n = 0;
    if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
    const bool watch_stop = stop && stop->fd() >= 0;
    if (watch_stop) fds[n++] = pollfd{stop->fd(), POLLIN, 0};
    int wait = forever ? -1 : MsLeft(deadline);
    // With no eventfd to wake it, a wait of 1000 ms is cut into polls of at most 5 ms, and the
    // loop goes round until the deadline.
    if (stop && !watch_stop && (wait < 0 || wait > kFlagSliceMs)) wait = kFlagSliceMs;
    const int r = poll(n ? fds : nullptr, static_cast<nfds_t>(n), wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kError;
    }
    if (stop && stop->stopped()) return WaitResult::kStopped;
    if (r > 0 && fd >= 0 && fds[0].revents != 0) return WaitResult::kReady;
    if (!forever && MsLeft(deadline) == 0) return WaitResult::kTimeout;
  }
}

bool SleepUnlessStopped(uint32_t ms) {
  // Without the cap, 3000000000 would turn negative as an int, which WaitFd takes as no limit.
  const int wait = static_cast<int>(std::min<uint32_t>(ms, INT32_MAX));
  return WaitFd(-1, 0, wait) != WaitResult::kStopped;
}

}  // namespace zplat
