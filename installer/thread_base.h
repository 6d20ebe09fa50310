// A worker thread with a start handshake: Start returns once the thread's OnInit has run and
// says whether it succeeded; the thread then calls Run until Run returns false or Stop clears
// the keep-running flag, and ends with OnExit.
//
// Start, Stop, Terminate and IsRunning are called from the owner's thread (one thread).
// Nothing is ever killed: Terminate asks the thread to end and waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/sync.h"

namespace installer {

class CThreadBase {
 public:
  CThreadBase() = default;
  CThreadBase(const CThreadBase&) = delete;
  CThreadBase& operator=(const CThreadBase&) = delete;

  // true while a started thread has not ended.
  virtual bool IsRunning();
  // false when a thread already runs, cannot be made, or its OnInit failed (or threw);
  // otherwise true once OnInit has returned on the new thread.
  virtual bool Start();
  // Clears keep-running and waits up to ms (zplat::kInfinite: no limit) for the thread to end.
  // false when the time ran out (the thread is kept); true when the thread ended or none ran.
  virtual bool Stop(uint32_t ms);
  // Clears keep-running and waits for the thread without limit (a thread is never killed
  // here); exitCode is not used. true.
  virtual bool Terminate(uint32_t exitCode);
  // A subclass whose Run uses its own members stops the thread in its own destructor first.
  virtual ~CThreadBase();

 protected:
  virtual bool OnInit() { return true; }
  virtual void OnExit() {}
  // true: call again (while keep-running is set); false: end the loop.
  virtual bool Run() = 0;

  bool KeepRunning() const { return keep_running_.load(); }
  // The running thread's id (zplat::CurrentThreadId on it), 0 when none.
  uint32_t ThreadId() const { return thread_id_.load(); }

 private:
  struct StartRecord {
    bool init_result = false;
    zplat::Event started{false};
  };
  void ThreadMain(StartRecord* record);
  void Reap();

  std::atomic<bool> keep_running_{false};
  std::atomic<uint32_t> thread_id_{0};
  std::thread thread_;
  zplat::Event ended_{true};  // set by the thread as its last act
};

}  // namespace installer
