/*
 * Forwards a session's generic channel requests to the concrete channel classes, found by
 * dynamic_cast, and turns a relay result into the record those classes take. The adapter holds no
 * state; a channel of an unexpected class is left untouched, and calls with a result give 0. A
 * relay travels from RelayInfoFromResult, which derives the transport bits, to SetRelayAddress,
 * where the UDP channel ignores a relay without the UDP bit.
 */
#include "velcona/channel_set.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>

#include "velcona/channel_direct_tcp.h"
#include "velcona/channel_relay_link.h"
#include "velcona/channel_udp.h"
#include "velcona/text16.h"

namespace velcona {

namespace {

// The operations of the real channel classes; a channel of another class is left alone.
class RealChannelOps final : public P2PChannelOps {
 public:
  int Listen(CP2PChannel& tcp, const char* ip) override {
    auto* direct = dynamic_cast<CP2PChannelDirectTcp*>(&tcp);
    return direct ? direct->Listen(ip) : 0;
  }
  void UseSocket(CP2PChannel& tcp, int use_outgoing) override {
    if (auto* direct = dynamic_cast<CP2PChannelDirectTcp*>(&tcp)) direct->UseSocket(use_outgoing);
  }
  void PrepareUdp(CP2PChannel& udp, const char* ip, const P2PServerInfo& server,
                  const char* username) override {
    auto* channel = dynamic_cast<CP2PChannelUdp*>(&udp);
    if (!channel) return;
    (void)channel->OpenSocket(ip);  // a socket that cannot open fails the local gather
    channel->SetTraversalServer(server, username);
  }
  void SetRelayAddress(CP2PChannel& channel, int kind, const P2PRelayInfo& relay) override {
    if (kind == kKindIceRelayUdp) {
      if (auto* udp = dynamic_cast<CP2PChannelUdp*>(&channel)) udp->SetRelayAddress(relay);
    }
    if (kind == kKindIceRelayTcp) {
      if (auto* tcp = dynamic_cast<CP2PChannelRelayTcp*>(&channel)) tcp->SetRelayAddress(relay);
    }
  }
  int TakeLink(CP2PChannel& link, int fd) override {
    auto* channel = dynamic_cast<CP2PChannelTcpLink*>(&link);
    // Refused before TakeSocket, so after a 0 the descriptor still belongs to the caller.
    if (!channel || fd < 0) return 0;
    channel->TakeSocket(fd);
    (void)channel->StartReceive();
    // Still 1 when receiving did not start: TakeSocket has taken the descriptor by then, and a 0
    // would tell the caller that it still owns it.
    return 1;
  }
};

// Transport bits of a relay's transport list: "all" is every transport.
int32_t TransportBits(const char16_t* list, size_t units) {
  char text[512];
  NarrowText(list, units, text);
  std::string lower(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("all") != std::string::npos) return kTransportUdp | kTransportTcp | kTransportHttp;
  // A plain substring search, so order and separators do not matter: "UDP;TCP" gives the UDP and
  // TCP bits, and an empty list gives 0.
  int32_t bits = 0;
  if (lower.find("tcp") != std::string::npos) bits |= kTransportTcp;
  if (lower.find("udp") != std::string::npos) bits |= kTransportUdp;
  if (lower.find("http") != std::string::npos) bits |= kTransportHttp;
  return bits;
}

}  // namespace

std::shared_ptr<P2PChannelOps> RealChannelOperations() { return std::make_shared<RealChannelOps>(); }

P2PRelayInfo RelayInfoFromResult(const WRVS_MEDIA_RELAYRESULT& result) {
  P2PRelayInfo relay{};
  NarrowText(result.address, std::size(result.address), relay.ip);
  relay.port = result.port;
  NarrowText(result.relay_sid, std::size(result.relay_sid), relay.sid);
  relay.transport = TransportBits(result.transports, std::size(result.transports));
  return relay;
}

}  // namespace velcona
