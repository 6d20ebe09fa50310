#include "platform/timer_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace zplat {

namespace {

// How often the thread looks at a replaced tick: short enough that a test advancing its fake
// clock sees the callbacks at once, and used only while the tick is replaced.
constexpr uint32_t kReplacedTickPollMs = 2;

// Signed distance on the wrapping 32-bit tick: positive while `due` lies ahead of `now`.
int32_t Until(uint32_t due, uint32_t now) { return static_cast<int32_t>(due - now); }

}  // namespace

struct TimerQueue::State {
  struct Timer {
    TimerId id;
    uint32_t due;
    uint32_t period;
    std::shared_ptr<Callback> callback;
  };

  Mutex mu;
  CondVar cv{&mu};
  std::vector<Timer> timers GUARDED_BY(mu);
  TimerId next_id GUARDED_BY(mu) = 1;
  TimerId running GUARDED_BY(mu) = 0;  // the timer whose callback runs now, or 0
  bool stop GUARDED_BY(mu) = false;
  bool started GUARDED_BY(mu) = false;
  std::thread thread;
  std::atomic<std::thread::id> thread_id{};

  void Run();
  // The timer due first, or timers.end().
  std::vector<Timer>::iterator Earliest() REQUIRES(mu) {
    const uint32_t now = GetTickCount();
    return std::min_element(timers.begin(), timers.end(), [now](const Timer& a, const Timer& b) {
      return Until(a.due, now) < Until(b.due, now);
    });
  }
};

void TimerQueue::State::Run() {
  MutexLock hold(&mu);
  while (!stop) {
    auto it = Earliest();
    if (it == timers.end()) {
      cv.Wait();
      continue;
    }
    const uint32_t now = GetTickCount();
    const int32_t wait = Until(it->due, now);
    if (wait > 0) {
      const uint32_t slice = TickReplaced() ? std::min<uint32_t>(wait, kReplacedTickPollMs) : wait;
      cv.WaitFor(std::chrono::milliseconds(slice));
      continue;
    }
    const TimerId id = it->id;
    std::shared_ptr<Callback> callback = it->callback;
    if (it->period == 0) {
      timers.erase(it);
    } else {
      // The next tick counts from the due time; a callback that overran does not cause a burst.
      it->due += it->period;
      if (Until(it->due, now) <= 0) it->due = now + it->period;
    }
    running = id;
    mu.Unlock();
    (*callback)();
    callback.reset();
    mu.Lock();
    running = 0;
    cv.SignalAll();
  }
}

TimerQueue::TimerQueue() : state_(std::make_shared<State>()) {}

TimerQueue::~TimerQueue() {
  bool own_thread;
  {
    MutexLock hold(&state_->mu);
    state_->stop = true;
    state_->timers.clear();
    state_->cv.SignalAll();
    own_thread = state_->started && OnTimerThread();
  }
  if (!state_->thread.joinable()) return;
  if (own_thread) {
    // Deleted from its own callback: the thread holds the state and ends after the callback.
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

TimerQueue::TimerId TimerQueue::Create(uint32_t dueMs, uint32_t periodMs, Callback callback) {
  MutexLock hold(&state_->mu);
  if (state_->stop) return 0;
  if (!state_->started) {
    try {
      // The thread shares the state, so it can outlive the queue object when the queue is
      // destroyed from one of its callbacks.
      std::shared_ptr<State> state = state_;
      state_->thread = std::thread([state] { state->Run(); });
    } catch (const std::system_error&) {
      return 0;
    }
    state_->thread_id.store(state_->thread.get_id());
    state_->started = true;
  }
  const TimerId id = state_->next_id++;
  state_->timers.push_back(State::Timer{id, GetTickCount() + dueMs, periodMs,
                                        std::make_shared<Callback>(std::move(callback))});
  state_->cv.SignalAll();
  return id;
}

bool TimerQueue::Delete(TimerId id, bool wait) {
  MutexLock hold(&state_->mu);
  auto& timers = state_->timers;
  const auto it = std::find_if(timers.begin(), timers.end(), [id](const State::Timer& t) { return t.id == id; });
  const bool found = it != timers.end();
  if (found) timers.erase(it);
  if (wait && !OnTimerThread()) {
    while (state_->running == id && id != 0) state_->cv.Wait();
  }
  return found;
}

bool TimerQueue::OnTimerThread() const { return std::this_thread::get_id() == state_->thread_id.load(); }

}  // namespace zplat
