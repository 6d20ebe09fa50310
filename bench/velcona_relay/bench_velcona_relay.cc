// Data-relay messages per second through a hosted data relay conference, to three members on
// TCP and to three members on UDP, each member behind a real loopback socket whose other end
// plays the member's client (UDP clients acknowledge every message). The peer, measured in the
// same run on the same sockets: the host writing the same messages straight to the members
// (TCP), or sending them with a plain stop-and-wait of its own (UDP).
//
// A UDP member receives one message per pass of the repeat thread (the head of its queue
// waits for the acknowledgement), so its rate is bound by the 5 ms cycle: at most 200 per
// second (a little more when a wait ends early), whatever the sockets could carry.
//
// usage: bench_velcona_relay [TCP_MESSAGES] [UDP_MESSAGES] [ROUNDS]   (defaults 20000, 200, 3)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "velcona/member_manage.h"
#include "velcona/wbd_service.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMembers = 3;
constexpr size_t kPayload = 100;
// The relay parses, rebuilds and sends each message once per member; half the rate of the bare
// sends is the least that keeps it from being the bottleneck of a drawing session.
constexpr double kTcpGoalRatio = 0.5;
// Three quarters of what the 5 ms repeat cycle allows.
constexpr double kUdpGoalRate = 150;
// The direct stop-and-wait sends again after this long without an acknowledgement.
constexpr auto kResendAfter = std::chrono::milliseconds(100);
// A round that has not delivered everything by then counts as failed.
constexpr auto kRoundLimit = std::chrono::seconds(120);

uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// One kind, active from the start, over a connected socket: sends go out on it, and what the
// member's client sends back is handed to the owner as a received frame.
class LoopbackChannel : public CP2PChannel {
 public:
  LoopbackChannel(int kind, int fd, bool datagram) : kind_(kind), fd_(fd), datagram_(datagram) {}
  ~LoopbackChannel() override { Close(); }

  void StartReceive() {
    receiver_ = std::thread([this] {
      uint8_t buf[2048];
      for (;;) {
        const ssize_t n = recv(fd_.fd(), buf, sizeof buf, 0);
        if (n <= 0) return;
        if (n >= 12) last_ack_.store(Get32(buf + 8));
        P2PDataFrame frame{kind_, buf[1] & 0x7F, static_cast<int>(n), buf};
        Raise(0, velcona::kEventData, &frame);
      }
    });
  }
  void Close() {
    fd_.Shutdown();
    if (receiver_.joinable()) receiver_.join();
  }
  uint32_t last_ack() const { return last_ack_.load(); }

  void Disable(int) override {}
  int IsDisabled(int) override { return 0; }
  void CloseLocal(int) override {}
  int IsLocalClosed(int) override { return 0; }
  void CloseRemote(int) override {}
  int IsRemoteClosed(int) override { return 0; }
  void Activate(int) override {}
  int IsActive(int kind) override { return kind == kind_; }
  int IsUsable(int kind) override { return kind == kind_; }
  int GetSlotCount() override { return 1; }
  int IsTestOk(int kind) override { return kind == kind_; }
  P2PCandidate GetLocalCandidate(int) override { return {}; }
  void SetLocalCandidate(const P2PCandidate&, int) override {}
  P2PCandidate GetRemoteCandidate(int) override { return {}; }
  void SetRemoteCandidate(const P2PCandidate&, int) override {}
  void SetSlotValue(int, int) override {}
  int GetSlotValue(int) override { return 0; }
  int StartGather(int) override { return 1; }
  int StartTest(int) override { return 1; }
  int Send(const uint8_t* data, int length, int) override {
    if (datagram_) return static_cast<int>(send(fd_.fd(), data, static_cast<size_t>(length), MSG_NOSIGNAL));
    return zplat::SendAll(fd_.fd(), data, static_cast<size_t>(length)) ? length : -1;
  }

 private:
  const int kind_;
  zplat::Socket fd_;
  const bool datagram_;
  std::atomic<uint32_t> last_ack_{0};
  std::thread receiver_;
};

// The member's client: counts the messages that reach it; a UDP client acknowledges each one
// and counts a sequence once.
class Client {
 public:
  Client(int fd, bool datagram, uint16_t id) : fd_(fd), datagram_(datagram), id_(id) {
    thread_ = std::thread([this] { datagram_ ? RunUdp() : RunTcp(); });
  }
  ~Client() {
    fd_.Shutdown();
    thread_.join();
  }
  long count() const { return count_.load(); }

 private:
  void RunTcp() {
    std::vector<uint8_t> buf(1 << 16);
    size_t have = 0;
    for (;;) {
      const ssize_t n = recv(fd_.fd(), buf.data() + have, buf.size() - have, 0);
      if (n <= 0) return;
      have += static_cast<size_t>(n);
      size_t at = 0;
      while (have - at >= 12) {
        const size_t total = 8 + Get32(buf.data() + at + 4);
        if (have - at < total) break;
        count_.fetch_add(1);
        at += total;
      }
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
    }
  }
  void RunUdp() {
    uint8_t buf[2048];
    uint32_t last = 0;
    for (;;) {
      const ssize_t n = recv(fd_.fd(), buf, sizeof buf, 0);
      if (n <= 0) return;
      if (n < 12) continue;
      const uint32_t seq = Get32(buf + 8);
      const uint8_t ack[12] = {0x80,         0x15,   0,      8,       0,      0, uint8_t(id_ >> 8),
                               uint8_t(id_), buf[8], buf[9], buf[10], buf[11]};
      (void)send(fd_.fd(), ack, sizeof ack, MSG_NOSIGNAL);
      if (seq > last) {
        last = seq;
        count_.fetch_add(1);
      }
    }
  }

  zplat::Socket fd_;
  const bool datagram_;
  const uint16_t id_;
  std::atomic<long> count_{0};
  std::thread thread_;
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}
uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Two connected loopback sockets: {the host's end, the client's end}; -1s on failure.
std::pair<int, int> TcpPair() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0) {
    close(listener);
    return {-1, -1};
  }
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  a = Loopback(PortOf(listener));
  const bool ok = connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const int host = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(listener);
  const int one = 1;
  if (host >= 0) setsockopt(host, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {host, client};
}
std::pair<int, int> UdpPair() {
  int fds[2];
  for (int& fd : fds) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {-1, -1};
  }
  sockaddr_in to1 = Loopback(PortOf(fds[1])), to0 = Loopback(PortOf(fds[0]));
  if (connect(fds[0], reinterpret_cast<sockaddr*>(&to1), sizeof to1) != 0 ||
      connect(fds[1], reinterpret_cast<sockaddr*>(&to0), sizeof to0) != 0)
    return {-1, -1};
  return {fds[0], fds[1]};
}

// One conference with a sender and three members of one kind, each with its client.
struct Conference {
  explicit Conference(bool udp) {
    __WRVS_MEDIA_SESSIONINFO info{};
    const std::u16string sid = udp ? u"bench-udp" : u"bench-tcp";
    std::memcpy(info.session_id, sid.c_str(), (sid.size() + 1) * 2);
    info.media.media_type = WRVS_MEDIA_DATA;
    service = std::make_shared<CWBDService>();
    (void)service->Start(&info, nullptr, u"bench");
    std::shared_ptr<CCFMemberManage> list = service->members();
    sender = list->AddMember(u"sender");
    const int kind = udp ? velcona::kKindIceLocal : velcona::kKindIceTcp;
    for (int i = 0; i < kMembers; ++i) {
      const auto [host, client] = udp ? UdpPair() : TcpPair();
      if (host < 0 || client < 0) {
        ok = false;
        return;
      }
      auto m = list->AddMember((u"member" + std::u16string(1, char16_t(u'0' + i))).c_str());
      auto channel = std::make_shared<LoopbackChannel>(kind, host, udp);
      m->AttachChannel(velcona::MemberChannelSlot(kind), channel);
      m->set_active_kind(kind);
      m->add_flags(velcona::kMemberChannelActive);
      channel->StartReceive();
      channels.push_back(channel);
      clients.push_back(std::make_unique<Client>(client, udp, m->id()));
      members.push_back(std::move(m));
    }
  }
  ~Conference() {
    clients.clear();
    for (auto& c : channels) c->Close();
    service->Stop();
  }
  // Waits until every client counted `total`; false past the round limit.
  bool WaitAll(long total, Clock::time_point start) {
    for (;;) {
      if (std::all_of(clients.begin(), clients.end(), [&](const auto& c) { return c->count() >= total; }))
        return true;
      if (Clock::now() - start > kRoundLimit) return false;
      std::this_thread::yield();
    }
  }

  bool ok = true;
  std::shared_ptr<CWBDService> service;
  std::shared_ptr<CCFMember> sender;
  std::vector<std::shared_ptr<CCFMember>> members;
  std::vector<std::shared_ptr<LoopbackChannel>> channels;
  std::vector<std::unique_ptr<Client>> clients;
};

// A TCP data message from the sender (member number filled in by the relay) to everyone.
std::vector<uint8_t> TcpData() {
  std::vector<uint8_t> m(12 + kPayload, 0x5A);
  const uint32_t length = 4 + kPayload;
  const uint8_t head[12] = {
      0x80, 0x02, 0, 0, uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length),
      0,    0,    0, 0};
  std::memcpy(m.data(), head, sizeof head);
  return m;
}
// The same message in the UDP framing with a sequence.
std::vector<uint8_t> UdpData(uint32_t seq) {
  std::vector<uint8_t> m(12 + kPayload, 0x5A);
  const uint16_t length = 8 + kPayload;
  const uint8_t head[12] = {0x80,
                            0x02,
                            uint8_t(length >> 8),
                            uint8_t(length),
                            0,
                            1,
                            0,
                            0,
                            uint8_t(seq >> 24),
                            uint8_t(seq >> 16),
                            uint8_t(seq >> 8),
                            uint8_t(seq)};
  std::memcpy(m.data(), head, sizeof head);
  return m;
}

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long tcp_messages = argc > 1 ? std::max(1L, std::atol(argv[1])) : 20000;
  const long udp_messages = argc > 2 ? std::max(1L, std::atol(argv[2])) : 200;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  int failures = 0;
  std::vector<double> tcp_relay, tcp_direct, udp_relay, udp_direct;
  const std::vector<uint8_t> tcp_msg = TcpData();
  const P2PDataFrame tcp_frame{velcona::kKindIceTcp, 2, static_cast<int>(tcp_msg.size()), tcp_msg.data()};

  // Rounds alternate relay and peer, so both see the same machine load.
  for (int r = 0; r < rounds; ++r) {
    {
      Conference c(false);
      if (!c.ok) {
        std::fprintf(stderr, "bench_velcona_relay: no loopback TCP sockets\n");
        return 1;
      }
      auto t0 = Clock::now();
      for (long i = 0; i < tcp_messages; ++i) c.service->OnPacket(c.sender.get(), &tcp_frame);
      failures += !c.WaitAll(tcp_messages, t0);
      tcp_relay.push_back(double(tcp_messages) / Seconds(t0));
      t0 = Clock::now();
      for (long i = 0; i < tcp_messages; ++i)
        for (auto& ch : c.channels) (void)ch->Send(tcp_msg.data(), static_cast<int>(tcp_msg.size()), 0);
      failures += !c.WaitAll(2 * tcp_messages, t0);
      tcp_direct.push_back(double(tcp_messages) / Seconds(t0));
    }
    {
      Conference c(true);
      if (!c.ok) {
        std::fprintf(stderr, "bench_velcona_relay: no loopback UDP sockets\n");
        return 1;
      }
      auto t0 = Clock::now();
      for (long i = 0; i < udp_messages; ++i) c.service->OnPacket(c.sender.get(), &tcp_frame);
      failures += !c.WaitAll(udp_messages, t0);
      udp_relay.push_back(double(udp_messages) / Seconds(t0));
      // The peer numbers its messages after the relay's, so the clients count them as new.
      const uint32_t base = c.service->next_sequence();
      t0 = Clock::now();
      for (long i = 0; i < udp_messages && Clock::now() - t0 < kRoundLimit; ++i) {
        const uint32_t seq = base + static_cast<uint32_t>(i);
        const std::vector<uint8_t> m = UdpData(seq);
        for (;;) {
          for (auto& ch : c.channels)
            if (ch->last_ack() < seq) (void)ch->Send(m.data(), static_cast<int>(m.size()), 0);
          const auto sent = Clock::now();
          while (Clock::now() - sent < kResendAfter &&
                 !std::all_of(c.channels.begin(), c.channels.end(),
                              [&](auto& ch) { return ch->last_ack() >= seq; }))
            std::this_thread::yield();
          if (std::all_of(c.channels.begin(), c.channels.end(),
                          [&](auto& ch) { return ch->last_ack() >= seq; }))
            break;
        }
      }
      failures += !c.WaitAll(2 * udp_messages, t0);
      udp_direct.push_back(double(udp_messages) / Seconds(t0));
    }
  }

  const double tr = Median(tcp_relay), td = Median(tcp_direct), ur = Median(udp_relay),
               ud = Median(udp_direct);
  std::printf(
      "relay to %d TCP members: median %.0f messages/s to each (direct sends on the same sockets: %.0f)\n",
      kMembers, tr, td);
  std::printf("relay to %d UDP members: median %.0f messages/s to each (direct stop-and-wait: %.0f)\n",
              kMembers, ur, ud);
  std::printf("ratio relay / direct: TCP %.2f, UDP %.3f (%d rounds, %zu-byte payloads); failed rounds: %d\n",
              tr / td, ur / ud, rounds, kPayload, failures);
  std::printf("verdict vs direct sends on the same TCP sockets (relay at least %.1f of their rate): %s\n",
              kTcpGoalRatio, failures == 0 && tr >= kTcpGoalRatio * td ? "met" : "NOT met");
  std::printf(
      "verdict vs direct stop-and-wait on the same UDP sockets (relay at least %.0f messages/s to each; "
      "its %u ms repeat cycle allows about %u): %s\n",
      kUdpGoalRate, velcona::kRepeatCycleMs, 1000 / velcona::kRepeatCycleMs,
      failures == 0 && ur >= kUdpGoalRate ? "met" : "NOT met");
  return failures == 0 ? 0 : 1;
}
