#include "helmora/event_thread.h"

#include "platform/report.h"

namespace helmora {
namespace {

thread_local bool t_onWorker = false;

}  // namespace

CEMEventThread::~CEMEventThread() {
  if (thread_.joinable() && !OnThisThread()) Stop(100);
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
  try {
    thread_ = std::thread(&CEMEventThread::Proc, this);
  } catch (...) {
    running_.store(false);
    zplat::DebugOutput("--------create thread failed!--------------\n");
    Stop(100);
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
}

void CEMEventThread::Stop(uint32_t timeoutMs) {
  handler_.store(nullptr);
  if (thread_.joinable()) {
    if (OnThisThread()) {
      stop_->Set();
      return;
    }
    stop_->Set();
    if (!stopped_->Wait(timeoutMs))
      zplat::DebugOutput("--------thread is still busy, waiting for it to end--------------\n");
    thread_.join();
    threadId_.store(std::thread::id());
  }
  if (stopped_) stopped_->Reset();
  stop_.reset();
  stopped_.reset();
  waitList_.clear();
  waitList_.shrink_to_fit();
}

}  // namespace helmora

