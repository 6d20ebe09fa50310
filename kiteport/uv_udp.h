// CUVUDP<T>: one UDP socket on a libuv loop for an owner T. It owns the receive buffer, applies
// the first acceptance checks to every datagram and hands it to T::udp_receive(datagram or
// null, size, sender address, flags). T names itself for the records with
// `static constexpr const char kKtpClassName[]`.
//
// The libuv handle lives on the heap and ends in its close callback, so the wrapper may be
// deleted at any time on the loop's thread, even from inside its own receive callback; the
// loop must run afterwards (or be ended with KTP_CloseLoop) for the close to complete.
//
// Once its owner has handled a datagram of a transfer and sent what answers it (KeepPolling),
// the loop keeps polling, without sleeping, for a short while: in a transfer of one block per
// acknowledgement the answer to what the owner sent comes within tens of microseconds, and
// putting the thread to sleep and waking it costs more than that on many machines. Once the time passes
// without a datagram the loop sleeps again. Datagrams from anyone else never start a poll, and
// the records of refused ones go through one rate-limiting gate per socket.
#pragma once

#include <uv.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "kiteport/ktp_log.h"
#include "kiteport/packet_accept.h"
#include "kiteport/uv_loop.h"

template <class T>
class CUVUDP {
 public:
  // Port field value once a bind or a destination succeeded, whatever port that was.
  static constexpr uint16_t kPortMark = 1742;

  // How long the loop polls after a datagram before it sleeps again.
  static constexpr uint64_t kPollNanos = 100'000;

  CUVUDP(T* owner, uv_loop_t* loop) : owner_(owner), loop_(loop) {}
  virtual ~CUVUDP() {
    Close();
    std::free(buffer_);
  }
  CUVUDP(const CUVUDP&) = delete;
  CUVUDP& operator=(const CUVUDP&) = delete;

  [[nodiscard]] int Init() {
    if (handle_) return UV_EALREADY;
    handle_ = new (std::nothrow) uv_udp_t;
    if (!handle_) return UV_ENOMEM;
    const int r = uv_udp_init(loop_, handle_);
    if (r != 0) {
      delete handle_;
      handle_ = nullptr;
      return r;
    }
    handle_->data = this;
    // Without its poll handle the socket still works; the loop then always sleeps.
    poll_ = new (std::nothrow) uv_idle_t;
    if (poll_ && uv_idle_init(loop_, poll_) == 0) {
      poll_->data = this;
      uv_unref(reinterpret_cast<uv_handle_t*>(poll_));  // never keeps the loop alive alone
    } else {
      delete poll_;
      poll_ = nullptr;
    }
    return 0;
  }

  // Binds 0.0.0.0:port, no flags.
  [[nodiscard]] int Bind(uint16_t port) {
    if (!handle_) return UV_EINVAL;
    sockaddr_in addr;
    int r = uv_ip4_addr("0.0.0.0", port, &addr);
    if (r == 0) r = uv_udp_bind(handle_, reinterpret_cast<const sockaddr*>(&addr), 0);
    if (r == 0) port_ = kPortMark;
    return r;
  }

  [[nodiscard]] int SetDestination(const char* ip, uint16_t port) {
    if (!ip) return UV_EINVAL;
    sockaddr_in addr;
    const int r = uv_ip4_addr(ip, port, &addr);
    if (r != 0) return r;
    destination_ = addr;
    port_ = kPortMark;
    return 0;
  }

  [[nodiscard]] int StartReceive() {
    if (!handle_) return UV_EINVAL;
    yield_ = false;
    return uv_udp_recv_start(handle_, &CUVUDP::AllocCb, &CUVUDP::sv_recv_cb);
  }
  int StopReceive() { return handle_ ? uv_udp_recv_stop(handle_) : UV_EINVAL; }

  // Starts closing the socket; queued sends complete with UV_ECANCELED when the loop runs.
  void Close() {
    if (!handle_) return;
    handle_->data = nullptr;
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(handle_)))
      uv_close(reinterpret_cast<uv_handle_t*>(handle_),
               [](uv_handle_t* h) { delete reinterpret_cast<uv_udp_t*>(h); });
    handle_ = nullptr;
    if (poll_) {
      poll_->data = nullptr;
      if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(poll_)))
        uv_close(reinterpret_cast<uv_handle_t*>(poll_),
                 [](uv_handle_t* h) { delete reinterpret_cast<uv_idle_t*>(h); });
      poll_ = nullptr;
    }
  }

  uv_udp_t* GetHandle() const { return handle_; }
  // True while the loop polls instead of sleeping.
  bool Polling() const { return poll_ && uv_is_active(reinterpret_cast<const uv_handle_t*>(poll_)); }
  uint16_t Port() const { return port_; }
  // The owner handled a datagram of a transfer and sent its answer: poll for the next one.
  void KeepPolling() {
    if (!poll_) return;
    poll_until_ = uv_hrtime() + kPollNanos;
    uv_idle_start(poll_, &CUVUDP::OnPoll);
  }
  // The owner refused the datagram it is handling: true when that refusal is to be recorded.
  [[nodiscard]] bool RecordRefusal() {
    static const std::string function =
        kiteport::KTP_WrapperFunction("CUVUDP", T::kKtpClassName, "sv_recv_cb");
    return gate_.Refuse(uv_now(loop_), "UDPSender", function.c_str());
  }
  const sockaddr* Destination() const { return reinterpret_cast<const sockaddr*>(&destination_); }
  uint32_t BufferCapacity() const { return capacity_; }

 private:
  static void AllocCb(uv_handle_t* h, size_t suggested, uv_buf_t* buf) {
    auto* self = static_cast<CUVUDP*>(h->data);
    *buf = uv_buf_init(nullptr, 0);
    if (!self) return;
    // One datagram per wake-up: after a datagram libuv would read again, and in a transfer of
    // one block per acknowledgement that read finds nothing nearly every time, a system call
    // for nothing. No buffer ends libuv's read batch; a datagram that did arrive meanwhile
    // keeps the socket readable, so the loop's next poll returns at once and reads it.
    if (self->yield_) return;
    if (self->capacity_ < suggested) {
      std::free(self->buffer_);
      self->buffer_ = static_cast<char*>(std::calloc(suggested, 1));
      self->capacity_ = self->buffer_ ? static_cast<uint32_t>(suggested) : 0;
    }
    if (self->buffer_) *buf = uv_buf_init(self->buffer_, static_cast<unsigned>(suggested));
  }

  static void sv_recv_cb(uv_udp_t* h, ssize_t nread, const uv_buf_t* buf, const sockaddr* addr,
                         unsigned flags) {
    auto* self = static_cast<CUVUDP*>(h->data);
    if (!self) return;
    if (self->yield_) {
      self->yield_ = false;
      if (nread == UV_ENOBUFS) return;  // the batch ended by AllocCb after a datagram
    }
    if (!self->owner_) return;
    // libuv's note that a read batch drained: no datagram arrived.
    if (nread == 0 && addr == nullptr) return;
    // After a receive error libuv ends the batch by itself.
    self->yield_ = nread >= 0;
    static const std::string function =
        kiteport::KTP_WrapperFunction("CUVUDP", T::kKtpClassName, "sv_recv_cb");
    const auto* data = reinterpret_cast<const uint8_t*>(buf ? buf->base : nullptr);
    bool ok = false;
    {
      kiteport::KtpLogMute quiet;
      ok = kiteport::KTP_CheckDatagram(data, nread, function.c_str());
    }
    if (ok) {
      self->owner_->udp_receive(data, static_cast<size_t>(nread), addr, flags);  // may delete this wrapper
      return;
    }
    const bool record = self->gate_.Refuse(uv_now(self->loop_), "UDPSender", function.c_str());
    if (record) (void)kiteport::KTP_CheckDatagram(data, nread, function.c_str());  // now with its record
    kiteport::KtpLogMute quiet(!record);
    self->owner_->udp_receive(nullptr, 0, addr, flags);
  }

  // Runs on every turn of the loop while polling; the loop does not sleep meanwhile.
  static void OnPoll(uv_idle_t* h) {
    auto* self = static_cast<CUVUDP*>(h->data);
    if (!self || uv_hrtime() >= self->poll_until_) uv_idle_stop(h);
  }

  T* owner_;
  uv_loop_t* loop_;
  uv_udp_t* handle_ = nullptr;
  uv_idle_t* poll_ = nullptr;
  uint64_t poll_until_ = 0;  // uv_hrtime() until which the loop polls
  uint16_t port_ = 0;
  char* buffer_ = nullptr;
  uint32_t capacity_ = 0;
  bool yield_ = false;  // a datagram was handed on in this read batch
  kiteport::KtpRefusalGate gate_;
  sockaddr_in destination_{};
};
