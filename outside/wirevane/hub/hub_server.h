// The hub of the session library: one process that many host processes connect to over a
// Unix-domain socket. It registers each host under its user id, routes every call to the host
// named in its record (rewriting the peer fields for the reader), keeps the requests that wait
// for an answer and gives each caller its result, and asks a relay server for pairings. It runs
// on one thread around poll, reading a bounded amount from each host in turn; it bounds the relay
// requests that wait and backs off when it cannot accept; it caps the hosts that have not said
// hello, closing the oldest of them to admit a newcomer; nothing it reads from a host is trusted.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "outside/wirevane/hub_wire.h"

namespace wirevane {

// Hosts connected that have not been welcomed yet, at most this many; at the cap the oldest is
// closed to admit the newcomer. A host says hello as soon as it connects, so a few dozen at once
// is more than the hosts of a machine start together, and each may hold a descriptor and up to
// a frame of input (1 MiB).
inline constexpr size_t kMaxUnwelcomedHosts = 64;

class HubServer {
 public:
  // `relay` is the relay server's control address (no port: relays are refused).
  HubServer(std::string socket_path, sockaddr_in relay, bool has_relay);
  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  // Listens; false (with a message on stderr) when the socket cannot be made.
  bool Listen();
  // Serves until `stop_fd` becomes readable.
  void Run(int stop_fd);

 private:
  struct Client {
    int fd = -1;
    Bytes in;
    Bytes out;
    std::u16string id;  // empty until registered
    bool close_after_flush = false;
    bool relay_refusal_logged = false;  // told once per host
  };
  struct Open {
    uint64_t origin;  // client key
    uint64_t request;
    int32_t entry;
    uint64_t recipient;
  };
  struct RelayJob {
    int fd = -1;
    uint64_t origin;
    uint64_t request;
    Bytes relay_request;
    Bytes in;
    bool sent = false;
    int64_t deadline_ms = 0;
  };

  void Accept();
  // Reads at most one chunk and handles the frames it completes; false when the client is to be
  // dropped.
  bool ReadFrom(uint64_t key);
  bool Flush(Client* c);
  // Handles one frame of a client; false when the client is to be dropped.
  bool Handle(uint64_t key, Frame&& f);
  void HandleSend(uint64_t key, Frame&& f);
  void HandleAnswer(uint64_t key, const Frame& f);
  void StartRelay(uint64_t key, const Frame& f);
  // Advances a relay job; true when it ended (its answer given).
  bool StepRelay(RelayJob* job, short revents);
  void FinishRelay(RelayJob* job, const std::string& sid);
  void Queue(uint64_t key, const Frame& f);
  void Result(uint64_t key, uint64_t request, int32_t result, Bytes data = Bytes());
  void Drop(uint64_t key, const char* why);

  std::string path_;
  sockaddr_in relay_;
  bool has_relay_;
  int listen_fd_ = -1;
  int64_t accept_backoff_ms_ = 0;  // 0 while accepts succeed
  int64_t accept_resume_ms_ = 0;   // no accept before this time
  uint64_t next_key_ = 0;
  uint64_t next_answer_id_ = 0;
  std::map<uint64_t, Client> clients_;
  std::set<uint64_t> unwelcomed_;  // keys of clients_ not welcomed yet, oldest first
  bool unwelcomed_cap_logged_ = false;
  std::map<std::u16string, uint64_t> by_id_;
  std::map<uint64_t, Open> open_;
  std::deque<RelayJob> relays_;
};

}  // namespace wirevane
