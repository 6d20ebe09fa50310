/*
 * Keeps the members of a hosted conference and tells them about each other through the session
 * library. AddMembers leaves members at flags 0, InviteNew invites those, and AddMember takes in
 * someone who joins unasked. The notifying and sending methods walk a Snapshot, so mu_ is not held
 * during library calls or queueing, and a member may change state between the copy and its turn.
 * Messages are split by the member's active kind: TCP kinds are sent to directly, UDP kinds go
 * through the repeat queue.
 */
#include "velcona/member_manage.h"

#include <algorithm>
#include <cstring>

#include "platform/text_util.h"
#include "velcona/runtime.h"
#include "velcona/service.h"
#include "velcona/session_info.h"
#include "velcona/text16.h"
#include "wirevane/wirevane.h"

using namespace velcona;

namespace velcona {

namespace {

// The value is an action code in records of type kInfoMemberAction and a member number in the list
// and new-member types.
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
  // Both layouts share the caller's entries and live on this stack frame, so rec.content is valid
  // only until SendInfo returns.
  WRVS_MEDIA_CFMEMBERLIST list{static_cast<int32_t>(entries.size()), entries.data()};
  WRVS_MEDIA_CFACTIONLIST actions{entries.data(), static_cast<int32_t>(entries.size())};
  if (content_type == kInfoMemberAction)
    rec.content = &actions;
  else
    rec.content = &list;
  (void)WRVA_Media_SendConferenceMemberInfo(&rec);
}

}  // namespace

}  // namespace velcona

// ---- CCFMemberManage

std::shared_ptr<CCFMember> CCFMemberManage::FindByUserId(const char16_t* user_id) {
  if (!user_id) return nullptr;
  zplat::MutexLock hold(&mu_);
  for (const auto& m : members_)
    if (SameText16(m->user_id().c_str(), user_id, kUserIdUnits)) return m;
  return nullptr;
}

std::shared_ptr<CCFMember> CCFMemberManage::FindById(uint16_t id) {
  // Numbers start at 1; 0 stands for everyone in the sending methods and must not match a member.
  if (id == 0) return nullptr;
  zplat::MutexLock hold(&mu_);
  for (const auto& m : members_)
    if (m->id() == id) return m;
  return nullptr;
}

std::shared_ptr<CCFMember> CCFMemberManage::FindByLinkSid(const char* sid) {
  if (zplat::Empty(sid)) return nullptr;
  // Works on a copy of the list, so the channel calls run without mu_.
  for (const auto& m : Snapshot()) {
    std::shared_ptr<CP2PChannel> link = m->ChannelForKind(kKindIceTcp);
    if (!link) continue;
    const P2PCandidate local = link->GetLocalCandidate(kKindIceTcp);
    // The limit is the size of the field, so a sid that fills it without a terminator is not read
    // past its end.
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
  // Only a weak reference is handed over: the service owns this list, and a strong one would form
  // a cycle.
  if (service_) m->set_service(service_->weak_from_this());
  members_.push_back(m);
  return m;
}

// The lock is taken anew for each id and released before the channels are set up. A result of 1
// means the arguments were usable, not that someone was added: a list of live members alone also
// gives 1, and their inviter is not recorded.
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
    // Comes last because 0 is what InviteNew looks for; by then the channels and the inviter are
    // in place.
    m->set_flags(0);
  }
  return 1;
}

// Finds or creates the member under one hold of mu_, so two calls with the same id cannot both
// create it. The announcement goes out even if the member was already present.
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
    // Set in the same hold of mu_ that adds a new member, so InviteNew cannot see it with flags 0
    // and invite someone who is joining unasked.
    if (set_up) m->set_flags(kMemberSelfAdded);
  }
  if (set_up) m->SetUpChannels();
  // Called after mu_ is released, since NotifyNewMember takes it again through Snapshot.
  NotifyNewMember(m->user_id().c_str(), m->id());
  return m;
}

namespace velcona {

// Frees the media of the session copy made in BuildInvite. It also runs when that copy fails,
// which is why the request is zeroed beforehand.
InviteRequest::~InviteRequest() { SessionInfoFree(&request.session.media); }

}  // namespace velcona

// Builds a chain of pointers: request.member_cell leads to cell_ptr, then cell, then list, then
// entries. All of it sits in one heap object that cannot be copied, so the addresses hold as long
// as the caller keeps the result.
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
  // Taken only after the last push_back, which could have moved the entries. With three members of
  // whom two are live and accepted, the count is 2; with members but none accepted, the cell still
  // points to a list of count 0.
  invite->list = {static_cast<int32_t>(invite->entries.size()), invite->entries.data()};
  invite->service_id = service_->service_id();
  invite->cell = {all.empty() ? nullptr : &invite->list, invite->service_id.c_str()};
  invite->cell_ptr = &invite->cell;
  invite->request.member_cell = &invite->cell_ptr;
  return invite;
}

// One invitation is built when the first member with flags 0 turns up and is then reused with a
// new peer_id, so each recipient in a round gets the same list of accepted members. If it cannot
// be built the round ends and flags stay 0.
void CCFMemberManage::InviteNew() {
  std::unique_ptr<InviteRequest> invite;
  for (const auto& m : Snapshot()) {
    if (m->flags() != 0) continue;
    if (!invite && !(invite = BuildInvite())) return;
    CopyText16(invite->request.peer_id, m->user_id().c_str());
    if (WRVA_Media_StartSession(&invite->request) == 0) m->set_flags(kMemberInvited);
  }
}

// The list is emptied under mu_ but the members are stopped outside it, so a slow Stop does not
// block the list's other users. next_id_ is kept, so numbering carries on after a Clear.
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

// Goes to connected members, whereas NotifyMemberAction and NotifyNewMember go to live ones.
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
  // With nobody connected no record is sent, rather than one with a count of 0.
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
  // Inviters are addressed by user id alone, with no check that they are members or still live.
  for (const auto& inviter : member.TakeInviters())
    SendInfo(service_->session_id(), inviter, kInfoMemberAction, entries);
}

void CCFMemberManage::ForwardMedia(uint16_t to, uint16_t from, const uint8_t* tcp_form, size_t tcp_len,
                                   const uint8_t* udp_form, size_t udp_len) {
  if (!tcp_form || !udp_form || tcp_len == 0 || udp_len == 0) return;
  for (const auto& m : Snapshot()) {
    if (!m->IsConnected()) continue;
    // With to 5, only member 5 passes; with to 0 and from 2, everyone but member 2 does. When to
    // is set, from plays no part.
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
    // Counts members the form was handed to; the result of SendToMember is not looked at.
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

// The counterpart of SendToTcpMembers: for the same to and from, the two divide the connected
// members by IsTcpKind, so a message for both groups needs both calls.
int CCFMemberManage::QueueToUdpMembers(uint16_t to, uint16_t from, CPackage* package) {
  if (!package) return 0;
  int queued = 0;
  for (const auto& m : Snapshot()) {
    if (!m->IsConnected() || IsTcpKind(m->active_kind())) continue;
    if (to != 0 ? m->id() != to : m->id() == from) continue;
    // A member whose queue is full counts as well: the repeat thread makes it leave.
    (void)m->packages.Add(package);
    ++queued;
  }
  return queued;
}
