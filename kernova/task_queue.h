// The pending queue of a pool: a list of fixed-size chunks with one lock for the producers at
// the back and one for the workers at the front, so a submitter and a worker never wait for
// each other while the queue holds more than a few tasks. Urgent tasks enter at the front
// under both locks; walks over the whole queue take both locks too (head first, always).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "kernova/work_lock.h"

class ITask;

namespace kernova {

// One queued task. The pool holds one reference to the task while the item exists.
struct THRDTaskItem {
  ITask* task = nullptr;
  uint32_t enqueueTick = 0;  // tick when AddTask queued it
};

class TaskQueue {
 public:
  enum class Push { kQueued, kClosed, kNoMemory };

  TaskQueue();
  // Frees the chunks; tasks still queued are not released (take them with TakeAll first).
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  [[nodiscard]] Push PushBack(const THRDTaskItem& item);
  [[nodiscard]] Push PushFront(const THRDTaskItem& item);
  // The front task, or nullptr when the queue is empty or closed.
  ITask* PopFront();
  // Without a lock: true when a task was queued and not yet taken. A worker reads it before it
  // sleeps; seq_cst against the submitter's count, so one of the two always sees the other.
  bool HasPending() const {
    const uint64_t popped = popped_.load(std::memory_order_seq_cst);
    return pushed_.load(std::memory_order_seq_cst) != popped;
  }
  // From now on nothing enters or leaves except through TakeAll.
  void Close();
  bool Closed();
  // Exact count (both locks).
  int32_t Size();
  // True when pred holds for a queued item, front to back (both locks).
  template <typename Pred>
  bool AnyItem(Pred pred);
  // Empties the queue and hands back its tasks in order (both locks).
  std::vector<ITask*> TakeAll();

 private:
  static constexpr int32_t kSlots = 128;
  struct Slot {
    // Null until the item is written; a worker takes only slots whose task it sees.
    std::atomic<ITask*> task{nullptr};
    uint32_t tick = 0;
  };
  struct Chunk {
    Slot slots[kSlots];
    std::atomic<Chunk*> next{nullptr};
  };

  template <typename Pred>
  bool AnyItemLocked(Pred pred) REQUIRES(headLock_, tailLock_);
  Chunk* NewChunk();          // the spare chunk or a fresh one; nullptr when out of memory
  void Recycle(Chunk* chunk);  // a chunk no side can reach any more

  // Workers' end: the next slot to take is headChunk_->slots[headIdx_]. The head lock is
  // taken before the tail lock whenever both are held.
  alignas(64) WorkLock headLock_ ACQUIRED_BEFORE(tailLock_);
  Chunk* headChunk_ GUARDED_BY(headLock_);
  int32_t headIdx_ GUARDED_BY(headLock_) = 0;
  std::atomic<uint64_t> popped_{0};
  bool closedAtHead_ GUARDED_BY(headLock_) = false;

  // Submitters' end: the next slot to fill is tailChunk_->slots[tailIdx_].
  alignas(64) WorkLock tailLock_;
  Chunk* tailChunk_ GUARDED_BY(tailLock_);
  int32_t tailIdx_ GUARDED_BY(tailLock_) = 0;
  std::atomic<uint64_t> pushed_{0};
  bool closedAtTail_ GUARDED_BY(tailLock_) = false;

  // One emptied chunk kept for the submitters, so a steady stream allocates nothing.
  alignas(64) std::atomic<Chunk*> spare_{nullptr};
};

template <typename Pred>
bool TaskQueue::AnyItem(Pred pred) {
  WorkLockHold h(&headLock_);
  WorkLockHold t(&tailLock_);
  return AnyItemLocked(pred);
}

template <typename Pred>
bool TaskQueue::AnyItemLocked(Pred pred) {
  Chunk* c = headChunk_;
  int32_t i = headIdx_;
  for (;;) {
    const int32_t end = c == tailChunk_ ? tailIdx_ : kSlots;
    for (; i < end; ++i) {
      const Slot& s = c->slots[i];
      if (pred(THRDTaskItem{s.task.load(std::memory_order_relaxed), s.tick})) return true;
    }
    if (c == tailChunk_) return false;
    c = c->next.load(std::memory_order_relaxed);
    i = 0;
  }
}

}  // namespace kernova
