// CWBDService: the conference service that relays data reliably (media type 32). It relays
// data messages and relayed connection tests from one member to the others and runs the floor
// (the one member at a time that may draw or write). Members on a TCP kind get each message at once
// in the TCP framing; members on a UDP kind get it through their repeat queue (CPackageList),
// which repeats the head message until they acknowledge it; a member whose queue reaches its
// bound (kPackageListMaxEntries, kPackageListMaxBytes) leaves as a failed member does, the others
// are not touched. Messages from a UDP member are acknowledged at once and dropped when they
// repeat one already relayed.
//
// Threads: OnPacket runs on the sending member's channel thread, the repeat thread beside it.
// The relay sequence and the queueing of one message are done under one lock, so every member
// receives the relayed messages in sequence order; the floor state has a lock of its own,
// taken before that one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/mutex.h"
#include "util_thread.h"
#include "velcona/package_list.h"
#include "velcona/service.h"

namespace velcona {

// How often the repeat thread looks at the head of every UDP member's queue.
constexpr uint32_t kRepeatCycleMs = 5;
static_assert(kRepeatCycleMs < kRepeatStepMs, "the cycle must be finer than the repeat schedule");

// Floor subtypes (the second value of a floor message).
enum : uint32_t { kFloorGrant = 1, kFloorRelease = 2, kFloorRequest = 3 };

}  // namespace velcona

class CWBDService : public CConferenceService {
 public:
  CWBDService() = default;
  // Stops the repeat thread (CUtilThread::kDestructorStopMs), then the base frees the rest.
  ~CWBDService() override;

  // Ends the repeat thread before the member list goes.
  void Stop() override;
  // By the frame's message type: 2 data, 21, 43 and 51 acknowledgements, 30 floor, 31 test;
  // anything else, and frames without data, are ignored.
  void OnPacket(CCFMember* member, const P2PDataFrame* frame) override;
  // As the base, then the removed member's floor is released.
  void RemoveMember(const char16_t* user_id) override;
  // As the base, then the member's floor is released.
  void OnMemberLeft(CCFMember* member) override;
  using CConferenceService::OnMemberLeft;
  // As the base; then the conference owner, once connected, takes a free floor (nothing is
  // sent).
  void OnMemberJoined(CCFMember* member) override;
  using CConferenceService::OnMemberJoined;

  // The member gives up the floor: when it holds it, a connected pending requester gets it,
  // else every member hears that the floor is free; a pending request of the member is
  // forgotten.
  void ReleaseFloorOf(CCFMember* member);
  // Starts the repeat thread unless it runs.
  void StartRepeater();
  // One pass of the repeat thread: a member whose queue refused a package leaves, then the head
  // of every connected UDP member's queue. False when the service is stopped or has no member
  // list (the thread then ends).
  bool RepeatOnce();

  uint16_t floor_holder();
  uint16_t pending_requester();
  // The sequence the next relayed message gets.
  uint32_t next_sequence();

  // ---- For tests
  // The floor as the test sets it up.
  void SetFloorForTesting(uint16_t holder, uint16_t pending);
  // No repeat thread: the test drives RepeatOnce itself.
  void SetManualRepeatForTesting(bool manual) { manual_repeat_.store(manual); }

 private:
  struct Incoming;
  struct RepeatState;

  // The common start of data, test and floor messages: the message parsed in the sender's
  // framing with the expected type, its sender known and a UDP sender's repeat detected.
  // False when the message is dropped.
  bool Read(CCFMember& sender, const P2PDataFrame& frame, uint32_t expected, Incoming* in);
  void OnRelayed(CCFMember& sender, const P2PDataFrame& frame, uint32_t type);
  void OnAck(CCFMember& sender, const P2PDataFrame& frame);
  void OnFloor(CCFMember& sender, const P2PDataFrame& frame);
  // The request of `sender` goes to the holder: at once on a TCP kind, else queued.
  void PassRequest(CCFMember& sender, CCFMember& holder) REQUIRES(floor_mu_);
  // The floor went from member `releasing` (nothing for 0): to the pending requester when it is
  // connected, else to nobody.
  void GrantPending(uint16_t releasing) REQUIRES(floor_mu_);
  // A floor message from `from` to everyone: TCP members at once, UDP members (the one named
  // included) through their queues.
  void BroadcastFloor(uint16_t from, uint32_t subtype) REQUIRES(floor_mu_);
  // The relay sequence of a new message (never 0, which no acknowledgement can name).
  uint32_t TakeSequence() REQUIRES(relay_mu_);
  static int RepeatProc(void* argument);
  // A member that fell behind its queue's bound: one log record, it leaves as a failed member
  // does, and its queue is emptied.
  void DropFallenBehind(CCFMember& member);

  zplat::Mutex floor_mu_ ACQUIRED_BEFORE(relay_mu_);
  uint16_t holder_ GUARDED_BY(floor_mu_) = 0;
  uint16_t pending_ GUARDED_BY(floor_mu_) = 0;

  zplat::Mutex relay_mu_;
  uint32_t next_sequence_ GUARDED_BY(relay_mu_) = 1;

  zplat::Mutex repeat_mu_;
  std::shared_ptr<RepeatState> repeat_state_ GUARDED_BY(repeat_mu_);
  CUtilThread repeat_thread_;
  std::atomic<bool> manual_repeat_{false};
};
