// Helpers shared by the pool tests: a countable task, a gate that holds tasks inside Run, a
// condition wait, and a tick the test moves by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ibase.h"
#include "platform/clock.h"

namespace kntest {

// Polls a condition; the bound only keeps a broken build from hanging the suite.
inline bool WaitFor(const std::function<bool()>& cond, int boundMs = 20000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    ++waiting_;
    cv_.wait(lk, [this] { return open_; });
    --waiting_;
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Waiting() {
    std::lock_guard<std::mutex> lk(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// What happened to one task, readable after the task is gone.
struct TaskState {
  std::atomic<int> runs{0};
  std::atomic<int> destroyed{0};
};

class TestTask : public ITask {
 public:
  explicit TestTask(std::shared_ptr<TaskState> state, std::function<void()> run = {},
                    std::function<void()> onDestroy = {})
      : state_(std::move(state)), run_(std::move(run)), onDestroy_(std::move(onDestroy)) {}
  ~TestTask() override {
    state_->destroyed.fetch_add(1);
    if (onDestroy_) onDestroy_();
  }
  int32_t AddRef() override { return ref_.fetch_add(1) + 1; }
  int32_t Release() override {
    const int32_t n = ref_.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }
  int32_t IsEnabled() override { return enabled_.load(); }
  void SetEnabled(int32_t enabled) override { enabled_.store(enabled); }
  void Run() override {
    state_->runs.fetch_add(1);
    if (run_) run_();
  }

 private:
  std::atomic<int32_t> ref_{1};
  std::atomic<int32_t> enabled_{1};
  std::shared_ptr<TaskState> state_;
  std::function<void()> run_;
  std::function<void()> onDestroy_;
};

// Adds a new task to the pool and drops the creator's reference, as a pool's users do.
inline std::shared_ptr<TaskState> Submit(IThreadPool* pool, int32_t urgent,
                                         std::function<void()> run = {},
                                         std::function<void()> onDestroy = {}) {
  auto state = std::make_shared<TaskState>();
  auto* task = new TestTask(state, std::move(run), std::move(onDestroy));
  pool->AddTask(task, urgent);
  task->Release();
  return state;
}

// A tick that moves only when the test says so.
class FakeTick {
 public:
  explicit FakeTick(uint32_t start = 1000) {
    now_.store(start);
    zplat::SetTickSource(&FakeTick::Read);
  }
  ~FakeTick() { zplat::SetTickSource(nullptr); }
  static void Advance(uint32_t ms) { now_.fetch_add(ms); }
  static void Set(uint32_t t) { now_.store(t); }

 private:
  static uint32_t Read() { return now_.load(); }
  static inline std::atomic<uint32_t> now_{0};
};

}  // namespace kntest
