/*
 * Keeps a host's connection to the hub: it says hello over a Unix-domain socket, waits for the
 * welcome, then hands incoming frames to a callback on a reader thread. Connect does the handshake
 * on the caller's thread and starts the reader only once the hub has accepted the id. Senders
 * share the descriptor with the reader but take turns under a mutex, so frames don't interleave.
 * Disconnect must run on another thread than the callbacks, since it joins the reader.
 */
#include "outside/wirevane/hub_link.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/logbind.h"

namespace wirevane {
namespace {

// How long Connect waits for the hub's welcome: the hub answers a hello at once, so this only
// bounds a hub that hangs.
constexpr int kWelcomeWaitMs = 5000;
// Level of the log records about the link.
constexpr int kLogLevelError = 2;

bool ReadExact(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    const ssize_t got = recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A stream socket may take only part of a frame: if 4 of 10 bytes go out, the next send starts at
// offset 4. MSG_NOSIGNAL turns a closed peer into false instead of SIGPIPE.
bool WriteAll(int fd, const Bytes& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t put = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

// Gives 1 for a whole body (possibly empty), 0 when the peer closed between frames, and -1 for an
// error, an oversized length or a close inside a frame.
int ReadFrameBody(int fd, Bytes* body) {
  uint8_t head[4];
  size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = recv(fd, head + got, sizeof head - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && got == 0) return 0;
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  // Little-endian: bytes 44, 1, 0, 0 give 44 + 256 = 300. It is checked before the body is
  // allocated.
  const uint32_t len = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<uint32_t>(head[3]) << 24);
  if (len > kMaxFrameBody) return -1;
  body->assign(len, '\0');
  return ReadExact(fd, body->data(), len) ? 1 : -1;
}

int HubLink::Connect(const std::string& path, const std::u16string& id, FrameSink on_frame, LostSink on_lost,
                     std::string* error) {
  Disconnect();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    *error = "hub socket path empty or too long";
    return 1;
  }
  if (id.empty() || id.size() >= kIdUnits) {
    *error = "user id empty or too long";
    return 1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return 1;
  }
  int rc;
  do rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    *error = "connect " + path + ": " + std::strerror(errno);
    close(fd);
    return 1;
  }
  Frame hello;
  hello.type = FrameType::kHello;
  hello.id = id;
  Bytes body;
  Frame welcome;
  const bool sent = WriteAll(fd, EncodeFrame(hello));
  pollfd p{fd, POLLIN, 0};
  int ready = 0;
  if (sent) {
    do ready = poll(&p, 1, kWelcomeWaitMs);
    while (ready < 0 && errno == EINTR);
  }
  if (!sent || ready <= 0 || ReadFrameBody(fd, &body) != 1 ||
      !ParseFrame(reinterpret_cast<const uint8_t*>(body.data()), body.size(), &welcome) ||
      welcome.type != FrameType::kWelcome || welcome.status != 0) {
    *error = welcome.type == FrameType::kWelcome && welcome.status != 0 ? "the hub refused the user id"
                                                                        : "no welcome from the hub";
    close(fd);
    return 1;
  }
  fd_ = fd;
  closing_ = false;
  connected_ = true;
  // Started last: the loop reads fd_ at once, and if the hub left immediately, setting connected_
  // afterwards would undo the loop's false.
  reader_ = std::thread([this, on_frame = std::move(on_frame), on_lost = std::move(on_lost)] {
    ReadLoop(on_frame, on_lost);
  });
  return 0;
}

bool HubLink::Send(const Frame& frame) {
  const Bytes bytes = EncodeFrame(frame);
  zplat::MutexLock hold(&write_mu_);
  if (!connected_ || fd_ < 0) return false;
  return WriteAll(fd_, bytes);
}

void HubLink::Disconnect() {
  if (!reader_.joinable()) return;
  closing_ = true;
  // Done before taking write_mu_, so a Send blocked on a full socket fails and releases it.
  shutdown(fd_, SHUT_RDWR);  // wakes the reader
  reader_.join();
  // Keeps the descriptor from being closed, and its number reused, in the middle of a Send.
  zplat::MutexLock hold(&write_mu_);
  close(fd_);
  fd_ = -1;
  connected_ = false;
}

void HubLink::ReadLoop(FrameSink on_frame, LostSink on_lost) {
  Bytes body;
  while (ReadFrameBody(fd_, &body) == 1) {
    Frame frame;
    if (ParseFrame(reinterpret_cast<const uint8_t*>(body.data()), body.size(), &frame))
      on_frame(std::move(frame));
    else
      (void)zplat::LogByNameA("Wirevane", "malformed frame from the hub dropped", kLogLevelError);
  }
  connected_ = false;
  // A loss is reported only when Disconnect did not cause it.
  if (!closing_) on_lost();
}

}  // namespace wirevane
