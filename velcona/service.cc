#include "velcona/service.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/text_util.h"
#include "velcona/session_info.h"
#include "velcona/text16.h"

namespace {
constexpr size_t kIdUnits = 100;
constexpr size_t kServiceIdUnits = 128;
// Conversion buffers hold the frame and the other framing's longer head, and never shrink
// below a size that fits ordinary media frames.
constexpr size_t kConversionSlack = 128;
constexpr size_t kConversionFloor = 2048;

std::u16string Bounded(const char16_t* s, size_t units) {
  std::u16string out;
  if (!s) return out;
  for (size_t i = 0; i + 1 < units && s[i]; ++i) out.push_back(s[i]);
  return out;
}
}  // namespace

CConferenceService::CConferenceService() : start_tick_(zplat::GetTickCount()) {
  std::memset(&session_, 0, sizeof session_);
  std::memset(&server_, 0, sizeof server_);
}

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
  if (!SessionInfoCopy(info, &copy)) return 0;
  zplat::MutexLock hold(&mu_);
  if (!members_) members_ = std::make_shared<CCFMemberManage>(this);
  service_id_ = Bounded(id, kServiceIdUnits);
  start_tick_.store(zplat::GetTickCount());
  if (server) server_ = *server;
  FreeSession();
  session_ = copy;
  started_.store(1);
  return 1;
}

void CConferenceService::Stop() {
  started_.store(0);
  std::shared_ptr<CCFMemberManage> members;
  {
    zplat::MutexLock hold(&mu_);
    members.swap(members_);
  }
  if (members) members->Clear();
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

bool CConferenceService::HasSessionId(const char16_t* key) {
  if (!key) return false;
  zplat::MutexLock hold(&mu_);
  return SameText16(session_.session_id, key, kIdUnits);
}

int32_t CConferenceService::OnMediaOperate(const VCNS_MEDIA_OPERATE&) { return 100; }

bool CConferenceService::IsTimedOut(uint32_t now) {
  if (now - start_tick_.load() < kServiceTimeoutMs) return false;
  std::shared_ptr<CCFMemberManage> list = members();
  return !list || !list->HasLiveMember();
}

void CConferenceService::RemoveMember(const char16_t* user_id) {
  std::shared_ptr<CCFMemberManage> list = members();
  if (!list || zplat::Empty(user_id)) return;
  std::shared_ptr<CCFMember> m = list->FindByUserId(user_id);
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
  if (std::shared_ptr<CCFMember> m = list ? list->FindById(member_id) : nullptr) OnMemberLeft(m.get());
}

void CConferenceService::OnMemberJoined(CCFMember* member) {
  std::shared_ptr<CCFMemberManage> list = members();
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
  list->InviteNew();
  return 1;
}

void CMultimediaService::OnPacket(CCFMember* member, const P2PDataFrame* frame) {
  if (!IsStarted() || !member || !frame || !frame->data || frame->length <= 0) return;
  std::shared_ptr<CCFMemberManage> list = members();
  if (!list) return;
  const size_t length = static_cast<size_t>(frame->length);
  const size_t size = std::max(length + kConversionSlack, kConversionFloor);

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
    in[at] = static_cast<uint8_t>(rec.from >> 8);
    in[at + 1] = static_cast<uint8_t>(rec.from);
  }
  if (tcp_kind) {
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
