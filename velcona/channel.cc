/*
 * Describes the channel kinds and keeps what every channel shares: the owner's callback and the
 * count of initialisations. Init stores the callback, Raise hands events to it and Stop forgets
 * it. A stop decided earlier goes through StopIfUnchanged, which compares that count so that it
 * cannot end a channel initialised again meanwhile.
 */
#include "velcona/channel.h"

#include <cstdio>

using namespace velcona;

namespace velcona {

namespace {

// Rows must follow the kind numbers, since FindKind takes row kind - 1: kind 6 reads the sixth
// row. The assertion below checks the count, not the order.
constexpr ChannelKindInfo kKinds[] = {
    {kKindRawUdp, "raw-udp", kFamilyRawUdp, kTransportUdp, kCandidateNone},
    {kKindTcp, "tcp", kFamilyPlainTcp, kTransportTcp, kCandidateNone},
    {kKindIceTcp, "rtp-ice-tcp", kFamilyRtpCandidates, kTransportTcp, kCandidateLocal},
    {kKindIceLocal, "rtp-ice-local", kFamilyRtpCandidates, kTransportUdp, kCandidateLocal},
    {kKindIceTraversal, "rtp-ice-traversal", kFamilyRtpCandidates, kTransportUdp, kCandidateTraversal},
    {kKindIceRelayTcp, "rtp-ice-relay-tcp", kFamilyRtpCandidates, kTransportTcp, kCandidateRelay},
    {kKindIceRelayUdp, "rtp-ice-relay-udp", kFamilyRtpCandidates, kTransportUdp, kCandidateRelay},
    {kKindIceRelayHttp, "rtp-ice-relay-http", kFamilyRtpCandidates, kTransportHttp, kCandidateRelay},
};
static_assert(sizeof kKinds / sizeof kKinds[0] == kLastKind);

}  // namespace

const ChannelKindInfo* FindKind(int kind) {
  return kind >= kFirstKind && kind <= kLastKind ? &kKinds[kind - 1] : nullptr;
}

bool IsTcpKind(int kind) {
  return kind == kKindTcp || kind == kKindIceTcp || kind == kKindIceRelayTcp || kind == kKindIceRelayHttp;
}

bool FormatChannelName(int kind, uint8_t side, char (&name)[128]) {
  const ChannelKindInfo* info = FindKind(kind);
  if (!info) return false;
  std::snprintf(name, sizeof name, "%s-%s", side == kSideHosting ? "h" : "m", info->suffix);
  return true;
}

}  // namespace velcona

CP2PChannel::~CP2PChannel() = default;

int CP2PChannel::Init(P2PChannelCallback callback, void* user) {
  {
    zplat::MutexLock restarting(&restart_mu_);
    // Counted under restart_mu_, so an Init waits for a decided stop to finish and only then
    // stores the new callback, which that stop would have erased.
    generation_.fetch_add(1);
  }
  zplat::MutexLock hold(&callback_mu_);
  callback_ = callback;
  user_ = user;
  return 1;
}

void CP2PChannel::Stop() {
  {
    zplat::MutexLock hold(&callback_mu_);
    callback_ = nullptr;
    user_ = nullptr;
  }
  end_role_.store(kRoleGathering);
  last_send_tick_.store(0);
  last_recv_tick_.store(0);
}

void CP2PChannel::StopIfUnchanged(uint64_t generation, const std::function<bool()>& still) {
  zplat::MutexLock restarting(&restart_mu_);
  if (generation_.load() != generation || (still && !still())) return;
  Stop();
}

void CP2PChannel::Raise(int code, int event, void* data) {
  P2PChannelCallback callback;
  void* user;
  {
    zplat::MutexLock hold(&callback_mu_);
    // Copied so that the call runs without callback_mu_, which Init and Stop take. An event copied
    // just before Stop can therefore still reach the owner after it.
    callback = callback_;
    user = user_;
  }
  if (callback) callback(code, event, data, user);
}
