// A scripted holder of a file for download-client tests: one UDP socket on loopback that
// decrypts what the client sends (with the holder's author string) and answers, encrypted
// with the client's author string, exactly what the test tells it to.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kiteport/crc.h"
#include "kiteport/packet_crypt.h"
#include "kiteport/protocol.h"
#include "kiteport/tests/wire_test_util.h"

namespace ktptest {

struct Received {
  std::vector<uint8_t> packet;    // decrypted; empty when nothing came
  std::vector<uint8_t> datagram;  // as it came over the wire
  sockaddr_in from{};
  uint32_t command() const { return packet.empty() ? 0 : kiteport::KTP_GetCommand(packet.data()); }
  uint32_t id() const { return packet.empty() ? 0 : kiteport::KTP_GetId(packet.data()); }
  uint32_t value() const { return kiteport::KTP_Get32(packet.data(), kiteport::KTP_OFF_VALUE); }
};

class FakeHolder {
 public:
  FakeHolder(const std::string& holder_author, const std::string& client_author)
      : in_(MakeCodec(holder_author)), out_(MakeCodec(client_author)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FakeHolder() { close(fd_); }
  FakeHolder(const FakeHolder&) = delete;
  FakeHolder& operator=(const FakeHolder&) = delete;

  uint16_t port() const { return port_; }
  void SetClient(const sockaddr_in& client) { client_ = client; }

  // The next datagram that decrypts, or an empty packet after timeout_ms.
  Received Recv(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now()).count();
      if (left < 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return {};
      Received r;
      r.datagram.resize(65536);
      socklen_t len = sizeof r.from;
      const ssize_t n = recvfrom(fd_, r.datagram.data(), r.datagram.size(), 0,
                                 reinterpret_cast<sockaddr*>(&r.from), &len);
      if (n <= 0) continue;
      r.datagram.resize(static_cast<size_t>(n));
      uint8_t* plain = kiteport::KTP_Decrypt(r.datagram.data(), r.datagram.size(), in_.get());
      if (plain == nullptr) continue;
      r.packet.assign(plain, plain + kiteport::KTP_PacketLength(plain));
      kiteport::KTP_FreePacket(plain);
      client_ = r.from;
      return r;
    }
  }
  // The next packet of one command; others are dropped.
  Received RecvCommand(uint32_t command, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now()).count();
      if (left < 0) return {};
      Received r = Recv(static_cast<int>(left));
      if (r.packet.empty() || r.command() == command) return r;
    }
  }

  // Sends a plain packet (crc set here) to the client last heard from.
  void Send(uint8_t* packet) {
    const std::vector<uint8_t> d = Seal(packet, out_.get());
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
  }
  void SendValue(uint32_t command, uint32_t id, uint32_t value) {
    kiteport::KtpPacketPtr p(kiteport::KTP_AllocHeader(command));
    kiteport::KTP_SetId(p.get(), id);
    if (kiteport::KTP_PacketLength(p.get()) >= 28)
      kiteport::KTP_Set32(p.get(), kiteport::KTP_OFF_VALUE, value);
    Send(p.get());
  }
  struct Entry {
    std::string jid, ip, author;
    uint16_t port;
  };
  void SendRedirect(uint32_t id, const std::vector<Entry>& entries) {
    kiteport::KtpPacketPtr p(kiteport::KTP_MakeFilesRedirect(static_cast<int32_t>(entries.size())));
    kiteport::KTP_SetId(p.get(), id);
    for (uint32_t i = 0; i < entries.size(); ++i) {
      KTP_RedirectEntry e;
      e.jid = entries[i].jid;
      e.ip = entries[i].ip;
      e.author = entries[i].author;
      e.port = entries[i].port;
      kiteport::KTP_WriteRedirectEntry(p.get(), i, e);
    }
    Send(p.get());
  }
  // One block of a segment at the largest block size (or the one given).
  void SendBlock(uint32_t key, int32_t segment, const std::vector<uint8_t>& seg, int32_t index,
                 int32_t packet_length = 5824) {
    kiteport::KtpPacketPtr p(kiteport::KTP_AllocBufferPacket(packet_length));
    const int32_t cap = kiteport::KTP_BufferCapacity(packet_length);
    const auto len = static_cast<int32_t>(seg.size());
    const int32_t count = (len + cap - 1) / cap;
    const int32_t dlen = std::min(cap, len - index * cap);
    kiteport::KTP_SetId(p.get(), key);
    kiteport::KTP_Set32(p.get(), kiteport::KTP_BUF_SEGMENT_INDEX, static_cast<uint32_t>(segment));
    kiteport::KTP_Set32(p.get(), kiteport::KTP_BUF_SEGMENT_LENGTH, static_cast<uint32_t>(len));
    kiteport::KTP_Set16(p.get(), kiteport::KTP_BUF_BLOCK_COUNT, static_cast<uint16_t>(count));
    kiteport::KTP_Set16(p.get(), kiteport::KTP_BUF_BLOCK_INDEX, static_cast<uint16_t>(index));
    kiteport::KTP_Set32(p.get(), kiteport::KTP_BUF_DATA_LENGTH, static_cast<uint32_t>(dlen));
    std::memcpy(p.get() + kiteport::KTP_BUF_DATA, seg.data() + index * cap, static_cast<size_t>(dlen));
    Send(p.get());
  }

  // The honest road after a request: session start, confirmation, every segment until each
  // block is acknowledged. Returns false when the client went silent.
  bool Serve(uint32_t key, const std::vector<uint8_t>& file, int32_t packet_length = 5824) {
    SendValue(kiteport::KTP_S2C_FILE_SESSION_START, key, static_cast<uint32_t>(file.size()));
    if (RecvCommand(kiteport::KTP_C2S_FILE_SESSION_OK, 3000).packet.empty()) return false;
    const size_t kSegment = 128128;
    const int32_t cap = kiteport::KTP_BufferCapacity(packet_length);
    for (size_t begin = 0, s = 0; begin < file.size(); begin += kSegment, ++s) {
      const std::vector<uint8_t> seg(file.begin() + static_cast<ptrdiff_t>(begin),
                                     file.begin() + static_cast<ptrdiff_t>(std::min(file.size(), begin + kSegment)));
      const int32_t count = (static_cast<int32_t>(seg.size()) + cap - 1) / cap;
      std::set<int32_t> acked;
      int idle_rounds = 0;
      while (static_cast<int32_t>(acked.size()) < count) {
        for (int32_t i = 0; i < count; ++i)
          if (!acked.count(i)) SendBlock(key, static_cast<int32_t>(s), seg, i, packet_length);
        bool any = false;
        for (Received r = Recv(50); !r.packet.empty(); r = Recv(acked.size() + 1 < static_cast<size_t>(count) ? 50 : 20)) {
          // The client's end notices may come while late acknowledgements are still awaited
          // (a block sent again under load): counted here, so CountFinished sees them too.
          if (r.command() == kiteport::KTP_C2S_FILE_FINISHED && r.id() == key) ++finished_early_;
          if (r.command() == kiteport::KTP_C2S_BUFFER_RECV && r.id() == key &&
              kiteport::KTP_Get32(r.packet.data(), kiteport::KTP_ACK_SEGMENT_INDEX) == s) {
            acked.insert(
                static_cast<int32_t>(kiteport::KTP_Get32(r.packet.data(), kiteport::KTP_ACK_BLOCK_INDEX)));
            any = true;
          }
          if (static_cast<int32_t>(acked.size()) == count) break;
        }
        if (!any && ++idle_rounds > 40) return false;
      }
    }
    return true;
  }
  // Counts KTP_C2S_FILE_FINISHED packets until the client is silent for quiet_ms.
  int CountFinished(uint32_t key, int quiet_ms = 500) {
    int n = finished_early_;
    finished_early_ = 0;
    for (Received r = Recv(quiet_ms); !r.packet.empty(); r = Recv(quiet_ms))
      n += r.command() == kiteport::KTP_C2S_FILE_FINISHED && r.id() == key;
    return n;
  }

 private:
  CodecPtr in_, out_;
  int finished_early_ = 0;  // end notices Serve read while it waited for acknowledgements
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in client_{};
};

}  // namespace ktptest
