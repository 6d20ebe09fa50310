// The conference link server: a hosted conference service listens for TCP links from its
// members' clients, and each accepted connection runs the link greeting on a pool worker.
//
// CTcpService owns a CTcpServer and a pool of two workers from Kernova. The server's accept
// thread records every connection as a link and queues one urgent CTcpLinkTask for it; the task
// (LinkProc) answers the greeting, finds the pending registration of the sid that the peer
// names (the service made it when it offered the candidate), answers the peer's connection test
// and hands the socket to the registration's callback.
//
// Ownership: a link record owns its socket until the callback takes it. Stop shuts down and
// closes every socket still owned (a worker that is using one wakes and lets it go; the
// descriptor closes when the last user drops it, so its number is never reused under anyone).
// A task that is released without running (pool shut down, task disabled) closes its link.
//
// Threads: the accept thread, the pool's workers and the service's callers share the server;
// the two lists are used only under `mu_`, which is never held across a callback or a wait. The
// server must outlive every task that may still run: the service stops the server, releases
// the pool (which finishes or drops every task) and only then deletes the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "ibase.h"
#include "platform/mutex.h"
#include "platform/socket.h"
#include "util_thread.h"
#include "wirevane/wirevane.h"

namespace velcona {

// Called when a link has proved its sid and passed its test: the socket, where it came from,
// and the user pointer of the registration. 1 when the callee took the socket (it closes it from
// then on); 0 leaves it to the server, which closes it.
using LinkCallback = int (*)(const char* sid, int socket, const char* ip, uint16_t port, void* user);
// Fills `buf` (`size` bytes) with the local IPv4 address text that the link server listens on:
// the session library's connected address (WRVA_GetConnectedIP) unless a test gives another.
using ConnectedIpFn = int32_t (*)(char* buf, int32_t size);

// Links that have not yet named a registered sid: a host that opens connections and stays
// silent holds one each for up to 20 s, so their number is bounded. At the bound a new
// connection closes the oldest unproven link and takes its place, so silent strangers push out
// each other but never shut out a member's link. Twice the pool's workers plus room for a
// conference's members joining at once.
constexpr int kMaxUnprovenLinks = 16;
// The listener's backlog: members join a few at a time.
constexpr int kLinkListenBacklog = 5;
// Workers of each service's pool.
constexpr int kLinkPoolWorkers = 2;
// Greeting steps: each answer follows the question at once; five seconds cover a slow host.
constexpr int kLinkGreetWaitSeconds = 5;
// The connection test comes once the peer has read the sid answer and built its frame.
constexpr int kLinkTestWaitSeconds = 10;
// Every greeting message fits one receive of this size.
constexpr int kLinkReceiveBytes = 512;
// A failed accept other than an aborted connection (descriptors or memory exhausted) waits
// before it tries again, starting at the first value and doubling up to the second, so the
// thread does not spin while the condition lasts.
constexpr uint32_t kAcceptBackoffFirstMs = 50;
constexpr uint32_t kAcceptBackoffLastMs = 100;
static_assert(kAcceptBackoffFirstMs <= kAcceptBackoffLastMs);

}  // namespace velcona

// ITask with a plain callback: the unit of work that the module hands to a pool.
class CThreadTask : public ITask {
 public:
  using Callback = void (*)(void* user);
  CThreadTask(Callback callback, void* user) : callback_(callback), user_(user) {}
  CThreadTask(const CThreadTask&) = delete;
  CThreadTask& operator=(const CThreadTask&) = delete;

  int32_t AddRef() override;
  // Deletes the task when the count reaches 0.
  int32_t Release() override;
  ~CThreadTask() override = default;
  int32_t IsEnabled() override { return enabled_.load(); }
  void SetEnabled(int32_t enabled) override { enabled_.store(enabled); }
  // Calls the callback with the user value when one is set and the task is enabled.
  void Run() override;

 private:
  std::atomic<int32_t> ref_{1};
  std::atomic<int32_t> enabled_{1};
  Callback callback_;
  void* user_;
};

class CTcpServer;

// One accepted link's greeting, run on a pool worker.
class CTcpLinkTask : public CThreadTask {
 public:
  CTcpLinkTask(CTcpServer* server, std::weak_ptr<zplat::Socket> socket)
      : CThreadTask(nullptr, nullptr), server_(server), socket_(std::move(socket)) {}
  // A task that never ran closes its link.
  ~CTcpLinkTask() override;
  // The server's LinkProc for this task's socket.
  void Run() override;

 private:
  CTcpServer* server_;
  std::weak_ptr<zplat::Socket> socket_;
  std::atomic<bool> ran_{false};
};

class CTcpServer {
 public:
  explicit CTcpServer(velcona::ConnectedIpFn connected_ip = &WRVA_GetConnectedIP)
      : connected_ip_(connected_ip) {}
  CTcpServer(const CTcpServer&) = delete;
  CTcpServer& operator=(const CTcpServer&) = delete;
  // Stops (see Stop) and frees the pending registrations.
  ~CTcpServer();

  // 1 listening on the first free port of the module's range on the connected address, 0 when
  // there is no pool, no address, no free port or the listen failed (then stopped).
  [[nodiscard]] int Start(IThreadPool* pool);
  // Stops accepting, closes the listener and every socket still owned by a link, and frees the
  // link records with the registrations attached to them. Pending registrations stay.
  void Stop();
  // 1 registered; 0 when stopped, the sid is empty or too long, or already pending.
  [[nodiscard]] int AddPending(const char* sid, velcona::LinkCallback callback, void* user);
  // The listening address and port: 1, or 0 when not listening.
  int GetListenAddress(char (&ip)[20], uint16_t* port);
  bool IsStopped() const { return stop_.load() != 0; }

  // The body of a link task.
  void LinkProc(const std::shared_ptr<zplat::Socket>& socket) EXCLUDES(mu_);
  // Closes a link that will never run (its task was released unrun); nothing when the link is
  // no longer recorded.
  void DropLink(const std::shared_ptr<zplat::Socket>& socket);

  // Observers for tests.
  int LinkCountForTesting();
  int PendingCountForTesting();

 private:
  struct Pending {
    char sid[128];
    velcona::LinkCallback callback;
    void* user;
  };
  struct Link {
    std::unique_ptr<Pending> attached;
    std::shared_ptr<zplat::Socket> socket;
    char ip[20];
    uint16_t port;
  };
  using LinkList = std::list<Link>;

  static int AcceptProc(void* self);
  void AcceptLoop();
  // Records a new connection; at kMaxUnprovenLinks unproven links the oldest of them is closed
  // first.
  void AddLink(const std::shared_ptr<zplat::Socket>& socket, const char* ip, uint16_t port);
  bool GetLinkAddress(const std::shared_ptr<zplat::Socket>& socket, char (&ip)[20], uint16_t* port);
  // Takes the oldest registration of exactly `sid` and attaches it to the socket's link; a link
  // that is no longer recorded (closed to make room, or stopped) takes nothing.
  bool TakePending(const std::shared_ptr<zplat::Socket>& socket, const char* sid,
                   velcona::LinkCallback* callback, void** user);
  // Unlinks the socket's record (freeing its registration) and closes the socket.
  void RemoveLink(const std::shared_ptr<zplat::Socket>& socket);
  // Unlinks the socket's record and gives its descriptor to the caller; -1 when not recorded.
  int HandOver(const std::shared_ptr<zplat::Socket>& socket);
  LinkList::iterator FindLink(const std::shared_ptr<zplat::Socket>& socket) REQUIRES(mu_);
  void LinkError(const std::shared_ptr<zplat::Socket>& socket, const char* ip);

  const velcona::ConnectedIpFn connected_ip_;
  std::atomic<IThreadPool*> pool_{nullptr};  // not owned
  std::atomic<int> stop_{1};
  CUtilThread accept_thread_;

  zplat::Mutex mu_;
  char ip_[20] GUARDED_BY(mu_) = {};
  uint16_t port_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<zplat::Socket> listen_ GUARDED_BY(mu_);
  std::list<std::unique_ptr<Pending>> pending_ GUARDED_BY(mu_);
  LinkList links_ GUARDED_BY(mu_);
};

// A conference service's link server and its pool.
class CTcpService {
 public:
  explicit CTcpService(velcona::ConnectedIpFn connected_ip = &WRVA_GetConnectedIP)
      : connected_ip_(connected_ip) {}
  CTcpService(const CTcpService&) = delete;
  CTcpService& operator=(const CTcpService&) = delete;
  // Stops the server, releases the pool (running tasks finish, queued ones are dropped), then
  // deletes the server.
  ~CTcpService();

  // 1. Makes the server and the pool when missing (the pool through Kernova's
  // THRDA_CreateThreadPool, bound by name) and starts the server unless it listens; whether it
  // listens is the server's to tell.
  int Start();
  CTcpServer* server() { return server_.get(); }

 private:
  const velcona::ConnectedIpFn connected_ip_;
  std::unique_ptr<CTcpServer> server_;
  IThreadPool* pool_ = nullptr;
  void* kernova_ = nullptr;  // the loaded Kernova, held while the pool lives
};
