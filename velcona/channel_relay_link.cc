/*
 * Runs two TCP channels: one that connects out to a relay, and one that takes over a socket that
 * is already open. For the relay, SetRelayAddress must fill in the candidates before the worker
 * starts, because RunTest connects to and greets that address. RunTest then either reports a
 * gathered address and answers the peer's test question, or sends the test itself, depending on
 * end_role(). The same worker goes on to receive frames once the channel is active. The link
 * channel only receives: TakeSocket comes first, then StartReceive.
 */
#include "velcona/channel_relay_link.h"

#include <cstdio>
#include <cstring>

#include "platform/stop_signal.h"
#include "velcona/net_util.h"
#include "velcona/vlog.h"

using namespace velcona;

// ---- CP2PChannelRelayTcp

CP2PChannelRelayTcp::~CP2PChannelRelayTcp() {
  state_.store(kStateDisabled);
  // Shut down before the join, so that a worker blocked on the socket wakes and can end.
  ShutdownChannelSocket();
  thread_.Stop(CUtilThread::kDestructorStopMs);
}

int CP2PChannelRelayTcp::StartGather(int kind) {
  if (kind != kind_ || Disabled()) return 0;
  return StartWorker(thread_, &RunTestProc);
}

void CP2PChannelRelayTcp::SetRelayAddress(const P2PRelayInfo& relay) {
  if (!(relay.transport & kTransportTcp)) return;
  zplat::MutexLock hold(&mu_);
  // Both candidates get the relay's address, since WorkingSlot picks one of them by role. The
  // precision bounds the read, so relay.ip and relay.sid need no terminating zero.
  for (P2PCandidate* c : {&local_, &remote_}) {
    std::snprintf(c->ip, sizeof c->ip, "%.*s", static_cast<int>(sizeof relay.ip), relay.ip);
    c->port = relay.port;
    std::snprintf(c->sid, sizeof c->sid, "%.*s", static_cast<int>(sizeof relay.sid), relay.sid);
  }
}

std::atomic<uint32_t>& CP2PChannelRelayTcp::WorkingFlags() {
  return end_role() == kRoleTesting ? remote_flags_ : local_flags_;
}

P2PCandidateSlot CP2PChannelRelayTcp::WorkingSlot() {
  return end_role() == kRoleTesting ? RemoteSlot() : LocalSlot();
}

// Tries directly first, then through the module's proxy if one is set. An attempt counts only when
// both the connection and the greeting succeed; null means neither way worked.
std::shared_ptr<zplat::Socket> CP2PChannelRelayTcp::ConnectAndGreet(const P2PCandidate& target) {
  std::shared_ptr<zplat::Socket> s;
  if (ConnectRemote(nullptr, target, ConnectTexts::kClient, &s) && Greet(s->fd(), target.sid)) return s;
  s.reset();
  const VCNS_PROXYINFO proxy = GetModuleProxy();
  if (proxy.type == VCNS_PROXY_NONE || Disabled()) return nullptr;
  if (ConnectRemote(&proxy, target, ConnectTexts::kClient, &s) && Greet(s->fd(), target.sid)) return s;
  return nullptr;
}

void CP2PChannelRelayTcp::RunTest() {
  if (Disabled()) return;
  const bool gathering = end_role() != kRoleTesting;
  std::atomic<uint32_t>& flags = WorkingFlags();
  P2PCandidate target = WorkingSlot().cand;
  // Every record names this channel; the address is the relay's.
  std::memcpy(target.name, LocalSlot().cand.name, sizeof target.name);

  std::shared_ptr<zplat::Socket> s = ChannelSocket();
  if (!s || !s->valid()) {
    flags.fetch_or(gathering ? kSlotGathering : kSlotTesting);
    if (gathering)
      VLog("start gather relay tcp address, channel:%s", target.name);
    else
      VLog("start connection test, channel:%s, ip:%s, port:%d", target.name, target.ip, target.port);
    s = ConnectAndGreet(target);
    if (!s) return Failed(target);
    {
      zplat::MutexLock hold(&mu_);
      if (Disabled()) return;  // Stop may be closing the socket: keep out of its way
      SetChannelSocketLocked(s);
    }
  }

  if (!gathering) {
    if (!TestConnection(s->fd())) return Failed(target);
    if (!Disabled()) {
      flags.fetch_or(kSlotTestPassed);
      VLog("connection test succeed, channel:%s, ip:%s, port:%d", target.name, target.ip, target.port);
      P2PCandidateSlot slot = WorkingSlot();
      // Raised while kSlotTesting is still set. Once that bit is cleared, a later end of the
      // connection finds no step in progress and Failed reports nothing.
      Raise(0, kEventTest, &slot);
      flags.fetch_and(~kSlotTesting);
    }
  } else if (!Disabled()) {
    flags.fetch_or(kSlotGathered);
    VLog("gather relay tcp address succeed, channel:%s, ip:%s, port:%d", target.name, target.ip, target.port);
    P2PCandidateSlot slot = WorkingSlot();
    Raise(0, kEventGather, &slot);
    uint32_t f = flags.load();
    // Swaps both bits in one step, so no reader sees neither or both. From here a failure is
    // reported as a failed test (7), no longer as a failed gather (6). A lost exchange reloads f
    // and tries again.
    while (!flags.compare_exchange_weak(f, (f & ~kSlotGathering) | kSlotTesting)) {
    }
    if (!AnswerRelayTest()) return Failed(target);
  }

  while (!Disabled()) {
    if (Active()) {
      if (!ReceiveOnce()) break;
    } else if (!zplat::SleepUnlessStopped(kReceiveIdleTickMs)) {
      break;
    }
  }
  Failed(target);
}

// Reports the step in progress, chosen by the flag still set. The failure bit goes in before the
// slot is copied, so the callback sees it.
void CP2PChannelRelayTcp::Failed(const P2PCandidate& target) {
  if (Disabled() || state_.load() != kStateInitialised) return;
  std::atomic<uint32_t>& flags = WorkingFlags();
  const uint32_t f = flags.load();
  if (f & kSlotGathering) {
    flags.fetch_or(kSlotGatherFailed);
    VLog("gather relay tcp address failed, channel:%s", target.name);
    P2PCandidateSlot slot = WorkingSlot();
    Raise(6, kEventGather, &slot);
    flags.fetch_and(~kSlotGathering);
  } else if (f & kSlotTesting) {
    flags.fetch_or(kSlotTestFailed);
    VLog("connection test failed, channel:%s, ip:%s, port:%d", target.name, target.ip, target.port);
    P2PCandidateSlot slot = WorkingSlot();
    Raise(7, kEventTest, &slot);
    flags.fetch_and(~kSlotTesting);
  }
}

bool CP2PChannelRelayTcp::AnswerRelayTest() {
  std::shared_ptr<zplat::Socket> s = ChannelSocket();
  if (!s || !s->valid()) return false;
  if (zplat::WaitReadable(s->fd(), kRelayAnswerWaitMs) != zplat::WaitResult::kReady) return false;
  uint8_t question[kRelayQuestionBytes];
  const ssize_t n = zplat::RecvSome(s->fd(), question, sizeof question);
  uint16_t step = 0, value = 0;
  // Compared as signed: a read error of -1 would turn into a huge size if compared unsigned, and
  // pass.
  if (n < static_cast<ssize_t>(kTestFrameBytes) ||
      ParseTestFrame(question, static_cast<size_t>(n), &step, &value) != kTestFrameBytes ||
      step != kTestStepQuestion)
    return false;
  uint8_t answer[kTestFrameBytes];
  (void)BuildTestFrame(answer, sizeof answer, kTestStepAnswer, value);
  return Send(answer, sizeof answer, 0) > 0;
}

// ---- CP2PChannelTcpLink

CP2PChannelTcpLink::~CP2PChannelTcpLink() {
  state_.store(kStateDisabled);
  ShutdownChannelSocket();
  receive_thread_.Stop(CUtilThread::kDestructorStopMs);
}

void CP2PChannelTcpLink::Stop() {
  zplat::MutexLock stopping(&stop_mu_);
  Disable(kind_);
  ShutdownChannelSocket();
  receive_thread_.Stop(CUtilThread::kDestructorStopMs);
  StopKeepAlive();
  // Dropped only after the workers have been stopped, as they use the socket and the receive
  // buffer.
  SetChannelSocket(nullptr);
  ClearReceiveBuffer();
  CP2PChannel::Stop();
}

// Takes ownership of fd. The previous socket is shut down first, which ends a receive still
// waiting on it.
void CP2PChannelTcpLink::TakeSocket(int fd) {
  auto s = std::make_shared<zplat::Socket>(fd);
  std::shared_ptr<zplat::Socket> old = ChannelSocket();
  if (old) old->Shutdown();
  SetChannelSocket(std::move(s));
}

int CP2PChannelTcpLink::StartReceive() {
  std::shared_ptr<zplat::Socket> s = ChannelSocket();
  if (!s || !s->valid()) return 0;
  return StartWorker(receive_thread_, &ReceiveProc);
}

int CP2PChannelTcpLink::ReceiveProc(void* self) {
  static_cast<CP2PChannelTcpLink*>(self)->ReceiveLoop();
  return 0;
}

// Idles in short ticks until the remote slot is active, then receives until ReceiveOnce fails or
// the channel is disabled.
void CP2PChannelTcpLink::ReceiveLoop() {
  while (!Disabled()) {
    if (remote_flags_.load() & kSlotActive) {
      if (!ReceiveOnce()) return;
    } else if (!zplat::SleepUnlessStopped(kReceiveIdleTickMs)) {
      return;
    }
  }
}
