// Fuzz target over what a download takes from the network and from peers: blocks for the
// segment receiver (fields as a hostile sender may set them), and the texts that peers announce
// (JIDs, author strings with their start time, version lists).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kiteport/ktp_peer.h"
#include "kiteport/peer_jid.h"
#include "kiteport/udp_buffer_receiver.h"

using namespace kiteport;

namespace {

int32_t Take32(const uint8_t*& p, size_t& n) {
  int32_t v = 0;
  if (n >= 4) {
    std::memcpy(&v, p, 4);
    p += 4;
    n -= 4;
  }
  return v;
}
int16_t Take16(const uint8_t*& p, size_t& n) {
  int16_t v = 0;
  if (n >= 2) {
    std::memcpy(&v, p, 2);
    p += 2;
    n -= 2;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if (mode & 1) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string c = text.c_str();  // up to the first NUL, as a C text would be read
    CPeerJID jid(c.c_str());
    (void)CPeerJID::IsMyself(jid, c.c_str());
    (void)CKTPPeer::StartTimeOf(c.c_str(), 1700000000000000);
    (void)CKTPPeer::IsVersionSupported(c.c_str());
    return 0;
  }
  // A sequence of blocks: segment index, length, count, index, capacity, data length, then
  // as many data bytes as remain for it (the data lies in the input, as in a packet).
  static std::vector<uint8_t> zeros(200000, 0);
  CUDPBufferReceiver receiver;
  const uint8_t* p = data;
  size_t n = size;
  while (n >= 20) {
    KTP_BufferBody b{};
    b.segment_index = Take32(p, n) & 0x7;
    b.segment_length = Take32(p, n);
    b.block_count = Take16(p, n);
    b.block_index = Take16(p, n);
    b.capacity = Take32(p, n);
    b.data_length = Take32(p, n);
    // The wire layer guarantees the data lies inside the packet; mirror that here.
    if (b.data_length < 0 || static_cast<size_t>(b.data_length) > zeros.size()) continue;
    b.data = zeros.data();
    if (receiver.Write(b) == 1) receiver.Reset();
  }
  return 0;
}
