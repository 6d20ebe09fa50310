#include "velcona/member_manage.h"

#include <algorithm>
#include <cstring>

#include "platform/text_util.h"
#include "velcona/channel_relay_link.h"
#include "velcona/channel_udp.h"
#include "velcona/module.h"
#include "velcona/service.h"
#include "velcona/session_info.h"
#include "velcona/text16.h"
#include "wirevane/wirevane.h"

namespace {

constexpr size_t kUserIdUnits = 100;

size_t Text16Length(const char16_t* s) {
  size_t n = 0;
  if (s)
    while (n < kUserIdUnits && s[n]) ++n;
  return n;
}

WRVS_MEDIA_CFMEMBER Entry(const std::u16string& user_id, uint16_t value) {
  WRVS_MEDIA_CFMEMBER e{};
  CopyText16(e.user_id, user_id.c_str());
  e.value = value;
  return e;
}

// One record of `content_type` to `recipient`; types 1 and 4 carry {count, entries}, type 2
// {entries, count}.
void SendInfo(const std::u16string& session_id, const std::u16string& recipient, int32_t content_type,
              std::vector<WRVS_MEDIA_CFMEMBER>& entries) {
  __WRVS_MEDIA_CFMEMBERACTION rec;
  std::memset(&rec, 0, sizeof rec);
  CopyText16(rec.peer_id, recipient.c_str());
  CopyText16(rec.session_id, session_id.c_str());
  rec.conference = 1;
  rec.content_type = content_type;
  WRVS_MEDIA_CFMEMBERLIST list{static_cast<int32_t>(entries.size()), entries.data()};
  WRVS_MEDIA_CFACTIONLIST actions{entries.data(), static_cast<int32_t>(entries.size())};
  if (content_type == kInfoMemberAction)
    rec.content = &actions;
  else
    rec.content = &list;
  (void)WRVA_Media_SendConferenceMemberInfo(&rec);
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

// ---- CCFMember

CCFMember::CCFMember(uint16_t id, const char16_t* user_id)
    : id_(id), user_id_(zplat::OrEmpty(user_id), std::min(Text16Length(user_id), kUserIdUnits - 1)) {}

CCFMember::~CCFMember() {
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
  if (const uintptr_t h = handle_.load()) return h;
  const uintptr_t h = all.next++;
  all.members[h] = weak_from_this();
  handle_.store(h);
  return h;
}

void CCFMember::set_service(std::weak_ptr<CConferenceService> service) {
  zplat::MutexLock hold(&mu_);
  service_ = std::move(service);
}

void CCFMember::AttachChannel(int slot, std::shared_ptr<CP2PChannel> channel) {
  if (!channel || slot < 0 || slot >= kMemberChannelCount) return;
  (void)channel->Init(&CCFMember::OnChannelEvent, reinterpret_cast<void*>(Handle()));
  SetChannel(slot, std::move(channel));
}

void CCFMember::SetUpChannels() {
  std::shared_ptr<CP2PChannel> channels[kMemberChannelCount];
  {
    zplat::MutexLock hold(&mu_);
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
  std::shared_ptr<CCFMember> member;
  {
    Handles& all = MemberHandles();
    zplat::MutexLock hold(&all.mu);
    auto it = all.members.find(reinterpret_cast<uintptr_t>(user));
    if (it != all.members.end()) member = it->second.lock();
  }
  if (!member) return;
  std::shared_ptr<CConferenceService> service;
  {
    zplat::MutexLock hold(&member->mu_);
    service = member->service_.lock();
  }
  if (!service || member->closed()) return;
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
  if (stopping_ || queue_.size() >= kMemberQueueFrames) return false;
  queue_.emplace_back(data, data + length);
  if (!sender_.joinable()) sender_ = std::thread([this] { SenderLoop(); });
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
      sending_ = true;
    }
    (void)SendToMember(*this, frame.data(), static_cast<int>(frame.size()));
  }
}

void CCFMember::Stop() {
  std::thread sender;
  {
    zplat::MutexLock hold(&queue_mu_);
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
  if (closed() && IsGone()) return;
  if (LocalKindUsable(Channels())) return;
  add_flags(kMemberDirectFailed);
  const int f = flags();
  if (f & kMemberRelayFailed) return;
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
  zplat::MutexLock hold(&queue_mu_);
  while (!stopping_ && (!queue_.empty() || sending_)) queue_cv_.Wait();
}

size_t CCFMember::QueuedForTesting() {
  zplat::MutexLock hold(&queue_mu_);
  return queue_.size();
}

int SendToMember(CCFMember& member, const uint8_t* data, int length) {
  if (member.closed()) return 2;
  const int kind = member.active_kind();
  if (kind < kKindIceTcp || kind > kKindIceRelayUdp) return 10;
  std::shared_ptr<CP2PChannel> channel = member.ChannelForKind(kind);
  if (!channel || !channel->IsActive(kind)) return 10;
  return channel->Send(data, length, 0) > 0 ? 0 : -1;
}

// ---- CCFMemberManage

std::shared_ptr<CCFMember> CCFMemberManage::FindByUserId(const char16_t* user_id) {
  if (!user_id) return nullptr;
  zplat::MutexLock hold(&mu_);
  for (const auto& m : members_)
    if (SameText16(m->user_id().c_str(), user_id, kUserIdUnits)) return m;
  return nullptr;
}

std::shared_ptr<CCFMember> CCFMemberManage::FindById(uint16_t id) {
  if (id == 0) return nullptr;
  zplat::MutexLock hold(&mu_);
  for (const auto& m : members_)
    if (m->id() == id) return m;
  return nullptr;
}

std::shared_ptr<CCFMember> CCFMemberManage::FindByLinkSid(const char* sid) {
  if (zplat::Empty(sid)) return nullptr;
  for (const auto& m : Snapshot()) {
    std::shared_ptr<CP2PChannel> link = m->ChannelForKind(kKindIceTcp);
    if (!link) continue;
    const P2PCandidate local = link->GetLocalCandidate(kKindIceTcp);
    if (std::strncmp(local.sid, sid, sizeof local.sid) == 0) return m;
  }
  return nullptr;
}

bool CCFMemberManage::HasLiveMember() {
  zplat::MutexLock hold(&mu_);
  return std::any_of(members_.begin(), members_.end(), [](const auto& m) { return m->IsLive(); });
}

std::vector<std::shared_ptr<CCFMember>> CCFMemberManage::Snapshot() {
  zplat::MutexLock hold(&mu_);
  return members_;
}

std::shared_ptr<CCFMember> CCFMemberManage::NewMember(const char16_t* user_id) {
  auto m = velcona::MakeWorkerShared<CCFMember>(next_id_++, user_id);
  if (service_) m->set_service(service_->weak_from_this());
  members_.push_back(m);
  return m;
}

int CCFMemberManage::AddMembers(const char16_t (*user_ids)[100], int count, const char16_t* inviter) {
  if (!user_ids || count <= 0 || !service_) return 0;
  for (int i = 0; i < count; ++i) {
    const char16_t* id = user_ids[i];
    if (zplat::Empty(id)) continue;
    std::shared_ptr<CCFMember> m;
    {
      zplat::MutexLock hold(&mu_);
      for (const auto& x : members_)
        if (!m && SameText16(x->user_id().c_str(), id, kUserIdUnits)) m = x;
      if (!m) {
        m = NewMember(id);
      } else if (m->IsLive()) {
        continue;
      }
    }
    // A new member, or a gone one that comes back with fresh channels.
    m->SetUpChannels();
    m->AddInviter(inviter);
    m->set_flags(0);
  }
  return 1;
}

std::shared_ptr<CCFMember> CCFMemberManage::AddMember(const char16_t* user_id) {
  if (zplat::Empty(user_id)) return nullptr;
  std::shared_ptr<CCFMember> m;
  bool set_up = false;
  {
    zplat::MutexLock hold(&mu_);
    for (const auto& x : members_)
      if (!m && SameText16(x->user_id().c_str(), user_id, kUserIdUnits)) m = x;
    if (!m) {
      m = NewMember(user_id);
      set_up = true;
    } else if (m->IsGone()) {
      set_up = true;  // a member that left comes back: its channels were disabled and stopped
    }
    if (set_up) m->set_flags(kMemberSelfAdded);
  }
  if (set_up) m->SetUpChannels();
  NotifyNewMember(m->user_id().c_str(), m->id());
  return m;
}

InviteRequest::~InviteRequest() { SessionInfoFree(&request.session.media); }

std::unique_ptr<InviteRequest> CCFMemberManage::BuildInvite() {
  if (!service_) return nullptr;
  auto invite = std::make_unique<InviteRequest>();
  std::memset(&invite->request, 0, sizeof invite->request);
  if (!service_->CopySession(&invite->request.session)) return nullptr;
  invite->request.conference = 1;
  const std::vector<std::shared_ptr<CCFMember>> all = Snapshot();
  for (const auto& m : all)
    if (m->IsLive() && (m->flags() & kMemberAccepted))
      invite->entries.push_back(Entry(m->user_id(), m->id()));
  invite->list = {static_cast<int32_t>(invite->entries.size()), invite->entries.data()};
  invite->service_id = service_->service_id();
  invite->cell = {all.empty() ? nullptr : &invite->list, invite->service_id.c_str()};
  invite->cell_ptr = &invite->cell;
  invite->request.member_cell = &invite->cell_ptr;
  return invite;
}

void CCFMemberManage::InviteNew() {
  std::unique_ptr<InviteRequest> invite;
  for (const auto& m : Snapshot()) {
    if (m->flags() != 0) continue;
    if (!invite && !(invite = BuildInvite())) return;
    CopyText16(invite->request.peer_id, m->user_id().c_str());
    if (WRVA_Media_StartSession(&invite->request) == 0) m->set_flags(kMemberInvited);
  }
}

void CCFMemberManage::Clear() {
  std::vector<std::shared_ptr<CCFMember>> all;
  {
    zplat::MutexLock hold(&mu_);
    all.swap(members_);
  }
  for (const auto& m : all) m->Stop();
}

void CCFMemberManage::NotifyMemberAction(uint16_t action, const char16_t* user_id) {
  if (!service_ || zplat::Empty(user_id)) return;
  std::vector<WRVS_MEDIA_CFMEMBER> entries{Entry(user_id, action)};
  for (const auto& m : Snapshot())
    if (m->IsLive()) SendInfo(service_->session_id(), m->user_id(), kInfoMemberAction, entries);
}

void CCFMemberManage::NotifyMemberJoined(const char16_t* user_id, uint16_t member_id) {
  if (!service_ || zplat::Empty(user_id)) return;
  std::vector<WRVS_MEDIA_CFMEMBER> entries{Entry(user_id, member_id)};
  for (const auto& m : Snapshot())
    if (m->IsConnected()) SendInfo(service_->session_id(), m->user_id(), kInfoMemberList, entries);
}

void CCFMemberManage::SendMemberList(const char16_t* user_id) {
  if (!service_ || zplat::Empty(user_id)) return;
  std::vector<WRVS_MEDIA_CFMEMBER> entries;
  for (const auto& m : Snapshot())
    if (m->IsConnected()) entries.push_back(Entry(m->user_id(), m->id()));
  if (entries.empty()) return;
  SendInfo(service_->session_id(), user_id, kInfoMemberList, entries);
}

void CCFMemberManage::NotifyNewMember(const char16_t* user_id, uint16_t member_id) {
  if (!service_ || zplat::Empty(user_id)) return;
  std::vector<WRVS_MEDIA_CFMEMBER> entries{Entry(user_id, member_id)};
  for (const auto& m : Snapshot())
    if (m->IsLive()) SendInfo(service_->session_id(), m->user_id(), kInfoNewMember, entries);
}

void CCFMemberManage::NotifyInviters(CCFMember& member, uint16_t value) {
  if (!service_) return;
  std::vector<WRVS_MEDIA_CFMEMBER> entries{Entry(member.user_id(), value)};
  for (const auto& inviter : member.TakeInviters())
    SendInfo(service_->session_id(), inviter, kInfoMemberAction, entries);
}

void CCFMemberManage::ForwardMedia(uint16_t to, uint16_t from, const uint8_t* tcp_form, size_t tcp_len,
                                   const uint8_t* udp_form, size_t udp_len) {
  if (!tcp_form || !udp_form || tcp_len == 0 || udp_len == 0) return;
  for (const auto& m : Snapshot()) {
    if (!m->IsConnected()) continue;
    if (to != 0 ? m->id() != to : m->id() == from) continue;
    if (IsTcpKind(m->active_kind()))
      (void)m->QueueSend(tcp_form, tcp_len);
    else
      (void)m->QueueSend(udp_form, udp_len);
  }
}

int CCFMemberManage::SendToTcpMembers(uint16_t to, uint16_t from, const uint8_t* form, int length) {
  int count = 0;
  for (const auto& m : Snapshot()) {
    if (!m->IsConnected() || !IsTcpKind(m->active_kind())) continue;
    if (to != 0 ? m->id() != to : m->id() == from) continue;
    (void)SendToMember(*m, form, length);
    ++count;
  }
  return count;
}

int CCFMemberManage::BroadcastToTcpMembers(const uint8_t* form, int length) {
  int count = 0;
  for (const auto& m : Snapshot()) {
    if (m->id() == 0 || !m->IsConnected() || !IsTcpKind(m->active_kind())) continue;
    (void)SendToMember(*m, form, length);
    ++count;
  }
  return count;
}
