// CCFMemberManage: the ordered list of a hosted conference's members (cf_member.h) with the
// member-info records sent through the session library.
//
// Threads: members are shared; whoever finds one under the list's lock keeps a reference while
// using it. The list only grows (a gone member keeps its place and number) until Clear.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "velcona/cf_member.h"
#include "velcona/package_list.h"
#include "wirevane/wirevane.h"

class CConferenceService;

namespace velcona {

// Content types of a member-info record.
enum : int32_t { kInfoMemberList = 1, kInfoMemberAction = 2, kInfoNewMember = 4 };
// Action codes of content type 2.
enum : uint16_t { kActionLeft = 3, kActionRemoved = 7 };

// What the invitation's member cell leads to: the members that already accepted and the
// service id.
struct InviteCell {
  const WRVS_MEDIA_CFMEMBERLIST* accepted;  // none when the list has no members
  const char16_t* service_id;
};
// An invitation and everything its pointers lead to, kept together while the request is sent.
struct InviteRequest {
  InviteRequest() = default;
  InviteRequest(const InviteRequest&) = delete;
  InviteRequest& operator=(const InviteRequest&) = delete;
  ~InviteRequest();
  MediaSessionRequest request{};
  std::vector<WRVS_MEDIA_CFMEMBER> entries;
  WRVS_MEDIA_CFMEMBERLIST list{};
  std::u16string service_id;
  InviteCell cell{};
  void* cell_ptr = nullptr;
};

}  // namespace velcona

class CCFMemberManage {
 public:
  // `service` owns the list and outlives it.
  explicit CCFMemberManage(CConferenceService* service) : service_(service) {}
  ~CCFMemberManage() { Clear(); }
  CCFMemberManage(const CCFMemberManage&) = delete;
  CCFMemberManage& operator=(const CCFMemberManage&) = delete;

  std::shared_ptr<CCFMember> FindByUserId(const char16_t* user_id);
  // None for 0.
  std::shared_ptr<CCFMember> FindById(uint16_t id);
  // The member whose TCP link's own kind-3 candidate carries `sid`; none for an empty sid.
  std::shared_ptr<CCFMember> FindByLinkSid(const char* sid);
  bool HasLiveMember();
  // The members in order of addition (each held for the caller).
  std::vector<std::shared_ptr<CCFMember>> Snapshot();

  // Invited members: new ones get the next number and flags 0; a gone one is reset to 0; a
  // live one stays. 0 when the list is missing or empty or there is no service, else 1.
  int AddMembers(const char16_t (*user_ids)[100], int count, const char16_t* inviter);
  // A member that adds itself (flags 10), announced to every live member; nullptr for an empty
  // user id.
  std::shared_ptr<CCFMember> AddMember(const char16_t* user_id);
  // Invites every member whose flags are 0; one the session library took gets kMemberInvited,
  // one it refused stays at 0 for the next round.
  void InviteNew();
  // The invitation InviteNew sends (without a recipient); nullptr without a service or when the
  // session record could not be copied.
  std::unique_ptr<velcona::InviteRequest> BuildInvite();
  // Stops every member with its channels and empties the list.
  void Clear();

  // Member-info records through the session library; nothing without a service or user id.
  void NotifyMemberAction(uint16_t action, const char16_t* user_id) EXCLUDES(mu_);
  void NotifyMemberJoined(const char16_t* user_id, uint16_t member_id) EXCLUDES(mu_);
  void SendMemberList(const char16_t* user_id) EXCLUDES(mu_);
  void NotifyNewMember(const char16_t* user_id, uint16_t member_id) EXCLUDES(mu_);
  void NotifyInviters(CCFMember& member, uint16_t value) EXCLUDES(mu_);

  // Sends the TCP form of a relayed message at once: to the connected member `to` when it is on
  // a TCP kind, or for 0 to every connected member but `from` on a TCP kind. The count reached.
  int SendToTcpMembers(uint16_t to, uint16_t from, const uint8_t* form, int length);
  // Every connected member on kind 2, 3, 6 or 8, the sender included. The count reached.
  int BroadcastToTcpMembers(const uint8_t* form, int length);

  // Puts the package into the repeat queue of the connected member `to`, or for 0 of every
  // connected member but `from`, when that member is on a UDP kind. The count queued.
  int QueueToUdpMembers(uint16_t to, uint16_t from, CPackage* package);

  // Media to member `to` (if connected) or, for 0, to every connected member but `from`; each
  // gets the form of its active kind through its queue.
  void ForwardMedia(uint16_t to, uint16_t from, const uint8_t* tcp_form, size_t tcp_len,
                    const uint8_t* udp_form, size_t udp_len);

 private:
  std::shared_ptr<CCFMember> NewMember(const char16_t* user_id) REQUIRES(mu_);

  CConferenceService* const service_;
  zplat::Mutex mu_;
  std::vector<std::shared_ptr<CCFMember>> members_ GUARDED_BY(mu_);
  uint16_t next_id_ GUARDED_BY(mu_) = 1;
};
