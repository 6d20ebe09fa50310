#include "kernova/task_queue.h"

#include <sched.h>

#include <new>

namespace kernova {

TaskQueue::TaskQueue() {
  // One chunk always exists, so neither end ever sees a null chunk. Without memory for it
  // the pool could not run at all; the throw of new says so.
  Chunk* c = new Chunk();
  c->refs.store(kTailBias + 1, std::memory_order_relaxed);
  head_chunk_ = c;
  tail_.store(WordOf(c), std::memory_order_relaxed);
}

TaskQueue::~TaskQueue() {
  // The chunks from the front on, and the tail word's chunk when Close stopped the tail short
  // of a chunk the workers already moved into.
  Chunk* tail = ChunkOf(tail_.load(std::memory_order_acquire));
  bool tailFreed = false;
  for (Chunk* c = head_chunk_; c;) {
    Chunk* next = c->next.load(std::memory_order_relaxed);
    tailFreed = tailFreed || c == tail;
    delete c;
    c = next;
  }
  if (!tailFreed) delete tail;
  delete spare_.load(std::memory_order_relaxed);
}

TaskQueue::Chunk* TaskQueue::NewChunk() {
  Chunk* c = spare_.exchange(nullptr, std::memory_order_acq_rel);
  if (!c) {
    c = new (std::nothrow) Chunk();
    if (!c) return nullptr;
    // The tail word keeps the count in the top bits; an address above them cannot be used.
    if ((WordOf(c) & ~kPtrMask) != 0) {
      delete c;
      return nullptr;
    }
  }
  c->refs.store(kTailBias + 1, std::memory_order_relaxed);
  return c;
}

void TaskQueue::Recycle(Chunk* chunk) {
  for (Slot& s : chunk->slots) s.task.store(nullptr, std::memory_order_relaxed);
  chunk->next.store(nullptr, std::memory_order_relaxed);
  delete spare_.exchange(chunk, std::memory_order_acq_rel);
}

void TaskQueue::Unref(Chunk* c) {
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Recycle(c);
}

TaskQueue::Push TaskQueue::PushBack(const THRDTaskItem& item) {
  for (;;) {
    const uint64_t w = tail_.fetch_add(kOne, std::memory_order_acq_rel);
    if (w & kClosedBit) return Push::kClosed;
    Chunk* c = ChunkOf(w);
    const uint32_t i = CountOf(w);
    if (i < static_cast<uint32_t>(kSlots)) {
      Slot& s = c->At(static_cast<int32_t>(i));
      s.tick = item.enqueueTick;
      // Sequentially consistent: ordered before the caller's look at the sleeping workers.
      s.task.store(item.task, std::memory_order_seq_cst);
      return Push::kQueued;
    }
    const Push r = AdvanceTail(c);
    if (r != Push::kQueued) return r;
  }
}

TaskQueue::Push TaskQueue::AdvanceTail(Chunk* c) {
  // This submitter holds one of c's full-chunk references from its add on the tail word on.
  Chunk* next = c->next.load(std::memory_order_acquire);
  if (!next) {
    Chunk* fresh = NewChunk();
    if (!fresh) {
      LeaveFullChunk(c);
      return Push::kNoMemory;
    }
    fresh->seq = c->seq + 1;
    if (c->next.compare_exchange_strong(next, fresh, std::memory_order_seq_cst, std::memory_order_acquire)) {
      next = fresh;
    } else {
      Recycle(fresh);  // another submitter linked one first; nobody saw this one
    }
  }
  uint64_t cur = tail_.load(std::memory_order_acquire);
  while (ChunkOf(cur) == c && !(cur & kClosedBit)) {
    if (tail_.compare_exchange_weak(cur, WordOf(next), std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      // Every add on the tail word while it named c is now known: those past the slots are
      // the references still to be dropped, and the tail's own bias goes.
      c->refs.fetch_add(static_cast<int64_t>(CountOf(cur)) - kSlots - kTailBias, std::memory_order_acq_rel);
      break;
    }
  }
  const bool closed = ChunkOf(cur) == c && (cur & kClosedBit);
  Unref(c);
  return closed ? Push::kClosed : Push::kQueued;
}

void TaskQueue::LeaveFullChunk(Chunk* c) {
  // Take this submitter's add back while the tail word still names c, so a run of failed
  // allocations cannot push the count over its bits; once the word moved on, the add was
  // counted and the reference is dropped instead.
  uint64_t cur = tail_.load(std::memory_order_acquire);
  while (ChunkOf(cur) == c && !(cur & kClosedBit) && CountOf(cur) > static_cast<uint32_t>(kSlots)) {
    if (tail_.compare_exchange_weak(cur, cur - kOne, std::memory_order_acq_rel, std::memory_order_acquire))
      return;
  }
  Unref(c);
}

TaskQueue::Push TaskQueue::PushFront(const THRDTaskItem& item) {
  {
    WorkLockHold h(&head_lock_);
    if (closed_) return Push::kClosed;
    try {
      urgent_.push_back(item);
    } catch (const std::bad_alloc&) {
      return Push::kNoMemory;
    }
    urgent_pushes_.fetch_add(1, std::memory_order_relaxed);
  }
  // A worker that looks for work after announcing its sleep takes this lock too, so either it
  // finds the task or the caller finds it announced.
  return Push::kQueued;
}

void TaskQueue::StepHeadChunkLocked(Chunk* next) {
  Chunk* old = head_chunk_;
  head_chunk_ = next;
  head_idx_ = 0;
  Unref(old);
}

ITask* TaskQueue::PopFront(bool* more) {
  WorkLockHold h(&head_lock_);
  if (closed_) return nullptr;
  ITask* task = nullptr;
  if (!urgent_.empty()) {
    task = urgent_.back().task;
    urgent_.pop_back();
  } else {
    if (head_idx_ == kSlots) {
      Chunk* next = head_chunk_->next.load(std::memory_order_acquire);
      if (!next) return nullptr;
      StepHeadChunkLocked(next);
    }
    task = head_chunk_->At(head_idx_).task.load(std::memory_order_acquire);
    if (!task) return nullptr;
    ++head_idx_;
  }
  if (more) *more = HeadPublishedLocked();
  return task;
}

bool TaskQueue::HeadPublishedLocked() {
  if (!urgent_.empty()) return true;
  Chunk* c = head_chunk_;
  int32_t i = head_idx_;
  if (i == kSlots) {
    c = c->next.load(std::memory_order_seq_cst);
    if (!c) return false;
    i = 0;
  }
  return c->At(i).task.load(std::memory_order_seq_cst) != nullptr;
}

bool TaskQueue::HasPending() {
  WorkLockHold h(&head_lock_);
  return HeadPublishedLocked();
}

void TaskQueue::Close() {
  WorkLockHold h(&head_lock_);
  if (closed_) return;
  closed_ = true;
  close_word_ = tail_.fetch_or(kClosedBit, std::memory_order_acq_rel);
}

bool TaskQueue::Closed() {
  WorkLockHold h(&head_lock_);
  return closed_;
}

int32_t TaskQueue::Size() {
  WorkLockHold h(&head_lock_);
  int32_t n = 0;
  AnyItemLocked([&n](const THRDTaskItem&) {
    ++n;
    return false;
  });
  return n;
}

std::vector<ITask*> TaskQueue::TakeAll() {
  WorkLockHold h(&head_lock_);
  std::vector<ITask*> tasks;
  for (auto it = urgent_.rbegin(); it != urgent_.rend(); ++it) tasks.push_back(it->task);
  urgent_.clear();
  // The end: every slot handed out before Close (or before now, on an open queue). A slot
  // handed out is written at once, so waiting for it is short.
  const uint64_t end = closed_ ? close_word_ : tail_.load(std::memory_order_acquire);
  Chunk* const endChunk = ChunkOf(end);
  const int32_t endIdx =
      CountOf(end) < static_cast<uint32_t>(kSlots) ? static_cast<int32_t>(CountOf(end)) : kSlots;
  while (head_chunk_->seq <= endChunk->seq) {
    const int32_t limit = head_chunk_ == endChunk ? endIdx : kSlots;
    for (; head_idx_ < limit; ++head_idx_) {
      Slot& s = head_chunk_->At(head_idx_);
      ITask* t;
      while (!(t = s.task.load(std::memory_order_acquire))) sched_yield();
      tasks.push_back(t);
    }
    if (head_chunk_ == endChunk) break;
    // A chunk before the end was moved past by the tail word, which links the next one first.
    StepHeadChunkLocked(head_chunk_->next.load(std::memory_order_acquire));
  }
  return tasks;
}

}  // namespace kernova
