// Fuzz target: one UDP channel's datagram handler over any datagram, with a kind active and a
// confirmed peer, from the peer and from another sender.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "velcona/channel_udp.h"
#include "platform/report.h"

using namespace velcona;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    zplat::SetDebugSink([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  // Shared-owned, as channels are: its keepalive worker keeps it alive however late it starts.
  auto owner = std::make_shared<CP2PChannelUdp>();
  CP2PChannelUdp& ch = *owner;
  ch.Init(nullptr, nullptr);
  CUdpSocket closed;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(34101);
  from.sin_addr.s_addr = htonl(0x7F000001);
  ch.OnDatagram(&closed, from, data, size);
  ch.Activate(kKindIceLocal);
  ch.OnDatagram(&closed, from, data, size);
  from.sin_port = htons(34102);
  ch.OnDatagram(&closed, from, data, size);
  ch.Stop();
  return 0;
}
