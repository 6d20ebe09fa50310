// A TCP relay server for tests, benchmarks and small deployments: it pairs two clients that
// name the same relay session id and copies bytes between them unchanged.
//
// Every relay session id is registered first: AllocateSid (in the process) or a control
// connection that sends "ALLOC\n" and reads back the new 40-character id and "\n" (what the
// session library stand-in does when a peer asks for a relay). A client greets as it would greet
// a link server: [5, 1, 0] -> [5, 0]; [5, 1, 40, the id, 0, 0] -> [5, status, 0, 0, 0] with
// status 0 for a registered id that has fewer than two clients, 2 otherwise (1 for a short
// message). The first two clients of an id are paired; from then on every byte one sends
// reaches the other (the connection test among them), and when one side closes the other is
// closed too. The first client waits for its partner at most a set time and is closed when it
// hangs up meanwhile; an id whose pairing ended (or whose waiting client left) is forgotten.
// An id handed out by "ALLOC\n" that no client greets within that same wait is forgotten too,
// and of such unused ids only so many are kept, the oldest forgotten first. Connections that
// have not yet greeted with a registered id are capped; at the cap the oldest is closed to admit
// the newcomer. Clients let in (waiting or paired) are never closed for newcomers.
// Modes spoil this on purpose: refuse answers every id with status 2, delay holds each greeting
// answer back, cut closes a pairing after a number of copied bytes.
//
// Each connection is served by a thread of its own, joined when it ends; a connection for which
// no thread can be made is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvtools {

// How long the first client of a pairing waits for its partner before it is closed: longer than
// the 60 s that a relay channel's gathering end waits for its partner's test to come through the
// relay, so that the relay never gives up on a client that still waits.
inline constexpr uint32_t kPartnerWaitMs = 70000;
// Ids handed out by "ALLOC\n" and not yet greeted, at most this many; past it the oldest is
// forgotten. Each costs about 150 bytes (10 MiB in all at most), and an honest pair greets its
// id within seconds of asking, which a flood of requests at thousands a second still leaves it.
inline constexpr size_t kMaxUnusedIds = 65536;
// Connections that have not yet greeted with a registered id (relay requests among them), at
// most this many at once; at the cap the oldest is closed to admit the newcomer. Each holds a
// thread and a descriptor while it waits for its greeting, and an honest client greets within a
// round trip of connecting, so a few hundred at once is far more than honest clients need.
inline constexpr size_t kMaxUnproven = 256;

struct TcpRelayOptions {
  enum class Mode { kNormal, kRefuse, kDelay, kCut };
  Mode mode = Mode::kNormal;
  uint32_t delay_ms = 0;   // kDelay: before each greeting answer
  uint64_t cut_after = 0;  // kCut: bytes copied (both ways together) before the pairing is closed
  uint32_t partner_wait_ms = kPartnerWaitMs;  // also how long an id handed out waits for a greeting
  size_t max_unused_ids = kMaxUnusedIds;
};

class TcpRelay {
 public:
  explicit TcpRelay(const TcpRelayOptions& options = {});
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Listens on ip:port (port 0: any free one) and starts serving; false when the listener
  // could not be made.
  bool Start(const std::string& ip, uint16_t port);
  // Closes the listener and every connection and joins every thread.
  void Stop();
  uint16_t port() const { return port_; }
  // A fresh registered relay session id (40 lower-case hexadecimal characters).
  std::string AllocateSid();
  // Registers a given id; false when it is not 40 characters or already registered.
  bool RegisterSid(const std::string& sid);
  // Pairings made so far, and bytes copied through them.
  int pairings() const { return pairings_.load(); }
  uint64_t copied() const { return copied_.load(); }

 private:
  struct Session {
    int clients = 0;  // greeted and let in
    // Its place among the ids handed out by "ALLOC\n" (0: registered by the owner, kept until
    // used), and when it is forgotten unless greeted.
    uint64_t handed_out = 0;
    std::chrono::steady_clock::time_point forget_at;
  };
  // The first client of a pairing until its partner comes.
  struct Waiter {
    int fd = -1;
    std::chrono::steady_clock::time_point until;
  };
  void AcceptLoop();
  // Starts a thread that serves `fd`, or closes it when none can be made.
  void StartWorker(int fd);
  // Joins the workers that have ended.
  void JoinFinished();
  // A fresh id for a relay request: registered, then forgotten unless greeted in time.
  std::string HandOutSid();
  // A fresh registered id; `handed_out`: to a stranger, counted among the unused ids.
  std::string NewSid(bool handed_out);
  // Counts a handed-out id as unused again (none of its clients is let in), keeping the count
  // of unused ids within its bound.
  void MarkUnusedLocked(const std::string& sid, const Session& s);
  // Forgets unused ids that waited too long.
  void ForgetUnusedLocked(std::chrono::steady_clock::time_point now);
  // Moves `fd` from the unproven connections to the proven; false when it was closed to admit a
  // newcomer meanwhile.
  bool ProveLocked(int fd);
  void Serve(int fd);
  void Greet(int fd);
  void Splice(const std::string& sid, int a, int b);
  // Closes waiting first clients that hung up or waited too long, and forgets their ids.
  void WatchLoop();
  void Wake();
  // Keeps the descriptor for Stop to shut down, as an unproven connection (closing the oldest
  // one at the cap); false (and closed) once stopping.
  bool Track(int fd);
  void Untrack(int fd);  // and closes it
  void UntrackLocked(int fd);

  TcpRelayOptions options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> pairings_{0};
  std::atomic<uint64_t> copied_{0};
  std::thread accept_thread_;
  std::thread watch_thread_;
  int wake_fd_ = -1;  // an eventfd: a new waiter, or Stop
  std::mutex mu_;
  std::condition_variable stop_cv_;  // wakes delays at Stop
  std::map<std::string, Session> sessions_;
  std::map<std::string, Waiter> waiters_;  // by relay session id
  std::vector<int> open_;
  std::deque<int> unproven_;  // of open_, oldest first
  uint64_t next_handed_out_ = 0;
  std::map<uint64_t, std::string> unused_;  // handed-out ids no client is let in for, oldest first
  bool unproven_cap_logged_ = false;
  uint64_t next_worker_ = 0;
  std::map<uint64_t, std::thread> workers_;
  std::vector<uint64_t> finished_;  // workers whose connection has ended, to be joined
  bool thread_failure_logged_ = false;
};

}  // namespace zvtools
