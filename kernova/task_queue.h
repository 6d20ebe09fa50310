// The pending queue of a pool. Normal tasks go to a list of fixed-size chunks that submitters
// fill without a lock: one atomic add on the tail word hands each submitter its own slot, so
// four threads submitting at once never queue up behind a mutex. Workers take tasks at the
// front under one lock. Urgent tasks, rare, wait in a stack of their own under that same lock
// and leave before every normal task, newest first: the order a single list gets when urgent
// tasks are put at its front and normal ones at its back.
//
// Chunk lifetime: a chunk is freed when the workers have left it and every submitter that
// reached it has let go. Submitters that found it full are counted in the tail word itself
// (its upper bits), so reaching the chunk and registering the reference is one atomic step.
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

  // What a spinning worker compares to learn that something was pushed since it looked.
  struct Stamp {
    uint64_t tail = 0;
    uint64_t urgent = 0;
  };

  TaskQueue();
  // Frees the chunks; tasks still queued are not released (take them with TakeAll first).
  // No push may be running any more.
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Lock-free for the submitter (a chunk is allocated once per kSlots pushes).
  [[nodiscard]] Push PushBack(const THRDTaskItem& item);
  // Under the front lock.
  [[nodiscard]] Push PushFront(const THRDTaskItem& item) EXCLUDES(head_lock_);
  // The front task, or nullptr when the queue is empty or closed. A task whose submitter has
  // its slot but has not written it yet counts as not there (that submitter then does its own
  // wake-up check). With more: whether another task is ready behind the one taken.
  ITask* PopFront(bool* more = nullptr) EXCLUDES(head_lock_);
  // Whether PopFront would find a task now (front lock). Sequentially consistent against the
  // submitters' publishing stores: a worker that announced it sleeps and then finds nothing is
  // seen as asleep by the submitter whose task it missed.
  bool HasPending() EXCLUDES(head_lock_);
  // Without a lock: changes with every push.
  Stamp CurrentStamp() const {
    return {tail_.load(std::memory_order_relaxed), urgent_pushes_.load(std::memory_order_relaxed)};
  }
  bool ChangedSince(const Stamp& s) const {
    const Stamp now = CurrentStamp();
    return now.tail != s.tail || now.urgent != s.urgent;
  }
  // From now on nothing enters or leaves except through TakeAll.
  void Close() EXCLUDES(head_lock_);
  bool Closed() EXCLUDES(head_lock_);
  // Count of the queued tasks whose submitters have finished writing them (front lock).
  int32_t Size() EXCLUDES(head_lock_);
  // True when pred holds for a queued item, front to back (front lock).
  template <typename Pred>
  bool AnyItem(Pred pred) EXCLUDES(head_lock_);
  // Empties the queue and hands back its tasks in order (front lock). On a closed queue this
  // includes every push that got in before Close, waiting for any still being written.
  std::vector<ITask*> TakeAll() EXCLUDES(head_lock_);

 private:
  static constexpr int32_t kSlots = 128;
  struct Slot {
    // Null until the item is written; a worker takes only slots whose task it sees.
    std::atomic<ITask*> task{nullptr};
    uint32_t tick = 0;  // written before the task, read only after it is seen
  };
  // Slots taken one after the other lie on different cache lines (kLines apart), so submitters
  // filling neighbouring slots at the same moment do not fight over one line.
  static constexpr int32_t kPerLine = 64 / static_cast<int32_t>(sizeof(Slot));
  static constexpr int32_t kLines = kSlots / kPerLine;
  static_assert(kSlots % kPerLine == 0, "whole cache lines of slots");
  struct alignas(64) Chunk {
    Slot& At(int32_t i) { return slots[(i % kLines) * kPerLine + i / kLines]; }
    Slot slots[kSlots];
    std::atomic<Chunk*> next{nullptr};
    // Workers' reference (one) plus the submitters that found the chunk full; kTailBias
    // stands for the tail word while it still points here.
    std::atomic<int64_t> refs{0};
    uint64_t seq = 0;  // position in the list, for TakeAll's end test
  };

  // The tail word: the chunk being filled, the closed flag in the pointer's lowest bit (chunks
  // are 64-byte aligned) and in the top 16 bits the number of submitters that took a slot
  // number in it (slot numbers from kSlots on mean "full").
  static constexpr int kCountShift = 48;
  static constexpr uint64_t kOne = uint64_t{1} << kCountShift;
  static constexpr uint64_t kClosedBit = 1;
  static constexpr uint64_t kPtrMask = (kOne - 1) & ~uint64_t{63};
  // Large enough that the submitters who let go of a full chunk before its tail word moved on
  // can never bring the count to zero early (they are fewer than the count field holds).
  static constexpr int64_t kTailBias = int64_t{1} << 40;
  static_assert(kSlots < (1 << 15), "slot numbers and full-chunk arrivals share 16 bits");
  static Chunk* ChunkOf(uint64_t w) { return reinterpret_cast<Chunk*>(w & kPtrMask); }
  static uint32_t CountOf(uint64_t w) { return static_cast<uint32_t>(w >> kCountShift); }
  static uint64_t WordOf(Chunk* c) { return reinterpret_cast<uint64_t>(c); }

  template <typename Pred>
  bool AnyItemLocked(Pred pred) REQUIRES(head_lock_);
  bool HeadPublishedLocked() REQUIRES(head_lock_);
  // The submitter found chunk c full: link (or find) the next chunk and move the tail word on.
  // kQueued means "try again on the new tail".
  Push AdvanceTail(Chunk* c);
  // A submitter that found c full and gave up without moving the tail word on.
  void LeaveFullChunk(Chunk* c);
  // Moves the front to the next chunk and drops the workers' reference to the old one.
  void StepHeadChunkLocked(Chunk* next) REQUIRES(head_lock_);
  void Unref(Chunk* c);
  Chunk* NewChunk();           // the spare chunk or a fresh one; nullptr when out of memory
  void Recycle(Chunk* chunk);  // a chunk no side can reach any more

  // Workers' end: the next slot to take is head_chunk_->At(head_idx_).
  alignas(64) WorkLock head_lock_;
  Chunk* head_chunk_ GUARDED_BY(head_lock_);
  int32_t head_idx_ GUARDED_BY(head_lock_) = 0;
  std::vector<THRDTaskItem> urgent_ GUARDED_BY(head_lock_);  // newest last, taken first
  bool closed_ GUARDED_BY(head_lock_) = false;
  uint64_t close_word_ GUARDED_BY(head_lock_) = 0;  // the tail word as Close found it
  std::atomic<uint64_t> urgent_pushes_{0};

  // Submitters' end.
  alignas(64) std::atomic<uint64_t> tail_{0};

  // One emptied chunk kept for reuse, so a steady stream allocates nothing.
  alignas(64) std::atomic<Chunk*> spare_{nullptr};
};

template <typename Pred>
bool TaskQueue::AnyItem(Pred pred) {
  WorkLockHold h(&head_lock_);
  return AnyItemLocked(pred);
}

template <typename Pred>
bool TaskQueue::AnyItemLocked(Pred pred) {
  for (auto it = urgent_.rbegin(); it != urgent_.rend(); ++it)
    if (pred(*it)) return true;
  // Chunks from the front on stay alive while the front lock is held: the workers' reference
  // to each is dropped only under it. Unwritten slots are skipped.
  int32_t i = head_idx_;
  for (Chunk* c = head_chunk_; c; c = c->next.load(std::memory_order_acquire), i = 0) {
    for (; i < kSlots; ++i) {
      const Slot& s = c->At(i);
      if (ITask* t = s.task.load(std::memory_order_acquire)) {
        if (pred(THRDTaskItem{t, s.tick})) return true;
      }
    }
  }
  return false;
}

}  // namespace kernova
