// A member's channels as the hosting side drives them: the member's candidates and activations,
// the verdicts on what this side sent, and the gathers and tests of the member's channels.
#include <cstring>

#include "velcona/cf_member.h"
#include "velcona/text16.h"
#include "velcona/traversal_name.h"
#include "velcona/vlog.h"
#include "wirevane/wirevane.h"

using namespace velcona;

namespace velcona {

namespace {

bool InMemberKinds(int kind) { return kind >= kKindIceTcp && kind <= kKindIceRelayUdp; }

// A candidate of this side in the session library's form, to `user_id` about the conference.
bool FillTMInfoRequest(const P2PCandidate& candidate, const std::u16string& user_id,
                       const std::u16string& session_id, MediaTMInfoRequest* out) {
  // Zeroed first, so fields that are not filled below go out as 0.
  std::memset(out, 0, sizeof *out);
  CopyText16(out->peer_id, user_id.c_str());
  CopyText16(out->session_id, session_id.c_str());
  out->conference = 1;
  return CandidateToTMInfo(&candidate, &out->info, &out->form_type) == 0;
}

}  // namespace

}  // namespace velcona

// Returns 0 when a test was started, 2 when a better kind is already active, and -1 when the
// candidate cannot be used. CheckAllFailed runs only when the test does not start; the earlier
// refusals leave the member's state alone.
int CCFMember::OnRemoteCandidate(const P2PCandidate* c, CP2PService* service,
                                 const std::u16string& session_id) {
  if (!c || closed()) return -1;
  const int k = c->kind;
  if (BetterKindActive(active_kind(), k)) {
    VLog("recved channel, but level less than current actived channel, name:%s, ip:%s, port:%d", c->name,
         c->ip, c->port);
    return 2;
  }
  std::shared_ptr<CP2PChannel> ch = ChannelForKind(k);
  if (!ch || ch->IsDisabled(k)) return -1;
  // The candidate goes in before StartTest, which is given only the kind and so relies on what the
  // channel already holds.
  ch->SetRemoteCandidate(*c, k);
  ch->SetSlotValue(0, k);
  if (ch->StartTest(k)) return 0;
  CheckAllFailed(service, session_id);
  return -1;
}

// The peer's word is enough to make the kind active, with no test from this side. A later
// activation on another kind that is not worse runs the whole sequence again, OnMemberJoined
// included.
int CCFMember::OnRemoteActivated(const P2PCandidate* c, CP2PService* service) {
  if (!c || closed()) return -1;
  const int k = c->kind;
  const int active = active_kind();
  if (BetterKindActive(active, k)) {
    VLog("recved active channel, but level less than current actived channel, name:%s, ip:%s, port:%d",
         c->name, c->ip, c->port);
    return 2;
  }
  // A repeated activation of the same kind stops here, so the service is not told of the join
  // twice.
  if (active == k) return 0;
  std::shared_ptr<CP2PChannel> ch = ChannelForKind(k);
  if (!ch || ch->IsDisabled(k)) return -1;
  VLog("channel actived, name:%s, ip:%s, port:%d", c->name, c->ip, c->port);
  ch->SetRemoteCandidate(*c, k);
  // The active kind, the channel, the flag and the worse kinds are settled before OnMemberJoined,
  // so the service meets a member that is already in its new state.
  set_active_kind(k);
  ch->Activate(k);
  add_flags(kMemberChannelActive);
  StopWorseChannels(k);
  if (service) service->OnMemberJoined(this);
  return 0;
}

void CCFMember::StopWorseChannels(int k) { DisableWorseKinds(Channels(), k); }

// Mode 1 reports a failed send, 2 an activation and 3 a failed activation. The result is 2 for a
// closed member, 1 without a candidate, -1 for a kind out of range and otherwise 0, even when the
// verdict was a failure. Note that 2 means something else in OnRemoteCandidate, where a better
// kind is active.
int CCFMember::ApplyChannelResult(const P2PCandidate* c, int mode, CP2PService* service,
                                  const std::u16string& session_id) {
  if (closed()) return 2;
  if (!c) return 1;
  const int k = c->kind;
  if (k < kKindIceTcp || k > kKindIceRelayHttp) return -1;
  std::shared_ptr<CP2PChannel> ch = ChannelForKind(k);
  // A late failure must not take down a kind that is already active, and a second activation must
  // not announce the member again.
  if (!ch || ch->IsActive(k)) {
    if (mode == 1)
      VLog("send channel failed[name:%s, ip:%s, port:%d], but channel is actived", c->name, c->ip, c->port);
    if (mode == 3)
      VLog("active channel failed[name:%s, ip:%s, port:%d], but channel is actived\r\n", c->name, c->ip,
           c->port);
    return 0;
  }
  const int active = active_kind();
  if (BetterKindActive(active, k)) DisableKind(ch, k);
  if (mode == 2) {
    VLog("channel actived[name:%s, ip:%s, port:%d]", c->name, c->ip, c->port);
    set_active_kind(k);
    ch->Activate(k);
    StopWorseChannels(k);
    add_flags(kMemberChannelActive);
    if (service) service->OnMemberJoined(this);
  } else if (mode == 1 || mode == 3) {
    if (mode == 1)
      VLog("send channel failed[name:%s, ip:%s, port:%d]", c->name, c->ip, c->port);
    else
      VLog("active channel fialed[name:%s, ip:%s, port:%d]\r\n", c->name, c->ip, c->port);
    // Disabled before CheckAllFailed, so that check already runs with this kind out of play.
    DisableKind(ch, k);
    CheckAllFailed(service, session_id);
  }
  return 0;
}

// A non-zero code drops the kind. On success the candidate is sent to the member while no kind is
// active (0); once one is active, another kind's candidate is no longer wanted and its kind is
// disabled instead.
void CCFMember::OnGatherResult(int code, const P2PCandidate& local, CP2PService* service,
                               const std::u16string& session_id) {
  const int k = local.kind;
  const int active = active_kind();
  if (code != 0) {
    if (k == active || !InMemberKinds(k)) return;
    DisableKind(Channels(), k);
    CheckAllFailed(service, session_id);
    return;
  }
  if (active != 0) {
    if (k != active && InMemberKinds(k)) DisableKind(Channels(), k);
    return;
  }
  MediaTMInfoRequest request;
  if (FillTMInfoRequest(local, user_id(), session_id, &request)) (void)WRVA_Media_SendTMInfo(&request);
}

// A passed test does not activate anything here: the service gets the local candidate through
// OnMemberTestPassed and decides. A failed one disables its kind unless that kind is the active
// one.
void CCFMember::OnTestResult(int code, const P2PCandidate& local, CP2PService* service,
                             const std::u16string& session_id) {
  const int k = local.kind;
  const int active = active_kind();
  if (code == 0) {
    if (k != active && service) service->OnMemberTestPassed(this, &local);
    return;
  }
  if (active != 0 && k == active) return;
  DisableKind(Channels(), k);
  CheckAllFailed(service, session_id);
}

// Runs the local and the traversal gather on one channel, the one found for kKindIceLocal. 0 says
// that both were requested, not that they started; outcomes are handled in OnGatherResult.
int CCFMember::StartUdpGather(const P2PServerInfo& server) {
  if (closed()) return 2;
  std::shared_ptr<CP2PChannel> udp = ChannelForKind(kKindIceLocal);
  if (!udp) return -1;
  char ip[128] = {};
  // Without a connected address the socket does not open and the local gather reports failure.
  (void)WRVA_GetConnectedIP(ip, sizeof ip);
  // Keeps ip terminated even if all 128 bytes were written.
  ip[sizeof ip - 1] = '\0';
  if (std::shared_ptr<P2PChannelOps> ops = Ops()) ops->PrepareUdp(*udp, ip, server, kTraversalUsername);
  (void)udp->StartGather(kKindIceLocal);
  (void)udp->StartGather(kKindIceTraversal);
  return 0;
}

// Returns 2 for a closed member, 1 when the relay has no address or sid, 0 once a relay gather is
// under way and -1 when none could start.
int CCFMember::ApplyRelayResult(const P2PRelayInfo& relay, CP2PService* service,
                                const std::u16string& session_id) {
  if (closed()) return 2;
  if (relay.ip[0] == '\0' || relay.sid[0] == '\0') return 1;
  std::shared_ptr<P2PChannelOps> ops = Ops();
  if (std::shared_ptr<CP2PChannel> relay_tcp = ChannelForKind(kKindIceRelayTcp)) {
    // Without Ops the address cannot be set, so the kind is dropped just as if the relay did not
    // offer TCP.
    if ((relay.transport & kTransportTcp) && ops)
      ops->SetRelayAddress(*relay_tcp, kKindIceRelayTcp, relay);
    else
      DisableKind(relay_tcp, kKindIceRelayTcp);
  }
  if (std::shared_ptr<CP2PChannel> udp = ChannelForKind(kKindIceRelayUdp)) {
    if ((relay.transport & kTransportUdp) && ops) ops->SetRelayAddress(*udp, kKindIceRelayUdp, relay);
    // The UDP channel has no relay gather of its own: it would start and never report, and the
    // member would wait for ever. Kind 7 fails at once, so only the relay TCP channel counts.
    DisableKind(udp, kKindIceRelayUdp);
  }
  // Must follow the address and disable steps above, which settle the kinds that can still gather.
  // A 0 here means no gather will report later, so the failure check has to run now.
  if (StartRelayGather() != 0) return 0;
  CheckAllFailed(service, session_id);
  return -1;
}
