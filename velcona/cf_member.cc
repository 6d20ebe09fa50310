/*
 * Runs one conference member: the channels that reach it, the bits that say how far its connection
 * got, and a thread that sends it queued media. Channel workers enter through OnChannelEvent,
 * which turns a handle back into a member and passes the event on. When the direct channels fail,
 * CheckAllFailed asks once for a relay and, on a later call, starts gathering on it. Outgoing
 * frames go from QueueSend through SenderLoop to SendToMember. Channel slots are copied or swapped
 * out under their mutex, and the channels are then stopped with no lock held.
 */
#include "velcona/cf_member.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/text_util.h"
#include "velcona/channel_relay_link.h"
#include "velcona/channel_udp.h"
#include "velcona/runtime.h"
#include "velcona/text16.h"
#include "wirevane/wirevane.h"

using namespace velcona;

namespace velcona {

namespace {

// Stops at kUserIdUnits, so an id without a zero is read no further than 100 units; null counts as
// 0. Callers cut the result to 99: an id of 120 units gives 100 here and is kept as its first 99.
size_t Text16Length(const char16_t* s) {
  size_t n = 0;
  if (s)
    while (n < kUserIdUnits && s[n]) ++n;
  return n;
}

// Members by the handle their channels report with.
struct Handles {
  zplat::Mutex mu;
  std::unordered_map<uintptr_t, std::weak_ptr<CCFMember>> members GUARDED_BY(mu);
  uintptr_t next GUARDED_BY(mu) = 1;
};
Handles& MemberHandles() {
  static Handles* handles = new Handles;  // outlives every member, also at exit
  return *handles;
}

std::atomic<P2PChannelFactory> g_member_factory{nullptr};

P2PChannels RealMemberChannels() {
  P2PChannels c;
  c.tcp = std::make_shared<CP2PChannelTcpLink>();
  c.udp = std::make_shared<CP2PChannelUdp>();
  c.relay = std::make_shared<CP2PChannelRelayTcp>();
  c.ops = RealChannelOperations();
  return c;
}

}  // namespace

void SetMemberChannelFactoryForTesting(P2PChannelFactory factory) { g_member_factory.store(factory); }

}  // namespace velcona

// ---- CCFMember

CCFMember::CCFMember(uint16_t id, const char16_t* user_id)
    : id_(id), user_id_(zplat::OrEmpty(user_id), std::min(Text16Length(user_id), kUserIdUnits - 1)) {}

CCFMember::~CCFMember() {
  // Ends the sender first: its thread uses this object without holding a reference to it.
  Stop();
  if (const uintptr_t h = handle_.load()) {
    Handles& all = MemberHandles();
    zplat::MutexLock hold(&all.mu);
    all.members.erase(h);
  }
}

uintptr_t CCFMember::Handle() {
  if (const uintptr_t h = handle_.load()) return h;
  Handles& all = MemberHandles();
  zplat::MutexLock hold(&all.mu);
  // Checked again under the lock: two threads may both have read 0 above, and a second handle
  // would leave the first entry behind in the table.
  if (const uintptr_t h = handle_.load()) return h;
  const uintptr_t h = all.next++;
  // The member must already be owned by a shared_ptr; otherwise this stores an empty reference and
  // its events find no member.
  all.members[h] = weak_from_this();
  handle_.store(h);
  return h;
}

void CCFMember::set_service(std::weak_ptr<CP2PService> service) {
  zplat::MutexLock hold(&mu_);
  service_ = std::move(service);
}

void CCFMember::AttachChannel(int slot, std::shared_ptr<CP2PChannel> channel) {
  if (!channel || slot < 0 || slot >= kMemberChannelCount) return;
  (void)channel->Init(&CCFMember::OnChannelEvent, reinterpret_cast<void*>(Handle()));
  // A new channel becomes visible in its slot only after Init, so whoever finds it there finds it
  // already reporting to this member.
  SetChannel(slot, std::move(channel));
}

void CCFMember::SetUpChannels() {
  std::shared_ptr<CP2PChannel> channels[kMemberChannelCount];
  {
    zplat::MutexLock hold(&mu_);
    // Copied so that Stop runs without mu_: a worker raising an event takes mu_ in OnChannelEvent,
    // and a Stop that waits for that worker would never return.
    for (int i = 0; i < kMemberChannelCount; ++i) channels[i] = channels_[i];
  }
  for (auto& c : channels)
    if (c) c->Stop();
  {
    zplat::MutexLock hold(&queue_mu_);
    queue_.clear();
  }
  ResetRelayState();
  if (!channels[kMemberLinkChannel] || !channels[kMemberUdpChannel] || !channels[kMemberRelayChannel]) {
    const P2PChannelFactory factory = g_member_factory.load();
    P2PChannels made = factory ? factory() : RealMemberChannels();
    if (!channels[kMemberLinkChannel]) channels[kMemberLinkChannel] = std::move(made.tcp);
    if (!channels[kMemberUdpChannel]) channels[kMemberUdpChannel] = std::move(made.udp);
    if (!channels[kMemberRelayChannel]) channels[kMemberRelayChannel] = std::move(made.relay);
    zplat::MutexLock hold(&mu_);
    if (!ops_) ops_ = made.ops ? std::move(made.ops) : RealChannelOperations();
  }
  // Open again only once the old channels are stopped, so that none of their late events
  // counts; a stopped channel has forgotten its owner, so every channel, old or new, is
  // initialised again (which also clears the kinds a former leave disabled).
  closed_.store(0);
  active_kind_.store(0);
  for (int i = 0; i < kMemberChannelCount; ++i) {
    if (!channels[i]) continue;
    channels[i]->set_side(kSideHosting);
    channels[i]->set_end_role(kRoleGathering);
    AttachChannel(i, channels[i]);
  }
}

std::shared_ptr<P2PChannelOps> CCFMember::Ops() {
  zplat::MutexLock hold(&mu_);
  return ops_;
}

int CCFMember::TakeLink(int fd) {
  std::shared_ptr<CP2PChannel> link = ChannelForKind(kKindIceTcp);
  std::shared_ptr<P2PChannelOps> ops = Ops();
  if (closed() || !link || !ops || link->IsDisabled(kKindIceTcp)) return 0;
  return ops->TakeLink(*link, fd);
}

void CCFMember::OnChannelEvent(int code, int event, void* data, void* user) {
  // The member and service held below may be the last references: they are then released on
  // the module's release thread, not on this channel's worker.
  const velcona::WorkerScope on_worker;
  // Declared outside the block so that it is not released under the table mutex, which ~CCFMember
  // takes too.
  std::shared_ptr<CCFMember> member;
  {
    Handles& all = MemberHandles();
    zplat::MutexLock hold(&all.mu);
    auto it = all.members.find(reinterpret_cast<uintptr_t>(user));
    if (it != all.members.end()) member = it->second.lock();
  }
  if (!member) return;
  std::shared_ptr<CP2PService> service;
  {
    zplat::MutexLock hold(&member->mu_);
    service = member->service_.lock();
  }
  if (!service || member->closed()) return;
  // Only the gather and test cases may read slot: for kEventData data is a frame, and for
  // kEventSilence it is a number.
  const auto* slot = static_cast<const P2PCandidateSlot*>(data);
  switch (event) {
    case kEventGather:
      if (slot) member->OnGatherResult(code, slot->cand, service.get(), service->session_id());
      break;
    case kEventTest:
      if (slot) member->OnTestResult(code, slot->cand, service.get(), service->session_id());
      break;
    case kEventData:
      if (data) service->OnPacket(member.get(), static_cast<const P2PDataFrame*>(data));
      break;
    case kEventSilence:  // nothing arrived for too long: the member is gone
      service->OnMemberLeft(member.get());
      break;
    default:
      break;
  }
}

bool CCFMember::IsConnected() const {
  const int f = flags();
  return (f & kMemberGoneBits) == 0 && (f & kMemberEstablished) && (f & kMemberChannelActive);
}

void CCFMember::SetChannel(int slot, std::shared_ptr<CP2PChannel> channel) {
  if (slot < 0 || slot >= kMemberChannelCount) return;
  zplat::MutexLock hold(&mu_);
  channels_[slot] = std::move(channel);
}

std::shared_ptr<CP2PChannel> CCFMember::ChannelForKind(int kind) { return ChannelOfKind(Channels(), kind); }

P2PChannels CCFMember::Channels() {
  zplat::MutexLock hold(&mu_);
  return P2PChannels{channels_[kMemberLinkChannel], channels_[kMemberUdpChannel], channels_[kMemberRelayChannel], ops_};
}

void CCFMember::AddInviter(const char16_t* user_id) {
  if (zplat::Empty(user_id)) return;
  // Cut before the comparison, so two ids that share their first 99 units count as one inviter.
  std::u16string id(user_id, std::min(Text16Length(user_id), kUserIdUnits - 1));
  zplat::MutexLock hold(&mu_);
  if (std::find(inviters_.begin(), inviters_.end(), id) == inviters_.end())
    inviters_.push_back(std::move(id));
}

std::vector<std::u16string> CCFMember::TakeInviters() {
  zplat::MutexLock hold(&mu_);
  std::vector<std::u16string> out;
  out.swap(inviters_);
  return out;
}

bool CCFMember::QueueSend(const uint8_t* data, size_t length) {
  if (!data || length == 0) return false;
  zplat::MutexLock hold(&queue_mu_);
  // A frame being sent has already left queue_, so up to 64 wait behind it and the next one is
  // refused.
  if (stopping_ || queue_.size() >= kMemberQueueFrames) return false;
  // Copied, since a received frame stays valid only during the callback that delivered it.
  queue_.emplace_back(data, data + length);
  if (!sender_.joinable()) sender_ = std::thread([this] { SenderLoop(); });
  // SignalAll, because the sender and WaitQueueEmptyForTesting wait on the same variable; waking
  // just one could pick the wrong waiter.
  queue_cv_.SignalAll();
  return true;
}

void CCFMember::SenderLoop() {
  for (;;) {
    std::vector<uint8_t> frame;
    {
      zplat::MutexLock hold(&queue_mu_);
      sending_ = false;
      queue_cv_.SignalAll();
      while (!stopping_ && queue_.empty()) queue_cv_.Wait();
      if (stopping_) return;
      frame = std::move(queue_.front());
      queue_.pop_front();
      // Set in the same locked step as the pop; the send itself runs unlocked, so QueueSend does
      // not wait for a slow link.
      sending_ = true;
    }
    (void)SendToMember(*this, frame.data(), static_cast<int>(frame.size()));
  }
}

void CCFMember::Stop() {
  std::thread sender;
  {
    zplat::MutexLock hold(&queue_mu_);
    // Order matters: this flag refuses new frames and thus a new thread, then the channels stop,
    // and only then is the sender joined. Joining first could wait forever on a blocked send.
    stopping_ = true;
    queue_.clear();
    queue_cv_.SignalAll();
    sender.swap(sender_);
  }
  // Stopping the channels ends a send that blocks on a link nobody reads.
  std::shared_ptr<CP2PChannel> channels[kMemberChannelCount];
  {
    zplat::MutexLock hold(&mu_);
    for (int i = 0; i < kMemberChannelCount; ++i) channels[i].swap(channels_[i]);
  }
  for (auto& c : channels)
    if (c) c->Stop();
  if (sender.joinable() && sender.get_id() != std::this_thread::get_id())
    sender.join();
  else if (sender.joinable())
    sender.detach();
}

void CCFMember::Leave() {
  // Closed before anything else, so OnChannelEvent drops events and SendToMember returns 2 while
  // the kinds are being disabled.
  closed_.store(1);
  flags_.store(kMemberLeft);
  active_kind_.store(0);
  const P2PChannels channels = Channels();
  for (int kind = kKindIceTcp; kind <= kKindIceRelayUdp; ++kind) DisableKind(channels, kind);
  (void)TakeInviters();
  // Frames still queued for it are dropped; a send it is blocked in ends when the list stops it.
  zplat::MutexLock hold(&queue_mu_);
  queue_.clear();
}

void CCFMember::StopChannels() {
  active_kind_.store(0);
  ResetRelayState();
  std::shared_ptr<CP2PChannel> channels[kMemberChannelCount];
  {
    zplat::MutexLock hold(&mu_);
    for (int i = 0; i < kMemberChannelCount; ++i) channels[i] = channels_[i];
  }
  for (auto& c : channels)
    if (c) c->Stop();
}

void CCFMember::CheckAllFailed(CP2PService* service, const std::u16string& session_id) {
  // After Leave both hold; going on would add kMemberDirectFailed to the flags it has just reset.
  if (closed() && IsGone()) return;
  if (LocalKindUsable(Channels())) return;
  add_flags(kMemberDirectFailed);
  const int f = flags();
  if (f & kMemberRelayFailed) return;
  // The call that gets the request out ends here; a later one finds the bit set and goes on to the
  // gather. While the member is not yet established RequestRelay sends nothing and the bit stays
  // clear, so the next call tries again.
  if (!(f & kMemberRelayRequested)) {
    (void)RequestRelay(session_id);
    return;
  }
  if (StartRelayGather() == 0) {
    // The member leaves while still live (so the others hear of it), then keeps the mark of
    // its failed relay.
    if (service) service->OnMemberLeft(this);
    add_flags(kMemberRelayFailed);
  }
}

int CCFMember::RequestRelay(const std::u16string& session_id) {
  const int f = flags();
  // Both bits are required. Flags 0x2A (accepted, established, direct failed) pass and become 0x6A
  // below; 0x22, without kMemberEstablished, returns 0.
  if ((f & (kMemberDirectFailed | kMemberEstablished)) != (kMemberDirectFailed | kMemberEstablished))
    return 0;
  if (f & (kMemberInviteFailed | kMemberRelayRequested | kMemberRelayFailed | kMemberLeft)) return 0;
  // Several channel threads may find every direct channel failed at once: one of them asks.
  if (flags_.fetch_or(kMemberRelayRequested) & kMemberRelayRequested) return 0;
  WRVS_MEDIA_RELAYREQUEST request;
  std::memset(&request, 0, sizeof request);
  CopyText16(request.session_id, session_id.c_str());
  CopyText16(request.transport, u"tcp");
  CopyText16(request.user_id, user_id_.c_str());
  (void)WRVA_Media_OpenRelay(&request);
  return 1;
}

int CCFMember::StartRelayGather() {
  if (closed()) return 0;
  if (std::shared_ptr<CP2PChannel> relay = ChannelForKind(kKindIceRelayTcp);
      relay && !relay->IsDisabled(kKindIceRelayTcp)) {
    if (const int started = relay->StartGather(kKindIceRelayTcp)) return started;
    // A relay TCP kind that fails to start is disabled and control falls through to UDP; only when
    // neither starts does CheckAllFailed get 0 and end the member.
    DisableKind(relay, kKindIceRelayTcp);
  }
  if (std::shared_ptr<CP2PChannel> udp = ChannelForKind(kKindIceRelayUdp);
      udp && !udp->IsDisabled(kKindIceRelayUdp)) {
    const int started = udp->StartGather(kKindIceRelayUdp);
    if (!started) DisableKind(udp, kKindIceRelayUdp);
    return started;
  }
  return 0;
}

void CCFMember::WaitQueueEmptyForTesting() {
  // sending_ is tested too, because the last frame leaves queue_ before its Send begins.
  zplat::MutexLock hold(&queue_mu_);
  while (!stopping_ && (!queue_.empty() || sending_)) queue_cv_.Wait();
}

size_t CCFMember::QueuedForTesting() {
  zplat::MutexLock hold(&queue_mu_);
  return queue_.size();
}

namespace velcona {

int SendToMember(CCFMember& member, const uint8_t* data, int length) {
  if (member.closed()) return 2;
  // Read once, so the range check, the lookup and IsActive use the same kind. The value 0, nothing
  // active, lies below 3 and gives 10.
  const int kind = member.active_kind();
  if (kind < kKindIceTcp || kind > kKindIceRelayUdp) return 10;
  // This reference keeps the channel alive through Send even when Stop empties the slots
  // meanwhile.
  std::shared_ptr<CP2PChannel> channel = member.ChannelForKind(kind);
  if (!channel || !channel->IsActive(kind)) return 10;
  return channel->Send(data, length, 0) > 0 ? 0 : -1;
}

}  // namespace velcona

// ---- The data relay

void CCFMember::AckFromMember(uint32_t sequence) {
  if (!IsConnected() || IsTcpKind(active_kind())) return;
  (void)packages.Remove(sequence);
}

void CCFMember::ResetRelayState() {
  packages.Clear();
  // A fresh connection may count from 1 again; with 500 left here, its messages up to 500 would
  // pass for repeats.
  last_data_sequence.store(0);
}

bool CCFMember::RepeatHead() {
  zplat::Ref<CPackage> due = packages.TakeDueHead();
  if (!due) return false;
  // A failed send counts like one that went out: the schedule goes on.
  (void)SendToMember(*this, due->data(), static_cast<int>(due->length()));
  return true;
}
