// The data relay's repeat queues. A CPackage is one relayed message in the UDP framing, shared
// by every member that must receive it; a CPackageList is one member's queue of packages that
// wait for that member's acknowledgement. Only the head of a queue is ever sent: it goes out at
// once, then again at growing intervals until the member acknowledges it or it was sent
// kRepeatMaxSends times, and everything behind it waits.
//
// Threads: packages are reference-counted with atomic counts and freed by whoever drops the
// last reference. A list is used by the service's message handlers (channel threads: adding,
// acknowledging) and by its repeat thread (TakeDueHead) under the list's own lock; the send
// itself happens outside that lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "platform/mutex.h"
#include "platform/ref.h"

namespace velcona {

// The k-th repetition of a package waits more than k times this: a member on a lossy path gets
// the first repeats quickly, one that went quiet is not flooded.
constexpr uint32_t kRepeatStepMs = 500;
// A package is sent at most this often (the last repeat about 27.5 s after the first send),
// then dropped unacknowledged.
constexpr uint32_t kRepeatMaxSends = 11;
static_assert(kRepeatStepMs * (kRepeatMaxSends - 1) * kRepeatMaxSends / 2 == 27500,
              "the repeats of one package span about 27.5 s");
// A member that keeps its channel alive but never acknowledges would make the relay keep every
// message for it: past either bound its queue takes nothing more and the member is dropped as
// failed. A member that keeps up holds a few packages; these leave room for bursts.
constexpr size_t kPackageListMaxEntries = 1024;
constexpr size_t kPackageListMaxBytes = size_t{4} << 20;

}  // namespace velcona

class CPackage {
 public:
  // A package of that sequence with a zeroed room of `room` bytes, which the creator fills
  // (buffer, set_length) before it shares the package. Created with one reference, owned by
  // the creator.
  CPackage(uint32_t sequence, size_t room);
  CPackage(const CPackage&) = delete;
  CPackage& operator=(const CPackage&) = delete;

  // The new count.
  int AddRef();
  // The new count; the package deletes itself at 0.
  int Release();

  uint32_t sequence() const { return sequence_; }
  const uint8_t* data() const { return data_; }
  size_t length() const { return length_; }
  uint8_t* buffer() { return data_; }
  size_t room() const { return room_; }
  // The message's length in the room (at most the room).
  void set_length(size_t length) { length_ = length < room_ ? length : room_; }

  // Packages alive in the process (tests check that every one is freed).
  static int LiveCountForTesting() { return live_.load(); }

 protected:
  virtual ~CPackage();

 private:
  const uint32_t sequence_;
  const size_t room_;
  uint8_t* const data_;
  size_t length_ = 0;
  std::atomic<int> refs_{1};
  static inline std::atomic<int> live_{0};
};

class CPackageList {
 public:
  CPackageList() = default;
  ~CPackageList() { Clear(); }
  CPackageList(const CPackageList&) = delete;
  CPackageList& operator=(const CPackageList&) = delete;

  // Appends the package, holding one reference of its own; a null package is ignored (true).
  // False when the package would take the queue past kPackageListMaxEntries or
  // kPackageListMaxBytes: nothing is added and the list is marked full until TakeFull or Clear.
  bool Add(CPackage* package);
  // Releases every entry and forgets a full mark.
  void Clear();
  // True once after the list refused a package: the owner then drops the member.
  bool TakeFull();
  // Drops the first entry with that sequence; true when one was found. Sequence 0 finds none.
  bool Remove(uint32_t sequence);
  // Looks at the head only, at the tick count now: a head already sent kRepeatMaxSends times
  // is dropped; otherwise a head never sent, or whose last send is more than (sends x
  // kRepeatStepMs) ago, is counted as sent and handed out (with a reference) for its member to
  // send (CCFMember::RepeatHead). Empty when nothing is due.
  zplat::Ref<CPackage> TakeDueHead();

  size_t Size();
  // The sequences in queue order (tests).
  std::deque<uint32_t> SequencesForTesting();

 private:
  // One member's copy of the schedule: the same package repeats on its own clock for each
  // member that waits for it.
  struct Entry {
    zplat::Ref<CPackage> package;
    uint32_t sends = 0;
    uint32_t last_send_tick = 0;
  };

  zplat::Mutex mu_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;  // the queued messages' lengths
  bool full_ GUARDED_BY(mu_) = false;
};
