/*
 * Runs a conference: it keeps the session record and member list, brings members' channels up and
 * passes messages and media between members. Start fills the state guarded by mu_ and sets
 * started_ last; Stop clears the flag first, then takes the list and link server away. Results and
 * peer requests enter through OnMediaOperate, whose handlers find the member and move its
 * connection on, from candidates to activation or a relay. Handlers copy what they need out under
 * mu_ and continue with it released. Media goes through OnPacket instead, which produces both
 * framings of a frame for the member list to forward.
 */
#include "velcona/service.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corelet.h"
#include "platform/clock.h"
#include "platform/text_util.h"
#include "velcona/cf_member.h"
#include "velcona/member_manage.h"
#include "velcona/runtime.h"
#include "velcona/session_info.h"
#include "velcona/text16.h"
#include "velcona/vlog.h"

using namespace velcona;

namespace velcona {

namespace {
constexpr size_t kIdUnits = 100;
constexpr size_t kServiceIdUnits = 128;
// Conversion buffers hold the frame and the other framing's longer head, and never shrink
// below a size that fits ordinary media frames.
constexpr size_t kConversionSlack = 128;
// A 1500-byte frame needs 1628 bytes with the slack and gets 2048; a 4000-byte frame gets 4128.
constexpr size_t kConversionFloor = 2048;

// Copies up to the terminator but at most units - 1 characters, so a field of 100 units yields 99
// at most even when it is not terminated. Null gives an empty string.
std::u16string Bounded(const char16_t* s, size_t units) {
  std::u16string out;
  if (!s) return out;
  for (size_t i = 0; i + 1 < units && s[i]; ++i) out.push_back(s[i]);
  return out;
}
}  // namespace

}  // namespace velcona

// The first Start and the destructor both free session_.media, possibly before a record was ever
// stored, so the records begin zeroed.
CConferenceService::CConferenceService() : start_tick_(zplat::GetTickCount()) {
  std::memset(&session_, 0, sizeof session_);
  std::memset(&server_, 0, sizeof server_);
}

// Stop takes mu_ itself and therefore runs before the lock here. The session record outlives Stop
// and is freed last, so its ids stay readable while the members are being cleared.
CConferenceService::~CConferenceService() {
  Stop();
  zplat::MutexLock hold(&mu_);
  FreeSession();
}

void CConferenceService::FreeSession() { SessionInfoFree(&session_.media); }

int32_t CConferenceService::Start(const __WRVS_MEDIA_SESSIONINFO* info, const P2PServerInfo* server,
                                  const char16_t* id) {
  if (!info || started_.load()) return 0;
  __WRVS_MEDIA_SESSIONINFO copy;
  // The deep copy is made before anything is changed, so a failed copy leaves the service as it
  // was.
  if (!SessionInfoCopy(info, &copy)) return 0;
  std::shared_ptr<CTcpService> tcp;
  {
    zplat::MutexLock hold(&mu_);
    // The list receives a plain pointer to this service, not a shared one, so it does not keep its
    // owner alive.
    if (!members_) members_ = std::make_shared<CCFMemberManage>(this);
    if (!tcp_) tcp_ = std::make_shared<CTcpService>();
    tcp = tcp_;
    service_id_ = Bounded(id, kServiceIdUnits);
    start_tick_.store(zplat::GetTickCount());
  }
  (void)tcp->Start();  // without a listening server no member is offered a TCP link
  {
    // The link server was started with mu_ released; the lock is taken again just to exchange the
    // records.
    zplat::MutexLock hold(&mu_);
    if (server) server_ = *server;
    // The old record's buffers are freed before the assignment overwrites their pointers. The
    // assignment is shallow: session_ takes over the buffers of the local copy, which must not be
    // freed as well.
    FreeSession();
    session_ = copy;
  }
  // Set last, so code that sees IsStarted finds the member list and session record in place.
  started_.store(1);
  return 1;
}

void CConferenceService::PrepareOwner(const char16_t* user_id) {
  std::shared_ptr<CCFMemberManage> list = members();
  const std::u16string owner = owner_id();
  // The owner id comes from the session record, so it is empty until Start has stored one and a
  // call before that ends here.
  if (!IsStarted() || !list || owner.empty() || zplat::Empty(user_id) ||
      !SameText16(owner.c_str(), user_id, kIdUnits))
    return;
  // The owner's own session connects to the service like any member's.
  if (std::shared_ptr<CCFMember> m = list->AddMember(owner.c_str())) OfferTcpCandidate(*m);
}

// The flag drops first so that OnLinkAccepted refuses links still arriving. The pointers are
// swapped out under mu_ but released and cleared outside it, because link tasks and members call
// methods that take mu_. A second Stop finds both pointers empty.
void CConferenceService::Stop() {
  started_.store(0);
  std::shared_ptr<CCFMemberManage> members;
  std::shared_ptr<CTcpService> tcp;
  {
    zplat::MutexLock hold(&mu_);
    members.swap(members_);
    tcp.swap(tcp_);
  }
  // The link server goes first (its running link tasks finish), then the members and their
  // channels.
  tcp.reset();
  if (members) members->Clear();
}

P2PServerInfo CConferenceService::server_info() {
  zplat::MutexLock hold(&mu_);
  return server_;
}

bool CConferenceService::LinkAddress(char (&ip)[20], uint16_t* port) {
  std::shared_ptr<CTcpService> tcp;
  {
    zplat::MutexLock hold(&mu_);
    tcp = tcp_;
  }
  // The order matters: ip and port hold a result only after GetListenAddress has succeeded. An
  // empty address or port 0 counts as not listening.
  return tcp && tcp->server() && tcp->server()->GetListenAddress(ip, port) && ip[0] && *port != 0;
}

// Ends in one of two ways. Either the TCP candidate is sent and OnSentCandidateResult starts the
// UDP gathering when the verdict arrives, or kind 3 is disabled and the gathering starts here.
void CConferenceService::OfferTcpCandidate(CCFMember& member) {
  std::shared_ptr<CTcpService> tcp;
  {
    zplat::MutexLock hold(&mu_);
    tcp = tcp_;
  }
  std::shared_ptr<CP2PChannel> link = member.ChannelForKind(kKindIceTcp);
  char ip[20] = {};
  uint16_t port = 0;
  const bool listening = LinkAddress(ip, &port);
  // Only the owner's session is the calling side, the one that asks to activate a TCP link;
  // the hosting link never tests. Any other member could connect its link but never use it,
  // and a link that never fails would hold its relay back.
  const bool owner = member.user_id() == owner_id();
  P2PCandidate local{};
  bool offered = false;
  if (link && listening && owner) {
    local = link->GetLocalCandidate(kKindIceTcp);
    // The link's own candidate supplies the sid, but the peer has to dial the link server, so the
    // server's address and port replace those of the link.
    std::snprintf(local.ip, sizeof local.ip, "%s", ip);
    local.port = port;
    link->SetLocalCandidate(local, kKindIceTcp);
    // The sid is registered before the candidate is sent, so the server already expects it when
    // the peer connects. AttachLink later finds the member by this same sid.
    offered = tcp->server()->AddPending(local.sid, &CConferenceService::OnLinkAccepted, this) == 1;
  }
  if (!offered) {
    DisableKind(link, kKindIceTcp);
    (void)member.StartUdpGather(server_info());
    return;
  }
  MediaTMInfoRequest request;
  std::memset(&request, 0, sizeof request);
  CopyText16(request.peer_id, member.user_id().c_str());
  const std::u16string sid = session_id();
  CopyText16(request.session_id, sid.c_str());
  // Marks the request as sent by the conference. The handlers of start and candidate results
  // accept the value 1, while messages coming from members are accepted with 0.
  request.conference = 1;
  if (CandidateToTMInfo(&local, &request.info, &request.form_type) == 0)
    (void)WRVA_Media_SendTMInfo(&request);
}

int CConferenceService::OnLinkAccepted(const char* sid, int socket, const char* ip, uint16_t port,
                                       void* user) {
  // Runs on a link task of the service's pool: the service held here may be the last reference.
  const velcona::WorkerScope on_worker;
  auto* raw = static_cast<CConferenceService*>(user);
  // The server belongs to the service and is gone before the service is, so `raw` is valid;
  // a service on its way out is not held again.
  std::shared_ptr<CConferenceService> self = raw ? raw->weak_from_this().lock() : nullptr;
  // A failed lock means that the last reference is already gone; a cleared flag means that Stop
  // has begun. Both refuse the socket with 0.
  if (!self || !self->IsStarted()) return 0;
  return self->AttachLink(sid, socket, ip, port);
}

int CConferenceService::AttachLink(const char* sid, int socket, const char* ip, uint16_t port) {
  std::shared_ptr<CCFMemberManage> list = members();
  std::shared_ptr<CCFMember> m = list ? list->FindByLinkSid(sid) : nullptr;
  std::shared_ptr<CP2PChannel> link = m ? m->ChannelForKind(kKindIceTcp) : nullptr;
  if (!link || link->IsDisabled(kKindIceTcp)) return 0;
  // The peer's address is recorded on the link before it takes the socket, and the other fields of
  // the remote candidate are kept. An unknown address leaves the candidate as it was.
  if (!zplat::Empty(ip) && port != 0) {
    P2PCandidate remote = link->GetRemoteCandidate(kKindIceTcp);
    std::snprintf(remote.ip, sizeof remote.ip, "%s", ip);
    remote.port = port;
    link->SetRemoteCandidate(remote, kKindIceTcp);
  }
  return m->TakeLink(socket);
}

std::u16string CConferenceService::session_id() {
  zplat::MutexLock hold(&mu_);
  return Bounded(session_.session_id, kIdUnits);
}

bool CConferenceService::CopySession(__WRVS_MEDIA_SESSIONINFO* out) {
  zplat::MutexLock hold(&mu_);
  return SessionInfoCopy(&session_, out);
}

std::u16string CConferenceService::service_id() {
  zplat::MutexLock hold(&mu_);
  return service_id_;
}

std::shared_ptr<CCFMemberManage> CConferenceService::members() {
  zplat::MutexLock hold(&mu_);
  return members_;
}

// Compares in place under the lock, at most 100 units, so a lookup needs no copy of the id.
bool CConferenceService::HasSessionId(const char16_t* key) {
  if (!key) return false;
  zplat::MutexLock hold(&mu_);
  return SameText16(session_.session_id, key, kIdUnits);
}

void CConferenceService::SetLeave(std::function<void(const char16_t*)> leave) {
  zplat::MutexLock hold(&mu_);
  leave_ = std::move(leave);
}

std::u16string CConferenceService::owner_id() {
  zplat::MutexLock hold(&mu_);
  return Bounded(session_.second_id, kIdUnits);
}

int32_t CConferenceService::media_type() {
  zplat::MutexLock hold(&mu_);
  return session_.media.media_type;
}

// Works on a snapshot, so the list may change while the requests go out. Reason 5 is the value
// that OnMemberClosed takes, when it comes from the owner, as the end of the conference.
void CConferenceService::TerminateOthers(const char16_t* user_id) {
  std::shared_ptr<CCFMemberManage> list = members();
  if (!list || !user_id) return;
  const std::u16string sid = session_id();
  for (const auto& m : list->Snapshot()) {
    if (m->IsGone() || SameText16(m->user_id().c_str(), user_id, kIdUnits)) continue;
    WRVS_MEDIA_TERMINATE t{};
    CopyText16(t.peer_id, m->user_id().c_str());
    CopyText16(t.session_id, sid.c_str());
    t.reason = 5;
    if (t.peer_id[0] && t.session_id[0]) (void)WRVA_Media_TerminateSession(&t);
  }
}

namespace velcona {

namespace {
// Version text at this byte of the data of a refused invitation (codes 311 to 313).
constexpr size_t kPeerVersionAt = 600;
constexpr size_t kVersionUnits = 32;

// Stops at the terminator or after 32 units, so the text may fill its field without one.
// Characters outside ASCII become question marks.
std::string NarrowVersion(const char16_t* text) {
  std::string out;
  for (size_t i = 0; i < kVersionUnits && text[i]; ++i) out.push_back(text[i] < 0x80 ? char(text[i]) : '?');
  return out;
}

// Answers a member's request: its id, our id, the session id.
void Answer(const char16_t* member_id, const char16_t* own_id, const char16_t* session_id, int32_t code) {
  (void)WRVA_Media_ProIQResult(member_id, own_id, session_id, code, nullptr);
}
}  // namespace

}  // namespace velcona

// Results of our own requests are identified by op.request and messages from a peer by op.data;
// the type alone decides which structure the pointer is cast to. A missing pointer gives
// kNotHandled, except that a start result without a request goes on to OnStartResult, which
// returns 1.
int32_t CConferenceService::OnMediaOperate(const VCNS_MEDIA_OPERATE& op) {
  switch (op.type) {
    case VCNS_OP_START_RESULT:
      return OnStartResult(op.result, static_cast<const MediaSessionRequest*>(op.request), op.data);
    case VCNS_OP_TMINFO_SENT:
    case VCNS_OP_ACTIVE_ANSWERED:
      return op.request ? OnSentCandidateResult(op.type, op.result,
                                                static_cast<const MediaTMInfoRequest*>(op.request))
                        : kNotHandled;
    case VCNS_OP_RELAY_OPENED:
      return op.request ? OnRelayOpened(op.result, static_cast<const WRVS_MEDIA_RELAYRESULT*>(op.data),
                                        static_cast<const WRVS_MEDIA_RELAYREQUEST*>(op.request))
                        : kNotHandled;
    case VCNS_OP_PEER_CANDIDATE:
    case VCNS_OP_PEER_ACTIVATION:
      return op.data ? OnMemberCandidate(op.type, static_cast<const MediaTMInfoRequest*>(op.data))
                     : kNotHandled;
    case VCNS_OP_PEER_ESTABLISHED:
      return op.data ? OnMemberSessionReady(static_cast<const WRVS_MEDIA_ACCEPT*>(op.data)) : kNotHandled;
    case VCNS_OP_PEER_CLOSED:
      return op.data ? OnMemberClosed(static_cast<const WRVS_MEDIA_TERMINATE*>(op.data)) : kNotHandled;
    case VCNS_OP_CONFERENCE_INFO:
      return op.data ? OnConferenceMembers(static_cast<const __WRVS_MEDIA_CFMEMBERACTION*>(op.data))
                     : kNotHandled;
    default:
      return kNotHandled;
  }
}

// An accepted invitation announces the member and starts its connection. A refused one tells the
// inviters why and makes the member leave.
int32_t CConferenceService::OnStartResult(int32_t code, const MediaSessionRequest* request,
                                          const void* data) {
  if (!request) return 1;
  std::shared_ptr<CCFMemberManage> list = members();
  if (!list || request->conference != 1) return kNotHandled;
  std::shared_ptr<CCFMember> m = list->FindByUserId(request->peer_id);
  if (!m) return kNotHandled;
  m->set_flags(code != 0 ? kMemberInviteFailed : kMemberAccepted);
  if (code == 0) {
    list->NotifyNewMember(m->user_id().c_str(), m->id());
    OfferTcpCandidate(*m);
    return 0;
  }
  // The reason told to the inviters is 4 unless the code says more. Codes 302 to 305 give 8. Codes
  // 311 to 313 with data give 5 when our version compares higher, 6 when lower and 4 when equal;
  // 312 without data stays 4.
  uint16_t value = 4;
  if (code >= 311 && code <= 313 && data) {
    std::u16string ours;
    {
      zplat::MutexLock hold(&mu_);
      ours = Bounded(session_.media.version, kVersionUnits + 1);
    }
    // One unit longer than what is copied and zeroed, so the text is terminated even when all 32
    // units are used. The data must reach 64 bytes past kPeerVersionAt.
    char16_t theirs[kVersionUnits + 1] = {};
    std::memcpy(theirs, static_cast<const uint8_t*>(data) + kPeerVersionAt, kVersionUnits * sizeof(char16_t));
    const int32_t order =
        PALA_VersionCompare(NarrowVersion(ours.c_str()).c_str(), NarrowVersion(theirs).c_str());
    value = order > 0 ? 5 : order < 0 ? 6 : 4;
  } else if (code >= 302 && code <= 305) {
    value = 8;
  }
  list->NotifyInviters(*m, value);
  m->Leave();
  return 0;
}

// While no channel is active this asks the member to activate the tested candidate, and the answer
// comes back through OnSentCandidateResult. Once one is active, the tested kind is disabled even
// if its number is lower.
void CConferenceService::OnMemberTestPassed(CCFMember* member, const P2PCandidate* c) {
  if (!member || !c) return;
  if (!(member->flags() & kMemberChannelActive)) {
    MediaTMInfoRequest request;
    std::memset(&request, 0, sizeof request);
    CopyText16(request.peer_id, member->user_id().c_str());
    const std::u16string sid = session_id();
    CopyText16(request.session_id, sid.c_str());
    request.conference = 1;
    if (CandidateToTMInfo(c, &request.info, &request.form_type) == 0)
      (void)WRVA_Media_ActiveChannel(&request);
    return;
  }
  VLog("connection test succeed[channel:%s, ip:%s, port:%d], but channel is actived(auto disabled)", c->name,
       c->ip, c->port);
  DisableKind(member->Channels(), c->kind);
}

// Folds the message type and code into one step number for ApplyChannelResult: 0 candidate sent, 1
// sending failed, 2 activation accepted, 3 activation refused. An activation answer with code 7
// therefore becomes 3.
int32_t CConferenceService::OnSentCandidateResult(int32_t type, int32_t code,
                                                  const MediaTMInfoRequest* request) {
  std::shared_ptr<CCFMemberManage> list = members();
  if (!list || request->conference != 1) return kNotHandled;
  std::shared_ptr<CCFMember> m = list->FindByUserId(request->peer_id);
  if (!m) return kNotHandled;
  P2PCandidate c{};
  if (TMInfoToCandidate(&request->info, &c, request->form_type) != 0) return -1;
  if (m->IsGone()) return 0;
  const std::u16string sid = session_id();
  if (type == VCNS_OP_TMINFO_SENT) {
    // The TCP link candidate is out (or failed): the UDP candidates follow.
    if (c.kind == kKindIceTcp) (void)m->StartUdpGather(server_info());
    return m->ApplyChannelResult(&c, code != 0 ? 1 : 0, this, sid);
  }
  return m->ApplyChannelResult(&c, code != 0 ? 3 : 2, this, sid);
}

// Every message that reaches a member still present is answered, with 0 or with a refusal. The
// return value says whether the message was ours, so a refused one also returns 0.
int32_t CConferenceService::OnMemberCandidate(int32_t type, const MediaTMInfoRequest* request) {
  std::shared_ptr<CCFMemberManage> list = members();
  if (!list || request->conference != 0) return kNotHandled;
  std::shared_ptr<CCFMember> m = list->FindByUserId(request->peer_id);
  if (!m) return kNotHandled;
  if (m->IsGone()) return 0;
  P2PCandidate c{};
  const bool read = TMInfoToCandidate(&request->info, &c, request->form_type) == 0;
  const bool candidate = type == VCNS_OP_PEER_CANDIDATE;
  // An unreadable candidate takes the same refusal path as one the member rejects.
  const int result = !read       ? -1
                     : candidate ? m->OnRemoteCandidate(&c, this, session_id())
                                 : m->OnRemoteActivated(&c, this);
  if (result == 0) {
    (void)WRVA_Media_ProIQResult(request->peer_id, request->second_party_id, request->session_id, 0, nullptr);
    return 0;
  }
  // The whole detail is zeroed before it is filled, so no stack contents go out with the answer.
  // The answer code tells the peer which step was refused: 5 for a candidate, 6 for an activation.
  IQRefusalDetail detail;
  std::memset(&detail, 0, sizeof detail);
  CopyText16(detail.session_id, request->session_id);
  detail.reason = kIQRefusalReason;
  (void)WRVA_Media_ProIQResult(request->peer_id, request->second_party_id, request->session_id,
                               candidate ? 5 : 6, &detail);
  return 0;
}

int32_t CConferenceService::OnRelayOpened(int32_t code, const WRVS_MEDIA_RELAYRESULT* result,
                                          const WRVS_MEDIA_RELAYREQUEST* request) {
  std::shared_ptr<CCFMemberManage> list = members();
  char16_t user[kIdUnits];
  CopyText16(user, request->user_id);
  std::shared_ptr<CCFMember> m = list && user[0] ? list->FindByUserId(user) : nullptr;
  if (!m) return kNotHandled;
  const std::u16string sid = session_id();
  if (code != 0 || !result) {
    const P2PChannels channels = m->Channels();
    // Kind 6 is alone on its channel, so disabling it stops that channel. Kind 7 shares the UDP
    // channel with 4 and 5, which keeps running while either is usable. CheckAllFailed comes after
    // both, so it sees the final state.
    for (int kind : {kKindIceRelayTcp, kKindIceRelayUdp}) DisableKind(channels, kind);
    m->CheckAllFailed(this, sid);
    return 0;
  }
  (void)m->ApplyRelayResult(RelayInfoFromResult(*result), this, sid);
  return 0;
}

int32_t CConferenceService::OnMemberSessionReady(const WRVS_MEDIA_ACCEPT* request) {
  std::shared_ptr<CCFMemberManage> list = members();
  if (!list || request->conference != 0) return kNotHandled;
  std::shared_ptr<CCFMember> m = list->FindByUserId(request->peer_id);
  if (!m) return kNotHandled;
  if (m->IsGone()) return 0;
  // Answered before the flag is tested: a repeated message gets its answer again but does not
  // announce the member twice.
  Answer(request->peer_id, request->own_id, request->session_id, 0);
  if (m->flags() & kMemberEstablished) return 0;
  m->add_flags(kMemberEstablished);
  // The direct paths may have failed before the session was established. The relay is requested
  // now in that case, unless it has failed too.
  if ((m->flags() & kMemberDirectFailed) && !(m->flags() & kMemberRelayFailed))
    (void)m->RequestRelay(session_id());
  OnMemberJoined(m.get());
  return 0;
}

int32_t CConferenceService::OnMemberClosed(const WRVS_MEDIA_TERMINATE* request) {
  std::shared_ptr<CCFMemberManage> list = members();
  if (!list || request->conference != 0) return kNotHandled;
  std::shared_ptr<CCFMember> m = list->FindByUserId(request->peer_id);
  if (!m) return kNotHandled;
  // The answer goes out even for a member that is already gone; the rest is skipped for it.
  Answer(request->peer_id, request->own_id, request->session_id, 0);
  const uint8_t reason = request->reason;
  // Reason 0 becomes 1, reason 4 stays 4, reasons 1, 2, 3 and 5 become 2, and anything above 5
  // becomes 0.
  const uint16_t value = reason == 0 ? 1 : reason == 4 ? 4 : reason <= 5 ? 2 : 0;
  if (m->IsGone()) return 0;
  m->Leave();
  m->StopChannels();
  if (reason == 5 && m->user_id() == owner_id()) {
    // The owner ended the conference: everyone else's session ends and the service goes.
    TerminateOthers(m->user_id().c_str());
    const std::u16string sid = session_id();
    std::function<void(const char16_t*)> leave;
    {
      // The callback is copied under the lock and called without it, because removing the service
      // from its registry can lead back into methods that take mu_, such as Stop.
      zplat::MutexLock hold(&mu_);
      leave = leave_;
    }
    if (leave) leave(sid.c_str());
    return 0;
  }
  list->NotifyMemberAction(value, m->user_id().c_str());
  return 0;
}

int32_t CConferenceService::OnConferenceMembers(const __WRVS_MEDIA_CFMEMBERACTION* request) {
  if (request->conference != 0 || request->content_type != WRVS_CF_SESSION_ACTION) return kNotHandled;
  std::shared_ptr<CCFMemberManage> list = members();
  // The content: {user ids of wchar[100], count}.
  struct IdList {
    const char16_t (*ids)[100];
    int32_t count;
  };
  const auto* content = static_cast<const IdList*>(request->content);
  const char16_t(*ids)[100] = content ? content->ids : nullptr;
  // A null content, a null id array and a negative count all end as 0, which is answered as
  // success with nothing added.
  const int32_t count = content && content->ids && content->count > 0 ? content->count : 0;
  const int32_t type = media_type();
  if (count == 0 || !list) {
    Answer(request->peer_id, request->own_id, request->session_id, 0);
    return 0;
  }
  // The limit on live members applies to audio and video; other media types are added without
  // counting.
  if (type != WRVS_MEDIA_AUDIO && type != WRVS_MEDIA_VIDEO) {
    Answer(request->peer_id, request->own_id, request->session_id, 0);
    (void)AddAndInvite(ids, count, request->peer_id);
    return 0;
  }
  int live = 0;
  for (const auto& m : list->Snapshot()) live += m->IsLive();
  // First check, counting every requested user as new: 4 live and 2 requested make 6 and fit. With
  // 5 live and 2 requested the sum is 7, and the users are looked up one by one below.
  if (live + count <= kMaxLiveMediaMembers) {
    Answer(request->peer_id, request->own_id, request->session_id, 0);
    (void)AddAndInvite(ids, count, request->peer_id);
    return 0;
  }
  // Users already live do not count again.
  for (int32_t i = 0; i < count; ++i) {
    std::shared_ptr<CCFMember> m = ids[i][0] ? list->FindByUserId(ids[i]) : nullptr;
    // With 5 live members, a request naming one of them and one new user gives 6 and is accepted.
    // An empty id finds no member and counts as new.
    if (!m || m->IsGone()) ++live;
  }
  if (live <= kMaxLiveMediaMembers) {
    Answer(request->peer_id, request->own_id, request->session_id, 0);
    if (IsStarted()) {
      (void)list->AddMembers(ids, count, request->peer_id);
      list->InviteNew();
    }
    return 0;
  }
  Answer(request->peer_id, request->own_id, request->session_id, kAnswerConferenceFull);
  return 0;
}

bool CConferenceService::IsTimedOut(uint32_t now) {
  // Unsigned subtraction keeps the elapsed time right when the tick counter wraps: a start at
  // 4294967000 and a now of 180000 give 180296 ms, which is past the limit.
  if (now - start_tick_.load() < kServiceTimeoutMs) return false;
  std::shared_ptr<CCFMemberManage> list = members();
  return !list || !list->HasLiveMember();
}

void CConferenceService::RemoveMember(const char16_t* user_id) {
  std::shared_ptr<CCFMemberManage> list = members();
  if (!list || zplat::Empty(user_id)) return;
  std::shared_ptr<CCFMember> m = list->FindByUserId(user_id);
  // A member that is gone has already been reported, so leaving twice sends one notice.
  // OnMemberLeft keeps the same rule.
  if (!m || m->IsGone()) return;
  m->Leave();
  list->NotifyMemberAction(kActionRemoved, m->user_id().c_str());
}

void CConferenceService::OnMemberLeft(CCFMember* member) {
  std::shared_ptr<CCFMemberManage> list = members();
  if (!list || !member || member->IsGone()) return;
  member->Leave();
  list->NotifyMemberAction(kActionLeft, member->user_id().c_str());
}

void CConferenceService::OnMemberLeft(uint16_t member_id) {
  std::shared_ptr<CCFMemberManage> list = members();
  // The shared pointer keeps the member alive while the overload works with the plain one.
  if (std::shared_ptr<CCFMember> m = list ? list->FindById(member_id) : nullptr) OnMemberLeft(m.get());
}

void CConferenceService::OnMemberJoined(CCFMember* member) {
  std::shared_ptr<CCFMemberManage> list = members();
  // A member that is not connected yet is not announced, so OnMemberSessionReady may call this
  // early; the announcement then needs a later call.
  if (!list || !member || !member->IsConnected()) return;
  list->NotifyMemberJoined(member->user_id().c_str(), member->id());
  list->SendMemberList(member->user_id().c_str());
}

void CConferenceService::OnMemberJoined(uint16_t member_id) {
  std::shared_ptr<CCFMemberManage> list = members();
  if (std::shared_ptr<CCFMember> m = list ? list->FindById(member_id) : nullptr) OnMemberJoined(m.get());
}

int CConferenceService::AddAndInvite(const char16_t (*user_ids)[100], int count, const char16_t* inviter) {
  std::shared_ptr<CCFMemberManage> list = members();
  if (!user_ids || count <= 0 || !IsStarted() || !list) return 0;
  (void)list->AddMembers(user_ids, count, inviter);
  // Invites what AddMembers has just put on the list, so it has to follow it.
  list->InviteNew();
  return 1;
}

// Reads the frame into a record, settles the sender and builds the framing that is missing. The
// incoming framing is forwarded as received apart from the sender bytes.
void CMultimediaService::OnPacket(CCFMember* member, const P2PDataFrame* frame) {
  if (!IsStarted() || !member || !frame || !frame->data || frame->length <= 0) return;
  std::shared_ptr<CCFMemberManage> list = members();
  if (!list) return;
  const size_t length = static_cast<size_t>(frame->length);
  const size_t size = std::max(length + kConversionSlack, kConversionFloor);

  // Guards the member's two conversion buffers. It is held until ForwardMedia returns, since the
  // pointers passed there lead into those buffers, and a second frame of the same member would
  // overwrite them.
  zplat::MutexLock hold(&member->conv_mu);
  if (member->tcp_form.size() < size) member->tcp_form.resize(size);
  if (member->udp_form.size() < size) member->udp_form.resize(size);
  // The incoming frame is patched in a copy: the channel's buffer stays the channel's.
  std::vector<uint8_t> in(frame->data, frame->data + length);
  // The payload is read into a room of its own, so nothing is allocated per frame.
  std::vector<uint8_t> payload(length);
  MediaRecord rec{};
  rec.payload = payload.data();
  const uint8_t *tcp = nullptr, *udp = nullptr;
  size_t tcp_len = 0, udp_len = 0;
  const bool tcp_kind = IsTcpKind(frame->kind);
  const int read = tcp_kind ? TcpFrameToRecord(in.data(), length, &rec, payload.size())
                            : RtpToRecord(&rec, in.data(), length, payload.size());
  if (read != 0) return;
  // On this path the record owns a separate allocation, which has to be freed here; in the normal
  // case the vector owns the payload.
  if (rec.payload != payload.data()) {  // the reader could not use the room: it allocated
    free(rec.payload);
    return;
  }
  // The sender is the member the channel belongs to, whatever the frame claims.
  if (rec.from != 0 && rec.from != member->id()) return;
  if (rec.payload_length <= 0) return;
  if (rec.from == 0) {
    rec.from = member->id();
    // "from" sits at bytes 8..9 of the TCP frame and 4..5 of the datagram.
    const size_t at = tcp_kind ? 8 : 4;
    // High byte first: id 258 is written as 1 and 2. The raw bytes need the patch as well as the
    // record, because they are forwarded in their own framing.
    in[at] = static_cast<uint8_t>(rec.from >> 8);
    in[at + 1] = static_cast<uint8_t>(rec.from);
  }
  if (tcp_kind) {
    // The datagram gets this machine's tick as its timestamp, so it must be set before
    // RecordToRtp. The TCP form keeps the bytes it came with.
    rec.timestamp = zplat::GetTickCount();
    udp_len = RecordToRtp(rec, member->udp_form.data(), member->udp_form.size());
    tcp = in.data();
    tcp_len = length;
    udp = member->udp_form.data();
  } else {
    tcp_len = RtpToTcpFrame(rec, member->tcp_form.data(), member->tcp_form.size());
    tcp = member->tcp_form.data();
    udp = in.data();
    udp_len = length;
  }
  list->ForwardMedia(rec.to, rec.from, tcp, tcp_len, udp, udp_len);
}
