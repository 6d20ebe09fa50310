// CP2PChannelUdp: a session's UDP channel. One socket, bound on the local address, carries three
// candidate kinds, each in a slot of its own: 4 the local address, 5 the address that a traversal
// server sees (learned with a Binding Request) and 7 a relay's UDP address. The channel gathers
// its local candidates, tests the peer's with Binding Requests, answers the peer's tests, hands
// received media and control datagrams to its owner and keeps the active kind alive.
//
// What counts from whom: a Binding Response counts only when it comes from the address its
// request went to and carries that request's transaction id; a slot's confirmed peer address
// is learned from a Binding Request naming the slot's own sid or from such a response; media
// and keepalives count only from the active slot's confirmed peer address. Anything else on
// the port changes nothing.
//
// Threads: the owner's threads call the operations; the receive thread and up to seven workers
// raise the events. States, flags and answers are atomics; candidates and addresses are guarded
// by `mu_`, never held across a callback.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/socket.h"
#include "util_thread.h"
#include "velcona/channel.h"

namespace velcona {

// One cycle of requests, traversal gather and connection test alike: nine sends, each followed
// by a wait that roughly doubles (a lost datagram on a busy path, then a path that is gone).
inline constexpr uint32_t kRetrySleepsMs[] = {100, 300, 700, 1500, 3100, 4700, 6300, 7900, 9500};
constexpr uint32_t RetryCycleMs() {
  uint32_t sum = 0;
  for (uint32_t ms : kRetrySleepsMs) sum += ms;
  return sum;
}
static_assert(RetryCycleMs() == 34100, "an unanswered cycle lasts 34.1 s");
// A traversal server silent this long is likely unreachable: the owner may ask for a relay.
constexpr uint32_t kRelayTimerAfterMs = 5000;
// Pause after an unanswered cycle before the verdict.
constexpr uint32_t kNoAnswerPauseMs = 1000;
// An answered request is repeated this often: UDP mappings in NATs expire after 30 s or more.
constexpr uint32_t kRefreshPauseMs = 10000;
// A gathered traversal address that the session has not activated by then is given up.
constexpr uint32_t kActivationWaitMs = 60000;
// Keepalive of the active kind: NAT mappings for UDP are short-lived, so every 15 s.
constexpr uint32_t kUdpKeepAliveSendMs = 15000;
// Four keepalive periods without a datagram from the peer: the path is gone.
constexpr uint32_t kUdpSilenceMs = 60000;
static_assert(kUdpSilenceMs > kUdpKeepAliveSendMs);
constexpr uint32_t kUdpKeepAliveTickMs = 50;
// After a failed receive the loop pauses this long.
constexpr uint32_t kUdpReceiveErrorPauseMs = 10;
constexpr size_t kUdpBufferBytes = 65536;

}  // namespace velcona

// The socket holder: one UDP socket and the thread that receives on it.
class CUdpSocket {
 public:
  // Called on the receive thread for each datagram; false ends the loop.
  using Handler = bool (*)(CUdpSocket* socket, sockaddr_in from, const uint8_t* data, size_t length, void* user);

  CUdpSocket() = default;
  ~CUdpSocket() { Close(); }

  // Creates the socket and binds it on `ip` at the first free port of the range: true bound.
  bool Open(const char* ip);
  // 1 when the receive thread runs or was started.
  int StartReceive(Handler handler, void* user, std::shared_ptr<void> keep_alive);
  // Ends the loop, shuts the socket down (waking the receive), joins the thread, closes.
  void Close();
  bool SendTo(const uint8_t* data, size_t length, const sockaddr_in& to);
  bool SendToAddress(in_addr ip, uint16_t port, const uint8_t* data, int seconds, size_t length);

  bool is_open();
  uint16_t port() { return port_.load(); }
  std::string ip_text();

 private:
  static int ReceiveProc(void* self);
  void ReceiveLoop();
  std::shared_ptr<zplat::Socket> Sock();

  // Orders StartReceive and Close, which a session's operations and its closing can call on two
  // threads at once: the receive state below is set up or torn down by one of them at a time.
  // The receive thread never takes it.
  zplat::Mutex life_mu_ ACQUIRED_BEFORE(mu_);
  zplat::Mutex mu_;
  std::shared_ptr<zplat::Socket> socket_ GUARDED_BY(mu_);
  char ip_text_[24] GUARDED_BY(mu_) = {};
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> running_{false};
  Handler handler_ = nullptr;  // set before the thread starts, cleared after it ended
  void* user_ = nullptr;
  std::unique_ptr<uint8_t[]> buffer_;  // the receive thread's
  CUtilThread thread_;
};

class CP2PChannelUdp : public CP2PChannel {
 public:
  CP2PChannelUdp();
  ~CP2PChannelUdp() override;

  int Init(P2PChannelCallback callback, void* user) override;
  void Stop() override;
  void Disable(int kind) override;
  int IsDisabled(int kind) override;
  void CloseLocal(int kind) override;
  int IsLocalClosed(int kind) override;
  void CloseRemote(int kind) override;
  int IsRemoteClosed(int kind) override;
  void Activate(int kind) override;
  int IsActive(int kind) override;
  int IsUsable(int kind) override;
  int GetSlotCount() override { return 3; }
  int IsTestOk(int kind) override;
  P2PCandidate GetLocalCandidate(int kind) override;
  void SetLocalCandidate(const P2PCandidate& candidate, int kind) override;
  P2PCandidate GetRemoteCandidate(int kind) override;
  void SetRemoteCandidate(const P2PCandidate& candidate, int kind) override;
  void SetSlotValue(int value, int kind) override;
  int GetSlotValue(int kind) override;
  int StartGather(int kind) override;
  int StartTest(int kind) override;
  // Sends to the active slot's confirmed peer address: 1 sent, 0 not (no active slot, no
  // address, socket closed or failed).
  int Send(const uint8_t* data, int length, int seconds) override;
  // Classifies one received datagram and hands it on; 1 (the loop goes on).
  virtual int OnDatagram(CUdpSocket* socket, const sockaddr_in& from, const uint8_t* data, size_t length);
  virtual int OnMediaDatagram(CUdpSocket* socket, const sockaddr_in& from, const uint8_t* data, size_t length);
  virtual int OnBindingMessage(CUdpSocket* socket, const sockaddr_in& from, uint16_t type, uint32_t transaction_id,
                               const StunAttribute* attrs, int count);
  virtual int OnOtherDatagram(CUdpSocket*, const sockaddr_in&, const uint8_t*, size_t) { return 1; }

  // Opens the socket on `ip`: true bound (the kind-4 local candidate gets the address and the
  // port, 0 on failure).
  bool OpenSocket(const char* ip);
  void SetTraversalServer(const P2PServerInfo& server, const char* username);
  // With the UDP bit, the relay becomes both kind-7 candidates.
  void SetRelayAddress(const velcona::P2PRelayInfo& relay);

  // Observation for tests and owners.
  uint32_t local_flags(int kind);
  uint32_t remote_flags(int kind);
  int state(int kind);
  // The confirmed peer address of a kind ("" and 0 when none).
  void GetConfirmedPeer(int kind, char (&ip)[20], uint16_t* port);
  uint16_t bound_port() { return socket_.port(); }

 private:
  struct Slot {
    int kind = 0;
    std::atomic<int> state{velcona::kStateReset};
    std::atomic<uint32_t> id{0};
    std::atomic<int> value{0};
    std::atomic<uint32_t> local_flags{0};
    std::atomic<int32_t> local_answer{0};
    std::atomic<uint32_t> remote_flags{0};
    std::atomic<int32_t> remote_answer{0};
  };
  struct SlotData {  // guarded by mu_
    P2PCandidate local{};
    P2PCandidate remote{};
    char peer_ip[20] = {};
    uint16_t peer_port = 0;
  };

  Slot* Find(int kind);
  int IndexOf(int kind) const;
  void ResetSlots();
  P2PCandidateSlot LocalSlotCopy(int index);
  // The three answers of OnBindingMessage: a peer's test of one of our candidates, the traversal
  // server's answer to our gather, and a peer's answer to our test of the slot at `index`.
  void AnswerBindingRequest(CUdpSocket* socket, const sockaddr_in& from, uint32_t transaction_id,
                            const StunAttribute* attrs, int count);
  void OnTraversalResponse(const sockaddr_in& from, bool error, const char* mapped_ip, uint16_t mapped_port);
  void OnTestResponse(int index, const sockaddr_in& from, bool error, const char* mapped_ip,
                      uint16_t mapped_port);
  void RaiseLocal(int index, int code, int event) EXCLUDES(mu_, stop_mu_);
  void Raise(int code, int event, void* data) EXCLUDES(mu_, stop_mu_) {
    CP2PChannel::Raise(code, event, data);
  }
  static bool HandleDatagram(CUdpSocket* socket, sockaddr_in from, const uint8_t* data, size_t length, void* user);
  static int GatherLocalProc(void* self);
  static int GatherAddressProc(void* self);
  static int GatherRelayProc(void* self);
  static int TestProc4(void* self);
  static int TestProc5(void* self);
  static int TestProc7(void* self);
  static int KeepAliveProc(void* self);
  void GatherLocal();
  void GatherAddress();
  void RunTest(int index);
  void KeepAliveLoop();
  // Sleeps `ms` on the tick clock (a replaced clock moves it); false when stopped.
  static bool TickSleep(uint32_t ms);
  void StopThreads();
  bool FromConfirmedPeer(int index, const sockaddr_in& from);
  std::string LocalName(int index);

  CUdpSocket socket_;
  std::atomic<int> active_kind_{0};
  zplat::Mutex mu_;
  P2PServerInfo server_ GUARDED_BY(mu_) = {};
  char username_[128] GUARDED_BY(mu_) = {};
  std::atomic<uint32_t> traversal_id_{0};
  CUtilThread gather_threads_[3];
  CUtilThread test_threads_[3];
  CUtilThread keepalive_thread_;
  Slot slots_[3];
  SlotData data_[3] GUARDED_BY(mu_);
};
