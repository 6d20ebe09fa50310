/*
 * Runs one candidate kind over one TCP connection: it keeps the flags of the local and remote
 * halves, cuts the received byte stream into frames and watches the link for silence. ReceiveOnce
 * appends to one buffer and DeliverFrames raises the complete frames from it. Send and ReceiveOnce
 * stamp the two ticks that KeepAliveLoop reads. Activate starts that loop, and leaving the active
 * state ends it. The client half adds static steps for connecting, greeting and testing, and a
 * worker that runs the subclass's RunTest.
 */
#include "velcona/channel_tcp.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/stop_signal.h"
#include "platform/utf.h"
#include "velcona/ids.h"
#include "velcona/net_util.h"
#include "velcona/vlog.h"

using namespace velcona;

namespace velcona {

namespace {

// Ticks wrap: the difference of two 32-bit ticks is the time between them.
uint32_t Since(uint32_t tick) { return zplat::GetTickCount() - tick; }

}  // namespace

}  // namespace velcona

// ---- CP2PChannelTcp

CP2PChannelTcp::CP2PChannelTcp(int kind) : kind_(kind) { ResetLocal(); }

CP2PChannelTcp::~CP2PChannelTcp() {
  // Disabling first makes the keepalive loop end, and the shutdown frees it from a blocked send
  // before it is joined.
  state_.store(kStateDisabled);
  if (auto s = ChannelSocket()) s->Shutdown();
  StopKeepAlive();
}

// Renews the name and session id but leaves the local address, the remote candidate and the slot
// flags alone; Init clears the flags itself.
void CP2PChannelTcp::ResetLocal() {
  state_.store(kStateReset);
  slot_value_.store(0);
  zplat::MutexLock hold(&mu_);
  FormatChannelName(kind_, side(), local_.name);
  MakeSid(local_.sid);
  local_.kind = kind_;
}

int CP2PChannelTcp::Init(P2PChannelCallback callback, void* user) {
  ResetLocal();
  local_flags_.store(0);
  remote_flags_.store(0);
  CP2PChannel::Init(callback, user);
  // Set last, so a thread that sees this state finds the flags cleared and the callback handed to
  // the base.
  state_.store(kStateInitialised);
  return 1;
}

// Only marks the kind; workers notice at their next check. Storing kSlotClosed instead of adding
// it also drops earlier test results.
void CP2PChannelTcp::Disable(int kind) {
  if (kind != kind_) return;
  state_.store(kStateDisabled);
  local_flags_.store(kSlotClosed);
  remote_flags_.store(kSlotClosed);
}

int CP2PChannelTcp::IsDisabled(int kind) { return kind == kind_ && Disabled() ? 1 : 0; }

void CP2PChannelTcp::CloseLocal(int kind) {
  if (kind == kind_) local_flags_.store(kSlotClosed);
}

// Another kind counts as closed. For the channel's own kind the result is the raw flag bit, so
// compare it with 0, not with 1.
int CP2PChannelTcp::IsLocalClosed(int kind) {
  return kind == kind_ ? static_cast<int>(local_flags_.load() & kSlotClosed) : 1;
}

void CP2PChannelTcp::CloseRemote(int kind) {
  if (kind == kind_) remote_flags_.store(kSlotClosed);
}

int CP2PChannelTcp::IsRemoteClosed(int kind) {
  return kind == kind_ ? static_cast<int>(remote_flags_.load() & kSlotClosed) : 1;
}

void CP2PChannelTcp::Activate(int kind) {
  if (kind != kind_) return;
  int state = state_.load();
  do {
    // A failed exchange reloads the state, so a Disable from another thread is seen here and not
    // overwritten by kStateActive.
    if (state == kStateDisabled) return;
  } while (!state_.compare_exchange_weak(state, kStateActive));
  const uint32_t now = zplat::GetTickCount();
  // Both clocks start now; with an old tick the keepalive worker could report silence at its first
  // look.
  last_send_tick_.store(now);
  last_recv_tick_.store(now);
  local_flags_.store(kSlotActive);
  remote_flags_.store(kSlotActive);
  if (!keepalive_thread_.IsRunning()) keepalive_thread_.Start(&KeepAliveProc, this, KeepAlive());
}

int CP2PChannelTcp::IsActive(int) { return Active() ? 1 : 0; }

// One failed half is not enough: a failed local gather with the remote test still running gives 1,
// failure bits on both halves give 0.
int CP2PChannelTcp::IsUsable(int kind) {
  if (kind != kind_ || Disabled()) return 0;
  const bool local_failed = local_flags_.load() & kSlotFailureBits;
  const bool remote_failed = remote_flags_.load() & kSlotFailureBits;
  return local_failed && remote_failed ? 0 : 1;
}

int CP2PChannelTcp::IsTestOk(int) {
  const int state = state_.load();
  // Activate replaced the flags with kSlotActive, so the state has to stand for the passed test.
  if (state == kStateActive) return 1;
  if (state == kStateDisabled) return 0;
  return ((local_flags_.load() | remote_flags_.load()) & kSlotTestPassed) ? 1 : 0;
}

P2PCandidate CP2PChannelTcp::GetLocalCandidate(int) {
  zplat::MutexLock hold(&mu_);
  return local_;
}

void CP2PChannelTcp::SetLocalCandidate(const P2PCandidate& candidate, int) {
  zplat::MutexLock hold(&mu_);
  local_ = candidate;
}

P2PCandidate CP2PChannelTcp::GetRemoteCandidate(int) {
  zplat::MutexLock hold(&mu_);
  return remote_;
}

void CP2PChannelTcp::SetRemoteCandidate(const P2PCandidate& candidate, int) {
  zplat::MutexLock hold(&mu_);
  remote_ = candidate;
}

void CP2PChannelTcp::SetSlotValue(int value, int) { slot_value_.store(value); }
int CP2PChannelTcp::GetSlotValue(int) { return slot_value_.load(); }

int CP2PChannelTcp::Send(const uint8_t* data, int length, int seconds) {
  // This shared copy keeps the descriptor open during the send even if Stop lets go of the channel
  // socket meanwhile.
  std::shared_ptr<zplat::Socket> s = ChannelSocket();
  if (!s || !s->valid() || !data || length < 0) return -1;
  if (seconds > 0) (void)zplat::WaitWritable(s->fd(), seconds * 1000);
  bool sent;
  {
    // Taken after the wait, so a thread waiting on a full socket does not hold up other senders.
    zplat::MutexLock hold(&send_mu_);
    sent = zplat::SendAll(s->fd(), data, static_cast<size_t>(length));
  }
  // Stamped even after a failed send, so KeepAliveLoop waits a full period before it tries again.
  last_send_tick_.store(zplat::GetTickCount());
  return sent ? length : -1;
}

P2PCandidateSlot CP2PChannelTcp::LocalSlot() {
  P2PCandidateSlot slot{};
  slot.flags = local_flags_.load();
  slot.answer = local_answer_.load();
  zplat::MutexLock hold(&mu_);
  slot.cand = local_;
  return slot;
}

P2PCandidateSlot CP2PChannelTcp::RemoteSlot() {
  P2PCandidateSlot slot{};
  slot.flags = remote_flags_.load();
  slot.answer = remote_answer_.load();
  zplat::MutexLock hold(&mu_);
  slot.cand = remote_;
  return slot;
}

void CP2PChannelTcp::RaiseWithLocalSlot(int code, int event) {
  // Raise gets a pointer to this stack copy, which is gone once the call returns.
  P2PCandidateSlot slot = LocalSlot();
  Raise(code, event, &slot);
}

std::shared_ptr<zplat::Socket> CP2PChannelTcp::ChannelSocket() {
  zplat::MutexLock hold(&mu_);
  return socket_;
}

void CP2PChannelTcp::SetChannelSocket(std::shared_ptr<zplat::Socket> socket) {
  zplat::MutexLock hold(&mu_);
  socket_ = std::move(socket);
}

void CP2PChannelTcp::ShutdownChannelSocket() {
  if (auto s = ChannelSocket()) s->Shutdown();
}

int CP2PChannelTcp::StartWorker(CUtilThread& thread, CUtilThread::ThreadProc proc) {
  if (thread.IsRunning()) return 1;
  // Another worker may have started it meanwhile; then it runs, which is what was asked.
  return thread.Start(proc, this, KeepAlive()) || thread.IsRunning() ? 1 : 0;
}

void CP2PChannelTcp::SocketError() {
  char name[128];
  {
    zplat::MutexLock hold(&mu_);
    std::memcpy(name, local_.name, sizeof name);
  }
  VLog("tcp socket error, channel:%s", name);
  // Drops a partial frame, so that its bytes are not joined to those of a later connection.
  buffer_count_ = 0;
  // The shutdown in Stop also makes a receive fail; the disabled state keeps that from being
  // raised as an error.
  if (!Disabled()) RaiseWithLocalSlot(-1, kEventSocketError);
}

int CP2PChannelTcp::ReceiveOnce() {
  if (Disabled()) return 0;
  std::shared_ptr<zplat::Socket> s = ChannelSocket();
  if (!s || !s->valid()) {
    SocketError();
    return 0;
  }
  // Wait for data in short steps, so that disabling ends the wait.
  for (;;) {
    const zplat::WaitResult w = zplat::WaitReadable(s->fd(), kReceiveCheckMs);
    if (w == zplat::WaitResult::kStopped || Disabled()) return 0;
    // A wait that ended in an error also leaves the loop; the receive below then fails and reports
    // it.
    if (w != zplat::WaitResult::kTimeout) break;
  }
  ssize_t n = -1;
  // With no room left n stays -1. DeliverFrames normally prevents this: a full buffer holds a
  // complete first frame, which it hands out, or a bad head, which empties the buffer.
  if (buffer_count_ < kReceiveBufferBytes)
    n = zplat::RecvSome(s->fd(), buffer_ + buffer_count_, kReceiveBufferBytes - buffer_count_);
  // Bytes of an unfinished frame count as a sign of life too, so a large slow frame does not look
  // like silence.
  last_recv_tick_.store(zplat::GetTickCount());
  // A result of 0 means the peer closed the connection, which is reported like an error.
  if (n <= 0) {
    SocketError();
    return 0;
  }
  buffer_count_ += static_cast<size_t>(n);
  if (!DeliverFrames()) {
    SocketError();
    return 0;
  }
  return 1;
}

bool CP2PChannelTcp::DeliverFrames() {
  size_t start = 0;
  while (buffer_count_ - start >= kTcpLengthStart) {
    const uint8_t* f = buffer_ + start;
    if (!(f[0] & 0x80)) {  // not a frame head: nothing in the buffer can be trusted
      start = buffer_count_;
      break;
    }
    // Bytes 4 to 7 hold the big-endian length of what follows the head: 00 00 01 00 means 256
    // bytes plus kTcpLengthStart. The sum is made in 64 bits because a length of FF FF FF FF would
    // wrap to a tiny size in 32.
    const uint64_t size = (uint64_t{f[4]} << 24 | uint64_t{f[5]} << 16 | uint64_t{f[6]} << 8 | f[7]) + kTcpLengthStart;
    if (size > kReceiveBufferBytes) return false;  // could never be completed
    // The rest of this frame has not arrived; it stays in the buffer and the next ReceiveOnce
    // appends to it.
    if (buffer_count_ - start < size) break;
    const int type = f[1] & kTypeMask;
    if (type != kMsgKeepAlive) {  // keepalives only refresh the receive tick
      // The frame points into buffer_, so it is valid only during the callback; the move below
      // overwrites it.
      P2PDataFrame frame{kind_, type, static_cast<int>(size), f};
      Raise(0, kEventData, &frame);
    }
    start += static_cast<size_t>(size);
  }
  if (start > 0) {
    // Example: a whole 100-byte frame and 40 bytes of the next give start 100; the 40 bytes move
    // to the front and the count becomes 40.
    std::memmove(buffer_, buffer_ + start, buffer_count_ - start);
    buffer_count_ -= start;
  }
  return true;
}

int CP2PChannelTcp::KeepAliveProc(void* self) {
  static_cast<CP2PChannelTcp*>(self)->KeepAliveLoop();
  return 0;
}

void CP2PChannelTcp::KeepAliveLoop() {
  while (Active()) {
    if (Since(last_send_tick_.load()) > kKeepAliveSendMs) Send(kKeepAliveMessage, kKeepAliveBytes, 0);
    // Raised again at each tick while the silence lasts, so the receiver must bear repeats. The
    // data pointer carries the kind as a number, not an address.
    if (Since(last_recv_tick_.load()) > kSilenceMs)
      Raise(0, kEventSilence, reinterpret_cast<void*>(static_cast<intptr_t>(kind_)));
    if (!zplat::SleepUnlessStopped(kKeepAliveTickMs)) return;
  }
}

// ---- CP2PChannelTcpClient

CP2PChannelTcpClient::~CP2PChannelTcpClient() {
  state_.store(kStateDisabled);
  ShutdownChannelSocket();
  // Joined here because thread_ belongs to this class and is gone before the base destructor runs.
  thread_.Stop(CUtilThread::kDestructorStopMs);
}

int CP2PChannelTcpClient::Init(P2PChannelCallback callback, void* user) { return CP2PChannelTcp::Init(callback, user); }

void CP2PChannelTcpClient::Stop() {
  zplat::MutexLock stopping(&stop_mu_);
  Disable(kind_);
  ShutdownChannelSocket();
  thread_.Stop(CUtilThread::kDestructorStopMs);
  StopKeepAlive();
  SetChannelSocket(nullptr);
  // Only after the worker has stopped, since the receiving worker uses the buffer without a lock.
  ClearReceiveBuffer();
  CP2PChannel::Stop();
}

int CP2PChannelTcpClient::StartTest(int kind) {
  if (kind != kind_ || Disabled()) return 0;
  {
    zplat::MutexLock hold(&mu_);
    if (!remote_.ip[0] || remote_.port == 0) return 0;
  }
  return StartWorker(thread_, &RunTestProc);
}

int CP2PChannelTcpClient::RunTestProc(void* self) {
  // Cast to the very type whose pointer StartWorker turned into void*; the virtual call then
  // reaches the subclass.
  static_cast<CP2PChannelTcp*>(self)->RunTest();
  return 0;
}

bool CP2PChannelTcpClient::ConnectRemote(const VCNS_PROXYINFO* proxy, const P2PCandidate& target,
                                         ConnectTexts texts, std::shared_ptr<zplat::Socket>* out) {
  // Bounded by the field size, so an address that fills the field without a terminator is not read
  // past its end.
  const std::string ip(target.ip, strnlen(target.ip, sizeof target.ip));
  const std::u16string host = zplat::Utf8ToUtf16(ip);
  if (host.empty()) return false;
  int sock = -1;
  (void)ConnectViaProxy(&sock, host.c_str(), proxy, target.port);
  // The descriptor alone decides success; the return value is ignored.
  const bool ok = sock >= 0;
  if (ok) {
    const int on = 1;
    // Sends small frames at once instead of letting the system hold them back to merge them.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    *out = std::make_shared<zplat::Socket>(sock);
  }
  const bool via_proxy = proxy && proxy->type != VCNS_PROXY_NONE;
  const char* use = via_proxy ? "use proxy" : "not use proxy";
  if (texts == ConnectTexts::kDirect) {
    if (ok)
      StrandelLog("tcp connection to the other candidate address succeed, IP:%s, nPort:%d, %s", ip.c_str(),
                  target.port, use);
    else
      StrandelLog("tcp connection to the other candidate address failed, IP:%s, nPort:%d, %s", ip.c_str(),
                  target.port, use);
  } else {
    if (ok)
      StrandelLog("tcp connect succeed, IP:%s, nPort:%d, %s", ip.c_str(), target.port, use);
    else
      StrandelLog("tcp connect failed, IP:%s, nPort:%d, %s", ip.c_str(), target.port, use);
  }
  return ok;
}

bool CP2PChannelTcpClient::Greet(int fd, const char* sid) {
  uint8_t hello[kGreetHelloBytes];
  BuildGreetHello(hello);
  uint8_t answer[kGreetHelloAnswerBytes];
  if (!zplat::SendAll(fd, hello, sizeof hello) ||
      zplat::RecvExact(fd, answer, sizeof answer, kGreetStepWaitMs) != sizeof answer)
    return false;
  uint8_t sid_msg[kGreetSidBytes];
  BuildGreetSid(sid, sid_msg);
  uint8_t status[kGreetSidAnswerBytes];
  if (!zplat::SendAll(fd, sid_msg, sizeof sid_msg) ||
      zplat::RecvExact(fd, status, sizeof status, kGreetStepWaitMs) != sizeof status)
    return false;
  return status[1] == kGreetAccepted;
}

bool CP2PChannelTcpClient::TestConnection(int fd) {
  // A fresh value ties the answer to this question; an answer carrying another value fails the
  // test below.
  const uint16_t value = NewTestValue();
  uint8_t question[kTestFrameBytes];
  (void)BuildTestFrame(question, sizeof question, kTestStepQuestion, value);
  uint8_t answer[kTestFrameBytes];
  if (!zplat::SendAll(fd, question, sizeof question) ||
      zplat::RecvExact(fd, answer, sizeof answer, kGreetStepWaitMs) != sizeof answer)
    return false;
  uint16_t step = 0, got = 0;
  return ParseTestFrame(answer, sizeof answer, &step, &got) == kTestFrameBytes && step == kTestStepAnswer &&
         got == value;
}
