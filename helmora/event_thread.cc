#include "helmora/event_thread.h"

#include "platform/report.h"

namespace helmora {
namespace {

thread_local bool t_onWorker = false;

}  // namespace

CEMEventThread::~CEMEventThread() {
  if (thread_.joinable() && !OnThisThread()) {
    // Owners destroy this object only once the thread ended; waiting here is the last resort
    // that keeps its members alive for it.
    if (!Stop(100)) {
      thread_.join();
      threadId_.store(std::thread::id());
    }
  }
  if (thread_.joinable()) thread_.detach();  // only on its own thread, which is leaving
}

bool CEMEventThread::OnThisThread() const { return threadId_.load() == std::this_thread::get_id(); }

bool CEMEventThread::OnAnyWorker() { return t_onWorker; }

int32_t CEMEventThread::Start(zplat::Event* ownerEvent, Handler handler, void* user) {
  if (running_.load() || OnThisThread()) return 0;
  if (thread_.joinable()) thread_.join();  // the previous thread has left its loop
  if (!stop_) stop_ = std::make_unique<zplat::Event>(true);
  if (!stopped_) stopped_ = std::make_unique<zplat::Event>(true);
  stop_->Reset();
  stopped_->Reset();
  waitList_.clear();
  waitList_.push_back(stop_.get());
  if (ownerEvent) waitList_.push_back(ownerEvent);
  handler_.store(handler);
  user_.store(user);
  running_.store(true);
  done_.store(false);
  try {
    thread_ = std::thread(&CEMEventThread::Proc, this);
  } catch (...) {
    running_.store(false);
    zplat::DebugOutput("--------create thread failed!--------------\n");
    (void)Stop(100);  // no thread was made: nothing to wait for
    return 0;
  }
  return 1;
}

void CEMEventThread::Proc(CEMEventThread* self) {
  t_onWorker = true;
  self->threadId_.store(std::this_thread::get_id());
  for (;;) {
    const int index = zplat::WaitForAny(self->waitList_.data(), static_cast<int>(self->waitList_.size()),
                                        zplat::kInfinite);
    if (index <= 0) break;  // the stop event, or a failed wait
    Handler h = self->handler_.load();
    if (!h) {
      // Stop has taken the handler and is about to set the stop event: wait for it alone.
      self->stop_->Wait();
      break;
    }
    if (h(self->user_.load(), static_cast<zplat::Event*>(self->waitList_[static_cast<size_t>(index)])) == 0)
      break;
  }
  self->handler_.store(nullptr);
  self->stop_->Reset();
  self->running_.store(false);
  self->stopped_->Set();
  self->done_.store(true, std::memory_order_release);
}

bool CEMEventThread::Stop(uint32_t timeoutMs) {
  handler_.store(nullptr);
  if (thread_.joinable()) {
    stop_->Set();
    if (OnThisThread()) return false;
    if (!stopped_->Wait(timeoutMs)) {
      zplat::DebugOutput("--------thread is still busy, left to finish on its own--------------\n");
      return false;
    }
    thread_.join();
    threadId_.store(std::thread::id());
  }
  if (stopped_) stopped_->Reset();
  stop_.reset();
  stopped_.reset();
  waitList_.clear();
  waitList_.shrink_to_fit();
  return true;
}

}  // namespace helmora

