#include "platform/msgqueue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace zplat {
namespace {

struct Timer {
  ThreadId owner;
  uint32_t elapse;
  uint32_t due;
  std::shared_ptr<TimerProc> proc;
};

struct Queue {
  Mutex mu;
  CondVar cv{&mu};
  std::deque<Message> posted GUARDED_BY(mu);
  // A quit asked for by the owner itself; it is not counted against the bound.
  bool quitPosted GUARDED_BY(mu) = false;
  uintptr_t quitCode GUARDED_BY(mu) = 0;
};

// Queues by thread and every timer, under one lock; posting and timer changes are rare
// compared with the work they trigger.
struct Registry {
  Mutex mu;
  std::unordered_map<ThreadId, std::shared_ptr<Queue>> queues GUARDED_BY(mu);
  std::map<uintptr_t, Timer> timers GUARDED_BY(mu);
  uintptr_t nextTimer GUARDED_BY(mu) = 1;
};

Registry& Reg() {
  static auto* r = new Registry;  // outlives every thread's exit handler
  return *r;
}

std::atomic<ThreadId> g_nextThread{1};

struct ThreadQueue {
  ThreadId id = g_nextThread.fetch_add(1);
  std::shared_ptr<Queue> queue;
  ~ThreadQueue() {
    if (!queue) return;
    Registry& r = Reg();
    MutexLock lk(&r.mu);
    r.queues.erase(id);
    for (auto it = r.timers.begin(); it != r.timers.end();) {
      it = it->second.owner == id ? r.timers.erase(it) : std::next(it);
    }
  }
};

thread_local ThreadQueue t_self;

Queue& MyQueue() {
  if (!t_self.queue) {
    t_self.queue = std::make_shared<Queue>();
    Registry& r = Reg();
    MutexLock lk(&r.mu);
    r.queues[t_self.id] = t_self.queue;
  }
  return *t_self.queue;
}

void WakeOwner(Registry& r, ThreadId owner) REQUIRES(r.mu) {
  auto it = r.queues.find(owner);
  if (it == r.queues.end()) return;
  MutexLock lk(&it->second->mu);
  it->second->cv.SignalAll();
}

bool Due(uint32_t now, uint32_t due) { return static_cast<int32_t>(now - due) >= 0; }

// Takes a due timer of this thread, if any, and schedules its next firing.
bool TakeDueTimer(Message* msg, uint32_t now, uint32_t* waitMs) {
  Registry& r = Reg();
  MutexLock lk(&r.mu);
  uint32_t soonest = kInfinite;
  for (auto& [id, t] : r.timers) {
    if (t.owner != t_self.id) continue;
    if (Due(now, t.due)) {
      t.due = now + t.elapse;
      msg->message = kMsgTimer;
      msg->wParam = id;
      msg->lParam = 0;
      msg->time = now;
      return true;
    }
    soonest = std::min<uint32_t>(soonest, t.due - now);
  }
  if (waitMs) *waitMs = soonest;
  return false;
}

// Posted messages in order; the owner's own quit once they are all taken.
bool TakePosted(Queue& q, Message* msg) {
  MutexLock lk(&q.mu);
  if (!q.posted.empty()) {
    *msg = q.posted.front();
    q.posted.pop_front();
  } else if (q.quitPosted) {
    q.quitPosted = false;
    *msg = Message{kMsgQuit, q.quitCode, 0, 0};
  } else {
    return false;
  }
  msg->time = GetTickCount();
  return true;
}

}  // namespace

ThreadId CurrentThreadId() { return t_self.id; }

bool PostThreadMessage(ThreadId thread, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  Registry& r = Reg();
  std::shared_ptr<Queue> q;
  {
    MutexLock lk(&r.mu);
    auto it = r.queues.find(thread);
    if (it == r.queues.end()) return false;
    q = it->second;
  }
  MutexLock lk(&q->mu);
  if (q->posted.size() >= kMaxPostedMessages) return false;
  q->posted.push_back(Message{message, wParam, lParam, 0});
  q->cv.SignalAll();
  return true;
}

void PostQuitMessage(int exitCode) {
  Queue& q = MyQueue();
  MutexLock lk(&q.mu);
  // Behind everything posted so far, and never refused for a full queue.
  if (q.posted.size() < kMaxPostedMessages) {
    q.posted.push_back(Message{kMsgQuit, static_cast<uintptr_t>(exitCode), 0, 0});
  } else {
    q.quitPosted = true;
    q.quitCode = static_cast<uintptr_t>(exitCode);
  }
  q.cv.SignalAll();
}

uintptr_t SetThreadTimer(uint32_t elapseMs, TimerProc proc) {
  // The shortest period a thread timer has; a zero period would starve the pump.
  constexpr uint32_t kMinElapseMs = 10;
  elapseMs = std::max(elapseMs, kMinElapseMs);
  MyQueue();
  Registry& r = Reg();
  MutexLock lk(&r.mu);
  const uintptr_t id = r.nextTimer++;
  r.timers[id] = Timer{t_self.id, elapseMs, GetTickCount() + elapseMs,
                       std::make_shared<TimerProc>(std::move(proc))};
  WakeOwner(r, t_self.id);
  return id;
}

bool KillThreadTimer(uintptr_t timerId) {
  Registry& r = Reg();
  MutexLock lk(&r.mu);
  auto it = r.timers.find(timerId);
  if (it == r.timers.end()) return false;
  const ThreadId owner = it->second.owner;
  r.timers.erase(it);
  WakeOwner(r, owner);
  return true;
}

bool PeekMessage(Message* msg) {
  Queue& q = MyQueue();
  if (TakePosted(q, msg)) return true;
  return TakeDueTimer(msg, GetTickCount(), nullptr);
}

bool GetMessage(Message* msg, uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  Queue& q = MyQueue();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (TakePosted(q, msg)) return msg->message != kMsgQuit;
    uint32_t timerWait = kInfinite;
    if (TakeDueTimer(msg, GetTickCount(), &timerWait)) return true;
    // A replaced tick does not advance with real time: look again often.
    if (TickReplaced()) timerWait = std::min<uint32_t>(timerWait, 5);
    MutexLock lk(&q.mu);
    if (!q.posted.empty() || q.quitPosted) continue;
    auto until = Clock::now() + std::chrono::milliseconds(timerWait);
    if (timerWait == kInfinite) until = Clock::time_point::max();
    if (timeoutMs != kInfinite) {
      if (Clock::now() >= deadline) return false;
      until = std::min(until, deadline);
    }
    if (until == Clock::time_point::max()) {
      q.cv.Wait();
    } else {
      q.cv.WaitUntil(until);
    }
  }
}

void DispatchMessage(const Message& msg) {
  if (msg.message != kMsgTimer) return;
  std::shared_ptr<TimerProc> proc;
  {
    Registry& r = Reg();
    MutexLock lk(&r.mu);
    auto it = r.timers.find(msg.wParam);
    if (it == r.timers.end() || it->second.owner != t_self.id) return;
    proc = it->second.proc;
  }
  (*proc)(msg.wParam, msg.time);
}

int PumpPending() {
  int n = 0;
  Message m;
  while (PeekMessage(&m)) {
    DispatchMessage(m);
    ++n;
  }
  return n;
}

}  // namespace zplat
