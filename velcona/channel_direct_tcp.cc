#include "velcona/channel_direct_tcp.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <errno.h>

#include <poll.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/stop_signal.h"
#include "velcona/net_util.h"
#include "velcona/vlog.h"

using namespace velcona;

namespace velcona {

namespace {

// The backlog of the listener: the peer and a stranger or two.
constexpr int kListenBacklog = 5;
// An accept wait re-checks whether it is still wanted this often.
constexpr int kAcceptCheckMs = 50;

void SetNoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void Close(std::shared_ptr<zplat::Socket>& s) {
  if (s) s->Shutdown();
  s.reset();
}

}  // namespace

}  // namespace velcona

CP2PChannelDirectTcp::~CP2PChannelDirectTcp() {
  state_.store(kStateDisabled);
  ShutdownAll();
  gather_thread_.Stop(CUtilThread::kDestructorStopMs);
  wait_thread_.Stop(CUtilThread::kDestructorStopMs);
  test_thread_.Stop(CUtilThread::kDestructorStopMs);
  StopKeepAlive();
}

int CP2PChannelDirectTcp::Init(P2PChannelCallback callback, void* user) {
  window_over_.store(false);
  return CP2PChannelTcp::Init(callback, user);
}

void CP2PChannelDirectTcp::ShutdownAll() {
  ShutdownChannelSocket();
  zplat::MutexLock hold(&mu_);
  for (auto* s : {&listen_, &accepted_, &outgoing_})
    if (*s) (*s)->Shutdown();
}

void CP2PChannelDirectTcp::CloseAll() {
  SetChannelSocket(nullptr);
  zplat::MutexLock hold(&mu_);
  listen_.reset();
  accepted_.reset();
  outgoing_.reset();
}

void CP2PChannelDirectTcp::Stop() {
  zplat::MutexLock stopping(&stop_mu_);
  Disable(kind_);
  ShutdownAll();
  gather_thread_.Stop(CUtilThread::kDestructorStopMs);
  wait_thread_.Stop(CUtilThread::kDestructorStopMs);
  test_thread_.Stop(CUtilThread::kDestructorStopMs);
  StopKeepAlive();
  CloseAll();
  ClearReceiveBuffer();
  CP2PChannel::Stop();
}

int CP2PChannelDirectTcp::Listen(const char* ip) {
  if (!ip || !*ip) return 0;
  auto s = std::make_shared<zplat::Socket>(zplat::NewTcpSocket());
  if (!s->valid()) return 0;
  SetNoDelay(s->fd());
  const uint16_t port = BindLocalPort(ip, s->fd());
  if (port == 0 || listen(s->fd(), kListenBacklog) != 0) {
    s.reset();
    Stop();
    return 0;
  }
  zplat::MutexLock hold(&mu_);
  listen_ = std::move(s);
  std::snprintf(local_.ip, sizeof local_.ip, "%s", ip);
  local_.port = port;
  return 1;
}

int CP2PChannelDirectTcp::StartGather(int kind) {
  if (kind != kind_) return 0;
  return StartWorker(gather_thread_, &GatherProc);
}

int CP2PChannelDirectTcp::StartTest(int kind) {
  if (kind != kind_ || Disabled()) return 0;
  {
    zplat::MutexLock hold(&mu_);
    if (!remote_.ip[0] || remote_.port == 0) return 0;
  }
  return StartWorker(test_thread_, &TestProc);
}

int CP2PChannelDirectTcp::GatherProc(void* self) {
  static_cast<CP2PChannelDirectTcp*>(self)->AcceptAndAnswer();
  return 0;
}
int CP2PChannelDirectTcp::WaitProc(void* self) {
  static_cast<CP2PChannelDirectTcp*>(self)->WaitLoop();
  return 0;
}
int CP2PChannelDirectTcp::TestProc(void* self) {
  static_cast<CP2PChannelDirectTcp*>(self)->RunTest();
  return 0;
}

void CP2PChannelDirectTcp::UseSocket(int use_outgoing) {
  {
    // Handed over under the lock: a worker that holds the other socket still has it open
    // (shut down), never a descriptor number that a new file may reuse.
    zplat::MutexLock hold(&mu_);
    std::shared_ptr<zplat::Socket> keep = std::move(use_outgoing ? outgoing_ : accepted_);
    Close(accepted_);
    Close(outgoing_);
    Close(listen_);
    SetChannelSocketLocked(std::move(keep));
  }
  Activate(kind_);
}

int CP2PChannelDirectTcp::HasOutgoingSuccess() {
  if (Disabled()) return 0;
  if (Active()) return 1;
  return (remote_flags_.load() & kSlotTestPassed) ? 1 : 0;
}

void CP2PChannelDirectTcp::GetAcceptedPeer(char (&ip)[16], uint16_t* port) {
  zplat::MutexLock hold(&mu_);
  std::memcpy(ip, accepted_ip_, sizeof ip);
  if (port) *port = accepted_port_;
}

void CP2PChannelDirectTcp::LocalTestFailed(uint32_t bits) {
  if (Disabled() || Active()) return;
  local_flags_.fetch_or(bits);
  char name[128];
  {
    zplat::MutexLock hold(&mu_);
    std::memcpy(name, local_.name, sizeof name);
  }
  VLog("local tcp connection test failed, channel:%s", name);
}

// One accepted connection's greeting in progress: which message it waits for, what of it
// arrived and when that step began.
struct CP2PChannelDirectTcp::Greeting {
  enum Step { kHello, kSid, kQuestion };
  std::shared_ptr<zplat::Socket> socket;
  std::string ip;
  uint16_t port = 0;
  Step step = kHello;
  uint8_t buf[kGreetSidBytes] = {};
  size_t got = 0;
  uint32_t step_start = 0;
  // The bytes of the message the step waits for.
  size_t Wanted() const { return step == kHello ? kGreetHelloBytes : step == kSid ? kGreetSidBytes : kTestFrameBytes; }
  // What a failure at this step leaves in the local flags: up to the sid the greeting failed,
  // after it only the test.
  uint32_t FailureBits() const { return step == kQuestion ? kSlotClosed : kSlotClosed | kSlotTestFailed; }
  void NextStep(Step next, uint32_t now) {
    step = next;
    got = 0;
    step_start = now;
  }
};
namespace velcona {

static_assert(kGreetHelloBytes <= kGreetSidBytes && kTestFrameBytes <= kGreetSidBytes);

}  // namespace velcona

void CP2PChannelDirectTcp::AcceptAndAnswer() {
  // Stopped, or an earlier run already reported this listener: a second would report it twice.
  if (Disabled() || (local_flags_.load() & kSlotGathered)) return;
  std::shared_ptr<zplat::Socket> listener;
  {
    zplat::MutexLock hold(&mu_);
    listener = listen_;
  }
  if (!listener) {  // Listen failed: the owner learns there is no candidate to offer
    local_flags_.fetch_or(kSlotGatherFailed);
    RaiseWithLocalSlot(-1, kEventGather);
    return;
  }
  local_flags_.fetch_or(kSlotGathered);
  RaiseWithLocalSlot(0, kEventGather);
  StartWorker(wait_thread_, &WaitProc);

  std::deque<Greeting> greetings;
  AcceptAndGreet(*listener, greetings);
  // The greetings still open when the listener is done with: strangers, or too late.
  for (Greeting& g : greetings) g.socket->Shutdown();
}

void CP2PChannelDirectTcp::AcceptAndGreet(zplat::Socket& listener, std::deque<Greeting>& greetings) {
  zplat::StopSignal* const stop = zplat::CurrentStopSignal();
  std::vector<pollfd> fds;
  // Accept and greet until a connection passes, or nobody needs one any more. Every greeting
  // has its own deadline; none holds up the next accept.
  while (!Disabled() && !Active() && !window_over_.load()) {
    fds.clear();
    for (const Greeting& g : greetings) fds.push_back({g.socket->fd(), POLLIN, 0});
    const size_t listener_at = fds.size();
    fds.push_back({listener.fd(), POLLIN, 0});
    if (stop && stop->fd() >= 0) fds.push_back({stop->fd(), POLLIN, 0});
    if (stop && stop->stopped()) return;  // Stop is joining this thread
    // A poll that cannot wait would spin; the peer's connecting end may still make the link.
    if (poll(fds.data(), fds.size(), kAcceptCheckMs) < 0 && errno != EINTR) return;
    if (stop && stop->stopped()) return;  // woken by Stop

    // The greetings first, oldest first; a deadline is looked at only when nothing arrived.
    const uint32_t now = zplat::GetTickCount();
    for (size_t i = 0, at = 0; i < listener_at; ++i) {
      Greeting& g = greetings[at];
      bool failed = false;
      if (fds[i].revents != 0) {
        uint16_t value = 0;
        switch (GreetStep(g, now, &value)) {
          case GreetResult::kMore:
            break;
          case GreetResult::kFailed:
            failed = true;
            break;
          case GreetResult::kPassed:
            if (KeepPassed(g, value)) {
              greetings.erase(greetings.begin() + static_cast<std::ptrdiff_t>(at));
              return;  // the channel needs one connection, and has it
            }
            failed = true;
            break;
        }
      } else if (now - g.step_start > static_cast<uint32_t>(kGreetStepWaitMs)) {
        GreetTimedOut(g);
        failed = true;
      }
      if (failed) {
        g.socket->Shutdown();  // and closed when it goes
        greetings.erase(greetings.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        ++at;
      }
    }

    if (fds[listener_at].revents == 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const int fd = accept4(listener.fd(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // A caller that gave up before its accept is no reason to stop listening.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return;  // the listener was shut down (UseSocket or Stop) or broke
    }
    SetNoDelay(fd);
    Greeting g;
    g.socket = std::make_shared<zplat::Socket>(fd);
    g.ip = zplat::FormatIPv4(from.sin_addr);
    g.port = ntohs(from.sin_port);
    g.step_start = zplat::GetTickCount();
    char name[128];
    {
      zplat::MutexLock hold(&mu_);
      std::memcpy(name, local_.name, sizeof name);
    }
    VLog("the other tcp connection is successful, channel:%s, from ip:%s, from port:%d", name, g.ip.c_str(), g.port);
    if (greetings.size() >= static_cast<size_t>(kMaxDirectGreetings)) {
      // Strangers that stay silent push out each other, never the peer that comes after them.
      Greeting& oldest = greetings.front();
      LocalTestFailed(oldest.FailureBits());
      oldest.socket->Shutdown();
      greetings.pop_front();
    }
    greetings.push_back(std::move(g));
  }
}

CP2PChannelDirectTcp::GreetResult CP2PChannelDirectTcp::GreetStep(Greeting& g, uint32_t now, uint16_t* value) {
  const ssize_t n = zplat::RecvSome(g.socket->fd(), g.buf + g.got, g.Wanted() - g.got);
  if (n <= 0) {
    // The end of the stream or an error: the step ends with what it has.
    GreetTimedOut(g);
    return GreetResult::kFailed;
  }
  g.got += static_cast<size_t>(n);
  if (g.got < g.Wanted()) return GreetResult::kMore;  // a message may come in pieces
  const int fd = g.socket->fd();
  switch (g.step) {
    case Greeting::kHello: {
      uint8_t answer[kGreetHelloAnswerBytes];
      BuildGreetHelloAnswer(answer);
      if (!IsGreetHello(g.buf, g.got) || !zplat::SendAll(fd, answer, sizeof answer)) break;
      g.NextStep(Greeting::kSid, now);
      return GreetResult::kMore;
    }
    case Greeting::kSid:
      if (!AnswerSid(g)) break;
      g.NextStep(Greeting::kQuestion, now);
      return GreetResult::kMore;
    case Greeting::kQuestion: {
      uint16_t step = 0;
      if (ParseTestFrame(g.buf, g.got, &step, value) == kTestFrameBytes && step == kTestStepQuestion)
        return GreetResult::kPassed;
      break;
    }
  }
  LocalTestFailed(g.FailureBits());
  return GreetResult::kFailed;
}

bool CP2PChannelDirectTcp::AnswerSid(Greeting& g) {
  char sid[128];
  {
    zplat::MutexLock hold(&mu_);
    std::memcpy(sid, local_.sid, sizeof sid);
  }
  const uint8_t status = CheckGreetSid(g.buf, g.got, sid);
  uint8_t verdict[kGreetSidAnswerBytes];
  BuildGreetSidAnswer(status, verdict);
  return zplat::SendAll(g.socket->fd(), verdict, sizeof verdict) && status == kGreetAccepted;
}

void CP2PChannelDirectTcp::GreetTimedOut(Greeting& g) {
  // A sid message cut short is still answered: it is too short.
  if (g.step == Greeting::kSid) (void)AnswerSid(g);
  LocalTestFailed(g.FailureBits());
}

bool CP2PChannelDirectTcp::KeepPassed(Greeting& g, uint16_t value) {
  // Kept before the answer goes out: once the peer has its answer, the session may hand this
  // connection the channel at any moment.
  {
    zplat::MutexLock hold(&mu_);
    if (Disabled()) return true;  // stopped meanwhile: nobody takes it, and the greetings close
    accepted_ = g.socket;
    std::snprintf(accepted_ip_, sizeof accepted_ip_, "%s", g.ip.c_str());
    accepted_port_ = g.port;
  }
  // A stranger's failure before does not count against the connection that passed.
  uint32_t flags = local_flags_.load();
  while (!local_flags_.compare_exchange_weak(flags, (flags & ~(kSlotClosed | kSlotTestFailed)) | kSlotTestPassed)) {
  }
  uint8_t reply[kTestFrameBytes];
  (void)BuildTestFrame(reply, sizeof reply, kTestStepAnswer, value);
  if (zplat::SendAll(g.socket->fd(), reply, sizeof reply)) return true;
  {
    zplat::MutexLock hold(&mu_);
    if (accepted_ == g.socket) accepted_.reset();
  }
  local_flags_.fetch_and(~kSlotTestPassed);
  LocalTestFailed(kSlotClosed);
  return false;
}

void CP2PChannelDirectTcp::RunTest() {
  if (Disabled()) return;
  P2PCandidate remote;
  bool had_socket;
  {
    zplat::MutexLock hold(&mu_);
    remote = remote_;
    had_socket = outgoing_ != nullptr;
  }
  if (!had_socket) {
    remote_flags_.fetch_or(kSlotTesting);
    VLog("start with the other tcp candidate address the connection test, channel:%s, ip:%s, port:%d", remote.name,
         remote.ip, remote.port);
    std::shared_ptr<zplat::Socket> s;
    bool ok = CP2PChannelTcpClient::ConnectRemote(nullptr, remote, CP2PChannelTcpClient::ConnectTexts::kDirect, &s) &&
              CP2PChannelTcpClient::Greet(s->fd(), remote.sid);
    if (!ok) {
      s.reset();
      const VCNS_PROXYINFO proxy = GetModuleProxy();
      if (proxy.type != VCNS_PROXY_NONE) {
        ok = CP2PChannelTcpClient::ConnectRemote(&proxy, remote, CP2PChannelTcpClient::ConnectTexts::kDirect, &s) &&
             CP2PChannelTcpClient::Greet(s->fd(), remote.sid);
        if (!ok) s.reset();
      }
    }
    zplat::MutexLock hold(&mu_);
    if (Disabled()) return;  // Stop may be closing the sockets: keep out of its way
    outgoing_ = std::move(s);
  }
  std::shared_ptr<zplat::Socket> out;
  {
    zplat::MutexLock hold(&mu_);
    out = outgoing_;
  }
  if (out && CP2PChannelTcpClient::TestConnection(out->fd())) {
    if (!Disabled()) {
      remote_flags_.fetch_or(kSlotTestPassed);
      VLog("the other tcp candidate address connection test succeed, channel:%s, ip:%s, port:%d", remote.name,
           remote.ip, remote.port);
      RaiseWithLocalSlot(0, kEventTest);
      remote_flags_.fetch_and(~kSlotTesting);
    }
  } else {
    if (!Disabled()) {
      remote_flags_.fetch_and(~kSlotTesting);
      remote_flags_.fetch_or(kSlotClosed | kSlotTestFailed);
      VLog("the other tcp candidate address connection test failed, channel:%s, ip:%s, port:%d", remote.name,
           remote.ip, remote.port);
    }
    return;
  }
  StartWorker(wait_thread_, &WaitProc);
}

void CP2PChannelDirectTcp::WaitLoop() {
  if (Disabled()) return;
  const uint32_t start = zplat::GetTickCount();
  while (!Disabled() && !Active()) {
    if (!zplat::SleepUnlessStopped(kWaitTickMs)) return;
    const bool both_failed = (local_flags_.load() & kSlotClosed) && (remote_flags_.load() & kSlotClosed);
    const uint32_t waited = zplat::GetTickCount() - start;
    if (both_failed || waited > kTestWindowMs) {
      if (!Disabled() && !Active()) {
        local_flags_.fetch_or(kSlotTestFailed);
        remote_flags_.fetch_or(kSlotTestFailed);
        window_over_.store(true);
        const P2PCandidate remote = GetRemoteCandidate(kind_);
        if (waited <= kTestWindowMs)
          VLog("both tcp connection test failed, channel:%s, ip:%s, port:%d", remote.name, remote.ip, remote.port);
        else
          VLog("tcp connection test timeout, channel:%s, ip:%s, port:%d", remote.name, remote.ip, remote.port);
        RaiseWithLocalSlot(-1, kEventTest);
      }
      break;
    }
  }
  while (!Disabled()) {
    if (remote_flags_.load() & kSlotActive) {
      if (!ReceiveOnce()) return;
    } else if (!zplat::SleepUnlessStopped(kReceiveIdleTickMs)) {
      return;
    }
  }
}
