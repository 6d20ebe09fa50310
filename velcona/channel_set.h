// The channel set of a session or of a conference member: its three channels and the
// operations its owner asks of them beyond the common channel interface.
#pragma once

#include <memory>

#include "velcona/channel.h"
#include "wirevane/wirevane.h"

namespace velcona {

// What a session asks of its channels beyond the common channel interface. The real set calls
// the channel classes; tests put in their own beside channels without sockets.
class P2PChannelOps {
 public:
  virtual ~P2PChannelOps() = default;
  // Direct TCP: opens the listener on `ip`: 1 listening, 0 not.
  virtual int Listen(CP2PChannel& tcp, const char* ip) = 0;
  // Direct TCP: 1 keeps our own outgoing connection, 0 the one the peer made; activates.
  virtual void UseSocket(CP2PChannel& tcp, int use_outgoing) = 0;
  // UDP: the socket on the session's local address, the traversal server and the USERNAME.
  virtual void PrepareUdp(CP2PChannel& udp, const char* ip, const P2PServerInfo& server,
                          const char* username) = 0;
  // The relay that the session library allocated, for kind 6 (relay TCP) or 7 (UDP).
  virtual void SetRelayAddress(CP2PChannel& channel, int kind, const P2PRelayInfo& relay) = 0;
  // Hosting-side TCP link: takes a socket that passed the link greeting and test and starts
  // receiving on it: 1 taken (the channel closes it from now on), 0 not (the caller keeps it).
  virtual int TakeLink(CP2PChannel& link, int fd) = 0;
};
// The operations of the real channel classes.
std::shared_ptr<P2PChannelOps> RealChannelOperations();
// A relay result of operation 128 as a relay record: address and relay session id as narrow
// text, the port, and the transport bits of its transport list ("all" is every transport).
P2PRelayInfo RelayInfoFromResult(const WRVS_MEDIA_RELAYRESULT& result);

// The three channels of a session or of a conference member. The relay TCP channel (kind 6) may
// be missing: every rule that looks for a kind's channel treats a missing one as "no channel".
// Without `ops` the owner uses the real channel classes' operations.
struct P2PChannels {
  std::shared_ptr<CP2PChannel> tcp;    // kind 3
  std::shared_ptr<CP2PChannel> udp;    // kinds 4, 5, 7
  std::shared_ptr<CP2PChannel> relay;  // kind 6
  std::shared_ptr<P2PChannelOps> ops;
};
// What tests put in place of the real channels of a new session or member.
using P2PChannelFactory = P2PChannels (*)();

}  // namespace velcona
