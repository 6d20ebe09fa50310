// One worker thread that sleeps on its stop event and one event of its owner, and runs the
// owner's handler whenever the owner's event is signalled; a handler result of 0 ends the
// thread. Stopping never kills the thread: it sets the stop event and waits for the thread to
// end within the given bound. Should a handler still be busy then (a caller's callback), Stop
// writes a debug note and returns false with the thread left to finish on its own: its owner
// must then keep itself and this object alive until Ended(), and call Stop again to collect it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/sync.h"

namespace helmora {

class CEMEventThread {
 public:
  using Handler = int32_t (*)(void* user, zplat::Event* signalled);

  CEMEventThread() = default;
  CEMEventThread(const CEMEventThread&) = delete;
  CEMEventThread& operator=(const CEMEventThread&) = delete;
  ~CEMEventThread();

  // 1 started, 0 failed. ownerEvent may be null (the thread then waits for its stop alone).
  [[nodiscard]] int32_t Start(zplat::Event* ownerEvent, Handler handler, void* user);
  // Ends the thread (see above) and releases the events. true when no thread is left; false when
  // the thread still runs after the bound. On the worker itself it only asks the thread to end
  // once its handler returns (false); the owner collects it later from another thread.
  [[nodiscard]] bool Stop(uint32_t timeoutMs);
  // Whether the thread (if one was started) has left its procedure for good.
  bool Ended() const { return !thread_.joinable() || done_.load(std::memory_order_acquire); }
  // Whether a thread runs (it has not yet left its loop).
  bool HasThread() const { return running_.load(); }
  // Whether the calling thread is this object's worker, or any worker of the module.
  bool OnThisThread() const;
  static bool OnAnyWorker();

 private:
  static void Proc(CEMEventThread* self);

  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> done_{false};  // the procedure touches nothing of this object any more
  std::atomic<std::thread::id> threadId_{};
  std::unique_ptr<zplat::Event> stop_, stopped_;
  std::atomic<Handler> handler_{nullptr};
  std::atomic<void*> user_{nullptr};
  std::vector<zplat::Waitable*> waitList_;
};

}  // namespace helmora
