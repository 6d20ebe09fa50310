/*
 * Ranks connection kinds 3 to 7 by number and takes the losing ones out of use. A kind maps to a
 * channel slot and the slot to a channel of P2PChannels, and the queries treat an absent channel
 * as unusable. Activating a kind leads through DisableWorseKinds to DisableKind, which marks the
 * kind and stops the channel once its slot has no usable kind left.
 */
#include "velcona/selection.h"

#include <span>

#include "velcona/runtime.h"

namespace velcona {

namespace {

// The reverse of ChannelSlotOfKind. The two tables must agree, or DisableKind would stop a channel
// that still has a usable kind or leave a finished one running.
std::span<const int> KindsOfSlot(int slot) {
  static constexpr int kTcp[] = {kKindIceTcp};
  static constexpr int kUdp[] = {kKindIceLocal, kKindIceTraversal, kKindIceRelayUdp};
  static constexpr int kRelay[] = {kKindIceRelayTcp};
  switch (slot) {
    case kTcpChannelSlot:
      return kTcp;
    case kUdpChannelSlot:
      return kUdp;
    case kRelayChannelSlot:
      return kRelay;
    default:
      return {};
  }
}

bool AllKindsDisabled(CP2PChannel& channel, int slot) {
  for (int k : KindsOfSlot(slot))
    if (!channel.IsDisabled(k)) return false;
  return true;
}

bool Usable(const std::shared_ptr<CP2PChannel>& channel, int kind) {
  return channel && !channel->IsDisabled(kind);
}

}  // namespace

int ChannelSlotOfKind(int kind) {
  switch (kind) {
    case kKindIceTcp:
      return kTcpChannelSlot;
    case kKindIceLocal:
    case kKindIceTraversal:
    case kKindIceRelayUdp:
      return kUdpChannelSlot;
    case kKindIceRelayTcp:
      return kRelayChannelSlot;
    default:
      return -1;
  }
}

std::shared_ptr<CP2PChannel> ChannelOfKind(const P2PChannels& channels, int kind) {
  switch (ChannelSlotOfKind(kind)) {
    case kTcpChannelSlot:
      return channels.tcp;
    case kUdpChannelSlot:
      return channels.udp;
    case kRelayChannelSlot:
      return channels.relay;
    default:
      return nullptr;
  }
}

void DisableKind(const P2PChannels& channels, int kind) { DisableKind(ChannelOfKind(channels, kind), kind); }

void DisableKind(const std::shared_ptr<CP2PChannel>& channel, int kind) {
  const int slot = ChannelSlotOfKind(kind);
  // An unknown slot has an empty kind list, for which AllKindsDisabled is true, so it must be
  // turned away here.
  if (!channel || slot < 0) return;
  // Only the call that disables the last kind stops the channel.
  const bool already = channel->IsDisabled(kind);
  channel->Disable(kind);
  if (already || !AllKindsDisabled(*channel, slot)) return;
  if (!velcona::OnWorkerThread()) {
    channel->Stop();
    return;
  }
  // A channel set up again (initialised) before the release thread gets here is left running.
  const uint64_t generation = channel->generation();
  // The lambda holds its own reference to the channel and hands over the all-disabled check to be
  // made at stop time.
  velcona::DeleteOnReleaseThread([channel, slot, generation] {
    channel->StopIfUnchanged(generation, [&] { return AllKindsDisabled(*channel, slot); });
  });
}

void DisableWorseKinds(const P2PChannels& channels, int kind) {
  // With kind 4 active, 5 and 7 are disabled while 3 and 6 stay; kind 3 goes when the number
  // passed is below 3.
  if (kKindIceTcp > kind && Usable(channels.tcp, kKindIceTcp)) DisableKind(channels.tcp, kKindIceTcp);
  for (int worse : {kKindIceLocal, kKindIceTraversal, kKindIceRelayUdp})
    if (kind < worse && Usable(channels.udp, worse)) DisableKind(channels.udp, worse);
}

bool AnyKindUsable(const P2PChannels& channels) {
  for (int k = kKindIceTcp; k <= kKindIceRelayUdp; ++k)
    if (Usable(ChannelOfKind(channels, k), k)) return true;
  return false;
}

bool LocalKindUsable(const P2PChannels& channels) {
  return Usable(channels.tcp, kKindIceTcp) || Usable(channels.udp, kKindIceLocal) ||
         Usable(channels.udp, kKindIceTraversal);
}

bool LocalTestPassed(const P2PChannels& channels) {
  return (channels.tcp && channels.tcp->IsTestOk(kKindIceTcp)) ||
         (channels.udp && (channels.udp->IsTestOk(kKindIceLocal) || channels.udp->IsTestOk(kKindIceTraversal)));
}

}  // namespace velcona
