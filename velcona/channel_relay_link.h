// Two TCP channels for connections that are not made between the peers' own candidates.
//
// CP2PChannelRelayTcp (kind 6) carries a session through a relay server that the session
// library allocated. Both ends connect to the relay and greet it with the relay session id
// (directly, then through the module's proxy); the gathering end (role 1) then waits for the
// other end's connection test to arrive through the relay and answers it, the testing end
// (role 2) sends the test. Once activated, the relay thread receives the channel's frames.
//
// CP2PChannelTcpLink (kind 3, hosting side) is the hosting end of a conference member's TCP
// link: the link server accepts the connection, runs the greeting and the test and hands the
// socket over; the link then only receives (while active) and sends.
//
// Threads: as for every TCP channel (channel_tcp.h): the owner's threads call the operations,
// one worker per channel (the relay thread or the link receive thread) raises the events.
#pragma once

#include <memory>

#include "velcona/channel_tcp.h"

namespace velcona {

// The gathering end waits this long for the testing end's question through the relay: the
// testing end may connect, and go through a proxy, anywhere within the test window.
constexpr int kRelayAnswerWaitMs = static_cast<int>(kTestWindowMs);
// The largest question the gathering end reads in one receive.
constexpr size_t kRelayQuestionBytes = 256;

}  // namespace velcona

class CP2PChannelRelayTcp : public CP2PChannelTcpClient {
 public:
  CP2PChannelRelayTcp() : CP2PChannelTcpClient(velcona::kKindIceRelayTcp) {}
  ~CP2PChannelRelayTcp() override;

  // 0 when kind 6 is disabled (or another kind is asked), 1 when the relay thread runs or was
  // started.
  int StartGather(int kind) override;
  void RunTest() override;

  // Only for a relay offering TCP: both candidates get the relay's address, port and relay
  // session id; otherwise nothing changes.
  void SetRelayAddress(const velcona::P2PRelayInfo& relay);
  // The gathering end's answer to the question that came through the relay: true when a
  // step-1 test frame arrived within the wait and the answer went out.
  [[nodiscard]] bool AnswerRelayTest();

 private:
  std::atomic<uint32_t>& WorkingFlags();
  P2PCandidateSlot WorkingSlot();
  // Connects to the working candidate and greets the relay, directly and then through the
  // module's proxy: the greeted socket, or null.
  std::shared_ptr<zplat::Socket> ConnectAndGreet(const P2PCandidate& target);
  // Raises the failure of the step the working slot is in (only while initialised).
  void Failed(const P2PCandidate& target);
};

class CP2PChannelTcpLink : public CP2PChannelTcp {
 public:
  CP2PChannelTcpLink() : CP2PChannelTcp(velcona::kKindIceTcp) {}
  ~CP2PChannelTcpLink() override;

  // Disable, shut the socket down, stop the receive thread and the keepalive, then close.
  void Stop() override;
  // The link server did the gathering and the test: nothing to do.
  int StartGather(int) override { return 1; }
  int StartTest(int) override { return 1; }

  // The link takes a socket that passed the greeting and the test; it closes it from now on.
  // A socket it already has is replaced (and closed).
  void TakeSocket(int fd);
  // 0 when no socket was handed over (nothing started); 1 when the receive thread runs or was
  // started.
  [[nodiscard]] int StartReceive();

 private:
  static int ReceiveProc(void* self);
  void ReceiveLoop();
  CUtilThread receive_thread_;
};
