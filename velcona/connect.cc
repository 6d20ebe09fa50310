/*
 * Runs one media session between two peers, or one member's side of a conference, from request to
 * end. Client calls come in through Init, Start, OnIncoming, Accept, Send and Close, results and
 * peer requests through OnMediaOperate, and channel workers through OnChannelEvent. In a direct
 * session a gathered address is sent as a candidate, a passed test asks for activation, and a
 * failure leads to the relay or to a no-channel event. mu_ guards texts, callback and channel
 * pointers and is released before the callback or a channel is called; progress marks are atomics.
 * Session record and callback must be set before Start or OnIncoming.
 */
#include "velcona/connect.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/ref.h"
#include "platform/report.h"
#include "platform/text_util.h"
#include "platform/utf.h"
#include "velcona/channel_direct_tcp.h"
#include "velcona/channel_relay_link.h"
#include "velcona/channel_udp.h"
#include "velcona/incoming_slots.h"
#include "velcona/p2p_service.h"
#include "velcona/runtime.h"
#include "velcona/selection.h"
#include "velcona/services.h"
#include "velcona/session_info.h"
#include "velcona/text16.h"
#include "velcona/traversal_name.h"
#include "velcona/vlog.h"
#include "wirevane/wirevane.h"

using namespace velcona;

namespace velcona {

namespace {

// Reason texts for a session ended by the sweep: the first when nobody accepted it, the second
// when it was accepted but no channel became active. TerminateOnTimeout picks between them by
// accepted_.
constexpr char16_t kAcceptTimeout[] = u"accept-timeout";
constexpr char16_t kConnectTimeout[] = u"connect-timeout";
// The reason text of an incoming session refused at the cap of unanswered ones.
constexpr char16_t kBusy[] = u"busy";
// Length, in char16_t units, of the id buffers used here and the limit passed when two ids are
// compared.
constexpr size_t kIdUnits = 100;

P2PChannels RealChannels() {
  P2PChannels c;
  c.tcp = std::make_shared<CP2PChannelDirectTcp>();
  c.udp = std::make_shared<CP2PChannelUdp>();
  c.relay = std::make_shared<CP2PChannelRelayTcp>();
  c.ops = RealChannelOperations();
  return c;
}

bool ValidKind(int32_t kind) { return kind >= kKindIceTcp && kind <= kKindIceRelayUdp; }

// A received record's conference flag: the uint16 at `offset`.
uint16_t FlagAt(const void* record, size_t offset) {
  // The record arrives as an untyped pointer plus a byte offset, so the flag is copied out
  // bytewise; memcpy asks for no alignment and breaks no aliasing rule.
  uint16_t flag;
  std::memcpy(&flag, static_cast<const uint8_t*>(record) + offset, sizeof flag);
  return flag;
}
constexpr size_t kFlagTMInfo = offsetof(MediaTMInfoRequest, conference);
constexpr size_t kFlagSession = offsetof(MediaSessionRequest, conference);
constexpr size_t kFlagTerminate = offsetof(WRVS_MEDIA_TERMINATE, conference);

// A candidate copy whose texts surely end inside their fields.
P2PCandidate Terminated(const P2PCandidate& c) {
  // The last byte of each field is overwritten, so a text that fills its field loses its final
  // character instead of running on into the next field when it is logged or compared.
  P2PCandidate out = c;
  out.name[sizeof out.name - 1] = '\0';
  out.ip[sizeof out.ip - 1] = '\0';
  out.sid[sizeof out.sid - 1] = '\0';
  return out;
}

// Answers a request that arrived: 0 accepts; 5 and 6 refuse with the detail.
void AnswerIQ(const char16_t* first, const char16_t* second, const char16_t* session_id, int32_t result) {
  // Stays zeroed and is not passed on when the request is accepted. A refusal carries the session
  // id and kIQRefusalReason, the code on which OnActiveChannelResult goes for the relay instead of
  // giving up the kind.
  IQRefusalDetail detail{};
  if (result != 0) {
    CopyText16(detail.session_id, session_id);
    detail.reason = kIQRefusalReason;
  }
  (void)WRVA_Media_ProIQResult(first, second, session_id, result, result != 0 ? &detail : nullptr);
}

// Null means the real channels. The constructor loads it once, so a change affects only sessions
// constructed afterwards.
std::atomic<P2PChannelFactory> g_factory{nullptr};

// Where the session library stamps the real sender of an operation that acts on a session, or
// nullptr for an operation that it does not check (answers to the session's own requests, 132)
// or that came without its record. The session's own accept and terminate come back as 126 and
// 127 with its own record, which names the peer at the same place.
const char16_t* SenderOf(const VCNS_MEDIA_OPERATE& op, bool conference) {
  // One row per checked operation: which of the two record pointers holds the sender, and the byte
  // offset of the sender's id inside that record. A new peer operation needs a row here, or it
  // reaches its handler without the FromPeer check.
  struct Stamp {
    int32_t type;
    bool in_request;  // else in the data
    size_t at;
  };
  static constexpr Stamp kStamps[] = {
      {VCNS_OP_PEER_ACCEPTED, true, offsetof(WRVS_MEDIA_ACCEPT, peer_id)},
      {VCNS_OP_PEER_TERMINATED, true, offsetof(WRVS_MEDIA_TERMINATE, peer_id)},
      {VCNS_OP_PEER_CANDIDATE, false, offsetof(MediaTMInfoRequest, peer_id)},
      {VCNS_OP_PEER_ACTIVATION, false, offsetof(MediaTMInfoRequest, peer_id)},
      {VCNS_OP_PEER_ESTABLISHED, false, offsetof(WRVS_MEDIA_ACCEPT, peer_id)},
      {VCNS_OP_PEER_CLOSED, false, offsetof(WRVS_MEDIA_TERMINATE, peer_id)},
      {VCNS_OP_CONFERENCE_INFO, false, offsetof(__WRVS_MEDIA_CFMEMBERACTION, peer_id)},
  };
  if (op.type == VCNS_OP_CONFERENCE_INFO && !conference) return nullptr;  // not a session's at all
  for (const Stamp& s : kStamps) {
    if (s.type != op.type) continue;
    const void* record = s.in_request ? op.request : op.data;
    // A null record yields a null sender, which skips the peer check in OnMediaOperate. The cases
    // for these operations test the same pointer themselves and answer kNotHandled, so the null
    // goes no further.
    return record ? reinterpret_cast<const char16_t*>(static_cast<const uint8_t*>(record) + s.at) : nullptr;
  }
  return nullptr;
}

}  // namespace

void SetChannelFactoryForTesting(P2PChannelFactory factory) { g_factory.store(factory); }

}  // namespace velcona

// ---- Construction and references

CP2PConnect::CP2PConnect(int32_t conference) : start_tick_(zplat::GetTickCount()), conference_(conference) {
  P2PChannelFactory factory = g_factory.load();
  P2PChannels made = factory ? factory() : RealChannels();
  // Each channel that exists gets this session as a raw user pointer, without a reference.
  // OnChannelEvent therefore has to take its own reference before it works on the session.
  for (CP2PChannel* c : {made.tcp.get(), made.udp.get(), made.relay.get()})
    if (c) c->Init(&CP2PConnect::OnChannelEvent, this);
  // Relayed UDP has no address until a relay result arrives, so it begins disabled. That also lets
  // StartUdpGather give up as soon as the local and traversal kinds are both off.
  if (made.udp) made.udp->Disable(kKindIceRelayUdp);
  // A test factory may leave the operations empty; the real ones then fill in, since gathering and
  // socket choice go through them.
  if (!made.ops) made.ops = RealChannelOperations();
  zplat::MutexLock hold(&mu_);
  channels_ = std::move(made);
}

// The media part of session_ is a copy this object owns, made by SessionInfoCopy, so it has to be
// freed by hand here.
CP2PConnect::~CP2PConnect() {
  zplat::MutexLock hold(&mu_);
  SessionInfoFree(&session_.media);
}

int32_t CP2PConnect::AddRef() { return refs_.fetch_add(1) + 1; }

// Takes a reference only while the count is above zero. A failed exchange reloads n, so the loop
// tests for zero again on each round. A plain increment could turn 0 back into 1 while the last
// Release is already closing the session, and the caller would then hold a deleted object.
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
  // The count is already 0 here, so late operations, channel events and timer ticks fail in
  // TryAddRef. The order matters: Close stops channels and timer first, then the home is told
  // while the object is still whole, and only then is it deleted.
  Close();
  std::function<void(CP2PConnect*)> leave;
  {
    zplat::MutexLock hold(&mu_);
    // Moved out under the lock but called after it is released, so the function may take locks of
    // its own or call back into this session.
    leave = std::move(home_.leave);
  }
  if (leave) leave(this);
  delete this;
  return 0;
}

void CP2PConnect::SetHome(P2PSessionHome home) {
  zplat::MutexLock hold(&mu_);
  home_ = std::move(home);
}

// ---- Records and texts

bool CP2PConnect::HasSessionId(const char16_t* key) {
  if (!key) return false;
  zplat::MutexLock hold(&mu_);
  return SameText16(session_.session_id, key, kIdUnits);
}

bool CP2PConnect::SetSessionInfo(const __WRVS_MEDIA_SESSIONINFO& info) {
  zplat::MutexLock hold(&mu_);
  // The old media is freed first because the copy writes over the record that owns it. When the
  // copy fails the whole record is zeroed, which leaves an empty session id, and Start and
  // OnIncoming then refuse with 1.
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
  // Copies only the head bytes and the media type. The rest stays zero, so the caller never gets a
  // pointer to media that session_ owns and frees.
  std::memcpy(static_cast<void*>(&head), &session_, WRVS_SESSION_HEAD_BYTES);
  head.media.media_type = session_.media.media_type;
  return head;
}

P2PChannels CP2PConnect::ChannelsForTesting() {
  zplat::MutexLock hold(&mu_);
  return channels_;
}

std::shared_ptr<CP2PChannel> CP2PConnect::ChannelForKind(int32_t kind) { return ChannelOfKind(Channels(), kind); }

// Hands out a copy of the shared pointers. A caller can go on using its channels without mu_ even
// if Close empties channels_ meanwhile; the objects live until the last copy is gone.
P2PChannels CP2PConnect::Channels() {
  zplat::MutexLock hold(&mu_);
  return channels_;
}

std::shared_ptr<P2PChannelOps> CP2PConnect::Ops() {
  zplat::MutexLock hold(&mu_);
  return channels_.ops;
}

void CP2PConnect::SessionIdText(char (&out)[128]) {
  char16_t id[kIdUnits];
  {
    zplat::MutexLock hold(&mu_);
    CopyText16(id, session_.session_id);
  }
  NarrowText(id, kIdUnits, out);
}

bool CP2PConnect::HasCallback() {
  zplat::MutexLock hold(&mu_);
  return callback_ != nullptr;
}

// The callback and its user pointer are copied together under the lock and called outside it,
// because a client may call back into the session from there and those methods lock mu_
// themselves. Once Close has cleared the callback, events are dropped silently.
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

// The text is copied only together with WRVS_TERMINATE_REASON_TEXT; with another reason, or a null
// text, the field stays zero. The ids may come out empty, which Terminate checks before it sends.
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
    // The address is asked for only while none is stored, so a repeated Init keeps the one it has,
    // and one after Close asks again because Close clears it. The question is put outside the
    // lock. If it fails the address stays empty and Init still counts as done.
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

// Returns 1 when the id, the callback or the session id is absent. In a conference the id must
// equal the stored second id, otherwise the answer is -1; a direct session instead adopts the id
// as its second id. Nothing is marked as started before these checks pass.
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
  // Restarts the clock that both IsTimedOut and OpenRelay measure from. Clearing end_reported_
  // below lets this run report its own end once, even if an earlier one already did.
  start_tick_.store(zplat::GetTickCount());
  end_reported_.store(false);
  role_.store(kRoleCaller);
  if (IsConference()) {
    SetEndRoles(kRoleTesting, kRoleTesting, kRoleTesting);
    return StartConference(id);
  }
  SetEndRoles(kRoleGathering, kRoleGathering, kRoleGathering);
  return StartPeerSession();
}

int32_t CP2PConnect::StartConference(const char16_t* id) {
  // No answer from a peer is awaited in a conference. With the mark set, a timeout is reported as
  // connect-timeout, and RequestRelay finds it set and does nothing.
  accepted_.store(1);
  std::function<std::shared_ptr<CP2PServices>()> services_of;
  __WRVS_MEDIA_SESSIONINFO info;
  P2PServerInfo server;
  {
    zplat::MutexLock hold(&mu_);
    // The home's function and the records are copied under the lock, then used without it, so
    // creating the service does not hold up other threads that need mu_.
    services_of = home_.services;
    info = session_;  // the registry copies what it keeps
    server = server_;
  }
  std::shared_ptr<CP2PServices> services = services_of ? services_of() : nullptr;
  if (!services) return 1;  // a session that no registry added
  std::shared_ptr<CP2PService> service;
  const int32_t result = services->Create(&service, &info, &server, id);
  // Without a service, or with a failing result, the session keeps its old service_ and peer id
  // and only the result goes back to the caller.
  if (!service || result != 0) return result;
  if (service->IsStarted()) service->PrepareOwner(id);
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
    // The request gets its own copy of the media, so the call below can run without mu_. That copy
    // is freed afterwards whether the call succeeded or not. A failed copy returns -1 before
    // anything is sent.
    if (!SessionInfoCopy(&session_, &request->session)) return -1;
    CopyText16(request->session.session_id, session_.session_id);
  }
  const int32_t result = WRVA_Media_StartSession(request.get());
  SessionInfoFree(&request->session.media);
  return result;
}

int32_t CP2PConnect::OnIncoming(const char16_t* peer_id, const MediaSessionRequest* request) {
  if (!request || zplat::Empty(peer_id) || !HasCallback()) return 1;
  // A session request repeated for a session that already has its role or another peer (anyone
  // who knows the session id can send one) changes nothing: its sender does not become the peer.
  char16_t caller[kPeerIdUnits];
  // The peer is taken from the record; the peer_id argument is only tested for being empty. The
  // local copy serves the comparison, the log and the store alike.
  CopyText16(caller, request->peer_id);
  bool repeated = false, log_repeat = false;
  {
    zplat::MutexLock hold(&mu_);
    if (session_.session_id[0] == 0) return 1;
    if (role_.load() != kRoleNone || (peer_id_[0] != 0 && !SameText16(peer_id_, caller, kPeerIdUnits))) {
      repeated = true;
      // True for the first repeat only: the exchange then returns false, and on later repeats it
      // returns true, so one session writes one log record.
      log_repeat = !std::exchange(repeat_logged_, true);
    } else {
      CopyText16(peer_id_, caller);
    }
  }
  if (log_repeat) {
    char who[128];
    NarrowText(caller, kPeerIdUnits, who);
    VLog("repeated session request ignored: the session already has its peer, sender:%s", who);
  }
  if (repeated) return 1;
  end_reported_.store(false);
  if (IsConference() && request->member_cell && *request->member_cell) {
    const void* list = *request->member_cell;
    int32_t count;
    // The member list begins with an int32 count, read by memcpy because the list is an untyped
    // pointer. A count of zero or less raises no event.
    std::memcpy(&count, list, sizeof count);
    if (count > 0) Notify(0, kP2PEventMemberList, list);
  }
  start_tick_.store(zplat::GetTickCount());
  role_.store(kRoleCallee);
  SetEndRoles(kRoleTesting, kRoleTesting, kRoleTesting);
  // The callee of a conference does not gather here. OnRemoteCandidate starts its UDP gathering
  // when a UDP candidate of the peer arrives.
  if (IsConference()) return 0;
  {
    zplat::MutexLock hold(&mu_);
    CopyText16(session_.second_id, request->peer_id);
  }
  // The slot comes before any gathering, so a caller over the cap costs no sockets. Refusal still
  // returns 0, because the request has been dealt with by ending the session.
  if (!TakeIncomingSlot()) {
    RefuseBusy();
    return 0;
  }
  // UDP is started here only if TCP cannot be. Otherwise OnSendTMInfoResult starts it after the
  // TCP candidate has been sent.
  if (!StartTcpGather()) (void)StartUdpGather();
  return 0;
}

bool CP2PConnect::TakeIncomingSlot() {
  if (holds_slot_.load()) return true;  // asked again for the same session
  std::u16string caller;
  {
    zplat::MutexLock hold(&mu_);
    caller = peer_id_;
  }
  // Asked without holding mu_, so two threads can each get a slot for this one session. The
  // exchange below decides: two taken, one given back, one held.
  if (!IncomingSlots().Take(caller)) return false;
  zplat::MutexLock hold(&mu_);
  if (holds_slot_.exchange(true)) {
    IncomingSlots().Give(caller);  // another thread took one for this session meanwhile
    return true;
  }
  // Remembered apart from peer_id_, because a session refresh may change the peer id later and the
  // slot has to be returned under the name it was taken with.
  slot_caller_ = caller;
  return true;
}

// Can be called on every path that answers or ends a session: the exchange lets one call through
// and the others return at once. Flag and caller change under the same lock as in
// TakeIncomingSlot, so the name always belongs to the slot being returned.
void CP2PConnect::GiveIncomingSlot() {
  std::u16string caller;
  {
    zplat::MutexLock hold(&mu_);
    if (!holds_slot_.exchange(false)) return;
    caller.swap(slot_caller_);
  }
  IncomingSlots().Give(caller);
}

void CP2PConnect::RefuseBusy() {
  // Closed before the refusal goes out, so later channel events and gather attempts for this
  // session do nothing. The client is told below whether or not the terminate could be sent.
  closed_.store(1);
  WRVS_MEDIA_TERMINATE terminate;
  FillTerminate(WRVS_TERMINATE_REASON_TEXT, kBusy, &terminate);
  (void)WRVA_Media_TerminateSession(&terminate);
  ReportEnd(&terminate);
}

// Several paths can meet the same end: the peer closing, the session's own terminate coming back,
// the busy refusal and the sweep. The exchange lets only the first one reach the client; Start and
// OnIncoming arm it again.
void CP2PConnect::ReportEnd(const void* record) {
  GiveIncomingSlot();  // an incoming session that ended is no longer unanswered
  if (end_reported_.exchange(true)) return;
  Notify(0, kP2PEventTerminated, record);
}

int32_t CP2PConnect::Accept() {
  if (closed_.load()) return 2;
  WRVS_MEDIA_ACCEPT accept{};
  {
    zplat::MutexLock hold(&mu_);
    CopyText16(accept.peer_id, peer_id_);
    CopyText16(accept.session_id, session_.session_id);
  }
  GiveIncomingSlot();  // answered
  // A refused accept reaches the client as an event, while the return value stays 0. accepted_ is
  // not set here but when VCNS_OP_PEER_ACCEPTED arrives.
  if (WRVA_Media_AcceptSession(&accept) != 0) Notify(kP2PCodeRefused, kP2PEventAccept, nullptr);
  return 0;
}

// A second call, or one after the session closed, returns 0 and sends nothing. Without a peer or
// session id there is nobody to address, so it returns 1, yet the session stays closed. No end is
// reported to the client here.
int32_t CP2PConnect::Terminate(int32_t reason, const char16_t* reason_text) {
  GiveIncomingSlot();
  if (closed_.exchange(1)) return 0;
  WRVS_MEDIA_TERMINATE terminate;
  FillTerminate(static_cast<uint8_t>(reason), reason_text, &terminate);
  if (terminate.peer_id[0] == 0 || terminate.session_id[0] == 0) return 1;
  return WRVA_Media_TerminateSession(&terminate);
}

int32_t CP2PConnect::RequestRelay() {
  if (closed_.load()) return 2;
  // Only the call that turns accepted_ from 0 to 1 tries the relay. OpenRelay may still decline,
  // for instance while a direct channel is being waited for, and the caller gets 0 either way.
  if (!accepted_.exchange(1)) (void)OpenRelay();
  return 0;
}

// Returns 1 for kind 0, 10 for the kind in use, which cannot be switched off here, 30 for an
// unknown kind or one without a channel, and 0 when it is or already was disabled.
int32_t CP2PConnect::DisableChannel(int32_t kind) {
  if (kind == 0) return 1;
  if (kind == active_kind_.load()) return 10;
  if (kind < kKindIceTcp || kind > kKindIceRelayUdp) return 30;
  std::shared_ptr<CP2PChannel> channel = ChannelForKind(kind);
  if (!channel) return 30;
  if (channel->IsDisabled(kind)) return 0;
  ::DisableKind(channel, kind);
  // The kind just disabled may have been the last usable one, so the same step runs as after a
  // failure: try the relay or report that no channel is left.
  OnChannelFailed();
  return 0;
}

// Returns 2 when closed, 10 when no kind is active or its channel says it is not, and -1 when the
// channel sent nothing. A positive result of the channel becomes 0, so the number sent is not
// passed on.
int32_t CP2PConnect::Send(const uint8_t* data, int32_t length, int32_t seconds) {
  if (closed_.load()) return 2;
  const int32_t kind = active_kind_.load();
  if (kind == 0) return 10;
  std::shared_ptr<CP2PChannel> channel = ChannelForKind(kind);
  if (!channel || !channel->IsActive(kind)) return 10;
  return channel->Send(data, length, seconds) > 0 ? 0 : -1;
}

void CP2PConnect::Close() {
  // Set before anything is torn down: StartRelayTimer looks at this mark again after storing its
  // timer, and channel events stop at it. Close sends the peer no terminate; that is left to
  // Terminate.
  closed_.store(1);
  GiveIncomingSlot();
  velcona::DeleteTimer(relay_timer_.exchange(0), true);
  P2PChannels channels;
  {
    zplat::MutexLock hold(&mu_);
    // Moved out under the lock and stopped after it, because a channel worker may be inside an
    // event that needs mu_ at that moment.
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
    // Cleared only after the channels have been stopped. From here Notify has nobody to call, and
    // Start and OnIncoming refuse until Init sets a callback again.
    callback_ = nullptr;
    user_ = nullptr;
  }
  role_.store(kRoleNone);
  accepted_.store(0);
}

// Only for conferences; others get 10. The result of the send is not passed on, so 0 means only
// that the action was handed over.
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
  // Unsigned subtraction keeps the age right when the tick counter wraps: a start of 0xFFFFFF00
  // and a now of 0x00000100 give 0x200, that is 512 ms.
  return now - start_tick_.load() > kSessionTimeoutMs;
}

void CP2PConnect::TerminateOnTimeout() {
  const bool accepted = accepted_.load() != 0;
  // Looked at again here, since the session may have been accepted and connected between
  // IsTimedOut and this call.
  if (active_kind_.load() != 0 && accepted) return;
  VLog("session timeout");
  WRVS_MEDIA_TERMINATE terminate;
  FillTerminate(WRVS_TERMINATE_REASON_TEXT, accepted ? kConnectTimeout : kAcceptTimeout, &terminate);
  GiveIncomingSlot();  // ended, answered or not
  // When the terminate goes out, the session's own terminate comes back as VCNS_OP_PEER_TERMINATED
  // and the end is reported there. When it cannot be sent nothing will come back, so the session
  // is closed and reported right below.
  if (WRVA_Media_TerminateSession(&terminate) == 0) return;
  if (!HasCallback()) return;
  closed_.store(1);
  ReportEnd(&terminate);
}

// ---- Media operations

int32_t CP2PConnect::OnMediaOperate(const VCNS_MEDIA_OPERATE& op) {
  if (!TryAddRef()) return kNotHandled;  // on its way out
  // Held for the whole handler: a client that releases the session in its callback does not
  // free it under the handler.
  const zplat::Ref<CP2PConnect> keep(this);

  const bool conference = IsConference();
  const void* request = op.request;
  const void* data = op.data;
  // Runs before any case changes state. A record from someone other than the peer is answered with
  // kNotHandled, as if the session did not know the operation.
  if (const char16_t* sender = SenderOf(op, conference); sender && !FromPeer(op.type, sender))
    return kNotHandled;
  // A conference session takes a record only with the flag value the operation expects.
  auto breaks = [conference](const void* record, size_t offset, uint16_t wanted) {
    return conference && FlagAt(record, offset) != wanted;
  };
  switch (op.type) {
    case VCNS_OP_START_RESULT:
      OnStartResult(op.result, data);
      return 0;
    case VCNS_OP_TMINFO_SENT:
      if (!request || breaks(request, kFlagTMInfo, 0)) return kNotHandled;
      return OnSendTMInfoResult(op.result, *static_cast<const MediaTMInfoRequest*>(request));
    case VCNS_OP_ACTIVE_ANSWERED:
      if (!request || breaks(request, kFlagTMInfo, 0)) return kNotHandled;
      return OnActiveChannelResult(op.result, *static_cast<const MediaTMInfoRequest*>(request));
    case VCNS_OP_PEER_ACCEPTED:
      if (!request || breaks(request, offsetof(WRVS_MEDIA_ACCEPT, conference), 0)) return kNotHandled;
      // Stored before the event, so a client that acts in its callback already finds the session
      // accepted. The relay attempt follows it and gets past its first test only for the caller.
      accepted_.store(1);
      Notify(op.result, kP2PEventAccept, nullptr);
      (void)OpenRelay();
      return 0;
    case VCNS_OP_PEER_TERMINATED:
      if (!request || breaks(request, kFlagTerminate, 0)) return kNotHandled;
      ReportEnd(request);
      return 0;
    case VCNS_OP_RELAY_OPENED:
      if (conference) return kNotHandled;
      // The record may be null; OnRelayResult treats that like a failed result.
      OnRelayResult(op.result, static_cast<const WRVS_MEDIA_RELAYRESULT*>(data));
      return 0;
    case VCNS_OP_MEMBER_INFO_SENT: {
      if (!request || breaks(request, offsetof(__WRVS_MEDIA_CFMEMBERACTION, conference), 0)) return kNotHandled;
      const auto* action = static_cast<const __WRVS_MEDIA_CFMEMBERACTION*>(request);
      Notify(op.result != 0 ? kP2PCodeRefused : 0, kP2PEventMemberInfo, action->content);
      return 0;
    }
    case VCNS_OP_SESSION_REFRESH:
      if (!data || breaks(data, kFlagSession, 1)) return kNotHandled;
      OnSessionRefresh(*static_cast<const MediaSessionRequest*>(data));
      return 0;
    case VCNS_OP_PEER_CANDIDATE:
      if (!data || breaks(data, kFlagTMInfo, 1)) return kNotHandled;
      OnRemoteCandidate(*static_cast<const MediaTMInfoRequest*>(data));
      return 0;
    case VCNS_OP_PEER_ACTIVATION:
      if (!data || breaks(data, kFlagTMInfo, 1)) return kNotHandled;
      OnRemoteActivation(*static_cast<const MediaTMInfoRequest*>(data));
      return 0;
    case VCNS_OP_PEER_ESTABLISHED: {
      if (!data || (conference && FlagAt(data, kFlagTMInfo) == 1)) return kNotHandled;
      // Read as three texts of 100 units in a row, at units 0, 100 and 200. They are passed in the
      // order of the other answers: the peer's id, the own id, the session id.
      const auto* record = static_cast<const char16_t*>(data);
      AnswerIQ(record + 100, record, record + 200, 0);
      accepted_.store(1);
      Notify(0, kP2PEventEstablished, data);
      (void)OpenRelay();
      return 0;
    }
    case VCNS_OP_PEER_CLOSED: {
      if (!data || breaks(data, kFlagTerminate, 1)) return kNotHandled;
      // Closed before the event, so a client that calls Accept, Send or RequestRelay from its
      // callback gets 2, and a Terminate sends nothing.
      closed_.store(1);
      const auto* record = static_cast<const WRVS_MEDIA_TERMINATE*>(data);
      AnswerIQ(record->peer_id, record->own_id, record->session_id, 0);
      ReportEnd(data);
      return 0;
    }
    case VCNS_OP_CONFERENCE_INFO: {
      if (!conference || !data || breaks(data, offsetof(__WRVS_MEDIA_CFMEMBERACTION, conference), 1))
        return kNotHandled;
      const auto* info = static_cast<const __WRVS_MEDIA_CFMEMBERACTION*>(data);
      // Answered before the content is looked at, so a record without content, with an empty list
      // or of another type is still acknowledged; it just raises no event.
      AnswerIQ(info->peer_id, info->own_id, info->session_id, 0);
      const void* content = info->content;
      if (!content) return 0;
      if (info->content_type == WRVS_CF_MEMBER_LIST) {
        if (static_cast<const WRVS_MEDIA_CFMEMBERLIST*>(content)->count > 0)
          Notify(0, kP2PEventConferenceInfo1, content);
      } else if (info->content_type == WRVS_CF_MEMBER_ACTION) {
        if (static_cast<const WRVS_MEDIA_CFACTIONLIST*>(content)->count > 0)
          Notify(0, kP2PEventConferenceInfo2, content);
      } else if (info->content_type == WRVS_CF_NEW_MEMBER) {
        int32_t count;
        std::memcpy(&count, content, sizeof count);
        if (count > 0) Notify(0, kP2PEventMemberList, content);
      }
      return 0;
    }
    default:
      return kNotHandled;
  }
}

bool CP2PConnect::FromPeer(int32_t type, const char16_t* sender) {
  char16_t from[kIdUnits];
  CopyText16(from, sender);
  {
    zplat::MutexLock hold(&mu_);
    // While no peer id is set nobody counts as the peer, so each stamped sender is refused. An
    // empty sender therefore cannot match an empty peer id.
    if (peer_id_[0] != 0 && SameText16(peer_id_, from, kPeerIdUnits)) return true;
    // One record per sender: a stranger who keeps trying does not fill the log.
    if (logged_strangers_.size() >= kMaxLoggedStrangers ||
        std::find(logged_strangers_.begin(), logged_strangers_.end(), from) != logged_strangers_.end())
      return false;
    logged_strangers_.emplace_back(from);
  }
  char who[128], sid[128];
  NarrowText(from, kIdUnits, who);
  // SessionIdText locks mu_ itself, so this part stays outside the locked block above.
  SessionIdText(sid);
  VLog("operation %d refused: the sender is not the peer of the session, sender:%s, sid:%s", type, who, sid);
  return false;
}

void CP2PConnect::OnStartResult(int32_t result, const void* data) {
  Notify(result, kP2PEventStartResult, data);
  if (result != 0 || IsConference()) return;
  // The caller's order of attempts: direct TCP, then UDP if TCP cannot start, then the relay if
  // neither can. The callee makes the first two attempts in OnIncoming.
  if (!StartTcpGather() && !StartUdpGather()) (void)OpenRelay();
}

int32_t CP2PConnect::OnSendTMInfoResult(int32_t result, const MediaTMInfoRequest& request) {
  P2PCandidate cand{};
  if (request.form_type != kTMFormCandidate ||
      TMInfoToCandidate(&request.info, &cand, request.form_type) != 0)
    return -1;
  const int32_t kind = cand.kind;
  std::shared_ptr<CP2PChannel> channel = ChannelForKind(kind);
  if (!ValidKind(kind) || !channel) return 0;
  const int32_t active = active_kind_.load();
  if (active == kind) return 0;
  // A better kind won while this candidate was on its way, so this one is dropped and nothing
  // further is started for it, even if the send itself succeeded.
  if (BetterKindActive(active, kind)) {
    ::DisableKind(channel, kind);
    return 0;
  }
  if (result != 0) {
    ::DisableKind(channel, kind);
    VLog("send channel failed, channel:%s, ip:%s, port:%d", cand.name, cand.ip, cand.port);
    OnChannelFailed();
  }
  // The TCP candidate is out (or failed): the UDP ones follow.
  if (kind == kKindIceTcp) {
    // Runs after a failed send too, because a failed TCP candidate must not hold back the UDP
    // ones. If UDP cannot start either, the failure step and the relay timer take over.
    if (!StartUdpGather()) {
      OnChannelFailed();
      StartRelayTimer();
    }
  } else if (kind == kKindIceTraversal) {
    // StartUdpGather starts the traversal kind after the local one, so its candidate starts the
    // wait for the relay. A local candidate starts nothing here.
    StartRelayTimer();
  }
  return 0;
}

int32_t CP2PConnect::OnActiveChannelResult(int32_t result, const MediaTMInfoRequest& request) {
  P2PCandidate cand{};
  if (request.form_type != kTMFormCandidate ||
      TMInfoToCandidate(&request.info, &cand, request.form_type) != 0)
    return -1;
  const int32_t kind = cand.kind;
  std::shared_ptr<CP2PChannel> channel = ChannelForKind(kind);
  if (!ValidKind(kind) || !channel || active_kind_.load() == kind) return 0;
  const int32_t active = active_kind_.load();
  if (result == 0 && BetterKindActive(active, kind)) {
    // Both ends asked at once and the peer's better kind was activated here meanwhile: the peer
    // moves to that kind too when its own answer comes, so this end stays and drops the worse
    // one. Switching down would leave the two ends on different kinds.
    ::DisableKind(channel, kind);
    return 0;
  }
  if (result == 0) {
    // This is where this end's own activation request takes effect. The kind is stored and the
    // channel switched before the event below, so a client can call Send from its callback. The
    // relay timer goes and the worse kinds are disabled, since they are no longer needed.
    active_kind_.store(kind);
    std::shared_ptr<P2PChannelOps> ops = Ops();
    if (kind == kKindIceTcp && ops) {
      ops->UseSocket(*channel, 1);  // keep our own outgoing connection
    } else {
      channel->Activate(kind);
    }
    StopRelayTimer();
    DisableWorseKinds(Channels(), kind);
    Notify(0, kP2PEventChannel, reinterpret_cast<const void*>(static_cast<intptr_t>(kind)));
    char sid[128];
    SessionIdText(sid);
    VLogAndDebug("active channel succeed, channel:%s, ip:%s, port:%d, sid:%s", cand.name, cand.ip, cand.port,
                  sid);
    return 0;
  }
  // Another kind is active already, so the failure of this one changes nothing and is not
  // reported.
  if (active_kind_.load() != 0) return 0;
  // With this code the kind is not disabled; only the relay is tried. Other failures disable the
  // kind and go through OnChannelFailed.
  if (result == kIQRefusalReason) {
    (void)OpenRelay();
    return 0;
  }
  ::DisableKind(channel, kind);
  VLogAndDebug("active channel failed, channel:%s, ip:%s, port:%d", cand.name, cand.ip, cand.port);
  OnChannelFailed();
  return 0;
}

void CP2PConnect::AnswerTMInfo(const MediaTMInfoRequest& request, int32_t result) {
  AnswerIQ(request.peer_id, request.second_party_id, request.session_id, result);
}

void CP2PConnect::OnRemoteCandidate(const MediaTMInfoRequest& request) {
  P2PCandidate cand{};
  // A record that cannot be read becomes kind 0, which fails ValidKind below and ends in the
  // refusal, so the peer still gets an answer.
  if (TMInfoToCandidate(&request.info, &cand, request.form_type) != 0) cand.kind = 0;
  const int32_t kind = cand.kind;
  if (!BetterKindActive(active_kind_.load(), kind)) {
    // In a conference the peer's UDP candidate is what starts our own UDP gathering.
    if (IsConference() && (kind == kKindIceLocal || kind == kKindIceTraversal) && !StartUdpGather())
      OnChannelFailed();
    std::shared_ptr<CP2PChannel> channel = ChannelForKind(kind);
    if (ValidKind(kind) && channel && !channel->IsDisabled(kind)) {
      // The remote address goes in before the test starts, as the test needs it. Only a test that
      // really started is answered with 0; every other way out of these blocks reaches the single
      // refusal with 5.
      channel->SetRemoteCandidate(cand, kind);
      if (channel->StartTest(kind)) {
        AnswerTMInfo(request, 0);
        return;
      }
    }
  }
  AnswerTMInfo(request, 5);
}

void CP2PConnect::OnRemoteActivation(const MediaTMInfoRequest& request) {
  constexpr int32_t kRefuse = 6;
  P2PCandidate cand{};
  if (TMInfoToCandidate(&request.info, &cand, request.form_type) != 0) {
    AnswerTMInfo(request, kRefuse);
    return;
  }
  const int32_t kind = cand.kind;
  const int32_t active = active_kind_.load();
  if (BetterKindActive(active, kind)) {
    VLogAndDebug(
        "recv active channel, but level less than current activated channel, name:%s, ip:%s, port:%d",
        cand.name, cand.ip, cand.port);
    AnswerTMInfo(request, kRefuse);
    return;
  }
  // A request for the kind already in use is simply confirmed. Activating again would choose the
  // socket anew and send the client a second channel event.
  if (kind == active) {
    AnswerTMInfo(request, 0);
    return;
  }
  std::shared_ptr<CP2PChannel> channel = ChannelForKind(kind);
  if (!ValidKind(kind) || !channel || channel->IsDisabled(kind)) {
    AnswerTMInfo(request, kRefuse);
    return;
  }
  std::shared_ptr<P2PChannelOps> ops = Ops();
  // Only the caller asks to activate the direct TCP channel, so its request is answered even
  // when this end's own connection passed too: both ends then keep the connection the caller
  // made. Staying silent would leave a session with two working connections and none active.
  StopRelayTimer();
  channel->SetRemoteCandidate(cand, kind);
  // The kind is stored and the channel switched before the client hears of it, so Send works from
  // inside the callback. The peer is answered last, when this end can already use the channel.
  active_kind_.store(kind);
  if (kind == kKindIceTcp && ops) {
    ops->UseSocket(*channel, 0);  // keep the connection the peer made to this end
  } else {
    channel->Activate(kind);
  }
  DisableWorseKinds(Channels(), kind);
  Notify(0, kP2PEventChannel, reinterpret_cast<const void*>(static_cast<intptr_t>(kind)));
  char sid[128];
  SessionIdText(sid);
  VLogAndDebug("recv active channel and activated, name:%s, ip:%s, port:%d, sid=%s", cand.name, cand.ip,
                cand.port, sid);
  AnswerTMInfo(request, 0);
}


void CP2PConnect::OnSessionRefresh(const MediaSessionRequest& record) {
  // Acknowledged first, then the session record and the peer id are replaced by those in the
  // record. From then on FromPeer compares senders with the new peer id.
  AnswerIQ(record.peer_id, record.own_id, record.session.session_id, 0);
  (void)SetSessionInfo(record.session);
  char16_t peer[kPeerIdUnits];
  CopyText16(peer, record.peer_id);
  SetPeerId(peer);
  if (record.member_cell && *record.member_cell) {
    const void* list = *record.member_cell;
    int32_t count;
    std::memcpy(&count, list, sizeof count);
    if (count > 0) Notify(0, kP2PEventMemberList, list);
  }
}

// ---- Gathering and channel events

bool CP2PConnect::StartTcpGather() {
  if (closed_.load()) return false;
  std::shared_ptr<CP2PChannel> tcp = ChannelForKind(kKindIceTcp);
  std::shared_ptr<P2PChannelOps> ops = Ops();
  if (!tcp || !ops || tcp->IsDisabled(kKindIceTcp)) return false;
  char ip[128] = {};
  // Asks for the current address instead of using the one stored by Init. Any false on the way
  // lets the callers move on to UDP.
  if (WRVA_GetConnectedIP(ip, sizeof ip) != 0) return false;
  ip[sizeof ip - 1] = '\0';
  // Listening comes before gathering, so that the peer can already connect when the candidate
  // reaches it.
  if (!ops->Listen(*tcp, ip)) return false;
  return tcp->StartGather(kKindIceTcp) != 0;
}

bool CP2PConnect::StartUdpGather() {
  if (closed_.load()) return false;
  std::shared_ptr<CP2PChannel> udp = ChannelForKind(kKindIceLocal);
  std::shared_ptr<P2PChannelOps> ops = Ops();
  if (!udp || !ops) return false;
  const bool off4 = udp->IsDisabled(kKindIceLocal), off5 = udp->IsDisabled(kKindIceTraversal);
  // Gives up only when all three UDP kinds are off. If only the relayed one is left, the channel
  // is still prepared, but no gathering starts here and the result is false.
  if (off4 && off5 && udp->IsDisabled(kKindIceRelayUdp)) return false;
  char ip[kLocalIpBytes];
  P2PServerInfo server;
  {
    zplat::MutexLock hold(&mu_);
    std::memcpy(ip, local_ip_, sizeof ip);
    server = server_;
  }
  ip[sizeof ip - 1] = '\0';
  ops->PrepareUdp(*udp, ip, server, kTraversalUsername);
  bool started = false;
  if (!off4) started = udp->StartGather(kKindIceLocal) != 0;
  // StartGather has to stand on the left of the ||. With started first, a local gather that had
  // begun would short-circuit the expression and the traversal gather would never run.
  if (!off5) started = (udp->StartGather(kKindIceTraversal) != 0) || started;
  return started;
}

void CP2PConnect::OnChannelEvent(int code, int event, void* data, void* user) {
  // Whatever this event releases last (the session, its service) is not destroyed on the
  // channel's own worker.
  const velcona::WorkerScope on_worker;
  auto* self = static_cast<CP2PConnect*>(user);
  if (!self || self->closed_.load() || !self->TryAddRef()) return;
  const zplat::Ref<CP2PConnect> keep(self);  // the client may release it in its callback
  // Only gather, test and socket-error events carry a candidate slot. Data events pass the same
  // pointer to the client untouched, so slot must not be read for them.
  const auto* slot = static_cast<const P2PCandidateSlot*>(data);
  switch (event) {
    case kEventGather:
      if (slot) self->OnGatherResult(code, Terminated(slot->cand));
      break;
    case kEventTest:
      if (slot) self->OnTestResult(code, Terminated(slot->cand));
      break;
    case kEventData:
      self->Notify(0, kP2PEventData, data);
      break;
    case kEventRelayTimer:
      self->StartRelayTimer();
      break;
    case kEventSocketError:
      if (slot) self->OnChannelLost(Terminated(slot->cand));
      break;
    case kEventSilence:
      self->Notify(kP2PCodeSilence, kP2PEventChannelFailed, nullptr);
      break;
    default:
      break;
  }
}

void CP2PConnect::DisableKind(int32_t kind) { ::DisableKind(Channels(), kind); }

// False means the candidate could not be turned into a record, and the request must then not be
// sent. The flag 0 is the value OnMediaOperate expects when this record comes back with its
// result.
bool CP2PConnect::FillCandidateRequest(const P2PCandidate& candidate, MediaTMInfoRequest* out) {
  *out = MediaTMInfoRequest{};
  {
    zplat::MutexLock hold(&mu_);
    CopyText16(out->peer_id, peer_id_);
    CopyText16(out->session_id, session_.session_id);
  }
  out->conference = 0;
  return CandidateToTMInfo(&candidate, &out->info, &out->form_type) == 0;
}

void CP2PConnect::OnGatherResult(int32_t code, const P2PCandidate& candidate) {
  const int32_t kind = candidate.kind;
  const int32_t active = active_kind_.load();
  if (code != 0) {
    // A failure report for the kind in use is ignored here; its loss is handled by OnChannelLost.
    if (active != kind) {
      DisableKind(kind);
      OnChannelFailed();
    }
    return;
  }
  VLog("gather address succeed, name:%s, ip:%s, nPort:%d", candidate.name, candidate.ip, candidate.port);
  if (active == 0) {
    auto request = std::make_unique<MediaTMInfoRequest>();
    // A kind whose candidate cannot be built or sent is of no use, as the peer would never learn
    // the address, so it counts as failed at once.
    if (!FillCandidateRequest(candidate, request.get()) || WRVA_Media_SendTMInfo(request.get()) != 0) {
      DisableKind(kind);
      OnChannelFailed();
    }
  } else if (active != kind) {
    DisableKind(kind);
  }
}

void CP2PConnect::OnTestResult(int32_t code, const P2PCandidate& candidate) {
  const int32_t kind = candidate.kind;
  const int32_t active = active_kind_.load();
  if (code != 0) {
    if (active != kind) {
      DisableKind(kind);
      OnChannelFailed();
    }
    return;
  }
  if (active == 0) {
    auto request = std::make_unique<MediaTMInfoRequest>();
    const bool filled = FillCandidateRequest(candidate, request.get());
    // Only the caller asks to activate a direct TCP channel.
    if (kind == kKindIceTcp && role_.load() != kRoleCaller) return;
    // A passed test only asks for activation. active_kind_ stays 0 until OnActiveChannelResult
    // gets the peer's consent or the peer's own request arrives in OnRemoteActivation.
    if (!filled || WRVA_Media_ActiveChannel(request.get()) != 0) {
      DisableKind(kind);
      OnChannelFailed();
    }
  } else if (active != kind) {
    VLog("connection test succeed[channel:%s, ip:%s, port:%d], but channel is actived(auto disabled)",
         candidate.name, candidate.ip, candidate.port);
    DisableKind(kind);
  }
}

void CP2PConnect::OnChannelLost(const P2PCandidate& candidate) {
  if (!HasCallback()) return;
  const int32_t kind = candidate.kind;
  DisableKind(kind);
  const int32_t active = active_kind_.load();
  if (active != 0) {
    // Cleared only if the lost kind is still the active one at this instant, so two loss reports
    // for it give the client one event, and a kind activated meanwhile is not wiped out. Losing an
    // idle kind just disables it.
    int32_t expected = kind;
    if (active == kind && active_kind_.compare_exchange_strong(expected, 0))
      Notify(kP2PCodeChannelLost, kP2PEventChannelFailed, nullptr);
    return;
  }
  if (closed_.load()) return;
  if (AnyChannelUsable()) {
    (void)OpenRelay();
  } else {
    Notify(kP2PCodeNoChannel, kP2PEventChannel, nullptr);
  }
}

void CP2PConnect::OnChannelFailed() {
  // Failures stop mattering once a channel is active or the session is closed. Otherwise a
  // remaining usable kind leads to a relay attempt, and none at all to the no-channel event.
  if (closed_.load() || active_kind_.load() != 0) return;
  if (AnyChannelUsable()) {
    (void)OpenRelay();
  } else {
    Notify(kP2PCodeNoChannel, kP2PEventChannel, nullptr);
  }
}

bool CP2PConnect::AnyChannelUsable() { return !closed_.load() && AnyKindUsable(Channels()); }

bool CP2PConnect::LocalChannelUsable() { return !closed_.load() && LocalKindUsable(Channels()); }

bool CP2PConnect::AnyTestSucceeded() { return !closed_.load() && LocalTestPassed(Channels()); }

// ---- Relay

bool CP2PConnect::OpenRelay() {
  // The relay is asked for only by the caller of a direct session with nothing active and no
  // earlier request. Because these tests stand here, callers may try at any point and ignore the
  // result.
  if (relay_state_.load() != kRelayNone || IsConference() || role_.load() != kRoleCaller ||
      active_kind_.load() != 0)
    return false;
  // As long as a direct kind is usable it gets kRelayWaitMs from the start, that exact value
  // included, and a passed test extends the wait beyond that. With no usable direct kind the relay
  // is asked for at once.
  if (LocalChannelUsable() &&
      (zplat::GetTickCount() - start_tick_.load() <= kRelayWaitMs || AnyTestSucceeded()))
    return false;
  // One asker at a time, and only while no relay was asked for: the session asks at most once.
  if (relay_asking_.exchange(true)) return false;
  // Looked at again after winning the flag: another thread may have finished its whole request
  // between the first test above and the exchange, and a second request would follow without this.
  if (relay_state_.load() != kRelayNone) {
    relay_asking_.store(false);
    return false;
  }
  WRVS_MEDIA_RELAYREQUEST request{};
  {
    zplat::MutexLock hold(&mu_);
    CopyText16(request.session_id, session_.session_id);
  }
  CopyText16(request.transport, u"tcp");
  const int32_t result = WRVA_Media_OpenRelay(&request);
  // The state is stored before the asking flag is cleared. In the reverse order another thread
  // could take the flag, still see kRelayNone and ask a second time.
  relay_state_.store(result == 0 ? kRelayRequested : kRelayFailed);
  relay_asking_.store(false);
  if (result == 0) return true;
  if (!closed_.load()) Notify(kP2PCodeNoChannel, kP2PEventChannel, nullptr);
  return false;
}

void CP2PConnect::StartRelayTimer() {
  if (relay_state_.load() != kRelayNone || closed_.load() || relay_timer_.load() != 0 || AnyTestSucceeded())
    return;
  zplat::TimerQueue* queue = velcona::TimerQueue();
  if (!queue) return;
  // First delay and period are the same, so the tick repeats until a relay has been asked for. The
  // function holds a plain pointer and no reference, so a forgotten timer does not keep the
  // session alive; Close deletes it.
  const zplat::TimerQueue::TimerId id = queue->Create(kRelayTimerMs, kRelayTimerMs, [this] { RelayTick(); });
  // 0 means that no timer was made, and is also what relay_timer_ holds when there is none.
  if (id == 0) return;
  zplat::TimerQueue::TimerId none = 0;
  if (!relay_timer_.compare_exchange_strong(none, id)) {
    velcona::DeleteTimer(id, true);  // another thread started one meanwhile
    return;
  }
  // Close clears the timer after it marks the session closed: whichever of the two comes
  // second sees the other and deletes the timer.
  if (closed_.load()) {
    StopRelayTimer();
    return;
  }
  VLog("start relay timeout timer");
}

void CP2PConnect::StopRelayTimer() { velcona::DeleteTimer(relay_timer_.exchange(0), true); }

void CP2PConnect::RelayTick() {
  // The tick's own reference: a client that releases the session in a callback of this tick
  // does not free it under the tick (and Close does not wait for the tick it runs in).
  if (!TryAddRef()) return;
  const zplat::Ref<CP2PConnect> keep(this);
  // A tick that was already due when the relay was asked for elsewhere has nothing left to do.
  if (relay_state_.load() != kRelayNone) return;
  (void)OpenRelay();
  if (relay_state_.load() != kRelayNone) {
    VLog("relay started, destroy relay timeout timer");
    // Reached after a failed request as well as a granted one, since both move the state away from
    // kRelayNone. This runs inside the timer's own tick and is the one place that passes false.
    velcona::DeleteTimer(relay_timer_.exchange(0), false);
  }
}

void CP2PConnect::OnRelayResult(int32_t result, const WRVS_MEDIA_RELAYRESULT* record) {
  StopRelayTimer();
  bool ok = false;
  if (result != 0 || !record) {
    // Without a relay both relayed kinds are useless, so they are disabled; otherwise they could
    // still count as usable and hide that no channel is left.
    const P2PChannels c = Channels();
    ::DisableKind(c, kKindIceRelayTcp);
    ::DisableKind(c, kKindIceRelayUdp);
  } else {
    ok = ApplyRelayResult(RelayInfoFromResult(*record));
  }
  // Started means that at least one relayed kind began gathering, not that it is connected. The
  // result then comes through OnChannelEvent like that of a direct kind.
  relay_state_.store(ok ? kRelayStarted : kRelayFailed);
  if (!ok && !closed_.load()) Notify(kP2PCodeNoChannel, kP2PEventChannel, nullptr);
}

bool CP2PConnect::ApplyRelayResult(const P2PRelayInfo& relay) {
  if (relay.ip[0] == '\0' || relay.sid[0] == '\0') return false;
  const P2PChannels c = Channels();
  if (c.relay) {
    // transport is a set of bits. If the relay offers only TCP, the TCP kind gets the address and
    // the UDP kind is disabled; with both bits set both get it.
    if ((relay.transport & kTransportTcp) && c.ops) {
      c.ops->SetRelayAddress(*c.relay, kKindIceRelayTcp, relay);
    } else {
      ::DisableKind(c.relay, kKindIceRelayTcp);
    }
  }
  if (c.udp) {
    if ((relay.transport & kTransportUdp) && c.ops) {
      c.ops->SetRelayAddress(*c.udp, kKindIceRelayUdp, relay);
    } else {
      ::DisableKind(c.udp, kKindIceRelayUdp);
    }
  }
  if (c.relay && !c.relay->IsDisabled(kKindIceRelayTcp)) {
    // TCP is preferred: once its gathering starts, relayed UDP is not started here. If it cannot
    // start, the kind is disabled and UDP gets its turn; false means neither could begin.
    if (c.relay->StartGather(kKindIceRelayTcp)) return true;
    ::DisableKind(c.relay, kKindIceRelayTcp);
  }
  if (c.udp && !c.udp->IsDisabled(kKindIceRelayUdp)) {
    if (c.udp->StartGather(kKindIceRelayUdp)) return true;
    ::DisableKind(c.udp, kKindIceRelayUdp);
  }
  return false;
}
