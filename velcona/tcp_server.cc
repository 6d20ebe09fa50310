/*
 * Accepts TCP links from conference members, checks each one and passes its socket to the callback
 * registered for the sid it names. The accept thread records a link and queues a task; a pool
 * worker then runs LinkProc, which reads a hello, a sid and a test question and answers each
 * before HandOver ends the server's ownership. Workers, Stop and eviction meet in links_ under
 * mu_: whoever removes a record decides what happens to its socket, and the others find it gone.
 * AddPending works only after Start, since it refuses while the server is stopped.
 */
#include "velcona/tcp_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/module.h"
#include "platform/report.h"
#include "platform/stop_signal.h"
#include "velcona/net_util.h"
#include "velcona/wire.h"

using namespace velcona;

namespace velcona {

namespace {

void SetNoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool SendBytes(int fd, std::initializer_list<uint8_t> bytes) {
  const uint8_t* data = bytes.begin();
  return zplat::SendAll(fd, data, bytes.size());
}

}  // namespace

}  // namespace velcona

// ---- CThreadTask

int32_t CThreadTask::AddRef() { return ref_.fetch_add(1) + 1; }

int32_t CThreadTask::Release() {
  // The count is kept in a local because no member may be touched after the delete.
  const int32_t n = ref_.fetch_sub(1) - 1;
  if (n == 0) delete this;
  return n;
}

void CThreadTask::Run() {
  if (callback_ && enabled_.load()) callback_(user_);
}

// ---- CTcpLinkTask

CTcpLinkTask::~CTcpLinkTask() {
  if (ran_.load() || !server_) return;
  if (std::shared_ptr<zplat::Socket> s = socket_.lock()) server_->DropLink(s);
}

void CTcpLinkTask::Run() {
  // Set before the work, so the destructor leaves alone a link that LinkProc has dealt with.
  ran_.store(true);
  if (!server_) return;
  if (std::shared_ptr<zplat::Socket> s = socket_.lock()) server_->LinkProc(s);
}

// ---- CTcpServer

CTcpServer::~CTcpServer() { Stop(); }

int CTcpServer::Start(IThreadPool* pool) {
  if (!pool) return 0;
  {
    zplat::MutexLock hold(&mu_);
    if (listen_) return 1;
  }
  char ip[20] = {};
  if (connected_ip_) (void)connected_ip_(ip, sizeof ip);
  // The getter's result is ignored, so the text is terminated here; a buffer left untouched is
  // empty and fails the next check.
  ip[sizeof ip - 1] = '\0';
  auto s = std::make_shared<zplat::Socket>(zplat::NewTcpSocket());
  if (!ip[0] || !s->valid()) {
    Stop();
    return 0;
  }
  SetNoDelay(s->fd());
  const uint16_t port = BindLocalPort(ip, s->fd());
  if (port == 0 || listen(s->fd(), kLinkListenBacklog) != 0) {
    Stop();
    return 0;
  }
  {
    zplat::MutexLock hold(&mu_);
    std::memcpy(ip_, ip, sizeof ip_);
    port_ = port;
    listen_ = std::move(s);
  }
  // The accept thread starts last: AcceptLoop reads listen_ once, quits when stop_ is set, and
  // leaves a link unserved while pool_ is null.
  stop_.store(0);
  pool_.store(pool);
  if (!accept_thread_.IsRunning()) (void)accept_thread_.Start(&AcceptProc, this);
  return 1;
}

void CTcpServer::Stop() {
  stop_.store(1);
  std::shared_ptr<zplat::Socket> listener;
  {
    zplat::MutexLock hold(&mu_);
    listener = std::move(listen_);
    port_ = 0;
  }
  if (listener) listener->Shutdown();
  // Waits without mu_, which the accept thread may need in AddLink before it can end. Links are
  // collected afterwards, to include one that it was still recording.
  accept_thread_.Stop(CUtilThread::kDestructorStopMs);
  listener.reset();
  LinkList gone;
  {
    zplat::MutexLock hold(&mu_);
    gone.swap(links_);
  }
  // A worker still in a greeting wakes at the shutdown; the descriptor closes when it lets go.
  for (Link& link : gone)
    if (link.socket) link.socket->Shutdown();
}

int CTcpServer::AddPending(const char* sid, LinkCallback callback, void* user) {
  if (IsStopped() || !sid || !sid[0]) return 0;
  auto p = std::make_unique<Pending>();
  // The field holds 127 characters and the terminator; a longer sid is refused here rather than
  // cut short by snprintf.
  if (std::strlen(sid) >= sizeof p->sid) return 0;
  std::snprintf(p->sid, sizeof p->sid, "%s", sid);
  p->callback = callback;
  p->user = user;
  zplat::MutexLock hold(&mu_);
  // Two registrations of one sid would let one member's link reach the other's callback.
  for (const auto& q : pending_)
    if (std::strcmp(q->sid, sid) == 0) return 0;
  pending_.push_back(std::move(p));
  return 1;
}

int CTcpServer::GetListenAddress(char (&ip)[20], uint16_t* port) {
  zplat::MutexLock hold(&mu_);
  if (!listen_) return 0;
  std::memcpy(ip, ip_, sizeof ip);
  if (port) *port = port_;
  return 1;
}

int CTcpServer::LinkCountForTesting() {
  zplat::MutexLock hold(&mu_);
  return static_cast<int>(links_.size());
}

int CTcpServer::PendingCountForTesting() {
  zplat::MutexLock hold(&mu_);
  return static_cast<int>(pending_.size());
}

int CTcpServer::AcceptProc(void* self) {
  static_cast<CTcpServer*>(self)->AcceptLoop();
  return 0;
}

void CTcpServer::AcceptLoop() {
  std::shared_ptr<zplat::Socket> listener;
  {
    zplat::MutexLock hold(&mu_);
    // This reference keeps the descriptor open while the thread waits on it, even after Stop has
    // taken listen_.
    listener = listen_;
  }
  if (!listener) return;
  uint32_t backoff_ms = 0;  // 0 while accepts succeed
  while (!IsStopped()) {
    const zplat::WaitResult w = zplat::WaitReadable(listener->fd(), -1);
    if (w == zplat::WaitResult::kStopped || IsStopped()) return;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const int fd = accept4(listener->fd(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (IsStopped()) return;
      if (backoff_ms == 0) {
        zplat::DebugOutput("--------> CTcpServer accept failed, errno: " + std::to_string(errno) +
                           ", waiting before the next accept\r\n");
        backoff_ms = kAcceptBackoffFirstMs;
      } else {
        // The waits run 50, 100, 100 ms and so on; only the first failure of a run is logged.
        backoff_ms = std::min(backoff_ms * 2, kAcceptBackoffLastMs);
      }
      if (!zplat::SleepUnlessStopped(backoff_ms)) return;
      continue;
    }
    backoff_ms = 0;
    auto s = std::make_shared<zplat::Socket>(fd);
    SetNoDelay(fd);
    const std::string ip = zplat::FormatIPv4(from.sin_addr);
    AddLink(s, ip.c_str(), ntohs(from.sin_port));
    IThreadPool* pool = pool_.load();
    if (!pool) continue;  // recorded, unserved until Stop
    auto* task = new CTcpLinkTask(this, s);
    (void)pool->AddTask(task, 1);
    // Drops the creator's reference. If the pool kept none, the count reaches 0 here and the
    // task's destructor closes the link.
    task->Release();
  }
}

void CTcpServer::AddLink(const std::shared_ptr<zplat::Socket>& socket, const char* ip, uint16_t port) {
  std::shared_ptr<zplat::Socket> evicted;
  {
    zplat::MutexLock hold(&mu_);
    int unproven = 0;
    for (const Link& l : links_) unproven += l.attached ? 0 : 1;
    // With 16 unproven links one goes before the new one is added, which leaves 16 again. Links
    // with a registration attached are not counted and cannot be evicted.
    if (unproven >= kMaxUnprovenLinks) {
      // Links are recorded in order of arrival: the first unproven one is the oldest.
      auto oldest = std::find_if(links_.begin(), links_.end(), [](const Link& l) { return !l.attached; });
      evicted = std::move(oldest->socket);
      links_.erase(oldest);
    }
    Link link{};
    link.socket = socket;
    std::snprintf(link.ip, sizeof link.ip, "%s", ip);
    link.port = port;
    links_.push_back(std::move(link));
  }
  // A worker in its greeting wakes at the shutdown and finds the link gone.
  if (evicted) evicted->Shutdown();
}

// Links are told apart by their Socket object, not by descriptor number, which the system reuses.
CTcpServer::LinkList::iterator CTcpServer::FindLink(const std::shared_ptr<zplat::Socket>& socket) {
  for (auto it = links_.begin(); it != links_.end(); ++it)
    if (it->socket == socket) return it;
  return links_.end();
}

bool CTcpServer::GetLinkAddress(const std::shared_ptr<zplat::Socket>& socket, char (&ip)[20],
                                uint16_t* port) {
  zplat::MutexLock hold(&mu_);
  auto it = FindLink(socket);
  if (it == links_.end()) return false;
  std::memcpy(ip, it->ip, sizeof ip);
  *port = it->port;
  return true;
}

// Finding the link, taking the registration and attaching it happen under one lock, so two links
// that name the same sid cannot both get it. Once attached, the registration is freed with the
// link: if the greeting fails later, the sid needs a new AddPending.
bool CTcpServer::TakePending(const std::shared_ptr<zplat::Socket>& socket, const char* sid,
                             LinkCallback* callback, void** user) {
  zplat::MutexLock hold(&mu_);
  // A link closed to make room leaves the registration to the member's next link.
  auto link = FindLink(socket);
  if (link == links_.end()) return false;
  std::unique_ptr<Pending> found;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (std::strcmp((*it)->sid, sid) == 0) {
      found = std::move(*it);
      pending_.erase(it);
      break;
    }
  }
  if (!found) return false;
  *callback = found->callback;
  *user = found->user;
  link->attached = std::move(found);
  return true;
}

void CTcpServer::RemoveLink(const std::shared_ptr<zplat::Socket>& socket) {
  std::shared_ptr<zplat::Socket> owned;
  {
    zplat::MutexLock hold(&mu_);
    auto it = FindLink(socket);
    if (it == links_.end()) return;  // Stop has closed it already
    owned = std::move(it->socket);
    links_.erase(it);
  }
  owned->Shutdown();
}

void CTcpServer::DropLink(const std::shared_ptr<zplat::Socket>& socket) { RemoveLink(socket); }

// Erasing the record and releasing the descriptor share one lock, so Stop either finds the link
// and shuts it down or leaves the socket to the callback. The erase also frees the registration,
// which is why LinkProc works from its own copies of callback and user.
int CTcpServer::HandOver(const std::shared_ptr<zplat::Socket>& socket) {
  zplat::MutexLock hold(&mu_);
  auto it = FindLink(socket);
  if (it == links_.end()) return -1;
  links_.erase(it);
  return socket->release();
}

void CTcpServer::LinkError(const std::shared_ptr<zplat::Socket>& socket, const char* ip) {
  RemoveLink(socket);
  zplat::DebugOutput(std::string("--------> CTcpServer::LinkProc error, ip: ") + ip + "\r\n");
}

// IsStopped is checked after each receive because Stop wakes a blocked worker by shutting its
// socket down, and that must not pass for an answer from the peer.
void CTcpServer::LinkProc(const std::shared_ptr<zplat::Socket>& socket) {
  char ip[20];
  uint16_t port = 0;
  if (!socket || !socket->valid() || !GetLinkAddress(socket, ip, &port)) return;
  const int fd = socket->fd();
  uint8_t buf[kLinkReceiveBytes];

  int n = RecvWithTimeout(fd, buf, sizeof buf, kLinkGreetWaitSeconds);
  // The cast keeps the comparison signed, so a negative n counts as too short.
  if (IsStopped() || n < static_cast<int>(kGreetHelloBytes) || buf[0] != kGreetVersion)
    return LinkError(socket, ip);
  // Kept because the next receive overwrites buf, while every greeting reply begins with this
  // byte.
  const uint8_t first = buf[0];
  if (!SendBytes(fd, {first, 0})) return LinkError(socket, ip);

  n = RecvWithTimeout(fd, buf, sizeof buf, kLinkGreetWaitSeconds);
  if (IsStopped()) return LinkError(socket, ip);
  if (n < static_cast<int>(kGreetSidBytes)) {
    (void)SendBytes(fd, {first, kGreetTooShort, 0, 0, 0});
    return LinkError(socket, ip);
  }
  char sid[kSidChars + 1];
  // The sid sits at offset 3 with a fixed length; the terminator added below is what strcmp in
  // TakePending needs.
  std::memcpy(sid, buf + 3, kSidChars);
  sid[kSidChars] = '\0';
  LinkCallback callback = nullptr;
  void* user = nullptr;
  const bool found = TakePending(socket, sid, &callback, &user);
  if (IsStopped()) return LinkError(socket, ip);
  if (!found) {
    (void)SendBytes(fd, {first, kGreetUnknownSid, 0, 0, 0});
    return LinkError(socket, ip);
  }
  if (!SendBytes(fd, {first, kGreetAccepted, 0, 0, 0})) return LinkError(socket, ip);

  n = RecvWithTimeout(fd, buf, sizeof buf, kLinkTestWaitSeconds);
  if (IsStopped() || n < static_cast<int>(kTestFrameBytes)) return LinkError(socket, ip);
  uint16_t step = 0, value = 0;
  if (ParseTestFrame(buf, static_cast<size_t>(n), &step, &value) != kTestFrameBytes ||
      step != kTestStepQuestion)
    return LinkError(socket, ip);
  // The answer carries the question's value back: a question with 7 gets kTestStepAnswer with 7.
  uint8_t answer[kTestFrameBytes];
  (void)BuildTestFrame(answer, sizeof answer, kTestStepAnswer, value);
  if (!zplat::SendAll(fd, answer, sizeof answer)) return LinkError(socket, ip);

  if (IsStopped()) return;  // the link stays recorded; Stop closes it
  const int taken = HandOver(socket);
  if (taken < 0) return;  // Stop came first and closed it
  // The link is no longer recorded, so Stop cannot reach this socket. The callback runs without
  // mu_ and may call the server.
  if (!callback || !callback(sid, taken, ip, port, user)) {
    // Nobody took it: the server still owns it.
    zplat::Socket closing(taken);
    closing.Shutdown();
  }
}

// ---- CTcpService

CTcpService::~CTcpService() {
  // Stop comes first because its shutdowns wake workers from receives that could otherwise last 5
  // or 10 seconds. The module goes last, since the pool's code lives in it.
  if (server_) server_->Stop();
  if (pool_) pool_->Release();
  pool_ = nullptr;
  server_.reset();
  if (kernova_) zplat::FreeModule(kernova_);
}

// A later call retries whatever is still missing. Without Kernova or its function, pool_ stays
// null and the server refuses to start, yet the result is still 1.
int CTcpService::Start() {
  if (!server_) server_ = std::make_unique<CTcpServer>(connected_ip_);
  if (!pool_) {
    if (!kernova_) kernova_ = zplat::LoadModule("Kernova.dll");
    using CreatePoolFn = int32_t (*)(IThreadPool**, int32_t);
    auto create = kernova_
                      ? reinterpret_cast<CreatePoolFn>(zplat::GetProc(kernova_, "THRDA_CreateThreadPool"))
                      : nullptr;
    if (create) (void)create(&pool_, kLinkPoolWorkers);
  }
  char ip[20];
  if (!server_->GetListenAddress(ip, nullptr)) (void)server_->Start(pool_);
  return 1;
}
