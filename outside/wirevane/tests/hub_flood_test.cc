// The hub program under floods: a host that never stops sending, a host that asks for relays
// without end, hosts that never say hello, and a hub out of descriptors. The hub runs as its own
// process; the hosts here speak its frames over raw sockets, and what the hub holds is read from
// /proc.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outside/wirevane/hub/hub_server.h"
#include "outside/wirevane/hub_wire.h"
#include "tools/testsupport/proc_usage.h"
#include "tools/testsupport/server_process.h"
#include "tools/testsupport/temp_dir.h"
#include "wirevane/wirevane_harness.h"

namespace {

using wirevane::Bytes;
using wirevane::Frame;
using wirevane::FrameType;
using Clock = std::chrono::steady_clock;

// Bounds a wait for something that should come soon; reaching it fails the test.
constexpr int kWaitMs = 10000;

// wirevane_hub on a socket in a temporary folder; its log goes to a file there.
class Hub {
 public:
  explicit Hub(const std::string& relay = "")
      : dir_("wrvflood"), server_(Argv(dir_.File("hub.sock"), relay), {}, dir_.File("hub.log")) {}
  bool ready() const { return server_.first_line() == "ready"; }
  pid_t pid() const { return server_.pid(); }
  std::string path() const { return dir_.File("hub.sock"); }
  // Lines of its log that hold `text`.
  int LogLines(const std::string& text) const {
    std::ifstream in(dir_.File("hub.log"));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  static std::vector<std::string> Argv(const std::string& path, const std::string& relay) {
    std::vector<std::string> argv = {zvtest::OwnDir() + "/wirevane_hub", "--socket", path};
    if (!relay.empty()) {
      argv.push_back("--relay");
      argv.push_back(relay);
    }
    return argv;
  }

  zvtest::TempDir dir_;
  zvtest::ServerProcess server_;
};

// A host speaking the hub's frames by hand.
class RawHost {
 public:
  explicit RawHost(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawHost() { Close(); }
  RawHost(const RawHost&) = delete;
  RawHost& operator=(const RawHost&) = delete;

  bool connected() const { return connected_; }
  // Whether the hub has closed this connection (what it sent before is skipped).
  bool ClosedByHub() {
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
  }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool Write(const Bytes& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  bool Send(const Frame& f) { return Write(wirevane::EncodeFrame(f)); }
  // The next frame from the hub; none when nothing whole came within wait_ms or the hub closed.
  std::optional<Frame> Read(int wait_ms = kWaitMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      if (in_.size() >= 4) {
        uint32_t len = 0;
        std::memcpy(&len, in_.data(), 4);
        if (in_.size() - 4 >= len) {
          Frame f;
          const bool ok = wirevane::ParseFrame(reinterpret_cast<const uint8_t*>(in_.data()) + 4, len, &f);
          in_.erase(0, 4 + len);
          if (!ok) return std::nullopt;
          return f;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left < 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char buf[65536];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in_.append(buf, static_cast<size_t>(n));
    }
  }
  // Says hello under `id`: the welcome's status, or -1 when none came.
  int Hello(const std::string& id) {
    Frame f;
    f.type = FrameType::kHello;
    f.id = std::u16string(id.begin(), id.end());
    if (!Send(f)) return -1;
    const auto w = Read();
    return w && w->type == FrameType::kWelcome ? w->status : -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  Bytes in_;
};

// A call to a user that no host registered: the hub answers it at once, as unreachable.
Frame CallToNobody(uint64_t request) {
  Frame f;
  f.type = FrameType::kSend;
  f.request = request;
  f.entry = WRVH_ACCEPT_SESSION;
  f.id = u"nobody";
  f.record.assign(wirevane::RecordSizeFor(f.entry), '\0');
  wirevane::PutIdAt(&f.record, static_cast<size_t>(wirevane::RecipientOffsetFor(f.entry)), u"nobody");
  return f;
}

Frame RelayRequest(uint64_t request) {
  Frame f;
  f.type = FrameType::kRelay;
  f.request = request;
  f.record.assign(wirevane::RecordSizeFor(WRVH_OPEN_RELAY), '\0');
  return f;
}

// A call to a host that is registered: the hub delivers it to that host and answers the caller.
Frame CallTo(const std::u16string& id, uint64_t request) {
  Frame f = CallToNobody(request);
  f.id = id;
  wirevane::PutIdAt(&f.record, static_cast<size_t>(wirevane::RecipientOffsetFor(f.entry)), id);
  return f;
}

// Whether the process is stopped by a signal.
bool Stopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the command name may hold spaces
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

TEST(HubFlood, ABystanderIsAnsweredBeforeAnotherHostsBacklogIsRead) {
  Hub hub;
  ASSERT_TRUE(hub.ready());
  RawHost streamer(hub.path()), bystander(hub.path());
  ASSERT_EQ(streamer.Hello("streamer"), 0);
  ASSERT_EQ(bystander.Hello("bystander"), 0);
  // The streamer's socket holds its whole backlog at once, so the hub always finds more of it.
  constexpr int kBacklog = 4 << 20;
  const int room = 2 * kBacklog;
  if (setsockopt(streamer.fd(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
    GTEST_SKIP() << "a socket buffer that holds the backlog needs CAP_NET_ADMIN";
  // Calls to the bystander: each is delivered to it in the order the hub reads them, so where
  // the answer to the bystander's own call falls among them tells how much of the backlog the
  // hub had read first, whatever the speed of either side.
  Bytes backlog;
  size_t calls = 0;
  while (backlog.size() < kBacklog) {
    backlog += wirevane::EncodeFrame(CallTo(u"bystander", 1000000 + calls));
    ++calls;
  }
  // The hub is held while both wait in its sockets, so that it finds them at the same turn.
  // It is let go again whatever happens, so that it can end at the test's end; a write that the
  // socket could not take whole would give up instead of waiting for it.
  const timeval give_up{kWaitMs / 1000, 0};
  ASSERT_EQ(setsockopt(streamer.fd(), SOL_SOCKET, SO_SNDTIMEO, &give_up, sizeof give_up), 0);
  ASSERT_EQ(kill(hub.pid(), SIGSTOP), 0);
  const bool stopped = zvtest::Eventually([&] { return Stopped(hub.pid()); }, kWaitMs);
  const bool written = stopped && streamer.Write(backlog) && bystander.Send(CallToNobody(7));
  ASSERT_EQ(kill(hub.pid(), SIGCONT), 0);
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(written);
  size_t before = 0;
  std::optional<Frame> answer;
  for (;;) {
    answer = bystander.Read();
    ASSERT_TRUE(answer.has_value()) << before << " calls delivered, no answer";
    if (answer->type != FrameType::kDeliver) break;
    ++before;
  }
  std::printf("bystander answered after %zu of %zu calls of the streamer\n", before, calls);
  EXPECT_EQ(answer->type, FrameType::kResult);
  EXPECT_EQ(answer->request, 7u);
  EXPECT_EQ(answer->result, WRVH_RESULT_UNREACHABLE);
  // The hub took turns: the answer came while most of the backlog was still unread.
  EXPECT_LT(before, calls / 2);
  // And it reads the rest: every call reaches the bystander, and the streamer is answered too
  // once its backlog is through.
  size_t after = 0;
  while (before + after < calls) {
    const auto d = bystander.Read();
    ASSERT_TRUE(d.has_value()) << before + after << " of " << calls << " calls delivered";
    ASSERT_EQ(d->type, FrameType::kDeliver);
    ++after;
  }
  ASSERT_TRUE(streamer.Send(CallToNobody(8)));
  for (;;) {
    const auto own = streamer.Read();
    ASSERT_TRUE(own.has_value());
    ASSERT_EQ(own->type, FrameType::kResult);
    if (own->request == 8u) break;
    EXPECT_EQ(own->result, 0);  // a call delivered
  }
}

TEST(HubFlood, SilentHostsPastTheCapCloseTheOldestAndAHostThatSaysHelloIsWelcomed) {
  Hub hub;
  ASSERT_TRUE(hub.ready());
  RawHost early(hub.path());
  ASSERT_EQ(early.Hello("early"), 0);
  // One more than the cap connect and say nothing: the oldest is closed to admit the last.
  std::vector<std::unique_ptr<RawHost>> silent;
  for (size_t i = 0; i <= wirevane::kMaxUnwelcomedHosts; ++i) {
    silent.push_back(std::make_unique<RawHost>(hub.path()));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  // A newcomer closes the next oldest, says hello and is welcomed.
  RawHost newcomer(hub.path());
  EXPECT_EQ(newcomer.Hello("newcomer"), 0);
  // The hub accepted the silent hosts in order before the newcomer: exactly the two oldest are
  // gone, the others are still connected.
  EXPECT_TRUE(silent[0]->ClosedByHub());
  EXPECT_TRUE(silent[1]->ClosedByHub());
  for (size_t i = 2; i < silent.size(); ++i) EXPECT_FALSE(silent[i]->ClosedByHub()) << i;
  EXPECT_EQ(hub.LogLines("too many hosts without hello"), 1);
  // A host welcomed before is never closed for newcomers, and is served.
  ASSERT_TRUE(early.Send(CallToNobody(3)));
  const auto answer = early.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->request, 3u);
  EXPECT_EQ(answer->result, WRVH_RESULT_UNREACHABLE);
  // A silent host that says hello at last is welcomed too.
  EXPECT_EQ(silent.back()->Hello("late"), 0);
}

// A relay server that lets every connection in (the kernel completes them) and never answers.
class SilentRelay {
 public:
  SilentRelay() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd_, 4096) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentRelay() { close(fd_); }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

TEST(HubFlood, RelayRequestsAreBoundedPerHostAndInAllAndNewHostsAreStillWelcomed) {
  constexpr uint64_t kPerHost = 8, kInAll = 256;
  SilentRelay relay;
  ASSERT_FALSE(relay.address().empty());
  Hub hub(relay.address());
  ASSERT_TRUE(hub.ready());
  const int fds = zvtest::OpenDescriptors(hub.pid());
  RawHost asker(hub.path());
  ASSERT_EQ(asker.Hello("asker"), 0);
  // 3000 requests at once; the hub answers while it reads them.
  Bytes requests;
  for (uint64_t i = 1; i <= 3000; ++i) requests += wirevane::EncodeFrame(RelayRequest(i));
  std::jthread writer([&] { EXPECT_TRUE(asker.Write(requests)); });
  // The first eight wait for the relay server (up to its five seconds); every later one is
  // refused at once as a failed relay, in order.
  for (uint64_t i = kPerHost + 1; i <= 3000; ++i) {
    const auto r = asker.Read();
    ASSERT_TRUE(r.has_value()) << "request " << i;
    ASSERT_EQ(r->type, FrameType::kResult);
    ASSERT_EQ(r->request, i);
    ASSERT_EQ(r->result, WRVH_RESULT_RELAY_FAILED);
  }
  writer.join();
  // A new host is welcomed while the first eight still wait.
  RawHost newcomer(hub.path());
  EXPECT_EQ(newcomer.Hello("newcomer"), 0);
  EXPECT_FALSE(asker.Read(0).has_value()) << "a waiting relay request was answered early";
  EXPECT_LE(zvtest::OpenDescriptors(hub.pid()), fds + 2 + static_cast<int>(kPerHost));
  EXPECT_EQ(hub.LogLines("too many relay requests"), 1);

  // In all: 40 more hosts ask eight each; no more than 256 wait together, the rest are refused.
  constexpr int kHosts = 40;
  std::vector<std::unique_ptr<RawHost>> hosts;
  for (int k = 0; k < kHosts; ++k) {
    hosts.push_back(std::make_unique<RawHost>(hub.path()));
    ASSERT_EQ(hosts.back()->Hello("host" + std::to_string(k)), 0);
    Bytes eight;
    for (uint64_t i = 1; i <= kPerHost; ++i) eight += wirevane::EncodeFrame(RelayRequest(i));
    ASSERT_TRUE(hosts.back()->Write(eight));
  }
  constexpr int kRefused = kHosts * kPerHost + kPerHost - kInAll;
  int refused = 0;
  EXPECT_TRUE(zvtest::Eventually(
      [&] {
        for (auto& h : hosts)
          for (auto r = h->Read(0); r; r = h->Read(0))
            refused += r->result == WRVH_RESULT_RELAY_FAILED ? 1 : 0;
        return refused >= kRefused;
      },
      kWaitMs));
  EXPECT_EQ(refused, kRefused);
  EXPECT_LE(zvtest::OpenDescriptors(hub.pid()), fds + 2 + kHosts + static_cast<int>(kInAll));
  RawHost late(hub.path());
  EXPECT_EQ(late.Hello("late"), 0);
}

// The smallest descriptor limit that leaves the process `free` descriptors to open.
rlim_t LimitLeaving(pid_t pid, int free) {
  std::vector<int> open;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec))
    open.push_back(std::stoi(it->path().filename().string()));
  rlim_t limit = 0;
  for (int left = free; left > 0; ++limit)
    if (std::find(open.begin(), open.end(), static_cast<int>(limit)) == open.end()) --left;
  return limit;
}

TEST(HubFlood, AHubOutOfDescriptorsWaitsWithoutSpinningAndWelcomesHostsAgain) {
  Hub hub;
  ASSERT_TRUE(hub.ready());
  RawHost in(hub.path());
  ASSERT_EQ(in.Hello("in"), 0);
  // Room for two more hosts; four come, each saying hello.
  const rlimit two{LimitLeaving(hub.pid(), 2), LimitLeaving(hub.pid(), 2)};
  ASSERT_EQ(prlimit(hub.pid(), RLIMIT_NOFILE, &two, nullptr), 0) << std::strerror(errno);
  std::vector<std::unique_ptr<RawHost>> hosts;
  for (int k = 0; k < 4; ++k) {
    hosts.push_back(std::make_unique<RawHost>(hub.path()));
    ASSERT_TRUE(hosts.back()->connected());
    Frame hello;
    hello.type = FrameType::kHello;
    hello.id = u"host" + std::u16string(1, static_cast<char16_t>(u'0' + k));
    ASSERT_TRUE(hosts.back()->Send(hello));
  }
  for (int k = 0; k < 2; ++k) {
    const auto w = hosts[k]->Read();
    ASSERT_TRUE(w.has_value()) << "host " << k;
    EXPECT_EQ(w->status, 0);
  }

  // Out of descriptors with hosts waiting (it found so as it let the two in): the hub does not
  // spin, and serves those it has.
  const double before = zvtest::CpuSeconds(hub.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double used = zvtest::CpuSeconds(hub.pid()) - before;
  std::printf("hub at its descriptor limit: %.3f s of CPU in 1 s\n", used);
  EXPECT_LT(used, 0.1);
  ASSERT_TRUE(in.Send(CallToNobody(5)));
  const auto answer = in.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result, WRVH_RESULT_UNREACHABLE);
  EXPECT_FALSE(hosts[2]->Read(0).has_value());
  EXPECT_EQ(hub.LogLines("accept:"), 1);  // told once, not at every try

  // Descriptors come back as hosts leave: the waiting hosts are welcomed.
  in.Close();
  hosts[0]->Close();
  hosts[1]->Close();
  for (int k = 2; k < 4; ++k) {
    const auto w = hosts[k]->Read();
    ASSERT_TRUE(w.has_value()) << "host " << k;
    EXPECT_EQ(w->type, FrameType::kWelcome);
    EXPECT_EQ(w->status, 0);
  }
}

}  // namespace
