#include "util_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/report.h"
#include "platform/stop_signal.h"

// One run of the thread, shared by the wrapper and the thread.
struct CUtilThread::Run_ {
  zplat::StopSignal stop;
  zplat::Mutex mu;
  zplat::CondVar ended_cv{&mu};
  bool ended GUARDED_BY(mu) = false;
  // Touched only by the wrapper's side (join or detach), under the wrapper's handing-over.
  std::thread thread;

  // True when the run ended within `ms`.
  bool WaitEnded(uint32_t ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    zplat::MutexLock hold(&mu);
    while (!ended) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      ended_cv.WaitFor(left);
    }
    return true;
  }
};

namespace {
// Text written when a thread outlives its stop bound.
constexpr const char kOverdueText[] = "CUtilThread - TerminateThread\r\n";
}  // namespace

CUtilThread::~CUtilThread() { Stop(kDestructorStopMs); }

int CUtilThread::Run() {
  ThreadProc proc;
  void* argument;
  {
    zplat::MutexLock hold(&mu_);
    proc = proc_;
    argument = argument_;
  }
  return proc ? proc(argument) : 0;
}

int CUtilThread::Start(ThreadProc proc, void* argument, std::shared_ptr<void> keep_alive) {
  std::shared_ptr<Run_> ended;
  {
    zplat::MutexLock hold(&mu_);
    if (run_) {
      if (!run_->WaitEnded(kRunningProbeMs)) return 0;
      ended = std::move(run_);
      run_.reset();
    }
  }
  if (ended) Close(ended.get());
  auto run = std::make_shared<Run_>();
  zplat::MutexLock hold(&mu_);
  if (run_) return 0;  // another caller started one meanwhile
  proc_ = proc;
  argument_ = argument;
  try {
    run->thread = std::thread([run, proc, argument, keep = std::move(keep_alive)]() mutable {
      zplat::SetCurrentStopSignal(&run->stop);
      if (proc) proc(argument);
      zplat::SetCurrentStopSignal(nullptr);
      keep.reset();  // may destroy the owner, and with it the wrapper: nothing below uses either
      zplat::MutexLock hold(&run->mu);
      run->ended = true;
      run->ended_cv.SignalAll();
    });
  } catch (const std::system_error&) {
    proc_ = nullptr;
    argument_ = nullptr;
    return 0;
  }
  run_ = std::move(run);
  return 1;
}

int CUtilThread::IsRunning() {
  std::shared_ptr<Run_> run;
  {
    zplat::MutexLock hold(&mu_);
    run = run_;
  }
  return run && !run->WaitEnded(kRunningProbeMs) ? 1 : 0;
}

namespace {
std::atomic<uint32_t> g_minimum_stop_ms{0};
}  // namespace

void CUtilThread::SetMinimumStopBoundForTesting(uint32_t milliseconds) {
  g_minimum_stop_ms.store(milliseconds, std::memory_order_relaxed);
}

void CUtilThread::Stop(uint32_t milliseconds) {
  milliseconds = std::max(milliseconds, g_minimum_stop_ms.load(std::memory_order_relaxed));
  std::shared_ptr<Run_> run;
  {
    zplat::MutexLock hold(&mu_);
    run = std::move(run_);
    run_.reset();
    proc_ = nullptr;
    argument_ = nullptr;
  }
  if (!run) return;
  run->stop.Stop();
  if (run->thread.get_id() == std::this_thread::get_id()) {
    run->thread.detach();  // a thread stopping itself ends when it returns
    return;
  }
  if (run->WaitEnded(milliseconds)) {
    run->thread.join();
    return;
  }
  zplat::DebugOutput(kOverdueText);
  run->thread.detach();
}

void CUtilThread::Close(Run_* ended) {
  if (ended->thread.get_id() == std::this_thread::get_id())
    ended->thread.detach();
  else
    ended->thread.join();
}
