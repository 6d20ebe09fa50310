// One worker thread that sleeps on its stop event and one event of its owner, and runs the
// owner's handler whenever the owner's event is signalled; a handler result of 0 ends the
// thread. Stopping never kills the thread: it sets the stop event, waits for the thread to end
// within the given bound and, should a handler still be busy (a caller's callback), keeps
// waiting for it after a debug note, so nothing the handler uses is freed under it.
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
  int32_t Start(zplat::Event* ownerEvent, Handler handler, void* user);
  // Ends the thread (see above) and releases the events. On the worker itself it only asks the
  // thread to end once its handler returns; the owner releases it later from another thread.
  void Stop(uint32_t timeoutMs);
  // Whether a thread runs (it has not yet left its loop).
  bool HasThread() const { return running_.load(); }
  // Whether the calling thread is this object's worker, or any worker of the module.
  bool OnThisThread() const;
  static bool OnAnyWorker();

 private:
  static void Proc(CEMEventThread* self);

  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<std::thread::id> threadId_{};
  std::unique_ptr<zplat::Event> stop_, stopped_;
  std::atomic<Handler> handler_{nullptr};
  std::atomic<void*> user_{nullptr};
  std::vector<zplat::Waitable*> waitList_;
};

}  // namespace helmora
