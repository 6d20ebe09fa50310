// The TCP channels' shared base and the connecting end of a TCP link.
//
// CP2PChannelTcp serves one kind over one TCP connection: the slot bookkeeping, the channel
// socket, the 64 KiB reassembly buffer that hands received frames to the owner in place, the
// keepalive worker and the send path. CP2PChannelTcpClient adds the connecting end of a link:
// connect (directly, or through the module's proxy), greeting and connection test; the relay
// channel builds on it.
//
// Threads: the owner's threads call the operations; the workers (each a CUtilThread) raise the
// events. Flags, state and ticks are atomics; candidates and sockets are guarded by `mu_`, which
// is never held across a callback or a blocking call. Every send on the channel socket holds
// `send_mu_` and writes a whole frame, so frames from several threads never interleave. Sockets
// are shared with the workers that use them: Stop shuts them down (waking any blocked worker),
// joins the workers and only then lets them go, so no worker ever uses a closed descriptor
// that the system may already have given to another file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/socket.h"
#include "util_thread.h"
#include "velcona/channel.h"

namespace velcona {

// A frame is answered or dropped within these bounds; each is one step of the link protocol.
// Greeting and test steps: the peer answers at once; ten seconds cover a slow or busy host.
constexpr int kGreetStepWaitMs = 10000;
// Both ends' connection tests must have ended by then, or the channel counts as failed.
constexpr uint32_t kTestWindowMs = 60000;
// A NAT or proxy forgets an idle TCP connection after a few minutes: one frame every two
// minutes keeps the mapping.
constexpr uint32_t kKeepAliveSendMs = 120000;
// Silence past one and a half keepalive periods means the peer or the path is gone.
constexpr uint32_t kSilenceMs = 180000;
static_assert(kSilenceMs > kKeepAliveSendMs, "a live peer's keepalive must arrive before silence is reported");
// How often the keepalive worker looks at the clocks.
constexpr uint32_t kKeepAliveTickMs = 50;
// How often the wait worker looks at the test results, and the receive loop at activation.
constexpr uint32_t kWaitTickMs = 10;
constexpr uint32_t kReceiveIdleTickMs = 5;
// A receive wait re-checks for disabling this often.
constexpr int kReceiveCheckMs = 50;
// The reassembly buffer: a frame larger than this cannot be received.
constexpr size_t kReceiveBufferBytes = 65536;

}  // namespace velcona

class CP2PChannelTcp : public CP2PChannel {
 public:
  explicit CP2PChannelTcp(int kind);
  ~CP2PChannelTcp() override;

  int Init(P2PChannelCallback callback, void* user) override;
  void Disable(int kind) override;
  int IsDisabled(int kind) override;
  void CloseLocal(int kind) override;
  int IsLocalClosed(int kind) override;
  void CloseRemote(int kind) override;
  int IsRemoteClosed(int kind) override;
  void Activate(int kind) override;
  int IsActive(int kind) override;
  int IsUsable(int kind) override;
  int GetSlotCount() override { return 1; }
  int IsTestOk(int kind) override;
  P2PCandidate GetLocalCandidate(int kind) override;
  void SetLocalCandidate(const P2PCandidate& candidate, int kind) override;
  P2PCandidate GetRemoteCandidate(int kind) override;
  void SetRemoteCandidate(const P2PCandidate& candidate, int kind) override;
  void SetSlotValue(int value, int kind) override;
  int GetSlotValue(int kind) override;
  // With seconds above 0, waits that long at most for the socket to take data (whatever the
  // outcome); then sends the whole buffer: `length`, or -1 when the socket failed or there is
  // none.
  int Send(const uint8_t* data, int length, int seconds) override;
  // The connecting end's gather or test, on a worker thread.
  virtual void RunTest() {}

  int kind() const { return kind_; }
  void SetSlotFlagsForTesting(uint32_t local, uint32_t remote, int state) {
    local_flags_.store(local);
    remote_flags_.store(remote);
    state_.store(state);
  }
  int state() const { return state_.load(); }
  uint32_t local_flags() const { return local_flags_.load(); }
  uint32_t remote_flags() const { return remote_flags_.load(); }

 protected:
  // State 0, slot value 0, a new log name and a new session id for the local candidate.
  void ResetLocal();
  bool Disabled() const { return state_.load() == velcona::kStateDisabled; }
  bool Active() const { return state_.load() == velcona::kStateActive; }
  // A copy of a slot for an event.
  P2PCandidateSlot LocalSlot();
  P2PCandidateSlot RemoteSlot();
  void RaiseWithLocalSlot(int code, int event) EXCLUDES(mu_, send_mu_, stop_mu_);
  void Raise(int code, int event, void* data) EXCLUDES(mu_, send_mu_, stop_mu_) {
    CP2PChannel::Raise(code, event, data);
  }
  std::shared_ptr<zplat::Socket> ChannelSocket();
  void SetChannelSocket(std::shared_ptr<zplat::Socket> socket);
  void SetChannelSocketLocked(std::shared_ptr<zplat::Socket> socket) REQUIRES(mu_) { socket_ = std::move(socket); }
  // Starts `proc` on `thread` unless it runs; 1 running or started, 0 not.
  int StartWorker(CUtilThread& thread, CUtilThread::ThreadProc proc);
  // Receives into the buffer and raises each complete frame; 1 go on, 0 stop (disabled, or a
  // socket error, which has been raised). Only one worker at a time receives.
  int ReceiveOnce();
  // Shuts down and forgets the channel socket after the workers were stopped (the shutdown
  // comes first, see the file comment).
  void ShutdownChannelSocket();
  void StopKeepAlive() { keepalive_thread_.Stop(CUtilThread::kDestructorStopMs); }
  void ClearReceiveBuffer() { buffer_count_ = 0; }

  const int kind_;
  std::atomic<int> state_{velcona::kStateReset};
  std::atomic<int> slot_value_{0};
  std::atomic<uint32_t> local_flags_{0};
  std::atomic<uint32_t> remote_flags_{0};
  std::atomic<int32_t> local_answer_{0};
  std::atomic<int32_t> remote_answer_{0};

  zplat::Mutex mu_;
  P2PCandidate local_ GUARDED_BY(mu_) = {};
  P2PCandidate remote_ GUARDED_BY(mu_) = {};

 private:
  static int KeepAliveProc(void* self);
  void KeepAliveLoop();
  // Hands out the complete frames at the start of the buffer; false on an oversized frame.
  bool DeliverFrames();
  void SocketError();

  std::shared_ptr<zplat::Socket> socket_ GUARDED_BY(mu_);
  zplat::Mutex send_mu_;
  // Touched by the one receiving worker only.
  uint8_t buffer_[velcona::kReceiveBufferBytes];
  size_t buffer_count_ = 0;
  CUtilThread keepalive_thread_;
};

// The connecting end of a TCP link. Not built by itself: a subclass gives RunTest.
class CP2PChannelTcpClient : public CP2PChannelTcp {
 public:
  explicit CP2PChannelTcpClient(int kind) : CP2PChannelTcp(kind) {}
  ~CP2PChannelTcpClient() override;

  int Init(P2PChannelCallback callback, void* user) override;
  // Disable, shut the channel socket down, stop the worker and the keepalive, then close.
  void Stop() override;
  int StartGather(int) override { return 1; }
  // 0 when disabled or the remote candidate has no address or port; 1 running or started.
  int StartTest(int kind) override;

  // Which log texts a connect writes.
  enum class ConnectTexts { kDirect, kClient };
  // Connects to `target` through `proxy` (or directly when it is null or of type 0): true and
  // `*out` connected, or false. The outcome is written under the module word "Strandel".
  static bool ConnectRemote(const VCNS_PROXYINFO* proxy, const P2PCandidate& target, ConnectTexts texts,
                            std::shared_ptr<zplat::Socket>* out);
  // The connecting end of the greeting with `sid`: true when the other end accepted it.
  static bool Greet(int fd, const char* sid);
  // A connection test with a new random value: true when the answer came back right.
  static bool TestConnection(int fd);

 protected:
  static int RunTestProc(void* self);
  CUtilThread thread_;
};
