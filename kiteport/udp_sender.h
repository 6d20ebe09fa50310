// UDPSender<T>: sends on an owner's UDP handle. Each send carries one encrypted datagram, kept
// alive with its context until the loop reports the completion, which goes to a member of the
// owner (OnSendComplete(sender, context, status) by default). An owner that goes away while
// sends are pending detaches the sender instead of deleting it; the sender then deletes itself
// at the completion that brings the pending count back to 0.
//
// A datagram the socket takes at once goes out synchronously (no request, no write watcher to
// arm and disarm); its completion is still reported on a later turn of the loop, before the
// loop next waits, as a queued send's would be. Only when the socket is busy is it queued, and
// only then does it need a block of its own: packets are encrypted into one buffer the sender
// reuses.
#pragma once

#include <netinet/in.h>
#include <uv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "corelet.h"
#include "kiteport/ktp_log.h"
#include "kiteport/packet_crypt.h"
#include "kiteport/protocol.h"
#include "kiteport/uv_loop.h"

template <class T>
class UDPSender final : public kiteport::KtpLoopCloser {
 public:
  using Completion = void (T::*)(UDPSender*, void* context, int status);

  UDPSender(T* owner, uv_udp_t* handle, Completion completion = &T::OnSendComplete)
      : owner_(owner), handle_(handle), completion_(completion) {}
  ~UDPSender() {
    CloseFlush();
    if (alive_) *alive_ = false;
    static const std::string function =
        kiteport::KTP_WrapperFunction("UDPSender", T::kKtpClassName, "~UDPSender");
    KTP_LOG("UDPSender", function.c_str(), kiteport::kKtpCategory, "~UDPSender");
  }
  UDPSender(const UDPSender&) = delete;
  UDPSender& operator=(const UDPSender&) = delete;

  // Encrypts the packet (its crc set) with the receiver's codec and sends the datagram; the
  // packet stays with the caller. 0, the loop's error, or -1 when encryption failed.
  [[nodiscard]] int Send2(uint8_t* packet, IAES* codec, const sockaddr* destination, void* context) {
    return EncryptAndSend(packet, codec, true, destination, context);
  }

  // Send2 of a packet whose crc the caller has just set from its current bytes.
  [[nodiscard]] int Send2Sealed(uint8_t* packet, IAES* codec, const sockaddr* destination, void* context) {
    return EncryptAndSend(packet, codec, false, destination, context);
  }

  // Sends a malloc'd buffer unchanged and takes it over: it is freed at the completion, or at
  // once when the send is refused (then nothing counts as pending and the error is returned).
  [[nodiscard]] int Send(uint8_t* buffer, int32_t length, void* context, const sockaddr* destination) {
    if (!buffer) return Dispatch(nullptr, 0, nullptr, context, destination);
    return Dispatch(buffer, length, buffer, context, destination);
  }

  // Sends a datagram that stays the caller's, as Send does; it is copied only when the socket
  // cannot take it at once.
  [[nodiscard]] int SendCopy(const uint8_t* datagram, int32_t length, void* context, const sockaddr* destination) {
    return Dispatch(datagram, length, nullptr, context, destination);
  }

  int32_t GetPending() const { return pending_; }
  void Detach() {
    owner_ = nullptr;
    completion_ = nullptr;
  }
  // What an owner does when it goes away: delete when nothing is in flight, else detach.
  void Release() {
    if (pending_ > 0)
      Detach();
    else
      delete this;
  }

 private:
  // The loop is closing: what was sent synchronously completes now, then the handle closes.
  void OnLoopClosing() override {
    loop_closing_ = true;
    CloseFlush();
    DeliverDeferred();
  }

  // The handle that reports synchronous sends; false when there is none (the loop is closing,
  // or no memory), and then every send is queued.
  bool FlushReady() {
    if (loop_closing_) return false;
    if (!flush_) {
      flush_ = new (std::nothrow) uv_prepare_t;
      if (!flush_) return false;
      if (uv_prepare_init(handle_->loop, flush_) != 0) {
        delete flush_;
        flush_ = nullptr;
        return false;
      }
      flush_->data = static_cast<kiteport::KtpLoopCloser*>(this);
    }
    return true;
  }

  static void OnFlush(uv_prepare_t* h) {
    auto* sender = static_cast<UDPSender*>(static_cast<kiteport::KtpLoopCloser*>(h->data));
    if (!sender) return;
    uv_prepare_stop(h);
    sender->DeliverDeferred();
  }

  // Reports the deferred completions in order, also those queued by a completion member; the
  // sender may be deleted by any of them. The two lists trade places and keep their memory.
  void DeliverDeferred() {
    bool alive = true;
    alive_ = &alive;
    while (!deferred_.empty()) {
      delivering_.swap(deferred_);
      for (size_t i = 0; i < delivering_.size(); ++i) {
        Complete(this, delivering_[i], 0);
        if (!alive) return;  // nothing of the sender may be touched any more
      }
      delivering_.clear();
    }
    alive_ = nullptr;
    if (flush_) uv_prepare_stop(flush_);
  }

  void CloseFlush() {
    if (!flush_) return;
    flush_->data = nullptr;
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(flush_)))
      uv_close(reinterpret_cast<uv_handle_t*>(flush_), [](uv_handle_t* h) { delete reinterpret_cast<uv_prepare_t*>(h); });
    flush_ = nullptr;
  }

  // One completion: the pending count drops, then the owner hears of it; a detached sender
  // deletes itself at its last.
  static void Complete(UDPSender* sender, void* context, int status) {
    --sender->pending_;
    T* const owner = sender->owner_;
    const Completion completion = sender->completion_;
    if (owner != nullptr && completion != nullptr) {
      (owner->*completion)(sender, context, status);
    } else if (owner == nullptr && sender->pending_ == 0) {
      delete sender;
    }
  }

  // data: the datagram; owned: the same block when the send takes it over (freed here or at
  // the completion), null when it stays the caller's.
  int Dispatch(const uint8_t* data, int32_t length, uint8_t* owned, void* context, const sockaddr* destination) {
    const bool family_ok =
        destination && (destination->sa_family == AF_INET || destination->sa_family == AF_INET6);
    const bool handle_ok = handle_ && handle_->type == UV_UDP &&
                           !uv_is_closing(reinterpret_cast<const uv_handle_t*>(handle_));
    if (!family_ok || !handle_ok || !data || length <= 0) {
      std::free(owned);
      return UV_EINVAL;
    }
    uv_buf_t buf = uv_buf_init(const_cast<char*>(reinterpret_cast<const char*>(data)), static_cast<unsigned>(length));
    if (FlushReady() && uv_udp_try_send(handle_, &buf, 1, destination) == length) {
      std::free(owned);
      deferred_.push_back(context);
      uv_prepare_start(flush_, &UDPSender::OnFlush);  // no-op when it runs already
      ++pending_;
      return 0;
    }
    // Busy, refused or failed: the queued send reports the outcome as it always did, and
    // needs the datagram until then.
    if (!owned) {
      owned = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
      if (!owned) return UV_ENOMEM;
      std::memcpy(owned, data, static_cast<size_t>(length));
      buf.base = reinterpret_cast<char*>(owned);
    }
    auto* send = new (std::nothrow) SendContext;
    if (!send) {
      std::free(owned);
      return UV_ENOMEM;
    }
    send->sender = this;
    send->context = context;
    send->datagram = owned;
    send->request.data = send;
    const int r = uv_udp_send(&send->request, handle_, &buf, 1, destination, &UDPSender::OnSent);
    if (r != 0) {
      std::free(owned);
      delete send;
      return r;
    }
    ++pending_;
    return 0;
  }

  int EncryptAndSend(uint8_t* packet, IAES* codec, bool check_crc, const sockaddr* destination, void* context) {
    int32_t length = 0;
    kiteport::KTP_FitDatagramBuffer(scratch_, packet);
    if (check_crc)
      length = kiteport::KTP_EncryptInto(packet, codec, scratch_.data(), scratch_.size());
    else
      length = kiteport::KTP_EncryptSealedInto(packet, codec, scratch_.data(), scratch_.size());
    if (length <= 0) {
      static const std::string function =
          kiteport::KTP_WrapperFunction("UDPSender", T::kKtpClassName, "Send2");
      KTP_LOG("UDPSender", function.c_str(), kiteport::kKtpCategory, "Encrypt header failed");
      return -1;
    }
    return SendCopy(scratch_.data(), length, context, destination);
  }

  struct SendContext {
    uv_udp_send_t request;
    UDPSender* sender;
    void* context;
    uint8_t* datagram;
  };

  static void OnSent(uv_udp_send_t* request, int status) {
    auto* send = static_cast<SendContext*>(request->data);
    UDPSender* sender = send->sender;
    void* context = send->context;
    std::free(send->datagram);
    delete send;
    if (sender) Complete(sender, context, status);
  }

  T* owner_;
  uv_udp_t* handle_;
  Completion completion_;
  int32_t pending_ = 0;
  uv_prepare_t* flush_ = nullptr;  // delivers deferred_ before the loop next waits
  std::vector<void*> deferred_;    // contexts of datagrams sent synchronously
  std::vector<void*> delivering_;  // the ones whose completions are being reported
  bool* alive_ = nullptr;          // set while deferred completions are being delivered
  bool loop_closing_ = false;
  std::vector<uint8_t> scratch_;   // the datagram being sent, reused for every packet
};
