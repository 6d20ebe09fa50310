// CP2PChannelDirectTcp (kind 3): a session's direct TCP channel. It listens on the local
// address and answers the peer's greeting and test there (the gather worker), and at the same
// time connects to the peer's listening candidate, directly or through the module's proxy, and
// tests it (the test worker). The wait worker reports when both ends failed or the test window
// passed, and once the session activates the channel it receives the channel's frames.
//
// The listener keeps accepting until a connection passes the greeting and the test, or the
// test window ends: a stranger that connects first (a port scan) is answered, closed and
// forgotten. Each connection's greeting runs beside the others with a deadline of its own per
// step, so a silent one never holds up the next accept; the first to pass wins. Where the
// accepted connection came from is kept apart from the remote candidate, which stays what the
// session set.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "velcona/channel_tcp.h"

namespace velcona {

// Greetings in progress on one listener: the peer and a few strangers (a port scan). At the
// bound a new connection closes the oldest greeting and takes its place, so silent strangers
// push out each other but never shut out the peer.
constexpr int kMaxDirectGreetings = 8;

}  // namespace velcona

class CP2PChannelDirectTcp : public CP2PChannelTcp {
 public:
  CP2PChannelDirectTcp() : CP2PChannelTcp(velcona::kKindIceTcp) {}
  ~CP2PChannelDirectTcp() override;

  int Init(P2PChannelCallback callback, void* user) override;
  // Disable; shut every socket down; stop the gather, wait, test and keepalive workers (each
  // within CUtilThread::kDestructorStopMs); close the sockets; forget the callback.
  void Stop() override;
  // 1 when the gather worker runs or was started.
  int StartGather(int kind) override;
  // 0 when disabled or the remote candidate has no address or port; 1 running or started.
  int StartTest(int kind) override;
  void RunTest() override;

  // Opens the listener on `ip` at the first free port of the range: 1 listening (the local
  // candidate gets the address and port), 0 not (the channel has stopped itself).
  int Listen(const char* ip);
  // 1: our outgoing connection carries the channel; 0: the connection the peer made to us.
  // The other one and the listener are closed, and the channel is activated.
  void UseSocket(int use_outgoing);
  // 0 disabled; 1 active; else 1 when our own connection to the peer passed its test.
  int HasOutgoingSuccess();
  // Where the last accepted connection came from ("" and 0 before any).
  void GetAcceptedPeer(char (&ip)[16], uint16_t* port);

 private:
  static int GatherProc(void* self);
  static int WaitProc(void* self);
  static int TestProc(void* self);
  struct Greeting;
  enum class GreetResult { kMore, kFailed, kPassed };

  void AcceptAndAnswer();
  // The accepting end of the greetings: accepts and greets until one passes (it then is the
  // accepted connection), the listener is shut down or nobody needs a connection any more. The
  // greetings left are the caller's to close.
  void AcceptAndGreet(zplat::Socket& listener, std::deque<Greeting>& greetings);
  // Reads what arrived for a greeting's step and answers a whole message: kPassed with the test
  // question's value, kFailed (flags and log as the step says), or kMore to wait.
  GreetResult GreetStep(Greeting& g, uint32_t now, uint16_t* value);
  // Answers the sid message with its verdict: true when it was sent and accepted.
  bool AnswerSid(Greeting& g);
  // A step ended without its whole message (deadline, end of stream).
  void GreetTimedOut(Greeting& g);
  // The greeting passed: it becomes the accepted connection and gets the test answer. False
  // when the answer could not go out (the greeting then failed).
  bool KeepPassed(Greeting& g, uint16_t value);
  void WaitLoop();
  void LocalTestFailed(uint32_t bits);
  void ShutdownAll();
  void CloseAll();

  std::shared_ptr<zplat::Socket> listen_ GUARDED_BY(mu_);
  std::shared_ptr<zplat::Socket> accepted_ GUARDED_BY(mu_);
  std::shared_ptr<zplat::Socket> outgoing_ GUARDED_BY(mu_);
  char accepted_ip_[16] GUARDED_BY(mu_) = {};
  uint16_t accepted_port_ GUARDED_BY(mu_) = 0;
  // Set by the wait worker when the test window has ended with a failure.
  std::atomic<bool> window_over_{false};
  CUtilThread wait_thread_;
  CUtilThread test_thread_;
  CUtilThread gather_thread_;
};
