#include "platform/msgqueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/msgqueue_internal.h"
#include "platform/mutex.h"

namespace zplat {
namespace {

// A replaced tick does not advance with real time: a waiting thread looks at it this often.
constexpr uint32_t kReplacedTickPollMs = 5;

struct Timer {
  ThreadId owner;
  uint32_t elapse;
  uint32_t due;
  std::shared_ptr<TimerProc> proc;
};

// A call sent to another thread and the sender's wait for it.
struct SentCall {
  std::function<intptr_t()> call;
  ThreadId sender = 0;
  std::atomic<bool> done{false};
  bool ran = false;  // written before done is set
  intptr_t result = 0;
};

struct Queue {
  Queue() : wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Queue() {
    if (wake_fd >= 0) close(wake_fd);
  }
  // Readable whenever something may be waiting; every change that a waiter must see writes it.
  void Wake() {
    const uint64_t one = 1;
    if (wake_fd >= 0) (void)!write(wake_fd, &one, sizeof one);
  }
  void Drain() {
    uint64_t n;
    if (wake_fd >= 0) (void)!read(wake_fd, &n, sizeof n);
  }

  Mutex mu;
  std::deque<Message> posted GUARDED_BY(mu);
  std::deque<std::shared_ptr<SentCall>> sent GUARDED_BY(mu);
  // A quit the owner asked for while its queue was full; it is not counted against the bound.
  bool quitPosted GUARDED_BY(mu) = false;
  uintptr_t quitCode GUARDED_BY(mu) = 0;
  const int wake_fd;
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

std::shared_ptr<Queue> FindQueue(ThreadId id) {
  Registry& r = Reg();
  MutexLock lk(&r.mu);
  auto it = r.queues.find(id);
  return it == r.queues.end() ? nullptr : it->second;
}

void Finish(const std::shared_ptr<SentCall>& c) {
  c->done.store(true);
  if (auto q = FindQueue(c->sender)) q->Wake();
}

struct ThreadQueue {
  ThreadId id = g_nextThread.fetch_add(1);
  std::shared_ptr<Queue> queue;
  ~ThreadQueue() {
    if (!queue) return;
    internal::DropWindowsOf(id);
    {
      Registry& r = Reg();
      MutexLock lk(&r.mu);
      r.queues.erase(id);
      for (auto it = r.timers.begin(); it != r.timers.end();) {
        it = it->second.owner == id ? r.timers.erase(it) : std::next(it);
      }
    }
    // Calls that will never run here: their senders stop waiting.
    std::deque<std::shared_ptr<SentCall>> abandoned;
    {
      MutexLock lk(&queue->mu);
      abandoned.swap(queue->sent);
    }
    for (auto& c : abandoned) Finish(c);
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
  if (it != r.queues.end()) it->second->Wake();
}

bool Due(uint32_t now, uint32_t due) { return static_cast<int32_t>(now - due) >= 0; }

// Takes a due timer of this thread when `take`, or only looks; *waitMs gets the wait until the
// next one when none is due.
bool DueTimer(Message* msg, uint32_t now, uint32_t* waitMs, bool take) {
  Registry& r = Reg();
  MutexLock lk(&r.mu);
  uint32_t soonest = kInfinite;
  for (auto& [id, t] : r.timers) {
    if (t.owner != t_self.id) continue;
    if (Due(now, t.due)) {
      if (!take) return true;
      t.due = now + t.elapse;
      *msg = Message{kMsgTimer, id, 0, now, 0};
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
    *msg = Message{kMsgQuit, q.quitCode, 0, 0, 0};
  } else {
    return false;
  }
  msg->time = GetTickCount();
  return true;
}

// Runs the calls other threads sent to this one, in order.
void RunSent(Queue& q) {
  for (;;) {
    std::shared_ptr<SentCall> c;
    {
      MutexLock lk(&q.mu);
      if (q.sent.empty()) return;
      c = std::move(q.sent.front());
      q.sent.pop_front();
    }
    c->result = c->call();
    c->ran = true;
    Finish(c);
  }
}

// The next message, without waiting. Sent calls run first.
bool Take(Queue& q, Message* msg, uint32_t* timerWait) {
  RunSent(q);
  if (TakePosted(q, msg)) return true;
  if (internal::TakePaintMessage(t_self.id, msg)) return true;
  return DueTimer(msg, GetTickCount(), timerWait, true);
}

bool Ready(Queue& q, uint32_t* timerWait) {
  {
    MutexLock lk(&q.mu);
    if (!q.posted.empty() || q.quitPosted) return true;
  }
  if (internal::HasPaintMessage(t_self.id)) return true;
  return DueTimer(nullptr, GetTickCount(), timerWait, false);
}

// Waits on the queue's eventfd and the given descriptors; the index of the first readable
// descriptor, `count` for the queue, or -1 when the time ran out.
int PollOnce(Queue& q, const int* fds, int count, int timeoutMs) {
  std::vector<pollfd> p;
  p.reserve(count + 1);
  for (int i = 0; i < count; ++i) p.push_back(pollfd{fds[i], POLLIN, 0});
  p.push_back(pollfd{q.wake_fd, POLLIN, 0});
  int n;
  do {
    n = poll(p.data(), p.size(), timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  for (int i = 0; i < count; ++i) {
    if (p[i].revents != 0) return i;
  }
  return count;
}

// Milliseconds for poll: the timer's wait cut to the caller's deadline; -1 for no limit.
int WaitSlice(uint32_t timerWait, uint32_t timeoutMs, std::chrono::steady_clock::time_point deadline) {
  if (TickReplaced()) timerWait = std::min(timerWait, kReplacedTickPollMs);
  int64_t ms = timerWait == kInfinite ? -1 : timerWait;
  if (timeoutMs != kInfinite) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    const int64_t rest = std::max<int64_t>(left, 0);
    ms = ms < 0 ? rest : std::min(ms, rest);
  }
  return static_cast<int>(std::min<int64_t>(ms, INT32_MAX));
}

}  // namespace

ThreadId CurrentThreadId() { return t_self.id; }

namespace internal {

void EnsureQueue() { MyQueue(); }

bool PostToThread(ThreadId owner, const Message& msg) {
  std::shared_ptr<Queue> q = FindQueue(owner);
  if (!q) return false;
  {
    MutexLock lk(&q->mu);
    if (q->posted.size() >= kMaxPostedMessages) return false;
    q->posted.push_back(msg);
  }
  q->Wake();
  return true;
}

bool SendToThread(ThreadId owner, std::function<intptr_t()> call, intptr_t* result) {
  if (owner == t_self.id) {
    *result = call();
    return true;
  }
  Queue& mine = MyQueue();
  std::shared_ptr<Queue> target = FindQueue(owner);
  if (!target) return false;
  auto c = std::make_shared<SentCall>();
  c->call = std::move(call);
  c->sender = t_self.id;
  {
    MutexLock lk(&target->mu);
    target->sent.push_back(c);
  }
  target->Wake();
  target.reset();
  while (!c->done.load()) {
    mine.Drain();
    RunSent(mine);  // a call the owner sends back to us meanwhile
    if (c->done.load()) break;
    PollOnce(mine, nullptr, 0, -1);
  }
  // The waking write may have been drained above: leave a mark so a later wait looks again.
  mine.Wake();
  if (!c->ran) return false;
  *result = c->result;
  return true;
}

void WakeThread(ThreadId owner) {
  if (auto q = FindQueue(owner)) q->Wake();
}

uintptr_t SetTimerOn(ThreadId owner, uint32_t elapseMs, TimerProc proc) {
  // The shortest period a thread timer has; a zero period would starve the pump.
  constexpr uint32_t kMinElapseMs = 10;
  elapseMs = std::max(elapseMs, kMinElapseMs);
  Registry& r = Reg();
  MutexLock lk(&r.mu);
  if (r.queues.find(owner) == r.queues.end()) return 0;
  const uintptr_t id = r.nextTimer++;
  r.timers[id] = Timer{owner, elapseMs, GetTickCount() + elapseMs, std::make_shared<TimerProc>(std::move(proc))};
  WakeOwner(r, owner);
  return id;
}

}  // namespace internal

bool PostThreadMessage(ThreadId thread, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return internal::PostToThread(thread, Message{message, wParam, lParam, 0, 0});
}

void PostQuitMessage(int exitCode) {
  Queue& q = MyQueue();
  {
    MutexLock lk(&q.mu);
    // Behind everything posted so far, and never refused for a full queue.
    if (q.posted.size() < kMaxPostedMessages) {
      q.posted.push_back(Message{kMsgQuit, static_cast<uintptr_t>(exitCode), 0, 0, 0});
    } else {
      q.quitPosted = true;
      q.quitCode = static_cast<uintptr_t>(exitCode);
    }
  }
  q.Wake();
}

uintptr_t SetThreadTimer(uint32_t elapseMs, TimerProc proc) {
  MyQueue();
  return internal::SetTimerOn(t_self.id, elapseMs, std::move(proc));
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

bool PeekMessage(Message* msg) { return Take(MyQueue(), msg, nullptr); }

bool GetMessage(Message* msg, uint32_t timeoutMs) {
  Queue& q = MyQueue();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    q.Drain();
    uint32_t timerWait = kInfinite;
    if (Take(q, msg, &timerWait)) return msg->message != kMsgQuit;
    const int slice = WaitSlice(timerWait, timeoutMs, deadline);
    if (timeoutMs != kInfinite && std::chrono::steady_clock::now() >= deadline) return false;
    PollOnce(q, nullptr, 0, slice);
  }
}

int MsgWaitForFds(const int* fds, int count, uint32_t timeoutMs) {
  Queue& q = MyQueue();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    q.Drain();
    RunSent(q);
    uint32_t timerWait = kInfinite;
    if (Ready(q, &timerWait)) {
      q.Wake();  // the message is still there for the next Peek or Get
      return count;
    }
    const int slice = WaitSlice(timerWait, timeoutMs, deadline);
    const int hit = PollOnce(q, fds, count, slice);
    if (hit >= 0 && hit < count) return hit;
    if (hit < 0 && timeoutMs != kInfinite && std::chrono::steady_clock::now() >= deadline) return kWaitTimeout;
  }
}

void DispatchMessage(const Message& msg) {
  if (msg.hwnd != 0 && msg.message != kMsgTimer) {
    internal::DispatchToWindow(msg);
    return;
  }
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
