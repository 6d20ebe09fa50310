// CUtilThread: the worker-thread wrapper of the peer media and analytics modules. It runs one
// thread function with one argument, tells whether that thread still runs, and stops it within
// a bound.
//
// Stopping never kills a thread. Stop sets the run's stop signal (platform/stop_signal.h: every
// sleep and socket wait of a worker goes through WaitFd, which wakes at once) and joins within
// the bound. A thread still busy past the bound is left to finish on its own: the debug output
// gets "CUtilThread - TerminateThread\r\n", the thread is detached and reaped when it ends, and
// whatever it uses stays alive because the thread holds the `keep_alive` reference given to
// Start. The thread itself never touches the wrapper, so the wrapper (a member of its owner)
// may go away while such a thread finishes.
//
// Start, IsRunning and Stop may be called from several threads (two workers of one channel may
// both start a third); Stop called by the thread on itself does not join.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/api.h"
#include "platform/mutex.h"

class ZPLAT_API CUtilThread {
 public:
  using ThreadProc = int (*)(void* argument);

  CUtilThread() = default;
  CUtilThread(const CUtilThread&) = delete;
  CUtilThread& operator=(const CUtilThread&) = delete;

  // Slot 0. Stops the thread with the destructor's bound.
  virtual ~CUtilThread();
  // Slot 1. Calls the thread function with the argument and returns its result; 0 when no
  // function is set. The thread runs the function it was started with, not this slot: a run
  // must not depend on the wrapper, which may be gone before the run ends.
  virtual int Run();

  // 1 when a thread was created, 0 when none could be (or one still runs: callers test
  // IsRunning first). A thread that has ended is closed first. `keep_alive` is held by the
  // thread until the function returns.
  int Start(ThreadProc proc, void* argument, std::shared_ptr<void> keep_alive = nullptr);
  // 1 when a thread is held and has not ended within a wait of kRunningProbeMs, else 0.
  int IsRunning();
  // Sets the stop signal, waits at most `milliseconds` for the thread and closes it; a thread
  // that has not ended by then is left to finish on its own (see above). Nothing to do without
  // a thread.
  void Stop(uint32_t milliseconds);

  // The bound of the destructor and of the peer media module's stop paths: its workers look
  // at their stop conditions every 5 to 50 ms and every wait of theirs wakes on the stop.
  static constexpr uint32_t kDestructorStopMs = 100;
  // How long IsRunning waits for the thread's end before it answers "running".
  static constexpr uint32_t kRunningProbeMs = 5;

  // Tests on a loaded machine: every Stop waits at least this long (0: the caller's bound).
  // A worker that really ignores its stop signal still outlasts a bound of seconds, while a
  // worker that is merely scheduled late no longer counts as overdue.
  static void SetMinimumStopBoundForTesting(uint32_t milliseconds);

 private:
  struct Run_;
  // Reaps a run that has ended.
  static void Close(Run_* ended);

  zplat::Mutex mu_;
  ThreadProc proc_ GUARDED_BY(mu_) = nullptr;
  void* argument_ GUARDED_BY(mu_) = nullptr;
  // The current run; null when there is no thread.
  std::shared_ptr<Run_> run_ GUARDED_BY(mu_);
};
