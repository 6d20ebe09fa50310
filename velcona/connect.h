// CP2PConnect: the session object the client holds for one media session with one peer, or for
// its part in a hosted conference. It owns one channel of each working class (direct TCP kind 3,
// UDP kinds 4, 5 and 7, relay TCP kind 6), reports to the client through one callback and talks
// to the peer only through the session library.
//
// Lifetime: made by the exports with one reference (the client's), registered in the session
// registry by session id, which hands it the way out of the registry and the registry of
// conference services (P2PSessionHome). Creating it again with the same session record hands out the same
// object WITHOUT a new reference, so the client releases it once. The last Release closes it,
// takes it out of the registry and deletes it. Lookups take a reference of their own
// (TryAddRef), so a handler never runs on an object that another thread frees meanwhile.
//
// Threads: called on the client's threads, the module's timer-queue thread (sweep, relay timer)
// and the channels' threads (events). Flags and counters are atomics; the texts, records and
// channel pointers are guarded by `mu_`, which is never held across a channel, session-library
// or client call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/timer_queue.h"
#include "velcona/channel.h"
#include "velcona/channel_set.h"
#include "velcona/media_result.h"
#include "velcona/velcona.h"

class CP2PConnect;
class CP2PService;
class CP2PServices;

namespace velcona {

// A session that has not got both accepted and an active channel this long after its last
// start is ended by the sweep: five minutes covers a user who lets the call ring and the slowest
// path to a relay.
constexpr uint32_t kSessionTimeoutMs = 300000;
// Peer ids are kept to this many units plus the terminating zero.
constexpr size_t kPeerIdUnits = 64;
// The local address as the session library reports it.
constexpr size_t kLocalIpBytes = 20;
// While nothing is active the caller waits this long for a local channel before it asks for a
// relay, unless a connection test has already passed.
constexpr uint32_t kRelayWaitMs = 5000;
// The relay timer re-checks the relay decision once a second until a relay was asked for.
constexpr uint32_t kRelayTimerMs = 1000;

// The channels every new session gets; nullptr restores the real ones.
void SetChannelFactoryForTesting(P2PChannelFactory factory);

// What the session registry hands a session when it adds it, as an event loop hands a handle its
// loop: how the session leaves the registry in its last Release, and where its conference
// sessions find the registry of conference services (made when missing). A session never looks
// them up itself.
struct P2PSessionHome {
  std::function<void(CP2PConnect*)> leave;
  std::function<std::shared_ptr<CP2PServices>()> services;
};

// Conference flag of a session: made by VCNA_CreateConnect or by VCNA_CreateVelcona.
enum : int32_t { kPeerSession = 0, kConferenceSession = 1 };
enum : uint8_t { kRoleNone = 0, kRoleCaller = 1, kRoleCallee = 2 };
enum : int32_t { kRelayNone = 0, kRelayRequested = 1, kRelayStarted = 2, kRelayFailed = 3 };

}  // namespace velcona

class CP2PConnect final : public IVelcona {
 public:
  // Closed, one reference, start tick now, the channels made and initialised with the session's
  // channel callback; UDP kind 7 disabled.
  explicit CP2PConnect(int32_t conference);

  int32_t AddRef() override;
  int32_t Release() override;
  void Init(const P2PServerInfo* server, P2PConnectCallback callback, void* user) override;
  int32_t Start(const char16_t* id) override;
  int32_t OnIncoming(const char16_t* peer_id, const MediaSessionRequest* request) override;
  int32_t Accept() override;
  int32_t Terminate(int32_t reason, const char16_t* reason_text) override;
  int32_t RequestRelay() override;
  int32_t DisableChannel(int32_t kind) override;
  int32_t Send(const uint8_t* data, int32_t length, int32_t seconds) override;
  void Close() override;
  int32_t SendConferenceAction(intptr_t action) override;

  // A reference for a lookup: true and one more reference, or false when the count has already
  // reached 0 (the object is on its way out and must not be used).
  [[nodiscard]] bool TryAddRef();
  // Exact comparison with the session id of the session's record; `key` is read up to its zero
  // or 100 units.
  bool HasSessionId(const char16_t* key);
  // Replaces the session record by a deep copy (the old copy's owned parts freed first): false
  // when the copy failed (the session then holds an empty record).
  bool SetSessionInfo(const __WRVS_MEDIA_SESSIONINFO& info);
  // At most kPeerIdUnits - 1 units of `id`.
  void SetPeerId(const char16_t* id);
  bool IsConference() const { return conference_ != velcona::kPeerSession; }
  // The registry that added the session hands it its home (see P2PSessionHome).
  void SetHome(velcona::P2PSessionHome home);

  // Due for the time-out: open, not both accepted and active, and more than kSessionTimeoutMs
  // since the start tick at `now`.
  bool IsTimedOut(uint32_t now);
  // Ends a session that did not connect: sends the terminate record with reason 4 and
  // "connect-timeout" (accepted) or "accept-timeout"; when the session library refuses it and a
  // callback is set, the session closes and the client gets event 11 with that record. When the
  // library takes it, the session stays as it is and waits for the library's own message.
  void TerminateOnTimeout();

  // A media operation routed to this session: the handler's result, or kNotHandled when no
  // handler takes its type.
  int32_t OnMediaOperate(const VCNS_MEDIA_OPERATE& op);
  // The callback of the session's channels (user: the session).
  static void OnChannelEvent(int code, int event, void* data, void* user);

  // Observation for tests.
  int32_t relay_state() const { return relay_state_.load(); }
  bool RelayTimerRunningForTesting() const { return relay_timer_.load() != 0; }
  int32_t closed() const { return closed_.load(); }
  int32_t accepted() const { return accepted_.load(); }
  int32_t active_kind() const { return active_kind_.load(); }
  uint8_t role() const { return role_.load(); }
  uint32_t start_tick() const { return start_tick_.load(); }
  int32_t RefCountForTesting() const { return refs_.load(); }
  void SetActiveKindForTesting(int32_t kind) { active_kind_.store(kind); }
  void SetAcceptedForTesting(int32_t accepted) { accepted_.store(accepted); }
  void GetPeerId(char16_t (&out)[velcona::kPeerIdUnits]);
  void GetLocalIp(char (&out)[velcona::kLocalIpBytes]);
  __WRVS_MEDIA_SESSIONINFO SessionHeadForTesting();
  velcona::P2PChannels ChannelsForTesting();

 private:
  ~CP2PConnect() override;

  // The channel that serves `kind`, or none.
  std::shared_ptr<CP2PChannel> ChannelForKind(int32_t kind);
  // The session's channels as they are now.
  velcona::P2PChannels Channels();
  // Calls the client's callback, when one is set, without holding `mu_`.
  void Notify(int32_t code, int32_t event, const void* data) EXCLUDES(mu_);
  void SetEndRoles(uint8_t tcp, uint8_t udp, uint8_t relay);
  // The terminate record for this session (peer id, session id, reason, text for reason 4).
  void FillTerminate(uint8_t reason, const char16_t* text, WRVS_MEDIA_TERMINATE* out);
  // Accepted at once; asks the service registry for this conference's service.
  int32_t StartConference(const char16_t* id);
  // Sends the session request (peer id, a deep copy of the session record): the library's result.
  int32_t StartPeerSession();
  bool HasCallback();
  std::shared_ptr<velcona::P2PChannelOps> Ops();
  // The session id as narrow text (at most 127 bytes).
  void SessionIdText(char (&out)[128]);

  // Media operations.
  void OnStartResult(int32_t result, const void* data);
  int32_t OnSendTMInfoResult(int32_t result, const MediaTMInfoRequest& request);
  int32_t OnActiveChannelResult(int32_t result, const MediaTMInfoRequest& request);
  void OnRelayResult(int32_t result, const WRVS_MEDIA_RELAYRESULT* record);
  bool ApplyRelayResult(const velcona::P2PRelayInfo& relay);
  void OnSessionRefresh(const MediaSessionRequest& record);
  void OnRemoteCandidate(const MediaTMInfoRequest& request);
  void OnRemoteActivation(const MediaTMInfoRequest& request);
  // Unanswered incoming sessions hold one of the process's slots (incoming_slots.h) from
  // OnIncoming until Accept, Terminate, Close or the session's end (the caller's terminate, the
  // sweep's time-out). Past the cap a session is refused at once: it opens
  // nothing, sends a terminate of reason 4 "busy", closes and reports event 11.
  bool TakeIncomingSlot();
  void GiveIncomingSlot();
  void RefuseBusy();
  // Reports the session's end (event 11 with `record`) once per start: the session's own
  // terminate comes back from the session library after it was already reported here. Gives
  // back the incoming slot.
  void ReportEnd(const void* record);
  // Whether `sender` (the id the session library stamped on an operation of `type`) is the
  // session's peer; a stranger's first refused operation is logged.
  bool FromPeer(int32_t type, const char16_t* sender);
  // Sends the peer's candidate or activation request back accepted (0) or refused (5, 6).
  void AnswerTMInfo(const MediaTMInfoRequest& request, int32_t result);

  // Gathering: true when started.
  bool StartTcpGather();
  bool StartUdpGather();
  // Channel events.
  void OnGatherResult(int32_t code, const P2PCandidate& candidate);
  void OnTestResult(int32_t code, const P2PCandidate& candidate);
  void OnChannelLost(const P2PCandidate& candidate);
  // After a kind was disabled: a relay, or event 4 with 316 when no channel can work.
  void OnChannelFailed();
  // Disables the kind on its channel (selection.h: a channel left with no kind stops).
  void DisableKind(int32_t kind);
  // The own candidate in a request for the peer; false when it cannot be put in that form.
  bool FillCandidateRequest(const P2PCandidate& candidate, MediaTMInfoRequest* out);
  bool AnyChannelUsable();
  bool LocalChannelUsable();
  bool AnyTestSucceeded();

  // Relay: true when a relay was asked for.
  bool OpenRelay();
  void StartRelayTimer();
  void StopRelayTimer();
  void RelayTick();

  std::atomic<int32_t> active_kind_{0};
  std::atomic<int32_t> refs_{1};
  // The relay timer on the module's timer queue, 0 when none.
  std::atomic<zplat::TimerQueue::TimerId> relay_timer_{0};
  std::atomic<uint32_t> start_tick_;
  const int32_t conference_;
  std::atomic<int32_t> relay_state_{velcona::kRelayNone};
  std::atomic<int32_t> accepted_{0};
  std::atomic<int32_t> closed_{1};
  std::atomic<uint8_t> role_{velcona::kRoleNone};
  // Set while the session holds a slot of an unanswered incoming session.
  std::atomic<bool> holds_slot_{false};
  // Set once the session's end was reported to the client (event 11); cleared by a new start.
  std::atomic<bool> end_reported_{false};
  // Set once a repeated session request was logged.
  bool repeat_logged_ GUARDED_BY(mu_) = false;
  // Set while one thread asks for a relay, so that a session asks at most once.
  std::atomic<bool> relay_asking_{false};

  zplat::Mutex mu_;
  velcona::P2PChannels channels_ GUARDED_BY(mu_);
  __WRVS_MEDIA_SESSIONINFO session_ GUARDED_BY(mu_) = {};
  std::shared_ptr<CP2PService> service_ GUARDED_BY(mu_);
  velcona::P2PSessionHome home_ GUARDED_BY(mu_);
  P2PConnectCallback callback_ GUARDED_BY(mu_) = nullptr;
  void* user_ GUARDED_BY(mu_) = nullptr;
  char local_ip_[velcona::kLocalIpBytes] GUARDED_BY(mu_) = {};
  char16_t peer_id_[velcona::kPeerIdUnits] GUARDED_BY(mu_) = {};
  P2PServerInfo server_ GUARDED_BY(mu_) = {};
  // Senders whose operations were refused and logged; past the bound the rest are refused
  // without a record.
  static constexpr size_t kMaxLoggedStrangers = 16;
  std::vector<std::u16string> logged_strangers_ GUARDED_BY(mu_);
  std::u16string slot_caller_ GUARDED_BY(mu_);  // whose slot the session holds
};
