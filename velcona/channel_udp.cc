/*
 * Runs three candidate kinds over one UDP socket: it learns the local and outside addresses, tests
 * the path to the peer with STUN binding requests and then carries media on the activated kind.
 * The worker loops send requests and poll an answer field in the slot; the receive thread sorts
 * arriving datagrams and fills that field, matching answers by transaction id. A peer address is
 * confirmed by a request naming our sid or by an answer from the tested candidate, and Send uses
 * only that address. Flags and states are atomics, while addresses are guarded by mu_, which is
 * released before events are raised.
 */
#include "velcona/channel_udp.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/report.h"
#include "platform/stop_signal.h"
#include "velcona/ids.h"
#include "velcona/net_util.h"
#include "velcona/vlog.h"

using namespace velcona;

namespace velcona {

namespace {

// The position in this table is the index into slots_, data_, both thread arrays and the procs in
// StartTest, so their order must change together with the constants below.
constexpr int kKinds[3] = {kKindIceLocal, kKindIceTraversal, kKindIceRelayUdp};
constexpr int kLocal = 0, kTraversal = 1, kRelay = 2;
// Written by the receive thread and polled by the gather and test loops, which reset it to
// kAnswerNone before each round of requests.
constexpr int kAnswerNone = 0, kAnswerResponse = 1, kAnswerError = 2;
// The longest slice of a tick sleep: a replaced clock is looked at this often.
constexpr uint32_t kTickSleepSliceMs = 5;

// Unsigned subtraction survives the wrap of the tick: from 0xFFFFFFF0 to 0x00000010 gives 0x20,
// that is 32 ms.
uint32_t Since(uint32_t tick) { return zplat::GetTickCount() - tick; }

std::string IpOf(const sockaddr_in& a) { return zplat::FormatIPv4(a.sin_addr); }

// Text that does not parse matches nobody, so an unset address never accepts a sender. The port in
// `from` is in network order, the argument in host order.
bool SameAddress(const sockaddr_in& from, const char* ip, uint16_t port) {
  in_addr a{};
  return zplat::ParseIPv4(ip, &a) && a.s_addr == from.sin_addr.s_addr && ntohs(from.sin_port) == port;
}

// An address learned from a message is kept only where none is set yet (text empty or port 0):
// the first sender to prove itself stays, and later messages cannot move the place it holds.
template <size_t N>
void TakeAddressIfUnset(char (&ip)[N], uint16_t* port, const char* from_ip, uint16_t from_port) {
  if (ip[0] && *port != 0) return;
  std::snprintf(ip, N, "%s", from_ip);
  *port = from_port;
}

}  // namespace

}  // namespace velcona

// ---- CUdpSocket

bool CUdpSocket::Open(const char* ip) {
  // SOCK_CLOEXEC keeps the descriptor from being inherited by programs that this process starts.
  auto s = std::make_shared<zplat::Socket>(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  zplat::MutexLock hold(&mu_);
  // Recorded even when opening fails, because GatherLocal copies this text into the candidate it
  // reports as failed.
  std::snprintf(ip_text_, sizeof ip_text_, "%s", ip ? ip : "");
  if (!s->valid()) return false;
  const uint16_t port = BindLocalPort(ip, s->fd());
  port_.store(port);
  // The socket is not stored, so is_open stays false, and its last reference goes when this
  // returns.
  if (port == 0) return false;
  socket_ = std::move(s);
  return true;
}

bool CUdpSocket::is_open() {
  zplat::MutexLock hold(&mu_);
  return socket_ != nullptr;
}

std::string CUdpSocket::ip_text() {
  zplat::MutexLock hold(&mu_);
  return ip_text_;
}

// Callers work on their own reference, so Close on another thread cannot free the descriptor in
// the middle of a send.
std::shared_ptr<zplat::Socket> CUdpSocket::Sock() {
  zplat::MutexLock hold(&mu_);
  return socket_;
}

int CUdpSocket::StartReceive(Handler handler, void* user, std::shared_ptr<void> keep_alive) {
  // Start and Close exclude each other, so a start cannot install a handler and buffer that a
  // running Close is about to clear.
  zplat::MutexLock life(&life_mu_);
  if (thread_.IsRunning()) return 1;
  if (!buffer_) buffer_ = std::make_unique<uint8_t[]>(kUdpBufferBytes);
  handler_ = handler;
  user_ = user;
  // Handler, buffer and this flag must be set before the thread starts: the loop reads them
  // without a lock and would end at once on false.
  running_.store(true);
  return thread_.Start(&ReceiveProc, this, std::move(keep_alive));
}

int CUdpSocket::ReceiveProc(void* self) {
  static_cast<CUdpSocket*>(self)->ReceiveLoop();
  return 0;
}

void CUdpSocket::ReceiveLoop() {
  // One reference held for the whole loop; Close can drop its own while this thread is still
  // leaving.
  std::shared_ptr<zplat::Socket> s = Sock();
  if (!s) return;
  while (running_.load()) {
    // Waits without a time limit; the stop signal, or the shutdown in Close, ends it.
    const zplat::WaitResult w = zplat::WaitReadable(s->fd(), -1);
    if (w == zplat::WaitResult::kStopped) return;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // MSG_DONTWAIT because readiness is only a hint: the system may drop a datagram with a bad
    // checksum after reporting it, and a blocking receive would then hang.
    const ssize_t n = w == zplat::WaitResult::kReady
                          ? recvfrom(s->fd(), buffer_.get(), kUdpBufferBytes, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len)
                          : -1;
    if (n > 0 && handler_) {
      // The handler decides whether the loop goes on. An error or an empty datagram takes the
      // other branch, whose pause keeps a lasting error from spinning the thread.
      running_.store(handler_(this, from, buffer_.get(), static_cast<size_t>(n), user_));
    } else if (!zplat::SleepUnlessStopped(kUdpReceiveErrorPauseMs)) {
      return;
    }
  }
}

// Takes the socket away from new senders first, then wakes and joins the receive thread, and only
// then clears the handler and the buffer, which that thread uses without a lock. Afterwards
// StartReceive can allocate a new buffer.
void CUdpSocket::Close() {
  zplat::MutexLock life(&life_mu_);
  running_.store(false);
  std::shared_ptr<zplat::Socket> s;
  {
    zplat::MutexLock hold(&mu_);
    s = std::move(socket_);
    socket_.reset();
  }
  if (s) s->Shutdown();  // a receive under way ends at once
  thread_.Stop(CUtilThread::kDestructorStopMs);
  handler_ = nullptr;
  user_ = nullptr;
  s.reset();
  buffer_.reset();
  port_.store(0);
}

bool CUdpSocket::SendTo(const uint8_t* data, size_t length, const sockaddr_in& to) {
  std::shared_ptr<zplat::Socket> s = Sock();
  if (!s || !data) return false;
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a possible SIGPIPE into an error return; a call interrupted by a signal
    // is simply repeated.
    n = sendto(s->fd(), data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

bool CUdpSocket::SendToAddress(in_addr ip, uint16_t port, const uint8_t* data, int seconds, size_t length) {
  std::shared_ptr<zplat::Socket> s = Sock();
  if (!s) return false;
  // The outcome of the wait is ignored: after a timeout the send is still tried.
  if (seconds > 0) (void)zplat::WaitWritable(s->fd(), seconds * 1000);
  return SendTo(data, length, zplat::MakeAddr(ip, port));
}

// ---- CP2PChannelUdp: slots

CP2PChannelUdp::CP2PChannelUdp() { ResetSlots(); }

CP2PChannelUdp::~CP2PChannelUdp() {
  // Disabled before the join, so that a gather or test loop between two sleeps leaves at its next
  // state check.
  for (Slot& s : slots_) s.state.store(kStateDisabled);
  StopThreads();
  socket_.Close();
}

// An unknown kind gives -1, and Find turns that into null; callers must handle it before they
// index an array.
int CP2PChannelUdp::IndexOf(int kind) const {
  for (int i = 0; i < 3; ++i)
    if (kKinds[i] == kind) return i;
  return -1;
}

CP2PChannelUdp::Slot* CP2PChannelUdp::Find(int kind) {
  const int i = IndexOf(kind);
  return i < 0 ? nullptr : &slots_[i];
}

void CP2PChannelUdp::ResetSlots() {
  zplat::MutexLock hold(&mu_);
  for (int i = 0; i < 3; ++i) {
    Slot& s = slots_[i];
    s.kind = kKinds[i];
    s.state.store(kStateReset);
    // A new transaction id per reset, so an answer to a test from before the reset matches no
    // slot.
    s.id.store(NextSequenceValue());
    s.value.store(0);
    s.local_flags.store(0);
    s.local_answer.store(0);
    s.remote_flags.store(0);
    s.remote_answer.store(0);
    // Clears the addresses too, including the confirmed peer, so the next session has to prove its
    // peer again.
    data_[i] = SlotData{};
    data_[i].local.kind = kKinds[i];
    FormatChannelName(kKinds[i], side(), data_[i].local.name);
    MakeSid(data_[i].local.sid);
  }
}

int CP2PChannelUdp::Init(P2PChannelCallback callback, void* user) {
  ResetSlots();
  // No kind has the value 0, so Send and media reception refuse to work until Activate names one.
  active_kind_.store(0);
  for (Slot& s : slots_) s.state.store(kStateInitialised);
  return CP2PChannel::Init(callback, user);
}

void CP2PChannelUdp::StopThreads() {
  for (CUtilThread& t : gather_threads_) t.Stop(CUtilThread::kDestructorStopMs);
  for (CUtilThread& t : test_threads_) t.Stop(CUtilThread::kDestructorStopMs);
  keepalive_thread_.Stop(CUtilThread::kDestructorStopMs);
}

void CP2PChannelUdp::Stop() {
  zplat::MutexLock stopping(&stop_mu_);
  for (Slot& s : slots_) {
    s.state.store(kStateDisabled);
    s.local_flags.store(kSlotClosed);
    s.remote_flags.store(kSlotClosed);
  }
  socket_.Close();  // shut down first: the receive thread ends at once
  StopThreads();
  active_kind_.store(0);
  // The base is stopped last, when the workers that raise events have been told to stop.
  CP2PChannel::Stop();
}

// Affects this kind alone; the other two go on using the shared socket and threads of their own.
void CP2PChannelUdp::Disable(int kind) {
  if (Slot* s = Find(kind)) {
    s->state.store(kStateDisabled);
    s->local_flags.store(kSlotClosed);
    s->remote_flags.store(kSlotClosed);
  }
}

int CP2PChannelUdp::IsDisabled(int kind) {
  Slot* s = Find(kind);
  return s && s->state.load() == kStateDisabled ? 1 : 0;
}

void CP2PChannelUdp::CloseLocal(int kind) {
  // Adds the bit and keeps the others, so an earlier test result stays readable, unlike with
  // Disable, which replaces the flags.
  if (Slot* s = Find(kind)) s->local_flags.fetch_or(kSlotClosed);
}
int CP2PChannelUdp::IsLocalClosed(int kind) {
  Slot* s = Find(kind);
  return s ? static_cast<int>(s->local_flags.load() & kSlotClosed) : 1;
}
void CP2PChannelUdp::CloseRemote(int kind) {
  if (Slot* s = Find(kind)) s->remote_flags.fetch_or(kSlotClosed);
}
int CP2PChannelUdp::IsRemoteClosed(int kind) {
  Slot* s = Find(kind);
  return s ? static_cast<int>(s->remote_flags.load() & kSlotClosed) : 1;
}

void CP2PChannelUdp::Activate(int kind) {
  Slot* s = Find(kind);
  if (!s) return;
  int state = s->state.load();
  do {
    // A Disable that slips in makes the exchange fail and reload the state, so a disabled slot
    // cannot come back to life.
    if (state == kStateDisabled) return;
  } while (!s->state.compare_exchange_weak(state, kStateActive));
  s->local_flags.store(kSlotActive);
  s->remote_flags.store(kSlotActive);
  // Traffic follows the kind activated last. It is set after the slot's state, because
  // KeepAliveLoop ends when it finds the named slot not active.
  active_kind_.store(kind);
  const uint32_t now = zplat::GetTickCount();
  last_send_tick_.store(now);
  last_recv_tick_.store(now);
  // A loop that already runs is kept: it reads active_kind_ at each turn and so follows a change
  // of kind.
  if (!keepalive_thread_.IsRunning()) keepalive_thread_.Start(&KeepAliveProc, this, KeepAlive());
}

int CP2PChannelUdp::IsActive(int kind) {
  Slot* s = Find(kind);
  return s && s->state.load() == kStateActive ? 1 : 0;
}

int CP2PChannelUdp::IsUsable(int kind) {
  Slot* s = Find(kind);
  if (!s || s->state.load() == kStateDisabled) return 0;
  // Both halves must carry a failure bit: if the outside address could not be learned but the test
  // of the peer's candidate still runs, the kind stays usable.
  const bool local_failed = s->local_flags.load() & kSlotFailureBits;
  const bool remote_failed = s->remote_flags.load() & kSlotFailureBits;
  return local_failed && remote_failed ? 0 : 1;
}

int CP2PChannelUdp::IsTestOk(int kind) {
  Slot* s = Find(kind);
  if (!s) return 0;
  // Activate overwrites the flags, so an active slot is reported as tested without looking at
  // them.
  if (s->state.load() == kStateActive) return 1;
  return ((s->local_flags.load() | s->remote_flags.load()) & kSlotTestPassed) ? 1 : 0;
}

P2PCandidate CP2PChannelUdp::GetLocalCandidate(int kind) {
  const int i = IndexOf(kind);
  zplat::MutexLock hold(&mu_);
  return i < 0 ? P2PCandidate{} : data_[i].local;
}
void CP2PChannelUdp::SetLocalCandidate(const P2PCandidate& candidate, int kind) {
  const int i = IndexOf(kind);
  zplat::MutexLock hold(&mu_);
  if (i >= 0) data_[i].local = candidate;
}
P2PCandidate CP2PChannelUdp::GetRemoteCandidate(int kind) {
  const int i = IndexOf(kind);
  zplat::MutexLock hold(&mu_);
  return i < 0 ? P2PCandidate{} : data_[i].remote;
}
void CP2PChannelUdp::SetRemoteCandidate(const P2PCandidate& candidate, int kind) {
  const int i = IndexOf(kind);
  zplat::MutexLock hold(&mu_);
  if (i >= 0) data_[i].remote = candidate;
}
void CP2PChannelUdp::SetSlotValue(int value, int kind) {
  if (Slot* s = Find(kind)) s->value.store(value);
}
int CP2PChannelUdp::GetSlotValue(int kind) {
  Slot* s = Find(kind);
  return s ? s->value.load() : 0;
}

uint32_t CP2PChannelUdp::local_flags(int kind) {
  Slot* s = Find(kind);
  return s ? s->local_flags.load() : 0;
}
uint32_t CP2PChannelUdp::remote_flags(int kind) {
  Slot* s = Find(kind);
  return s ? s->remote_flags.load() : 0;
}
int CP2PChannelUdp::state(int kind) {
  Slot* s = Find(kind);
  return s ? s->state.load() : kStateReset;
}

void CP2PChannelUdp::GetConfirmedPeer(int kind, char (&ip)[20], uint16_t* port) {
  const int i = IndexOf(kind);
  zplat::MutexLock hold(&mu_);
  // For an unknown kind only the terminating zero of "" is copied, which gives an empty text;
  // otherwise the whole 20-byte field is copied.
  std::memcpy(ip, i < 0 ? "" : data_[i].peer_ip, i < 0 ? 1 : sizeof ip);
  if (port) *port = i < 0 ? 0 : data_[i].peer_port;
}

std::string CP2PChannelUdp::LocalName(int index) {
  zplat::MutexLock hold(&mu_);
  return data_[index].local.name;
}

P2PCandidateSlot CP2PChannelUdp::LocalSlotCopy(int index) {
  P2PCandidateSlot slot{};
  slot.flags = slots_[index].local_flags.load();
  slot.answer = slots_[index].local_answer.load();
  zplat::MutexLock hold(&mu_);
  slot.cand = data_[index].local;
  return slot;
}

void CP2PChannelUdp::RaiseLocal(int index, int code, int event) {
  // The copy is made under mu_ and the lock is released before Raise, so the callback may call the
  // channel's getters without a deadlock.
  P2PCandidateSlot slot = LocalSlotCopy(index);
  Raise(code, event, &slot);
}

// ---- Socket, server, relay

bool CP2PChannelUdp::OpenSocket(const char* ip) {
  // Without an address nothing changes, not even the candidate.
  if (!ip || !*ip) return false;
  // A second call keeps the open socket and its receive thread, and only writes the candidate
  // again.
  bool bound = socket_.is_open();
  if (!bound) {
    bound = socket_.Open(ip);
    if (bound) socket_.StartReceive(&HandleDatagram, this, KeepAlive());
  }
  zplat::MutexLock hold(&mu_);
  std::snprintf(data_[kLocal].local.ip, sizeof data_[kLocal].local.ip, "%s", ip);
  // Port 0 after a failed bind is what makes GatherLocal report the failure later.
  data_[kLocal].local.port = socket_.port();
  return bound;
}

// GatherAddress copies both values when it starts, whereas OnTraversalResponse checks the sender
// against the current server. A change during a gather therefore makes answers from the earlier
// server count as foreign.
void CP2PChannelUdp::SetTraversalServer(const P2PServerInfo& server, const char* username) {
  zplat::MutexLock hold(&mu_);
  server_ = server;
  std::snprintf(username_, sizeof username_, "%s", username ? username : "");
}

void CP2PChannelUdp::SetRelayAddress(const P2PRelayInfo& relay) {
  if (!(relay.transport & kTransportUdp)) return;
  zplat::MutexLock hold(&mu_);
  // Both ends meet at the relay, so local and remote get the same address and sid. RunTest then
  // sends its requests to the relay, and OnTestResponse accepts answers only from there.
  for (P2PCandidate* c : {&data_[kRelay].local, &data_[kRelay].remote}) {
    // The precision limits the read to the size of the source field, in case the text has no
    // terminator; snprintf limits the write.
    std::snprintf(c->ip, sizeof c->ip, "%.*s", static_cast<int>(sizeof relay.ip), relay.ip);
    c->port = relay.port;
    std::snprintf(c->sid, sizeof c->sid, "%.*s", static_cast<int>(sizeof relay.sid), relay.sid);
  }
}

// ---- Gather and test

int CP2PChannelUdp::StartGather(int kind) {
  Slot* s = Find(kind);
  if (!s || s->state.load() == kStateDisabled) return 0;
  const int i = IndexOf(kind);
  const uint32_t flags = s->local_flags.load();
  if (kind == kKindIceLocal) {
    // Repeated calls are harmless: a finished or running gather counts as started, and no second
    // thread is made.
    if ((flags & kSlotGathered) || gather_threads_[i].IsRunning()) return 1;
    return gather_threads_[i].Start(&GatherLocalProc, this, KeepAlive());
  }
  if ((flags & (kSlotGathering | kSlotGathered)) || gather_threads_[i].IsRunning()) return 1;
  if (kind == kKindIceTraversal) {
    // Set before the thread starts, since the loop puts it into its requests. A new id also keeps
    // late answers to an earlier gather from counting.
    traversal_id_.store(NextSequenceValue());
    return gather_threads_[i].Start(&GatherAddressProc, this, KeepAlive());
  }
  return gather_threads_[i].Start(&GatherRelayProc, this, KeepAlive());
}

int CP2PChannelUdp::StartTest(int kind) {
  Slot* s = Find(kind);
  if (!s || s->state.load() == kStateDisabled) return 0;
  const int i = IndexOf(kind);
  if (test_threads_[i].IsRunning()) return 1;
  // A thread procedure gets only the channel pointer, so there is one per kind to carry the index;
  // the order is that of kKinds.
  static constexpr CUtilThread::ThreadProc kProcs[3] = {&TestProc4, &TestProc5, &TestProc7};
  return test_threads_[i].Start(kProcs[i], this, KeepAlive());
}

int CP2PChannelUdp::GatherLocalProc(void* self) {
  static_cast<CP2PChannelUdp*>(self)->GatherLocal();
  return 0;
}
int CP2PChannelUdp::GatherAddressProc(void* self) {
  static_cast<CP2PChannelUdp*>(self)->GatherAddress();
  return 0;
}
int CP2PChannelUdp::GatherRelayProc(void*) { return 0; }  // the relay's address comes with the relay
int CP2PChannelUdp::TestProc4(void* self) {
  static_cast<CP2PChannelUdp*>(self)->RunTest(kLocal);
  return 0;
}
int CP2PChannelUdp::TestProc5(void* self) {
  static_cast<CP2PChannelUdp*>(self)->RunTest(kTraversal);
  return 0;
}
int CP2PChannelUdp::TestProc7(void* self) {
  static_cast<CP2PChannelUdp*>(self)->RunTest(kRelay);
  return 0;
}
int CP2PChannelUdp::KeepAliveProc(void* self) {
  static_cast<CP2PChannelUdp*>(self)->KeepAliveLoop();
  return 0;
}

// Sleeps by the tick clock in short slices: 12 ms is asked for as 5, 5 and 2 if the slices are
// exact. False means the thread was told to stop, and the callers then return without raising a
// result.
bool CP2PChannelUdp::TickSleep(uint32_t ms) {
  const uint32_t start = zplat::GetTickCount();
  for (;;) {
    const uint32_t slept = Since(start);
    if (slept >= ms) return true;
    if (!zplat::SleepUnlessStopped(std::min(ms - slept, kTickSleepSliceMs))) return false;
  }
}

void CP2PChannelUdp::GatherLocal() {
  Slot& s = slots_[kLocal];
  if (s.state.load() == kStateDisabled) return;
  const uint16_t port = socket_.port();
  {
    zplat::MutexLock hold(&mu_);
    std::snprintf(data_[kLocal].local.ip, sizeof data_[kLocal].local.ip, "%s", socket_.ip_text().c_str());
    data_[kLocal].local.port = port;
  }
  if (port == 0 || !socket_.is_open()) {  // nothing bound: no candidate to offer
    // The flag is set before the event, so the slot copy handed to the callback already shows the
    // failure.
    s.local_flags.fetch_or(kSlotGatherFailed);
    RaiseLocal(kLocal, 1, kEventGather);
    return;
  }
  s.local_flags.fetch_or(kSlotGathered);
  RaiseLocal(kLocal, 0, kEventGather);
}

// Asks the traversal server for our outside address and then keeps asking, as a refresh, until the
// slot is activated, closed or disabled. The first answer raises one success event. If no
// activation follows within kActivationWaitMs, the slot is failed with a test event, although the
// gather itself succeeded.
void CP2PChannelUdp::GatherAddress() {
  zplat::DebugOutput("Traversal地址收集线程启动：CP2PTMRtpTraversal::GatherAddress:\n");
  Slot& s = slots_[kTraversal];
  if (s.state.load() == kStateDisabled) return;
  const uint32_t start = zplat::GetTickCount();
  uint32_t gathered_at = 0;
  bool no_answer_raised = false;
  if (s.local_flags.load() == 0) s.local_flags.fetch_or(kSlotGathering);
  P2PServerInfo server;
  char username[128];
  {
    zplat::MutexLock hold(&mu_);
    server = server_;
    std::memcpy(username, username_, sizeof username);
  }
  VLog("start gather traversal address, channel:%s, ip:%s, port:%d", LocalName(kTraversal).c_str(), server.ip,
       server.port);
  in_addr server_ip{};
  // With a server address that does not parse nothing is sent; the loop still runs through its
  // pauses and ends in the ordinary failure event.
  const bool server_ok = zplat::ParseIPv4(server.ip, &server_ip);
  while (s.state.load() == kStateInitialised) {
    const uint32_t flags = s.local_flags.load();
    // Ends the thread after a failed first gather, which leaves neither bit set.
    if (flags != 0 && !(flags & (kSlotGathering | kSlotGathered))) return;
    uint8_t request[kStunHeaderBytes + kStunAttrHeadBytes + 128];
    // Retries and refreshes carry the same id, so a late answer to an earlier request of this
    // gather still counts.
    const size_t len = BuildBindingRequest(username, request, sizeof request, traversal_id_.load());
    // Cleared before the first send; clearing it later could wipe out an answer that came at once.
    s.local_answer.store(kAnswerNone);
    for (uint32_t pause : kRetrySleepsMs) {
      if (s.local_answer.load() != kAnswerNone || !(s.local_flags.load() & (kSlotGathering | kSlotGathered))) break;
      // Raised once at most, and only while the first answer is still awaited, not during a
      // refresh. The gather itself goes on afterwards.
      if (!no_answer_raised && (s.local_flags.load() & kSlotGathering) && Since(start) > kRelayTimerAfterMs) {
        no_answer_raised = true;
        Raise(1, kEventRelayTimer, nullptr);
      }
      if (server_ok && len) (void)socket_.SendToAddress(server_ip, server.port, request, 0, len);
      if (!TickSleep(pause)) return;
    }
    // The remote half was activated or closed in the meantime, so the gather ends without raising
    // a result.
    if (s.state.load() == kStateDisabled || (s.remote_flags.load() & (kSlotActive | kSlotClosed))) return;
    // A last chance for a late answer after the retries; local_answer is read again below.
    if (s.local_answer.load() == kAnswerNone && !TickSleep(kNoAnswerPauseMs)) return;
    const int st = s.state.load();
    if (st == kStateDisabled || st == kStateActive) return;
    const P2PCandidate local = GetLocalCandidate(kKindIceTraversal);
    // gathered_at means something only once kSlotGathered is set, so the flag is tested first.
    if ((s.local_flags.load() & kSlotGathered) && Since(gathered_at) > kActivationWaitMs) {
      s.local_flags.fetch_or(kSlotTestFailed);
      VLog("waiting for the traversal address to activate timeout, channel:%s, traversal address[ip:%s, port:%d]",
           local.name, local.ip, local.port);
      RaiseLocal(kTraversal, 1, kEventTest);
      s.local_flags.fetch_and(~kSlotTesting);
      return;
    }
    if (s.local_answer.load() == kAnswerResponse) {
      if (s.local_flags.load() & kSlotGathering) {
        gathered_at = zplat::GetTickCount();
        // The new bit is set before kSlotGathering is cleared, so a check that wants either of
        // them, as in StartGather, never finds both missing. During the event both are set.
        s.local_flags.fetch_or(kSlotGathered);
        VLog("gather traversal address succeed, channel:%s, traversal address[ip:%s, port:%d]", local.name, local.ip,
             local.port);
        RaiseLocal(kTraversal, 0, kEventGather);
        s.local_flags.fetch_and(~kSlotGathering);
      }
      if (!TickSleep(kRefreshPauseMs)) return;
    } else {
      // An error answer and no answer end here alike. After a failed first gather the next turn
      // leaves the loop; after a failed refresh kSlotGathered remains, so asking goes on and
      // further failures are raised again.
      s.local_flags.fetch_or(kSlotGatherFailed);
      VLog("gather traversal address failed, channel:%s", local.name);
      RaiseLocal(kTraversal, 1, kEventGather);
      s.local_flags.fetch_and(~kSlotGathering);
    }
  }
}

// Tests the way to the peer's candidate with binding requests and goes on sending after a pass,
// until the slot is activated, closed or disabled. It follows the same pattern as GatherAddress
// but works on remote_flags and remote_answer, so a gather and a test of the same slot do not
// disturb each other.
void CP2PChannelUdp::RunTest(int index) {
  Slot& s = slots_[index];
  if (s.state.load() == kStateDisabled) return;
  if (s.remote_flags.load() == 0) s.remote_flags.fetch_or(kSlotTesting);
  P2PCandidate remote = GetRemoteCandidate(kKinds[index]);
  VLog("start connection test, channel:%s, ip:%s, port:%d", remote.name, remote.ip, remote.port);
  while (s.state.load() == kStateInitialised) {
    const uint32_t flags = s.remote_flags.load();
    if (flags != 0 && !(flags & (kSlotTesting | kSlotTestPassed))) return;
    // Read again each round, so a remote candidate set after the start is used from the next round
    // on.
    remote = GetRemoteCandidate(kKinds[index]);
    in_addr ip{};
    const bool ip_ok = zplat::ParseIPv4(remote.ip, &ip);
    uint8_t request[kStunHeaderBytes + kStunAttrHeadBytes + 128];
    // The peer finds its slot by this username, which must equal the sid of one of its local
    // candidates; the id leads its answer back to this slot.
    const size_t len = BuildBindingRequest(remote.sid, request, sizeof request, s.id.load());
    s.remote_answer.store(kAnswerNone);
    for (uint32_t pause : kRetrySleepsMs) {
      if (s.remote_answer.load() != kAnswerNone || !(s.remote_flags.load() & (kSlotTesting | kSlotTestPassed))) break;
      if (ip_ok && len) (void)socket_.SendToAddress(ip, remote.port, request, 0, len);
      if (!TickSleep(pause)) return;
    }
    if (s.state.load() == kStateDisabled || (s.remote_flags.load() & (kSlotActive | kSlotClosed))) return;
    if (s.remote_answer.load() == kAnswerNone && !TickSleep(kNoAnswerPauseMs)) return;
    if (s.state.load() == kStateDisabled) return;
    if (s.remote_answer.load() == kAnswerResponse) {
      if (s.remote_flags.load() & kSlotTesting) {
        s.remote_flags.fetch_or(kSlotTestPassed);
        VLog("connection test succeed, channel:%s, ip:%s, port:%d", remote.name, remote.ip, remote.port);
        // The event carries the local slot, although the pass is recorded in remote_flags; a
        // receiver that wants the result uses the event code 0 or IsTestOk.
        RaiseLocal(index, 0, kEventTest);
        s.remote_flags.fetch_and(~kSlotTesting);
      }
      if (!TickSleep(kRefreshPauseMs)) return;
    } else {
      // A first test that fails leaves neither bit the loop needs, so the next turn ends it. Once
      // passed, a missed answer raises a failure but testing continues.
      s.remote_flags.fetch_or(kSlotTestFailed);
      VLog("connection test failed, channel:%s, ip:%s, port:%d", remote.name, remote.ip, remote.port);
      RaiseLocal(index, 1, kEventTest);
      s.remote_flags.fetch_and(~kSlotTesting);
    }
  }
}

// ---- Traffic

int CP2PChannelUdp::Send(const uint8_t* data, int length, int seconds) {
  // Returns 1 or 0, not the length as the TCP channel does. Before Activate there is no index and
  // nothing is sent.
  const int i = IndexOf(active_kind_.load());
  if (i < 0 || !data || length <= 0) return 0;
  char ip_text[20];
  uint16_t port;
  {
    zplat::MutexLock hold(&mu_);
    // The confirmed peer address is used, not the remote candidate, because behind a NAT the
    // peer's packets may come from another address than the one it offered.
    std::memcpy(ip_text, data_[i].peer_ip, sizeof ip_text);
    port = data_[i].peer_port;
  }
  in_addr ip{};
  // Without a confirmed peer the text is empty or the port is 0, and the datagram is refused.
  if (!zplat::ParseIPv4(ip_text, &ip) || port == 0) return 0;
  const bool sent = socket_.SendToAddress(ip, port, data, seconds, static_cast<size_t>(length));
  // Stamped after a failed send as well, so the keepalive is not retried at every tick.
  last_send_tick_.store(zplat::GetTickCount());
  return sent ? 1 : 0;
}

void CP2PChannelUdp::KeepAliveLoop() {
  for (;;) {
    const int i = IndexOf(active_kind_.load());
    if (i < 0 || slots_[i].state.load() != kStateActive) return;
    if (Since(last_send_tick_.load()) > kUdpKeepAliveSendMs) {
      Send(kKeepAliveMessage, kKeepAliveBytes, 0);
      char ip[20];
      uint16_t port;
      GetConfirmedPeer(kKinds[i], ip, &port);
      VLog("KeepAlive; channel: %s ; to ip: %s; port: %d -> Binding Request", LocalName(i).c_str(), ip, port);
    }
    // Repeated at each tick until a datagram from the confirmed peer renews the receive tick or
    // the slot is no longer active.
    if (Since(last_recv_tick_.load()) > kUdpSilenceMs) Raise(0, kEventSilence, nullptr);
    if (!zplat::SleepUnlessStopped(kUdpKeepAliveTickMs)) return;
  }
}

bool CP2PChannelUdp::HandleDatagram(CUdpSocket* socket, sockaddr_in from, const uint8_t* data, size_t length,
                                    void* user) {
  static_cast<CP2PChannelUdp*>(user)->OnDatagram(socket, from, data, length);
  return true;
}

bool CP2PChannelUdp::FromConfirmedPeer(int index, const sockaddr_in& from) {
  zplat::MutexLock hold(&mu_);
  // Port 0 means that no peer is confirmed yet, and then no sender matches.
  return data_[index].peer_port != 0 && SameAddress(from, data_[index].peer_ip, data_[index].peer_port);
}

// Sorts by the two top bits of the first byte: 00 is STUN, 01 goes to OnOtherDatagram, 10 and 11
// are media. For example 0x80 >> 6 is 2, so the datagram is media, while 0x00 gives 0. A single
// byte is passed on only with its top bit set; an empty datagram is dropped.
int CP2PChannelUdp::OnDatagram(CUdpSocket* socket, const sockaddr_in& from, const uint8_t* data, size_t length) {
  // Only the active slot's peer keeps the channel looking alive.
  const int active = IndexOf(active_kind_.load());
  if (active >= 0 && FromConfirmedPeer(active, from)) last_recv_tick_.store(zplat::GetTickCount());
  if (length < 2) {
    if (length == 1 && (data[0] & 0x80)) return OnMediaDatagram(socket, from, data, length);
    return 1;
  }
  const uint8_t top = data[0] >> 6;
  if (top == 0) {
    StunAttribute attrs[kStunMaxAttributes];
    StunMessage m{};
    // The attributes are parsed into this stack array, so they are valid only until
    // OnBindingMessage returns.
    m.attrs = attrs;
    const int r = Ser_BufToStruct(data, length, &m);
    // A failed parse is passed on as 0 attributes, which OnBindingMessage drops.
    return OnBindingMessage(socket, from, m.type, m.transaction_id, attrs, r == 0 ? m.attr_count : 0);
  }
  if (top == 1) return OnOtherDatagram(socket, from, data, length);
  return OnMediaDatagram(socket, from, data, length);
}

int CP2PChannelUdp::OnMediaDatagram(CUdpSocket*, const sockaddr_in& from, const uint8_t* data, size_t length) {
  const int active = IndexOf(active_kind_.load());
  if (active < 0 || !FromConfirmedPeer(active, from)) return 1;  // nobody else may speak for the peer
  // One datagram is one whole frame, so nothing is reassembled as in the TCP channel. Type 0 or a
  // single byte is taken as a keepalive and only logged.
  if (length >= 2 && (data[0] & 0x80) && (data[1] & kTypeMask) != 0) {
    // The frame points into the receive buffer, which the next datagram overwrites; a receiver
    // that needs the data longer has to copy it.
    P2PDataFrame frame{kKinds[active], data[1] & kTypeMask, static_cast<int>(length), data};
    Raise(0, kEventData, &frame);
    return 1;
  }
  VLogAndDebug("Recved KeepAlive; channel:%s, from ip:%s, port:%d", LocalName(active).c_str(), IpOf(from).c_str(),
               ntohs(from.sin_port));
  return 1;
}

// Answers requests itself and routes responses by transaction id: the id of the running gather
// goes to OnTraversalResponse, a slot's id to OnTestResponse. The handlers then check the sender's
// address, since a matching id alone is not enough.
int CP2PChannelUdp::OnBindingMessage(CUdpSocket* socket, const sockaddr_in& from, uint16_t type,
                                     uint32_t transaction_id, const StunAttribute* attrs, int count) {
  if (count <= 0) return 1;  // did not parse, or carries nothing to act on
  if (type == kStunBindingRequest) {
    AnswerBindingRequest(socket, from, transaction_id, attrs, count);
    return 1;
  }
  if (type != kStunBindingResponse && type != kStunBindingErrorResponse) return 1;
  const bool error = type == kStunBindingErrorResponse;
  char mapped_ip[16] = {};
  uint16_t mapped_port = 0;
  StunMessage m{};
  m.attrs = const_cast<StunAttribute*>(attrs);
  m.attr_count = count;
  // A success without the address it reports answers nothing; an error carries none.
  if (!error && !ReadMappedAddress(m, mapped_ip, &mapped_port)) return 1;
  if (transaction_id == traversal_id_.load()) {
    OnTraversalResponse(from, error, mapped_ip, mapped_port);
    return 1;
  }
  int index = -1;
  for (int i = 0; i < 3; ++i)
    if (slots_[i].id.load() == transaction_id) index = i;
  if (index < 0) return 1;  // an answer to no test of ours (a stranger's, or one before the last Init)
  OnTestResponse(index, from, error, mapped_ip, mapped_port);
  return 1;
}

void CP2PChannelUdp::AnswerBindingRequest(CUdpSocket* socket, const sockaddr_in& from,
                                          uint32_t transaction_id, const StunAttribute* attrs, int count) {
  const StunAttribute* user = nullptr;
  for (int i = 0; i < count; ++i)
    if (attrs[i].type == kStunAttrUsername) user = &attrs[i];
  // No sid can be that long: such a request is for no slot of ours.
  if (!user || user->length >= 128) return;
  // The attribute value has no terminator, so the text is built from its length.
  const std::string name(reinterpret_cast<const char*>(user->value), user->length);
  const std::string from_ip = IpOf(from);
  const uint16_t from_port = ntohs(from.sin_port);
  int index = -1;
  {
    zplat::MutexLock hold(&mu_);
    for (int i = 0; i < 3; ++i)
      if (name == data_[i].local.sid) index = i;
    // Only a peer that knows a local candidate's sid is answered; the rest get silence.
    if (index < 0) return;
    // A request that names our sid confirms its sender as the peer. Media can thus flow to it even
    // if our own test towards the peer has had no answer yet.
    TakeAddressIfUnset(data_[index].peer_ip, &data_[index].peer_port, from_ip.c_str(), from_port);
  }
  uint8_t response[64];
  const size_t n =
      BuildBindingResponse(from_port, from_ip.c_str(), response, sizeof response, transaction_id);
  // Sent from the socket that received the request, so the answer passes back through the same NAT
  // mapping.
  if (n) (void)socket->SendTo(response, n, from);
  VLogAndDebug("channel:%s ; from ip:%s; port:%d -> Binding Request", LocalName(index).c_str(),
               from_ip.c_str(), from_port);
}

void CP2PChannelUdp::OnTraversalResponse(const sockaddr_in& from, bool error, const char* mapped_ip,
                                         uint16_t mapped_port) {
  P2PServerInfo server;
  {
    zplat::MutexLock hold(&mu_);
    server = server_;
  }
  // Only the server we asked may tell us our outside address.
  if (!SameAddress(from, server.ip, server.port)) return;
  Slot& s = slots_[kTraversal];
  // A refresh after the gather keeps the candidate already reported.
  if (!error && (s.local_flags.load() & kSlotGathering)) {
    // The address is written before local_answer is stored below, so a gather loop that sees the
    // answer also finds the address.
    zplat::MutexLock hold(&mu_);
    std::snprintf(data_[kTraversal].local.ip, sizeof data_[kTraversal].local.ip, "%s", mapped_ip);
    data_[kTraversal].local.port = mapped_port;
  }
  s.local_answer.store(error ? kAnswerError : kAnswerResponse);
  const std::string from_ip = IpOf(from);
  if (error)
    VLogAndDebug("channel:%s; from ip:%s; port:%d -> Binding Error Response", LocalName(kTraversal).c_str(),
                 from_ip.c_str(), ntohs(from.sin_port));
  else
    VLogAndDebug("address Response, channel:%s; from ip:%s; port:%d -> Binding Response",
                 LocalName(kTraversal).c_str(), from_ip.c_str(), ntohs(from.sin_port));
}

void CP2PChannelUdp::OnTestResponse(int index, const sockaddr_in& from, bool error, const char* mapped_ip,
                                    uint16_t mapped_port) {
  const std::string from_ip = IpOf(from);
  const uint16_t from_port = ntohs(from.sin_port);
  {
    zplat::MutexLock hold(&mu_);
    // Only the candidate we tested may answer for it.
    if (!SameAddress(from, data_[index].remote.ip, data_[index].remote.port)) return;
    if (!error) {
      // The first confirmed address stays: the answers to later refresh requests come through here
      // as well and change nothing.
      TakeAddressIfUnset(data_[index].peer_ip, &data_[index].peer_port, from_ip.c_str(), from_port);
      // What the peer saw of us fills a local candidate that has no address of its own.
      TakeAddressIfUnset(data_[index].local.ip, &data_[index].local.port, mapped_ip, mapped_port);
    }
  }
  // Stored after the addresses, so that when RunTest sees the answer and raises the pass, the peer
  // address is ready for Send.
  slots_[index].remote_answer.store(error ? kAnswerError : kAnswerResponse);
  if (error)
    VLogAndDebug("channel:%s; from ip:%s; port:%d -> Binding Error Response", LocalName(index).c_str(),
                 from_ip.c_str(), from_port);
  else
    VLogAndDebug("channel:%s ; from ip:%s; port:%d -> Binding Response", LocalName(index).c_str(),
                 from_ip.c_str(), from_port);
}
