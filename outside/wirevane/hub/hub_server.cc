#include "outside/wirevane/hub/hub_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "wirevane/wirevane_harness.h"

namespace wirevane {
namespace {

// How long a relay server may take to hand out a pairing.
constexpr int64_t kRelayWaitMs = 5000;
// Relay requests of one host waiting for the relay server at a time. A host asks one per session
// whose direct channels failed, a conference's host one per such member, and each ends within
// kRelayWaitMs; more at once from one host are refused as failed relays.
constexpr size_t kMaxRelaysPerHost = 8;
// Relay requests of all hosts together: each holds a descriptor for up to kRelayWaitMs, and the
// hosts need theirs; this keeps three quarters of the usual limit of 1024 for them.
constexpr size_t kMaxRelaysInAll = 256;
// Bytes queued for a host that does not read; beyond this it is dropped.
constexpr size_t kMaxQueuedOut = 16u << 20;
// A failed accept other than a vanished connection (descriptors or memory exhausted) leaves the
// listener out of the poll for a while, starting at the first value and doubling up to the
// second, so the loop does not spin while the condition lasts; the hosts are served meanwhile.
constexpr int64_t kAcceptBackoffFirstMs = 50;
constexpr int64_t kAcceptBackoffLastMs = 100;
static_assert(kAcceptBackoffFirstMs <= kAcceptBackoffLastMs);
// Requests waiting for an answer; beyond this the oldest is forgotten (its caller gets none).
constexpr size_t kMaxOpen = 65536;
constexpr size_t kRelaySidLength = 40;
// What one host's socket gives in one turn of the loop at most, parsed before the next host is
// read: a host that never stops sending holds the others up by this much, not until it stops.
constexpr size_t kReadChunk = 64 * 1024;

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Log(const std::string& text) { std::fprintf(stderr, "wirevane_hub: %s\n", text.c_str()); }

std::string Narrow(const std::u16string& id) {
  std::string out;
  for (char16_t c : id) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

bool IsRelaySid(const std::string& s) {
  if (s.size() != kRelaySidLength) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void PutText16(char16_t* out, size_t units, const std::string& text) {
  for (size_t i = 0; i + 1 < units && i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
}

}  // namespace

HubServer::HubServer(std::string socket_path, sockaddr_in relay, bool has_relay)
    : path_(std::move(socket_path)), relay_(relay), has_relay_(has_relay) {}

HubServer::~HubServer() {
  for (auto& [key, c] : clients_) close(c.fd);
  for (RelayJob& job : relays_) close(job.fd);
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(path_.c_str());
  }
}

bool HubServer::Listen() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.empty() || path_.size() >= sizeof addr.sun_path) {
    Log("socket path empty or too long");
    return false;
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0) {
    Log(path_ + ": " + std::strerror(errno));
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  return true;
}

void HubServer::Run(int stop_fd) {
  std::vector<pollfd> fds;
  std::vector<uint64_t> keys;
  for (;;) {
    fds.clear();
    keys.clear();
    int64_t wait = -1;
    const int64_t now = NowMs();
    fds.push_back({stop_fd, POLLIN, 0});
    // While accepts back off the listener keeps its place, with a descriptor poll skips.
    const bool accepting = now >= accept_resume_ms_;
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    if (!accepting) wait = accept_resume_ms_ - now;
    for (auto& [key, c] : clients_) {
      fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      keys.push_back(key);
    }
    for (RelayJob& job : relays_) {
      fds.push_back({job.fd, static_cast<short>(job.sent ? POLLIN : POLLOUT), 0});
      const int64_t left = job.deadline_ms > now ? job.deadline_ms - now : 0;
      if (wait < 0 || left < wait) wait = left;
    }
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(wait));
    if (ready < 0) {
      if (errno == EINTR) continue;
      Log(std::string("poll: ") + std::strerror(errno));
      return;
    }
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) Accept();
    for (size_t i = 0; i < keys.size(); ++i) {
      const short ev = fds[2 + i].revents;
      auto it = clients_.find(keys[i]);
      if (it == clients_.end() || ev == 0) continue;
      if ((ev & POLLOUT) && (!Flush(&it->second) || (it->second.close_after_flush && it->second.out.empty()))) {
        Drop(keys[i], nullptr);
        continue;
      }
      if ((ev & (POLLIN | POLLHUP | POLLERR)) && !ReadFrom(keys[i])) Drop(keys[i], nullptr);
    }
    // Relay jobs: step those that are ready or late. Jobs added while handling the hosts above
    // had no poll entry this round and wait for the next.
    const size_t base = 2 + keys.size();
    std::vector<short> relay_events(relays_.size(), -1);
    for (size_t i = 0; base + i < fds.size() && i < relay_events.size(); ++i) relay_events[i] = fds[base + i].revents;
    const int64_t after = NowMs();
    std::deque<RelayJob> running;
    for (size_t i = 0; i < relays_.size(); ++i) {
      RelayJob& job = relays_[i];
      bool done = false;
      if (relay_events[i] > 0) {
        done = StepRelay(&job, relay_events[i]);
      } else if (relay_events[i] == 0 && after >= job.deadline_ms) {
        Log("relay server did not answer in time");
        FinishRelay(&job, std::string());
        done = true;
      }
      if (done)
        close(job.fd);
      else
        running.push_back(std::move(job));
    }
    relays_ = std::move(running);
  }
}

void HubServer::Accept() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (accept_backoff_ms_ == 0) {
        Log(std::string("accept: ") + std::strerror(errno) + "; waiting before the next");
        accept_backoff_ms_ = kAcceptBackoffFirstMs;
      } else {
        accept_backoff_ms_ = std::min(accept_backoff_ms_ * 2, kAcceptBackoffLastMs);
      }
      accept_resume_ms_ = NowMs() + accept_backoff_ms_;
      return;
    }
    accept_backoff_ms_ = 0;  // a later failure is told again
    if (unwelcomed_.size() >= kMaxUnwelcomedHosts) {
      if (!unwelcomed_cap_logged_) Log("too many hosts without hello; closing the oldest for each newcomer");
      unwelcomed_cap_logged_ = true;
      Drop(*unwelcomed_.begin(), nullptr);
    } else if (unwelcomed_.size() < kMaxUnwelcomedHosts / 2) {
      unwelcomed_cap_logged_ = false;  // a later flood is told again
    }
    Client c;
    c.fd = fd;
    clients_.emplace(++next_key_, std::move(c));
    unwelcomed_.insert(next_key_);
  }
}

bool HubServer::ReadFrom(uint64_t key) {
  Client* c = &clients_.at(key);
  char buf[kReadChunk];
  ssize_t n;
  do {
    n = recv(c->fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) return false;  // closed or failed
  c->in.append(buf, static_cast<size_t>(n));
  size_t at = 0;
  while (c->in.size() - at >= 4) {
    const auto* p = reinterpret_cast<const uint8_t*>(c->in.data() + at);
    const uint32_t len = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    if (len > kMaxFrameBody) {
      Drop(key, "frame too long");
      return true;
    }
    if (c->in.size() - at - 4 < len) break;
    Frame f;
    if (!ParseFrame(p + 4, len, &f)) {
      Drop(key, "malformed frame");
      return true;
    }
    at += 4 + len;
    if (!Handle(key, std::move(f))) {
      Drop(key, "unexpected frame");
      return true;
    }
    auto it = clients_.find(key);
    if (it == clients_.end()) return true;
    c = &it->second;
  }
  c->in.erase(0, at);
  return true;
}

bool HubServer::Flush(Client* c) {
  while (!c->out.empty()) {
    const ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    c->out.erase(0, static_cast<size_t>(n));
  }
  return true;
}

bool HubServer::Handle(uint64_t key, Frame&& f) {
  Client& c = clients_.at(key);
  if (c.id.empty()) {
    if (f.type != FrameType::kHello) return false;
    Frame welcome;
    welcome.type = FrameType::kWelcome;
    if (by_id_.count(f.id)) {
      Log("user id taken: " + Narrow(f.id));
      welcome.status = 1;
      c.close_after_flush = true;
      Queue(key, welcome);
      return true;
    }
    c.id = f.id;
    by_id_[f.id] = key;
    unwelcomed_.erase(key);
    Queue(key, welcome);
    return true;
  }
  switch (f.type) {
    case FrameType::kSend:
      HandleSend(key, std::move(f));
      return true;
    case FrameType::kRelay:
      StartRelay(key, f);
      return true;
    case FrameType::kAnswer:
      HandleAnswer(key, f);
      return true;
    default:
      return false;
  }
}

void HubServer::HandleSend(uint64_t key, Frame&& f) {
  const int at = RecipientOffsetFor(f.entry);
  const std::u16string recipient_id = IdAt(f.record, static_cast<size_t>(at));
  auto to = by_id_.find(recipient_id);
  if (to == by_id_.end()) return Result(key, f.request, WRVH_RESULT_UNREACHABLE);
  const uint64_t recipient = to->second;
  const std::u16string sender_id = clients_.at(key).id;
  // The reader finds the sender where it reads its peer, and itself in the other field.
  PutIdAt(&f.record, static_cast<size_t>(at), sender_id);
  PutIdAt(&f.record, at == 0 ? 200 : 0, recipient_id);
  Frame d;
  d.type = FrameType::kDeliver;
  d.entry = f.entry;
  d.id = sender_id;
  d.record = std::move(f.record);
  d.parts = std::move(f.parts);
  const bool answered = f.entry == WRVH_SEND_TMINFO || f.entry == WRVH_ACTIVE_CHANNEL;
  if (answered) {
    if (open_.size() >= kMaxOpen) open_.erase(open_.begin());
    d.answer_id = ++next_answer_id_;
    open_[d.answer_id] = Open{key, f.request, f.entry, recipient};
  }
  Queue(recipient, d);
  if (!answered) Result(key, f.request, 0);
}

void HubServer::HandleAnswer(uint64_t key, const Frame& f) {
  auto it = open_.find(f.answer_id);
  if (it == open_.end() || it->second.recipient != key) return;  // not this host's to answer
  const Open o = it->second;
  open_.erase(it);
  int32_t result = f.result;
  if (o.entry == WRVH_ACTIVE_CHANNEL && result != 0 && f.has_detail && f.reason == kIQRefusalReason)
    result = kIQRefusalReason;
  Result(o.origin, o.request, result);
}

void HubServer::StartRelay(uint64_t key, const Frame& f) {
  if (!has_relay_) return Result(key, f.request, WRVH_RESULT_RELAY_FAILED);
  size_t own = 0;
  for (const RelayJob& job : relays_) own += job.origin == key ? 1 : 0;
  if (own >= kMaxRelaysPerHost || relays_.size() >= kMaxRelaysInAll) {
    Client& c = clients_.at(key);
    if (!c.relay_refusal_logged) Log("too many relay requests, refusing more: " + Narrow(c.id));
    c.relay_refusal_logged = true;
    return Result(key, f.request, WRVH_RESULT_RELAY_FAILED);
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Result(key, f.request, WRVH_RESULT_RELAY_FAILED);
  const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&relay_), sizeof relay_);
  if (rc != 0 && errno != EINPROGRESS) {
    Log(std::string("relay server: ") + std::strerror(errno));
    close(fd);
    return Result(key, f.request, WRVH_RESULT_RELAY_FAILED);
  }
  RelayJob job;
  job.fd = fd;
  job.origin = key;
  job.request = f.request;
  job.relay_request = f.record;
  job.deadline_ms = NowMs() + kRelayWaitMs;
  relays_.push_back(std::move(job));
}

bool HubServer::StepRelay(RelayJob* job, short revents) {
  if (!job->sent) {
    int err = 0;
    socklen_t len = sizeof err;
    static const char kAlloc[] = "ALLOC\n";
    if ((revents & (POLLERR | POLLHUP)) || getsockopt(job->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0 ||
        send(job->fd, kAlloc, sizeof kAlloc - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kAlloc - 1)) {
      Log("relay server unreachable");
      FinishRelay(job, std::string());
      return true;
    }
    job->sent = true;
    return false;
  }
  char buf[128];
  const ssize_t n = recv(job->fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n > 0) job->in.append(buf, static_cast<size_t>(n));
  const size_t nl = job->in.find('\n');
  if (nl == std::string::npos && n > 0 && job->in.size() <= kRelaySidLength) return false;
  const std::string sid = nl == std::string::npos ? std::string() : job->in.substr(0, nl);
  if (!IsRelaySid(sid)) Log("relay server gave no relay session id");
  FinishRelay(job, IsRelaySid(sid) ? sid : std::string());
  return true;
}

void HubServer::FinishRelay(RelayJob* job, const std::string& sid) {
  if (!clients_.count(job->origin)) return;
  if (sid.empty()) return Result(job->origin, job->request, WRVH_RESULT_RELAY_FAILED);
  WRVS_MEDIA_RELAYRESULT r{};
  WRVS_MEDIA_RELAYREQUEST req{};
  std::memcpy(&req, job->relay_request.data(), sizeof req);
  std::memcpy(r.session_id, req.session_id, sizeof r.session_id);
  r.session_id[kIdUnits - 1] = 0;
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &relay_.sin_addr, host, sizeof host);
  PutText16(r.address, sizeof r.address / 2, host);
  r.port = ntohs(relay_.sin_port);
  PutText16(r.transports, sizeof r.transports / 2, "tcp");
  PutText16(r.relay_sid, sizeof r.relay_sid / 2, sid);
  Result(job->origin, job->request, 0, Bytes(reinterpret_cast<const char*>(&r), sizeof r));
}

void HubServer::Queue(uint64_t key, const Frame& f) {
  auto it = clients_.find(key);
  if (it == clients_.end()) return;
  Client& c = it->second;
  c.out += EncodeFrame(f);
  // Written right away where the socket takes it; the rest waits for POLLOUT.
  if (!Flush(&c)) return Drop(key, "write failed");
  if (c.close_after_flush && c.out.empty()) return Drop(key, nullptr);
  if (c.out.size() > kMaxQueuedOut) Drop(key, "not reading");
}

void HubServer::Result(uint64_t key, uint64_t request, int32_t result, Bytes data) {
  Frame f;
  f.type = FrameType::kResult;
  f.request = request;
  f.result = result;
  f.data = std::move(data);
  Queue(key, f);
}

void HubServer::Drop(uint64_t key, const char* why) {
  auto it = clients_.find(key);
  if (it == clients_.end()) return;
  if (why) Log(std::string(why) + (it->second.id.empty() ? "" : ": " + Narrow(it->second.id)));
  auto reg = by_id_.find(it->second.id);
  if (reg != by_id_.end() && reg->second == key) by_id_.erase(reg);
  for (auto o = open_.begin(); o != open_.end();)
    o = (o->second.origin == key || o->second.recipient == key) ? open_.erase(o) : std::next(o);
  close(it->second.fd);
  clients_.erase(it);
  unwelcomed_.erase(key);
  // A relay job of a host that left still runs to its end; its answer then goes nowhere.
}

}  // namespace wirevane
