// An independent peer on the wire: another instance's side of the LAN protocol written from the
// protocol's tables alone, with OpenSSL's AES-256-CBC and SHA-256 and zlib's CRC-32, and no code
// of the module. Tests use it to play honest and hostile requesters and holders against the
// module's file server and download client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace wirepeer {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMagic = 0x544B5450;
constexpr uint32_t kVersion = 0x105;
enum Command : uint32_t {
  kRequest = 1,
  kSessionStart = 2,
  kSessionOk = 3,
  kBuffer = 4,
  kBufferRecv = 5,
  kFinished = 6,
  kFileOk = 7,
  kPing = 8,
  kPong = 9,
  kRedirect = 10,
};

inline void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
inline uint32_t Get32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}
inline void PutText(Bytes& b, size_t at, size_t width, const std::string& text) {
  std::memcpy(b.data() + at, text.data(), std::min(text.size(), width - 1));
}
inline std::string GetText(const Bytes& b, size_t at, size_t width) {
  const char* p = reinterpret_cast<const char*>(b.data() + at);
  return std::string(p, strnlen(p, width));
}

// CRC-32, reflected, register from 0, no final inversion: zlib's with its inversions undone.
inline uint32_t Crc(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(0xFFFFFFFFul, p, static_cast<uInt>(n))) ^ 0xFFFFFFFFu;
}

// A packet: 24-byte header and body_size zero bytes.
inline Bytes Packet(uint32_t command, uint32_t id, size_t body_size) {
  Bytes p(24 + body_size, 0);
  Put32(p, 0, kMagic);
  Put32(p, 4, static_cast<uint32_t>(p.size()));
  Put32(p, 8, kVersion);
  Put32(p, 16, command);
  Put32(p, 20, id);
  return p;
}

// AES-256-CBC, key SHA-256 of the author string, IV zero, no padding; false on failure.
inline bool Aes(const std::string& author, bool encrypt, const uint8_t* in, size_t n, uint8_t* out) {
  uint8_t key[32];
  SHA256(reinterpret_cast<const uint8_t*>(author.data()), author.size(), key);
  const uint8_t iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  const bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) == 1 &&
                  EVP_CipherFinal_ex(ctx, out + len, &fin) == 1 && static_cast<size_t>(len + fin) == n;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// 8 + P: the part behind the clear 8 bytes padded to whole blocks, a whole extra one when even.
inline size_t DatagramSize(uint32_t length) {
  const uint32_t tail = length - 8;
  return 8 + tail + 16 - tail % 16;
}

// The datagram of a packet for the instance whose author string is given (crc set here).
inline Bytes Seal(Bytes packet, const std::string& author) {
  const uint32_t length = Get32(packet, 4);
  Put32(packet, 12, Crc(packet.data() + 16, length - 16));
  const size_t size = DatagramSize(length);
  packet.resize(size, 0);
  Bytes d(size, 0);
  std::memcpy(d.data(), packet.data(), 8);
  if (!Aes(author, true, packet.data() + 8, size - 8, d.data() + 8)) return {};
  return d;
}

// The packet of a datagram sent to the instance whose author string is given; empty when it
// does not decrypt to a packet with a matching CRC.
inline Bytes Open(const Bytes& d, const std::string& author) {
  if (d.size() < 24 || Get32(d, 0) != kMagic) return {};
  const uint32_t length = Get32(d, 4);
  if (length < 24 || length >= d.size() || DatagramSize(length) != d.size()) return {};
  Bytes p(d.size(), 0);
  std::memcpy(p.data(), d.data(), 8);
  if (!Aes(author, false, d.data() + 8, d.size() - 8, p.data() + 8)) return {};
  if (Crc(p.data() + 16, length - 16) != Get32(p, 12)) return {};
  p.resize(length);
  return p;
}

struct Request {
  std::string sid, jid, author, local_ip = "127.0.0.1";
  uint16_t server_port = 2999;
  uint8_t file_type = 33;
};

inline Bytes RequestPacket(uint32_t request_id, const Request& r) {
  Bytes p = Packet(kRequest, request_id, 810);
  PutText(p, 24, 20, "0X0105:0X0105");
  Put16(p, 44, 1742);
  p[46] = r.file_type;
  PutText(p, 47, 255, r.sid);
  PutText(p, 302, 255, r.jid);
  PutText(p, 557, 255, r.author);
  PutText(p, 812, 20, r.local_ip);
  Put16(p, 832, r.server_port);
  return p;
}

// A packet with one 32-bit value at offset 24 (and a second at 28), or none.
inline Bytes ValuePacket(uint32_t command, uint32_t id, size_t body_size, uint32_t v1 = 0, uint32_t v2 = 0) {
  Bytes p = Packet(command, id, body_size);
  if (body_size >= 4) Put32(p, 24, v1);
  if (body_size >= 8) Put32(p, 28, v2);
  return p;
}

struct Block {
  uint32_t segment = 0, segment_length = 0;
  uint16_t count = 0, index = 0;
  uint32_t capacity = 0;
  Bytes data;
};

// A block packet of length s (the capacity s - 44 rounded down to 32), as a holder sends it.
inline Bytes BlockPacket(uint32_t key, uint32_t s, const Block& b) {
  Bytes p = Packet(kBuffer, key, s - 24);
  Put32(p, 24, b.segment);
  Put32(p, 28, b.segment_length);
  Put16(p, 32, b.count);
  Put16(p, 34, b.index);
  Put32(p, 36, b.capacity);
  Put32(p, 40, static_cast<uint32_t>(b.data.size()));
  std::memcpy(p.data() + 44, b.data.data(), b.data.size());
  return p;
}

inline Block ReadBlock(const Bytes& p) {
  Block b;
  b.segment = Get32(p, 24);
  b.segment_length = Get32(p, 28);
  b.count = Get16(p, 32);
  b.index = Get16(p, 34);
  b.capacity = Get32(p, 36);
  const uint32_t n = Get32(p, 40);
  if (44 + static_cast<size_t>(n) <= p.size()) b.data.assign(p.begin() + 44, p.begin() + 44 + n);
  return b;
}

struct RedirectEntry {
  std::string jid, ip, author;
  uint16_t port = 0;
};
inline std::vector<RedirectEntry> ReadRedirect(const Bytes& p) {
  std::vector<RedirectEntry> out;
  const uint32_t n = Get32(p, 24);
  for (uint32_t i = 0; i < n && 28 + 361 * (i + 1) <= p.size(); ++i) {
    const size_t e = 28 + 361 * i;
    out.push_back({GetText(p, e, 50), GetText(p, e + 50, 50), GetText(p, e + 100, 255), Get16(p, e + 355)});
  }
  return out;
}

inline uint32_t CommandOf(const Bytes& p) { return p.size() >= 24 ? Get32(p, 16) : 0; }
inline uint32_t IdOf(const Bytes& p) { return p.size() >= 24 ? Get32(p, 20) : 0; }

// One UDP socket on a loopback address, speaking as the instance whose author string is given.
class Peer {
 public:
  explicit Peer(std::string author, const char* address = "127.0.0.1") : author_(std::move(author)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() { close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& author() const { return author_; }

  // Sends the packet sealed for the instance whose author string is to_author.
  bool Send(const Bytes& packet, const std::string& to_author, const sockaddr_in& to) {
    return SendRaw(Seal(packet, to_author), to);
  }
  bool SendRaw(const Bytes& datagram, const sockaddr_in& to) {
    return sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(datagram.size());
  }
  // The next datagram that opens with this peer's key within ms, or an empty packet; from gets
  // its source.
  Bytes Receive(int ms, sockaddr_in* from = nullptr) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0) != 1) return {};
      Bytes d(65536);
      sockaddr_in src{};
      socklen_t sl = sizeof src;
      const ssize_t n = recvfrom(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&src), &sl);
      if (n <= 0) continue;
      d.resize(static_cast<size_t>(n));
      ++datagrams_;
      Bytes p = Open(d, author_);
      if (p.empty()) continue;
      if (from) *from = src;
      return p;
    }
  }
  // The next packet of the command within ms, skipping others (repeats that crossed an answer).
  Bytes ReceiveCommand(uint32_t command, int ms, sockaddr_in* from = nullptr) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return {};
      Bytes p = Receive(static_cast<int>(left), from);
      if (p.empty() || CommandOf(p) == command) return p;
    }
  }
  // True when nothing at all arrives within ms.
  bool Quiet(int ms) {
    pollfd pfd{fd_, POLLIN, 0};
    return poll(&pfd, 1, ms) == 0;
  }
  uint64_t datagrams() const { return datagrams_; }

 private:
  std::string author_;
  int fd_ = -1;
  uint16_t port_ = 0;
  uint64_t datagrams_ = 0;
};

inline sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

}  // namespace wirepeer
