// The conference service base and the media forwarding service. CConferenceService keeps the
// conference's session record, its member list, its link server and its start time, and tells
// members about each other; CMultimediaService forwards what one member sends to the others,
// each in the framing of the channel that member uses.
//
// Threads: the registry and message handlers call in from the callers' threads, channel threads
// deliver frames through OnPacket, link tasks of the server's pool attach links. Services are
// shared-owned (made with velcona::MakeWorkerShared); a member's channel events and the link
// tasks hold the service for as long as they use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/mutex.h"
#include "velcona/p2p_service.h"
#include "velcona/tcp_server.h"

class CCFMemberManage;

namespace velcona {

// A service without live members is dropped this long after its start: long enough for the
// invited members to answer and connect.
constexpr uint32_t kServiceTimeoutMs = 180000;
// Members an audio or video conference carries at once; forwarding fans out to every one.
constexpr int kMaxLiveMediaMembers = 6;
// Answer to a request to add members beyond that.
constexpr int32_t kAnswerConferenceFull = 7;

}  // namespace velcona

class CConferenceService : public CP2PService, public std::enable_shared_from_this<CConferenceService> {
 public:
  CConferenceService();
  ~CConferenceService() override;

  int32_t Start(const __WRVS_MEDIA_SESSIONINFO* info, const P2PServerInfo* server,
                const char16_t* id) override;
  void Stop() override;
  void RemoveMember(const char16_t* user_id) override;
  void OnMemberLeft(CCFMember* member) override;
  void OnMemberLeft(uint16_t member_id) override;
  void OnMemberJoined(CCFMember* member) override;
  void OnMemberJoined(uint16_t member_id) override;
  // A test of the member's candidate passed: ask the member to activate it unless a channel is
  // already active, in which case the kind is disabled.
  void OnMemberTestPassed(CCFMember* member, const P2PCandidate* candidate) override;
  // Adds the conference owner (the session record's second id; any other id is ignored) as a
  // member of its own and offers it its TCP link. Nothing before Start.
  void PrepareOwner(const char16_t* user_id) override;

  bool HasSessionId(const char16_t* key) override;
  void SetLeave(std::function<void(const char16_t*)> leave) override;
  bool IsStarted() override { return started_.load() != 0; }
  // The media-session messages about this conference's members: 100 when the message is not for
  // this service (no listed member, or a type not handled here).
  int32_t OnMediaOperate(const VCNS_MEDIA_OPERATE& op) override;
  bool IsTimedOut(uint32_t now) override;

  // 0 when the list is missing or empty or the service is not started, else the members are
  // added and 1.
  int AddAndInvite(const char16_t (*user_ids)[100], int count, const char16_t* inviter);

  // Offers the member a TCP link to this service's link server (its kind-3 candidate, whose sid
  // the server then expects), or, when no link can serve it, gathers the member's UDP
  // candidates at once. Only the conference owner's session is the calling side that activates
  // a TCP link; every other member's link is disabled and goes straight to UDP.
  void OfferTcpCandidate(CCFMember& member) EXCLUDES(mu_);
  // A link that proved the sid of a member's TCP link: the link takes the socket (1) unless
  // the member has no link or its kind 3 is disabled (0, the server closes it).
  int AttachLink(const char* sid, int socket, const char* ip, uint16_t port);
  // The link server's callback; `user` is the service.
  static int OnLinkAccepted(const char* sid, int socket, const char* ip, uint16_t port, void* user);
  // The traversal and relay server record given to Start.
  P2PServerInfo server_info();
  // The link server's listening address and port: true when it listens.
  bool LinkAddress(char (&ip)[20], uint16_t* port);

  // The conference's session id.
  std::u16string session_id() override;
  // The conference owner's user id (the second id of the session record).
  std::u16string owner_id();
  int32_t media_type();
  // Every live member but `user_id` gets its media session ended with reason 5.
  void TerminateOthers(const char16_t* user_id) EXCLUDES(mu_);
  // A deep copy of the conference's session record into `out` (which owns nothing yet).
  [[nodiscard]] bool CopySession(__WRVS_MEDIA_SESSIONINFO* out);
  std::u16string service_id();
  // The member list (empty before Start and after Stop), held for the caller.
  std::shared_ptr<CCFMemberManage> members();

 protected:
  int32_t OnStartResult(int32_t code, const MediaSessionRequest* request, const void* data);
  int32_t OnMemberSessionReady(const WRVS_MEDIA_ACCEPT* request);
  // 124 and 125: the verdict on a candidate or activation sent to a member.
  int32_t OnSentCandidateResult(int32_t type, int32_t code, const MediaTMInfoRequest* request);
  // 133 and 134: a member's candidate or activation.
  int32_t OnMemberCandidate(int32_t type, const MediaTMInfoRequest* request);
  int32_t OnMemberClosed(const WRVS_MEDIA_TERMINATE* request);
  int32_t OnConferenceMembers(const __WRVS_MEDIA_CFMEMBERACTION* request);
  // 128: the relay asked for one member.
  int32_t OnRelayOpened(int32_t code, const WRVS_MEDIA_RELAYRESULT* result,
                        const WRVS_MEDIA_RELAYREQUEST* request);
  // Frees what the session record copy owns.
  void FreeSession() REQUIRES(mu_);

  std::atomic<uint32_t> start_tick_;
  std::atomic<int> started_{0};
  zplat::Mutex mu_;
  std::u16string service_id_ GUARDED_BY(mu_);
  __WRVS_MEDIA_SESSIONINFO session_ GUARDED_BY(mu_);
  P2PServerInfo server_ GUARDED_BY(mu_);
  std::shared_ptr<CCFMemberManage> members_ GUARDED_BY(mu_);
  std::shared_ptr<CTcpService> tcp_ GUARDED_BY(mu_);
  // The way out of the registry that lists the service.
  std::function<void(const char16_t*)> leave_ GUARDED_BY(mu_);
};

class CMultimediaService : public CConferenceService {
 public:
  // Forwards a media frame from `member`: its "from" is always the member's own id (a frame
  // naming another member is dropped), "to" 0 means every connected member but the sender.
  void OnPacket(CCFMember* member, const P2PDataFrame* frame) override;
};
