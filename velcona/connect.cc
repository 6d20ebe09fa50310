#include "velcona/connect.h"

#include <cstring>
#include <initializer_list>

#include "platform/clock.h"
#include "platform/text_util.h"
#include "velcona/channel_direct_tcp.h"
#include "velcona/channel_udp.h"
#include "velcona/module.h"
#include "velcona/services.h"
#include "velcona/session_info.h"
#include "velcona/text16.h"
#include "velcona/vlog.h"
#include "wirevane/wirevane.h"

namespace {

constexpr char16_t kAcceptTimeout[] = u"accept-timeout";
constexpr char16_t kConnectTimeout[] = u"connect-timeout";
constexpr size_t kIdUnits = 100;

P2PChannels RealChannels() {
  P2PChannels c;
  c.tcp = std::make_shared<CP2PChannelDirectTcp>();
  c.udp = std::make_shared<CP2PChannelUdp>();
  // The relay TCP channel joins here once it is built; until then kind 6 has no channel.
  return c;
}

std::atomic<P2PChannelFactory> g_factory{nullptr};

}  // namespace

void SetChannelFactoryForTesting(P2PChannelFactory factory) { g_factory.store(factory); }

// ---- Construction and references

CP2PConnect::CP2PConnect(int32_t conference) : start_tick_(zplat::GetTickCount()), conference_(conference) {
  P2PChannelFactory factory = g_factory.load();
  P2PChannels made = factory ? factory() : RealChannels();
  for (CP2PChannel* c : {made.tcp.get(), made.udp.get(), made.relay.get()})
    if (c) c->Init(&CP2PConnect::OnChannelEvent, this);
  if (made.udp) made.udp->Disable(kKindIceRelayUdp);
  zplat::MutexLock hold(&mu_);
  channels_ = std::move(made);
}

CP2PConnect::~CP2PConnect() {
  zplat::MutexLock hold(&mu_);
  SessionInfoFree(&session_.media);
}

int32_t CP2PConnect::AddRef() { return refs_.fetch_add(1) + 1; }

bool CP2PConnect::TryAddRef() {
  int32_t n = refs_.load();
  while (n > 0) {
    if (refs_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

int32_t CP2PConnect::Release() {
  const int32_t n = refs_.fetch_sub(1) - 1;
  if (n != 0) return n;
  Close();
  if (std::shared_ptr<CP2PConnects> registry = velcona::Connects(false)) registry->Remove(this);
  delete this;
  return 0;
}

// ---- Records and texts

bool CP2PConnect::HasSessionId(const char16_t* key) {
  if (!key) return false;
  zplat::MutexLock hold(&mu_);
  return SameText16(session_.session_id, key, kIdUnits);
}

bool CP2PConnect::SetSessionInfo(const __WRVS_MEDIA_SESSIONINFO& info) {
  zplat::MutexLock hold(&mu_);
  SessionInfoFree(&session_.media);
  if (SessionInfoCopy(&info, &session_)) return true;
  session_ = __WRVS_MEDIA_SESSIONINFO{};
  return false;
}

void CP2PConnect::SetPeerId(const char16_t* id) {
  zplat::MutexLock hold(&mu_);
  CopyText16(peer_id_, id);
}

void CP2PConnect::GetPeerId(char16_t (&out)[kPeerIdUnits]) {
  zplat::MutexLock hold(&mu_);
  std::memcpy(out, peer_id_, sizeof out);
}

void CP2PConnect::GetLocalIp(char (&out)[kLocalIpBytes]) {
  zplat::MutexLock hold(&mu_);
  std::memcpy(out, local_ip_, sizeof out);
}

__WRVS_MEDIA_SESSIONINFO CP2PConnect::SessionHeadForTesting() {
  zplat::MutexLock hold(&mu_);
  __WRVS_MEDIA_SESSIONINFO head{};
  std::memcpy(static_cast<void*>(&head), &session_, WRVS_SESSION_HEAD_BYTES);
  head.media.media_type = session_.media.media_type;
  return head;
}

P2PChannels CP2PConnect::ChannelsForTesting() {
  zplat::MutexLock hold(&mu_);
  return channels_;
}

std::shared_ptr<CP2PChannel> CP2PConnect::ChannelForKind(int32_t kind) {
  zplat::MutexLock hold(&mu_);
  switch (kind) {
    case kKindIceTcp:
      return channels_.tcp;
    case kKindIceLocal:
    case kKindIceTraversal:
    case kKindIceRelayUdp:
      return channels_.udp;
    case kKindIceRelayTcp:
      return channels_.relay;
    default:
      return nullptr;
  }
}

bool CP2PConnect::HasCallback() {
  zplat::MutexLock hold(&mu_);
  return callback_ != nullptr;
}

void CP2PConnect::Notify(int32_t code, int32_t event, const void* data) {
  P2PConnectCallback callback;
  void* user;
  {
    zplat::MutexLock hold(&mu_);
    callback = callback_;
    user = user_;
  }
  if (callback) callback(code, event, data, user);
}

void CP2PConnect::SetEndRoles(uint8_t tcp, uint8_t udp, uint8_t relay) {
  P2PChannels c;
  {
    zplat::MutexLock hold(&mu_);
    c = channels_;
  }
  if (c.tcp) c.tcp->set_end_role(tcp);
  if (c.udp) c.udp->set_end_role(udp);
  if (c.relay) c.relay->set_end_role(relay);
}

void CP2PConnect::FillTerminate(uint8_t reason, const char16_t* text, WRVS_MEDIA_TERMINATE* out) {
  *out = WRVS_MEDIA_TERMINATE{};
  {
    zplat::MutexLock hold(&mu_);
    CopyText16(out->peer_id, peer_id_);
    CopyText16(out->session_id, session_.session_id);
  }
  out->reason = reason;
  if (reason == WRVS_TERMINATE_REASON_TEXT && text) CopyText16(out->reason_text, text);
}

// ---- The client's operations

void CP2PConnect::Init(const P2PServerInfo* server, P2PConnectCallback callback, void* user) {
  bool ask_address;
  {
    zplat::MutexLock hold(&mu_);
    callback_ = callback;
    user_ = user;
    if (server) server_ = *server;
    ask_address = local_ip_[0] == '\0';
  }
  active_kind_.store(0);
  accepted_.store(0);
  closed_.store(0);
  if (!ask_address) return;
  char ip[kLocalIpBytes] = {};
  if (WRVA_GetConnectedIP(ip, sizeof ip) != 0) return;
  ip[sizeof ip - 1] = '\0';
  zplat::MutexLock hold(&mu_);
  std::memcpy(local_ip_, ip, sizeof local_ip_);
}

int32_t CP2PConnect::Start(const char16_t* id) {
  if (zplat::Empty(id) || !HasCallback()) return 1;
  {
    zplat::MutexLock hold(&mu_);
    if (session_.session_id[0] == 0) return 1;
    if (IsConference()) {
      if (!SameText16(session_.second_id, id, kIdUnits)) return -1;
    } else {
      CopyText16(session_.second_id, id);
    }
  }
  start_tick_.store(zplat::GetTickCount());
  role_.store(kRoleCaller);
  if (IsConference()) {
    SetEndRoles(kRoleTesting, kRoleTesting, kRoleTesting);
    return StartConference(id);
  }
  SetEndRoles(kRoleGathering, kRoleGathering, kRoleGathering);
  return StartPeerSession();
}

int32_t CP2PConnect::StartConference(const char16_t* id) {
  accepted_.store(1);
  std::shared_ptr<CP2PServices> services = velcona::Services(true);
  __WRVS_MEDIA_SESSIONINFO info;
  P2PServerInfo server;
  {
    zplat::MutexLock hold(&mu_);
    info = session_;  // the registry copies what it keeps
    server = server_;
  }
  std::shared_ptr<CP2PService> service;
  const int32_t result = services->Create(&service, &info, &server, id);
  if (!service || result != 0) return result;
  zplat::MutexLock hold(&mu_);
  service_ = std::move(service);
  CopyText16(peer_id_, id);
  return result;
}

int32_t CP2PConnect::StartPeerSession() {
  auto request = std::make_unique<MediaSessionRequest>();
  {
    zplat::MutexLock hold(&mu_);
    CopyText16(request->peer_id, peer_id_);
    if (!SessionInfoCopy(&session_, &request->session)) return -1;
    CopyText16(request->session.session_id, session_.session_id);
  }
  const int32_t result = WRVA_Media_StartSession(request.get());
  SessionInfoFree(&request->session.media);
  return result;
}

int32_t CP2PConnect::OnIncoming(const char16_t* peer_id, const MediaSessionRequest* request) {
  if (!request || zplat::Empty(peer_id) || !HasCallback()) return 1;
  {
    zplat::MutexLock hold(&mu_);
    if (session_.session_id[0] == 0) return 1;
    CopyText16(peer_id_, request->peer_id);
  }
  if (IsConference() && request->member_cell && *request->member_cell) {
    const void* list = *request->member_cell;
    int32_t count;
    std::memcpy(&count, list, sizeof count);
    if (count > 0) Notify(0, kP2PEventMemberList, list);
  }
  start_tick_.store(zplat::GetTickCount());
  role_.store(kRoleCallee);
  SetEndRoles(kRoleTesting, kRoleTesting, kRoleTesting);
  if (IsConference()) return 0;
  zplat::MutexLock hold(&mu_);
  CopyText16(session_.second_id, request->peer_id);
  return 0;
}

int32_t CP2PConnect::Accept() {
  if (closed_.load()) return 2;
  WRVS_MEDIA_ACCEPT accept{};
  {
    zplat::MutexLock hold(&mu_);
    CopyText16(accept.peer_id, peer_id_);
    CopyText16(accept.session_id, session_.session_id);
  }
  if (WRVA_Media_AcceptSession(&accept) != 0) Notify(kP2PCodeRefused, kP2PEventAccept, nullptr);
  return 0;
}

int32_t CP2PConnect::Terminate(int32_t reason, const char16_t* reason_text) {
  if (closed_.exchange(1)) return 0;
  WRVS_MEDIA_TERMINATE terminate;
  FillTerminate(static_cast<uint8_t>(reason), reason_text, &terminate);
  if (terminate.peer_id[0] == 0 || terminate.session_id[0] == 0) return 1;
  return WRVA_Media_TerminateSession(&terminate);
}

int32_t CP2PConnect::RequestRelay() {
  if (closed_.load()) return 2;
  accepted_.store(1);
  return 0;
}

int32_t CP2PConnect::DisableChannel(int32_t kind) {
  if (kind == 0) return 1;
  if (kind == active_kind_.load()) return 10;
  if (kind < kKindIceTcp || kind > kKindIceRelayUdp) return 30;
  std::shared_ptr<CP2PChannel> channel = ChannelForKind(kind);
  if (!channel) return 30;
  if (channel->IsDisabled(kind)) return 0;
  channel->Disable(kind);
  if (kind == kKindIceTcp) channel->Stop();
  return 0;
}

int32_t CP2PConnect::Send(const uint8_t* data, int32_t length, int32_t seconds) {
  if (closed_.load()) return 2;
  const int32_t kind = active_kind_.load();
  if (kind == 0) return 10;
  std::shared_ptr<CP2PChannel> channel = ChannelForKind(kind);
  if (!channel || !channel->IsActive(kind)) return 10;
  return channel->Send(data, length, seconds) > 0 ? 0 : -1;
}

void CP2PConnect::Close() {
  closed_.store(1);
  velcona::DeleteTimer(relay_timer_.exchange(0), true);
  P2PChannels channels;
  {
    zplat::MutexLock hold(&mu_);
    channels = std::move(channels_);
    channels_ = P2PChannels{};
  }
  for (CP2PChannel* c : {channels.tcp.get(), channels.udp.get(), channels.relay.get()})
    if (c) c->Stop();
  channels = P2PChannels{};
  active_kind_.store(0);
  {
    zplat::MutexLock hold(&mu_);
    std::memset(local_ip_, 0, sizeof local_ip_);
    callback_ = nullptr;
    user_ = nullptr;
  }
  role_.store(kRoleNone);
  accepted_.store(0);
}

int32_t CP2PConnect::SendConferenceAction(intptr_t action) {
  if (!IsConference()) return 10;
  __WRVS_MEDIA_CFMEMBERACTION record{};
  {
    zplat::MutexLock hold(&mu_);
    CopyText16(record.peer_id, peer_id_);
    CopyText16(record.session_id, session_.session_id);
  }
  record.content_type = WRVS_CF_SESSION_ACTION;
  record.action = action;
  (void)WRVA_Media_SendConferenceMemberInfo(&record);
  return 0;
}

// ---- The sweep

bool CP2PConnect::IsTimedOut(uint32_t now) {
  if (closed_.load()) return false;
  if (accepted_.load() && active_kind_.load() != 0) return false;
  return now - start_tick_.load() > kSessionTimeoutMs;
}

void CP2PConnect::TerminateOnTimeout() {
  const bool accepted = accepted_.load() != 0;
  if (active_kind_.load() != 0 && accepted) return;
  VLog("session timeout");
  WRVS_MEDIA_TERMINATE terminate;
  FillTerminate(WRVS_TERMINATE_REASON_TEXT, accepted ? kConnectTimeout : kAcceptTimeout, &terminate);
  if (WRVA_Media_TerminateSession(&terminate) == 0) return;
  if (!HasCallback()) return;
  closed_.store(1);
  Notify(0, kP2PEventTerminated, &terminate);
}

// ---- Media operations and channel events

int32_t CP2PConnect::OnMediaOperate(const VCNS_MEDIA_OPERATE& op) {
  // The handlers of operations 123 to 139 belong to channel selection; until they are in place
  // no operation is taken.
  (void)op;
  return 100;
}

void CP2PConnect::OnChannelEvent(int code, int event, void* data, void* user) {
  auto* self = static_cast<CP2PConnect*>(user);
  if (!self || self->closed_.load()) return;
  (void)code;
  switch (event) {
    case kEventData:
      self->Notify(0, kP2PEventData, data);
      break;
    case kEventSilence:
      self->Notify(kP2PCodeSilence, kP2PEventChannelFailed, nullptr);
      break;
    default:
      break;
  }
}
