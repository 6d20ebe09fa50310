// CCFMember: one member of a hosted conference: its number, user id, state bits, its channels
// and the queue that carries forwarded media to it. It reports its channels' events to its
// service through the service interface (p2p_service.h).
//
// Threads: members are shared; whoever finds one keeps a reference while using it. Channel
// threads deliver events through OnChannelEvent, the sender thread sends queued frames.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "velcona/channel.h"
#include "velcona/channel_set.h"
#include "velcona/p2p_service.h"
#include "velcona/package_list.h"
#include "velcona/selection.h"

namespace velcona {

// User ids are read up to this many units (their zero included).
constexpr size_t kUserIdUnits = 100;

// Member state bits.
enum : int {
  kMemberInvited = 0x1,        // the session library took the invitation
  kMemberAccepted = 0x2,       // the member accepted it
  kMemberInviteFailed = 0x4,   // refused or failed
  kMemberEstablished = 0x8,    // the member's session is established
  kMemberDirectFailed = 0x20,  // every direct channel failed
  kMemberRelayRequested = 0x40,
  kMemberRelayFailed = 0x80,
  kMemberChannelActive = 0x100,
  kMemberLeft = 0x200,  // left or removed
};
// A member that adds itself has accepted and is established from the start.
constexpr int kMemberSelfAdded = kMemberAccepted | kMemberEstablished;
constexpr int kMemberGoneBits = kMemberInviteFailed | kMemberRelayFailed | kMemberLeft;

// Channel slots of a member: the TCP link (kind 3), UDP (kinds 4, 5 and 7), relay TCP (kind 6).
enum : int {
  kMemberLinkChannel = kTcpChannelSlot,
  kMemberUdpChannel = kUdpChannelSlot,
  kMemberRelayChannel = kRelayChannelSlot,
  kMemberChannelCount = kChannelSlots
};
// The slot that carries a kind, or -1 outside 3..7.
inline int MemberChannelSlot(int kind) { return ChannelSlotOfKind(kind); }

// Forwarded media waits here for a member whose link is slow; past this many frames new frames
// for that member are dropped, so one member that stopped reading costs the others nothing and
// holds at most this much memory (about two seconds of audio and video).
constexpr size_t kMemberQueueFrames = 64;

// The channels every new member gets (TCP link, UDP, relay TCP and their operations); nullptr
// restores the real ones.
void SetMemberChannelFactoryForTesting(P2PChannelFactory factory);

}  // namespace velcona

class CCFMember : public std::enable_shared_from_this<CCFMember> {
 public:
  CCFMember(uint16_t id, const char16_t* user_id);
  ~CCFMember();
  CCFMember(const CCFMember&) = delete;
  CCFMember& operator=(const CCFMember&) = delete;

  uint16_t id() const { return id_; }
  const std::u16string& user_id() const { return user_id_; }
  int flags() const { return flags_.load(); }
  void set_flags(int flags) { flags_.store(flags); }
  void add_flags(int bits) { flags_.fetch_or(bits); }
  bool IsGone() const { return (flags() & velcona::kMemberGoneBits) != 0; }
  bool IsLive() const { return !IsGone(); }
  // Live, established and with an active channel.
  bool IsConnected() const;
  int closed() const { return closed_.load(); }
  void set_closed(int closed) { closed_.store(closed); }
  int active_kind() const { return active_kind_.load(); }
  void set_active_kind(int kind) { active_kind_.store(kind); }

  // Readies the member for a (new) connection: open, nothing active, its channels stopped and
  // the missing ones made; every channel gets the hosting side's names and the gathering end's
  // role and reports to this member (a shared-owned member).
  void SetUpChannels();
  void SetChannel(int slot, std::shared_ptr<CP2PChannel> channel);
  // Sets the channel of a slot and makes it report to this member (a shared-owned member).
  void AttachChannel(int slot, std::shared_ptr<CP2PChannel> channel);
  // The channels' callback. `user` is the member's handle, not a pointer: a worker that raises
  // an event after the member went finds nothing. The member and its service are held while the
  // event is handled.
  static void OnChannelEvent(int code, int event, void* data, void* user);
  void set_service(std::weak_ptr<CP2PService> service);
  // The channel that carries `kind`; empty when none.
  std::shared_ptr<CP2PChannel> ChannelForKind(int kind);
  // The member's channels as they are now.
  velcona::P2PChannels Channels();

  // Adds an inviter once.
  void AddInviter(const char16_t* user_id);
  // The inviters, leaving the list empty.
  std::vector<std::u16string> TakeInviters();

  // Ends the member: closed, flags kMemberLeft only, nothing active, every kind of its channels
  // disabled (so the channels stop, selection.h), its inviters forgotten.
  void Leave();
  // Nothing active and the channels stopped (they stay the member's).
  void StopChannels();
  // Once the TCP link and UDP kinds 4 and 5 are all disabled (a missing channel counts as
  // disabled): marks kMemberDirectFailed, then asks for a relay once, or when one was asked for,
  // starts the relay gathers; when none starts the member failed for good and leaves through
  // `service`.
  void CheckAllFailed(CP2PService* service, const std::u16string& session_id);
  // 1 when the one relay request of this member was sent now: only an established member whose
  // direct channels failed and that is not gone and asked for none yet.
  int RequestRelay(const std::u16string& session_id);
  // Non-zero when a relay gather started (relay TCP kind 6 first, then UDP kind 7); a kind
  // that cannot start is disabled.
  int StartRelayGather();

  // ---- Candidates and activations (member_connect.cc)
  // The member's candidate of kind k: 0 its test started; 2 refused, a better kind is active;
  // -1 missing, closed, no usable channel for k, or the test did not start.
  int OnRemoteCandidate(const P2PCandidate* candidate, CP2PService* service,
                        const std::u16string& session_id);
  // The member activated kind k: 0 active (or already); 2 refused, a better kind is active; -1
  // otherwise. A new activation announces the member through `service`.
  int OnRemoteActivated(const P2PCandidate* candidate, CP2PService* service);
  // The session library's verdict on a candidate or activation this side sent: mode 0 sent,
  // 1 send failed, 2 activated, 3 activation failed. 2 closed, 1 no candidate, -1 kind outside
  // 3..8, else 0.
  int ApplyChannelResult(const P2PCandidate* candidate, int mode, CP2PService* service,
                         const std::u16string& session_id);
  // Gathers this side's UDP candidates for the member (kinds 4 and 5) on the connected address
  // with the traversal server `server`: 2 closed, -1 no UDP channel, else 0.
  int StartUdpGather(const P2PServerInfo& server);
  // The relay the session library allocated for this member: 2 closed, 1 empty address or sid,
  // 0 a relay gather started, -1 none could start (the member then fails as CheckAllFailed says).
  int ApplyRelayResult(const velcona::P2PRelayInfo& relay, CP2PService* service,
                       const std::u16string& session_id);
  // The link server hands over a socket that proved this member's link sid: 1 when the TCP link
  // took it and receives, 0 when the caller keeps it.
  int TakeLink(int fd);
  // Disables the kinds worse than k on the TCP link and the UDP channel (DisableWorseKinds).
  void StopWorseChannels(int kind);
  // A gather or test of one of the member's channels ended (the local candidate of the slot).
  void OnGatherResult(int code, const P2PCandidate& local, CP2PService* service,
                      const std::u16string& session_id);
  void OnTestResult(int code, const P2PCandidate& local, CP2PService* service,
                    const std::u16string& session_id);

  // Queues a forwarded frame for the member's sender: false when the queue is full or the
  // member stopped (the frame is dropped).
  bool QueueSend(const uint8_t* data, size_t length);
  // Ends the sender (after a send it is blocked in returns) and stops the channels.
  void Stop();
  // Blocks until every queued frame was handed to the channel (tests).
  void WaitQueueEmptyForTesting();
  size_t QueuedForTesting();

  // ---- The data relay
  // An acknowledgement from this member: a connected member on a UDP kind no longer waits for
  // the package with that sequence.
  void AckFromMember(uint32_t sequence);
  // Empties the repeat queue and forgets the last data sequence (fresh channels, stopped
  // channels).
  void ResetRelayState();
  // Sends the head of the repeat queue when it is due (CPackageList::TakeDueHead): true when
  // something was sent.
  bool RepeatHead();
  // The last data sequence received from this member; a UDP member's message whose sequence
  // is not above it is a repeat.
  std::atomic<uint32_t> last_data_sequence{0};
  // Relayed messages waiting for this member's acknowledgement.
  CPackageList packages;

  // The conversion buffers of forwarded media, used under conv_mu (frames of one member may
  // arrive on several channel threads).
  zplat::Mutex conv_mu;
  std::vector<uint8_t> tcp_form GUARDED_BY(conv_mu);
  std::vector<uint8_t> udp_form GUARDED_BY(conv_mu);

 private:
  void SenderLoop();

  // The handle the channels report with (0 until the first AttachChannel).
  uintptr_t Handle();
  std::shared_ptr<velcona::P2PChannelOps> Ops();

  const uint16_t id_;
  const std::u16string user_id_;
  std::atomic<uintptr_t> handle_{0};
  std::atomic<int> flags_{0};
  std::atomic<int> closed_{0};
  std::atomic<int> active_kind_{0};

  zplat::Mutex mu_;
  std::shared_ptr<CP2PChannel> channels_[velcona::kMemberChannelCount] GUARDED_BY(mu_);
  std::shared_ptr<velcona::P2PChannelOps> ops_ GUARDED_BY(mu_);
  std::vector<std::u16string> inviters_ GUARDED_BY(mu_);
  std::weak_ptr<CP2PService> service_ GUARDED_BY(mu_);

  zplat::Mutex queue_mu_;
  zplat::CondVar queue_cv_{&queue_mu_};
  std::deque<std::vector<uint8_t>> queue_ GUARDED_BY(queue_mu_);
  bool sending_ GUARDED_BY(queue_mu_) = false;  // a frame is in the channel's Send
  bool stopping_ GUARDED_BY(queue_mu_) = false;
  std::thread sender_;  // started with the first queued frame, under queue_mu_
};

namespace velcona {

// 2 when the member is closed; 10 when its active kind is not 3 to 7 or that kind's channel is
// missing or not active; else 0 when the channel sent more than 0 bytes, -1 otherwise.
[[nodiscard]] int SendToMember(CCFMember& member, const uint8_t* data, int length);

}  // namespace velcona
