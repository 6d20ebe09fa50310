// CP2PChannel: one way of carrying a session's traffic between two peers, and the vocabulary
// that every channel shares: the channel kinds (whose number is also the level: lower is
// better), log names, candidate slots with their flag words, channel states and the events a
// channel raises to its owner.
//
// Owners (the session object, a conference member connection) drive a channel from their own
// threads; the channel raises events on its own worker threads. An owner must not destroy a
// channel from inside its callback. Channels made with std::make_shared are kept alive by their
// own workers until those end, so a worker that outlives its stop bound never touches freed
// memory; the owner stops a channel before it lets it go.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/mutex.h"
#include "velcona/wire.h"

namespace velcona {

// ---- Kinds

enum : int {
  kKindRawUdp = 1,
  kKindTcp = 2,
  kKindIceTcp = 3,
  kKindIceLocal = 4,
  kKindIceTraversal = 5,
  kKindIceRelayTcp = 6,
  kKindIceRelayUdp = 7,
  kKindIceRelayHttp = 8,
  kFirstKind = kKindRawUdp,
  kLastKind = kKindIceRelayHttp,
};

enum : int { kFamilyRawUdp = 1, kFamilyPlainTcp = 2, kFamilyRtpCandidates = 3 };
enum : int { kTransportUdp = 1, kTransportTcp = 2, kTransportHttp = 4 };
enum : int { kCandidateNone = 0, kCandidateLocal = 1, kCandidateTraversal = 2, kCandidateRelay = 3 };

struct ChannelKindInfo {
  int kind;
  const char* suffix;  // log name suffix
  int family;
  int transport;       // kTransport* bit
  int candidate_type;  // kCandidate*
};
// The row of a kind, or nullptr outside 1..8.
const ChannelKindInfo* FindKind(int kind);
// True for kinds 2, 3, 6 and 8, whose traffic uses the TCP framing.
bool IsTcpKind(int kind);

// Side byte of a channel: the hosting side of a conference link writes "h" names.
enum : uint8_t { kSideSession = 0, kSideHosting = 1 };
// End role byte: the end that gathers its own candidate and answers, or the end that tests the
// other's candidate.
enum : uint8_t { kRoleGathering = 1, kRoleTesting = 2 };

// "m-<suffix>" or "h-<suffix>" into `name`; false (name unchanged) for a kind outside 1..8.
bool FormatChannelName(int kind, uint8_t side, char (&name)[128]);

// ---- Slots

enum : uint32_t {
  kSlotGathering = 0x1,
  kSlotGathered = 0x2,
  kSlotGatherFailed = 0x4,
  kSlotTesting = 0x8,
  kSlotTestPassed = 0x10,
  kSlotTestFailed = 0x20,
  kSlotActive = 0x80,
  kSlotFailedOther = 0x100,  // never set by the channels; counted as failed
  kSlotClosed = 0x200,       // disabled or closed
};
// Bits that make one end of a kind count as failed.
constexpr uint32_t kSlotFailureBits = kSlotGatherFailed | kSlotTestFailed | kSlotFailedOther | kSlotClosed;

}  // namespace velcona

// One end of one kind, as handed to an owner with an event (a copy, valid during the callback).
struct P2PCandidateSlot {
  uint32_t flags;
  int32_t answer;  // the UDP channel's binding answer
  P2PCandidate cand;
};

namespace velcona {

enum : int { kStateReset = 0, kStateInitialised = 1, kStateActive = 2, kStateDisabled = 3 };

// ---- Events

enum : int {
  kEventGather = 0,      // code 0 gathered; -1, 1 or 6 failed; data: the local slot
  kEventTest = 1,        // code 0 passed; -1, 1 or 7 failed; data: the local slot
  kEventData = 2,        // code 0; data: a P2PDataFrame
  kEventRelayTimer = 3,  // code 1; no data
  kEventSocketError = 4, // code -1; data: the local slot
  kEventSilence = 5,     // code 0; data: a number (TCP channels: their kind), not a pointer
};

}  // namespace velcona

// A received frame, in place in the channel's buffer, valid only during the callback.
struct P2PDataFrame {
  int kind;
  int type;    // low 7 bits of the first word
  int length;  // the whole frame, head included
  const uint8_t* data;
};

using P2PChannelCallback = void (*)(int code, int event, void* data, void* user);

namespace velcona {

// A relay that the session library allocated: address, port, relay session id and the
// transports it offers (kTransport* bits; 7 for all).
struct P2PRelayInfo {
  char ip[128];
  uint16_t port;
  char sid[128];
  int32_t transport;
};

}  // namespace velcona

// ---- The interface, in its slot order

class CP2PChannel : public std::enable_shared_from_this<CP2PChannel> {
 public:
  CP2PChannel() = default;
  CP2PChannel(const CP2PChannel&) = delete;
  CP2PChannel& operator=(const CP2PChannel&) = delete;

  virtual ~CP2PChannel();
  // Stores the callback and its user pointer; 1.
  virtual int Init(P2PChannelCallback callback, void* user);
  // Forgets the callback, end role back to gathering, both ticks 0.
  virtual void Stop();
  // How many times the channel was initialised; a stop decided for the channel as it was then
  // runs only while this is unchanged (StopIfUnchanged).
  uint64_t generation() const { return generation_.load(); }
  // Stops the channel unless it was initialised again since `generation` was read, or `still`
  // (checked first) says no; an Init waits meanwhile, so a channel set up again after the
  // decision is never stopped by it.
  void StopIfUnchanged(uint64_t generation, const std::function<bool()>& still) EXCLUDES(restart_mu_);
  // State 3 and both flag words kSlotClosed; the workers end at their next check.
  virtual void Disable(int kind) = 0;
  // 1 when the kind's state is 3.
  virtual int IsDisabled(int kind) = 0;
  virtual void CloseLocal(int kind) = 0;
  // Local flags AND kSlotClosed; 1 for a kind not served.
  virtual int IsLocalClosed(int kind) = 0;
  virtual void CloseRemote(int kind) = 0;
  virtual int IsRemoteClosed(int kind) = 0;
  // Ignored for a disabled kind; else both ticks now, state 2, both flag words kSlotActive and
  // the keepalive starts.
  virtual void Activate(int kind) = 0;
  // 1 when the state is 2.
  virtual int IsActive(int kind) = 0;
  // 0 for a kind not served or disabled, or when both ends carry a failure bit; else 1.
  virtual int IsUsable(int kind) = 0;
  virtual int GetSlotCount() = 0;
  // 1 when active, or not disabled and either end has passed its test.
  virtual int IsTestOk(int kind) = 0;
  virtual P2PCandidate GetLocalCandidate(int kind) = 0;
  virtual void SetLocalCandidate(const P2PCandidate& candidate, int kind) = 0;
  virtual P2PCandidate GetRemoteCandidate(int kind) = 0;
  virtual void SetRemoteCandidate(const P2PCandidate& candidate, int kind) = 0;
  virtual void SetSlotValue(int value, int kind) = 0;
  virtual int GetSlotValue(int kind) = 0;
  // 1 started or already running, 0 failed.
  virtual int StartGather(int kind) = 0;
  // 1 started or already running, 0 nothing to test.
  virtual int StartTest(int kind) = 0;
  // Bytes sent, or -1 (a result of 0 or less is a failure).
  virtual int Send(const uint8_t* data, int length, int seconds) = 0;

  uint8_t side() const { return side_.load(); }
  // Set by whoever builds a hosting-side link before Init.
  void set_side(uint8_t side) { side_.store(side); }
  uint8_t end_role() const { return end_role_.load(); }
  void set_end_role(uint8_t role) { end_role_.store(role); }

 protected:
  // Calls the owner's callback unless Stop has forgotten it; never under a lock of the channel
  // (each class with locks of its own hides this with a form that names them).
  void Raise(int code, int event, void* data) EXCLUDES(callback_mu_, stop_mu_);
  // A reference that keeps the channel alive for one of its workers (empty when the channel is
  // not shared-owned).
  std::shared_ptr<void> KeepAlive() { return weak_from_this().lock(); }

  std::atomic<uint8_t> side_{velcona::kSideSession};
  std::atomic<uint8_t> end_role_{velcona::kRoleGathering};
  std::atomic<uint32_t> last_send_tick_{0};
  std::atomic<uint32_t> last_recv_tick_{0};
  // Held by each class's Stop from its start to its end: two stops may come at once (an owner
  // closing while a channel that lost its last kind is stopped on the release thread).
  zplat::Mutex stop_mu_;

 private:
  // Held across a decided stop (StopIfUnchanged) and by Init to count itself, taken before the
  // stop lock. Reading the count takes no lock: a channel's own worker may read it while the
  // release thread stops that channel.
  zplat::Mutex restart_mu_ ACQUIRED_BEFORE(stop_mu_);
  std::atomic<uint64_t> generation_{0};
  zplat::Mutex callback_mu_;
  P2PChannelCallback callback_ GUARDED_BY(callback_mu_) = nullptr;
  void* user_ GUARDED_BY(callback_mu_) = nullptr;
};
