#include "tools/tcprelay/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace zvtools {
namespace {

// A client sends each greeting message at once; a silent one is dropped after this long.
constexpr int kGreetWaitMs = 10000;
constexpr size_t kSidLength = 40;
constexpr size_t kSidMessage = 45;
constexpr size_t kControlLineMax = 64;

// Reads exactly n bytes within the wait: the count read.
size_t ReadExact(int fd, uint8_t* buf, size_t n, int wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  size_t got = 0;
  while (got < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t k = recv(fd, buf + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  return got;
}

bool WriteAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(const TcpRelayOptions& options) : options_(options) {}

TcpRelay::~TcpRelay() { Stop(); }

bool TcpRelay::Start(const std::string& ip, uint16_t port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  const int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(a.sin_port);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  watch_thread_ = std::thread([this] { WatchLoop(); });
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TcpRelay::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_.exchange(true)) return;
  }
  stop_cv_.notify_all();
  Wake();
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  if (watch_thread_.joinable()) watch_thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  std::map<uint64_t, std::thread> workers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
    finished_.clear();
  }
  for (auto& [id, t] : workers) t.join();
  std::lock_guard<std::mutex> lk(mu_);
  for (int fd : open_) close(fd);
  open_.clear();
  unproven_.clear();
  unused_.clear();
  waiters_.clear();
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
}

void TcpRelay::Wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

std::string TcpRelay::AllocateSid() { return NewSid(false); }

std::string TcpRelay::HandOutSid() { return NewSid(true); }

std::string TcpRelay::NewSid(bool handed_out) {
  for (;;) {
    uint8_t raw[kSidLength / 2];
    size_t got = 0;
    while (got < sizeof raw) {
      const ssize_t k = getrandom(raw + got, sizeof raw - got, 0);
      if (k > 0) got += static_cast<size_t>(k);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string sid;
    for (uint8_t b : raw) {
      sid += kHex[b >> 4];
      sid += kHex[b & 15];
    }
    std::lock_guard<std::mutex> lk(mu_);
    auto [it, fresh] = sessions_.emplace(sid, Session{});
    if (!fresh) continue;
    if (handed_out) {
      it->second.handed_out = ++next_handed_out_;
      it->second.forget_at =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.partner_wait_ms);
      MarkUnusedLocked(sid, it->second);
    }
    return sid;
  }
}

bool TcpRelay::RegisterSid(const std::string& sid) {
  if (sid.size() != kSidLength) return false;
  std::lock_guard<std::mutex> lk(mu_);
  return sessions_.emplace(sid, Session{}).second;
}

void TcpRelay::MarkUnusedLocked(const std::string& sid, const Session& s) {
  const uint64_t place = s.handed_out;
  unused_.emplace(place, sid);
  // The watcher sleeps until the oldest is due: a new oldest wakes it.
  if (unused_.begin()->first == place) Wake();
  while (unused_.size() > options_.max_unused_ids) {
    sessions_.erase(unused_.begin()->second);
    unused_.erase(unused_.begin());
  }
}

void TcpRelay::ForgetUnusedLocked(std::chrono::steady_clock::time_point now) {
  while (!unused_.empty()) {
    auto s = sessions_.find(unused_.begin()->second);
    if (s != sessions_.end() && s->second.forget_at > now) return;
    if (s != sessions_.end()) sessions_.erase(s);
    unused_.erase(unused_.begin());
  }
}

bool TcpRelay::Track(int fd) {
  std::lock_guard<std::mutex> lk(mu_);
  if (stopping_.load()) {
    close(fd);
    return false;
  }
  if (unproven_.size() >= kMaxUnproven) {
    // The oldest stranger makes room: its worker finds the connection ended and closes it.
    shutdown(unproven_.front(), SHUT_RDWR);
    unproven_.pop_front();
    if (!unproven_cap_logged_)
      std::fprintf(stderr,
                   "tcp_relay: %zu connections have not greeted; closing the oldest for each newcomer\n",
                   kMaxUnproven);
    unproven_cap_logged_ = true;
  } else if (unproven_.size() < kMaxUnproven / 2) {
    unproven_cap_logged_ = false;  // a later flood is told again
  }
  open_.push_back(fd);
  unproven_.push_back(fd);
  return true;
}

bool TcpRelay::ProveLocked(int fd) {
  auto it = std::find(unproven_.begin(), unproven_.end(), fd);
  if (it == unproven_.end()) return false;
  unproven_.erase(it);
  return true;
}

void TcpRelay::Untrack(int fd) {
  std::lock_guard<std::mutex> lk(mu_);
  UntrackLocked(fd);
}

void TcpRelay::UntrackLocked(int fd) {
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  unproven_.erase(std::remove(unproven_.begin(), unproven_.end(), fd), unproven_.end());
  close(fd);
}

void TcpRelay::AcceptLoop() {
  while (!stopping_.load()) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_.load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // descriptors exhausted
      continue;
    }
    // Relayed media frames go out as they come, not held back for a fuller segment.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!Track(fd)) return;
    JoinFinished();
    StartWorker(fd);
  }
}

void TcpRelay::StartWorker(int fd) {
  std::lock_guard<std::mutex> lk(mu_);
  const uint64_t id = ++next_worker_;
  auto slot = workers_.end();
  try {
    slot = workers_.emplace(id, std::thread()).first;
    // The worker reports its end under the lock, so not before it has its place in the map.
    slot->second = std::thread([this, fd, id] {
      Serve(fd);
      std::lock_guard<std::mutex> done(mu_);
      finished_.push_back(id);
    });
  } catch (const std::exception& e) {
    // Threads or memory exhausted: this client is turned away, the others are still served.
    if (slot != workers_.end()) workers_.erase(slot);
    if (!thread_failure_logged_)
      std::fprintf(stderr, "tcp_relay: no thread for a connection (%s); closing it\n", e.what());
    thread_failure_logged_ = true;
    UntrackLocked(fd);
    return;
  }
  thread_failure_logged_ = false;  // a later failure is told again
}

void TcpRelay::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (uint64_t id : finished_) {
      auto it = workers_.find(id);
      if (it == workers_.end()) continue;
      done.push_back(std::move(it->second));
      workers_.erase(it);
    }
    finished_.clear();
  }
  for (auto& t : done) t.join();
}

void TcpRelay::Serve(int fd) {
  uint8_t first = 0;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kGreetWaitMs) <= 0 || recv(fd, &first, 1, MSG_PEEK) != 1) return Untrack(fd);
  if (first == 5) return Greet(fd);
  // A control line.
  std::string line;
  uint8_t c = 0;
  while (line.size() < kControlLineMax && ReadExact(fd, &c, 1, kGreetWaitMs) == 1 && c != '\n')
    line += static_cast<char>(c);
  if (line == "ALLOC") {
    const std::string reply = HandOutSid() + "\n";
    (void)WriteAll(fd, reply.data(), reply.size());
  }
  Untrack(fd);
}

void TcpRelay::Greet(int fd) {
  const auto pause = [this] {
    if (options_.mode != TcpRelayOptions::Mode::kDelay) return;
    std::unique_lock<std::mutex> lk(mu_);
    stop_cv_.wait_for(lk, std::chrono::milliseconds(options_.delay_ms), [this] { return stopping_.load(); });
  };
  uint8_t hello[3];
  if (ReadExact(fd, hello, sizeof hello, kGreetWaitMs) != sizeof hello || hello[0] != 5) return Untrack(fd);
  pause();
  const uint8_t hello_answer[2] = {5, 0};
  if (!WriteAll(fd, hello_answer, sizeof hello_answer)) return Untrack(fd);

  uint8_t msg[kSidMessage];
  const size_t got = ReadExact(fd, msg, sizeof msg, kGreetWaitMs);
  uint8_t status = 1;
  std::string sid;
  if (got == sizeof msg) {
    sid.assign(reinterpret_cast<const char*>(msg + 3), kSidLength);
    std::lock_guard<std::mutex> lk(mu_);
    // An id handed out and not greeted in time is forgotten here too, not only once the watcher
    // gets to run: a greeting after the wait never depends on how soon it does.
    ForgetUnusedLocked(std::chrono::steady_clock::now());
    auto it = sessions_.find(sid);
    status = 2;
    if (options_.mode != TcpRelayOptions::Mode::kRefuse && it != sessions_.end() && it->second.clients < 2) {
      if (!ProveLocked(fd)) return UntrackLocked(fd);  // closed meanwhile to admit a newcomer
      // The place is reserved before the answer goes out; a handed-out id is in use from now.
      if (it->second.clients++ == 0 && it->second.handed_out != 0) unused_.erase(it->second.handed_out);
      status = 0;
    }
  }
  pause();
  const uint8_t answer[5] = {5, status, 0, 0, 0};
  const bool sent = got > 0 && WriteAll(fd, answer, sizeof answer);
  if (status != 0) return Untrack(fd);

  // The answer has gone out before the partner may send anything through.
  int partner = -1;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto s = sessions_.find(sid);
    if (!sent || s == sessions_.end()) {
      // The place is free again; an id that no client holds now is unused again.
      if (s != sessions_.end() && --s->second.clients == 0 && s->second.handed_out != 0)
        MarkUnusedLocked(sid, s->second);
      return UntrackLocked(fd);
    }
    auto w = waiters_.find(sid);
    if (w == waiters_.end()) {
      // The second client's thread takes it from here; meanwhile the watcher closes it when it
      // hangs up or waits too long.
      waiters_[sid] =
          Waiter{fd, std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.partner_wait_ms)};
      Wake();
      return;
    }
    partner = w->second.fd;
    waiters_.erase(w);
  }
  pairings_.fetch_add(1);
  Splice(sid, partner, fd);
}

void TcpRelay::WatchLoop() {
  std::vector<pollfd> fds;
  std::vector<std::string> sids;  // of fds[1...]
  for (;;) {
    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    sids.clear();
    int64_t wait_ms = -1;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopping_.load()) return;
      const auto now = std::chrono::steady_clock::now();
      // A wait given in full would not fit poll's int; waking early only looks again.
      const auto wait_until = [&](std::chrono::steady_clock::time_point until) {
        const int64_t left = std::clamp<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1, 0, 3600 * 1000);
        if (wait_ms < 0 || left < wait_ms) wait_ms = left;
      };
      for (const auto& [sid, w] : waiters_) {
        // Only a hang-up wakes it: what the client sent early stays for its partner.
        fds.push_back(pollfd{w.fd, POLLRDHUP, 0});
        sids.push_back(sid);
        wait_until(w.until);
      }
      // Unused ids are forgotten oldest first, all after the same wait.
      if (!unused_.empty()) {
        const auto s = sessions_.find(unused_.begin()->second);
        wait_until(s == sessions_.end() ? now : s->second.forget_at);
      }
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(wait_ms)) < 0 && errno != EINTR) return;
    uint64_t drained = 0;
    if (fds[0].revents) (void)!read(wake_fd_, &drained, sizeof drained);
    std::lock_guard<std::mutex> lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    ForgetUnusedLocked(now);
    for (size_t i = 0; i < sids.size(); ++i) {
      auto w = waiters_.find(sids[i]);
      // Taken by its partner meanwhile (and maybe its descriptor number reused): not ours.
      if (w == waiters_.end() || w->second.fd != fds[i + 1].fd) continue;
      if (fds[i + 1].revents == 0 && now < w->second.until) continue;
      UntrackLocked(w->second.fd);
      waiters_.erase(w);
      sessions_.erase(sids[i]);
    }
  }
}

void TcpRelay::Splice(const std::string& sid, int a, int b) {
  uint8_t buf[16384];
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  bool open = true;
  uint64_t total = 0;  // through this pairing
  while (open && !stopping_.load()) {
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2 && open; ++i) {
      if (!p[i].revents) continue;
      ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // A cut passes on only the bytes up to the cut, then closes both sides.
      if (n > 0 && options_.mode == TcpRelayOptions::Mode::kCut)
        n = static_cast<ssize_t>(std::min<uint64_t>(static_cast<uint64_t>(n), options_.cut_after - total));
      if (n <= 0 || !WriteAll(p[1 - i].fd, buf, static_cast<size_t>(n))) {
        open = false;
        break;
      }
      copied_.fetch_add(static_cast<uint64_t>(n));
      total += static_cast<uint64_t>(n);
      if (options_.mode == TcpRelayOptions::Mode::kCut && total >= options_.cut_after) open = false;
    }
  }
  shutdown(a, SHUT_RDWR);
  shutdown(b, SHUT_RDWR);
  std::lock_guard<std::mutex> lk(mu_);
  UntrackLocked(a);
  UntrackLocked(b);
  sessions_.erase(sid);  // its pairing is over
}

}  // namespace zvtools
