#include "kernova/task_queue.h"

#include <new>

namespace kernova {

TaskQueue::TaskQueue() {
  // One chunk always exists, so neither end ever sees a null chunk.
  headChunk_ = tailChunk_ = new Chunk();
}

TaskQueue::~TaskQueue() {
  for (Chunk* c = headChunk_; c;) {
    Chunk* next = c->next.load(std::memory_order_relaxed);
    delete c;
    c = next;
  }
  delete spare_.load(std::memory_order_relaxed);
}

TaskQueue::Chunk* TaskQueue::NewChunk() {
  if (Chunk* c = spare_.exchange(nullptr, std::memory_order_acq_rel)) return c;
  return new (std::nothrow) Chunk();
}

void TaskQueue::Recycle(Chunk* chunk) {
  for (Slot& s : chunk->slots) s.task.store(nullptr, std::memory_order_relaxed);
  chunk->next.store(nullptr, std::memory_order_relaxed);
  delete spare_.exchange(chunk, std::memory_order_acq_rel);
}

TaskQueue::Push TaskQueue::PushBack(const THRDTaskItem& item) {
  WorkLockHold lk(&tailLock_);
  if (closedAtTail_) return Push::kClosed;
  if (tailIdx_ == kSlots) {
    Chunk* c = NewChunk();
    if (!c) return Push::kNoMemory;
    // Linked before use: a worker that sees the link finds every slot of the old chunk filled.
    tailChunk_->next.store(c, std::memory_order_release);
    tailChunk_ = c;
    tailIdx_ = 0;
  }
  Slot& s = tailChunk_->slots[tailIdx_++];
  s.tick = item.enqueueTick;
  s.task.store(item.task, std::memory_order_release);
  pushed_.fetch_add(1, std::memory_order_seq_cst);
  return Push::kQueued;
}

TaskQueue::Push TaskQueue::PushFront(const THRDTaskItem& item) {
  WorkLockHold h(&headLock_);
  WorkLockHold t(&tailLock_);
  if (closedAtHead_) return Push::kClosed;
  if (headIdx_ == 0) {
    Chunk* c = NewChunk();
    if (!c) return Push::kNoMemory;
    c->next.store(headChunk_, std::memory_order_relaxed);
    headChunk_ = c;
    headIdx_ = kSlots;
  }
  // The slot before the head was taken already (or never used); both ends are locked, so it
  // can be written in place.
  Slot& s = headChunk_->slots[--headIdx_];
  s.tick = item.enqueueTick;
  s.task.store(item.task, std::memory_order_release);
  pushed_.fetch_add(1, std::memory_order_seq_cst);
  return Push::kQueued;
}

ITask* TaskQueue::PopFront() {
  WorkLockHold lk(&headLock_);
  if (closedAtHead_) return nullptr;
  if (headIdx_ == kSlots) {
    Chunk* next = headChunk_->next.load(std::memory_order_acquire);
    if (!next) return nullptr;
    // The submitters moved on to the next chunk before linking it: nobody else can reach this one.
    Recycle(headChunk_);
    headChunk_ = next;
    headIdx_ = 0;
  }
  ITask* task = headChunk_->slots[headIdx_].task.load(std::memory_order_acquire);
  if (!task) return nullptr;
  ++headIdx_;
  // Only the wake-up check reads it without the lock, and a stale value there merely sends
  // a worker round once more.
  popped_.store(popped_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  return task;
}

void TaskQueue::Close() {
  WorkLockHold h(&headLock_);
  WorkLockHold t(&tailLock_);
  closedAtHead_ = closedAtTail_ = true;
}

bool TaskQueue::Closed() {
  WorkLockHold lk(&headLock_);
  return closedAtHead_;
}

int32_t TaskQueue::Size() {
  WorkLockHold h(&headLock_);
  WorkLockHold t(&tailLock_);
  return static_cast<int32_t>(pushed_.load(std::memory_order_relaxed) - popped_.load(std::memory_order_relaxed));
}

std::vector<ITask*> TaskQueue::TakeAll() {
  WorkLockHold h(&headLock_);
  WorkLockHold t(&tailLock_);
  std::vector<ITask*> tasks;
  tasks.reserve(static_cast<size_t>(pushed_.load(std::memory_order_relaxed) - popped_.load(std::memory_order_relaxed)));
  AnyItemLocked([&tasks](const THRDTaskItem& item) {
    tasks.push_back(item.task);
    return false;
  });
  // Keep the tail chunk, emptied, as the one chunk of an empty queue.
  while (headChunk_ != tailChunk_) {
    Chunk* next = headChunk_->next.load(std::memory_order_relaxed);
    delete headChunk_;
    headChunk_ = next;
  }
  for (Slot& s : tailChunk_->slots) s.task.store(nullptr, std::memory_order_relaxed);
  headIdx_ = tailIdx_ = 0;
  popped_.store(pushed_.load(std::memory_order_relaxed), std::memory_order_seq_cst);
  return tasks;
}

}  // namespace kernova
