// The rules that rank and disable channel kinds, one copy for the session (connect.cc) and the
// conference member (member_manage.cc, member_connect.cc). The kind number is the level: lower
// is better. Three channels carry the kinds: the direct TCP channel or TCP link (kind 3), the
// UDP channel (kinds 4, 5 and 7) and the relay TCP channel (kind 6); a missing channel counts
// as one whose kinds are all disabled.
//
// A disabled kind is never used again, so a channel whose kinds are all disabled is stopped
// then: its threads end and its sockets close, instead of waiting for its owner to close.
#pragma once

#include <memory>

#include "velcona/channel.h"
#include "velcona/channel_set.h"

namespace velcona {

// The channel slots, in the order a member keeps them.
enum : int { kTcpChannelSlot = 0, kUdpChannelSlot = 1, kRelayChannelSlot = 2, kChannelSlots = 3 };
// The slot of the channel that carries `kind`, or -1 outside 3..7.
int ChannelSlotOfKind(int kind);
// The channel of `channels` that carries `kind`; empty when none.
std::shared_ptr<CP2PChannel> ChannelOfKind(const P2PChannels& channels, int kind);

// True when a kind is active and it is better (lower) than `kind`: `kind` is then refused or
// disabled.
inline bool BetterKindActive(int active, int kind) { return active != 0 && active < kind; }

// Disables `kind` on its channel (nothing without one). When that disables the last kind the
// channel carries, the channel is stopped: at once, or on the module's release thread
// when the caller delivers a channel event (a channel must not be stopped under the event it is
// delivering); the stop is skipped there when a kind was opened again meanwhile.
void DisableKind(const P2PChannels& channels, int kind);
void DisableKind(const std::shared_ptr<CP2PChannel>& channel, int kind);
// Kind `kind` was activated: the direct TCP channel when kind 3 is worse, and the UDP kinds 4, 5
// and 7 that are worse, are disabled (DisableKind). The relay TCP channel is not touched: a
// relay test that passes later is disabled then.
void DisableWorseKinds(const P2PChannels& channels, int kind);

// Some kind of any channel is not disabled.
bool AnyKindUsable(const P2PChannels& channels);
// Kind 3, 4 or 5 is not disabled: a direct path may still come up.
bool LocalKindUsable(const P2PChannels& channels);
// The connection test of kind 3, 4 or 5 passed.
bool LocalTestPassed(const P2PChannels& channels);

}  // namespace velcona
