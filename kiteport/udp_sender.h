// UDPSender<T>: sends on an owner's UDP handle. Each send carries one encrypted datagram, kept
// alive with its context until the loop reports the completion, which goes to a member of the
// owner (OnSendComplete(sender, context, status) by default). An owner that goes away while
// sends are pending detaches the sender instead of deleting it; the sender then deletes itself
// at the completion that brings the pending count back to 0.
#pragma once

#include <netinet/in.h>
#include <uv.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "corelet.h"
#include "kiteport/ktp_log.h"
#include "kiteport/packet_crypt.h"
#include "kiteport/uv_loop.h"

template <class T>
class UDPSender {
 public:
  using Completion = void (T::*)(UDPSender*, void* context, int status);

  UDPSender(T* owner, uv_udp_t* handle, Completion completion = &T::OnSendComplete)
      : owner_(owner), handle_(handle), completion_(completion) {}
  ~UDPSender() {
    static const std::string function = KTP_WrapperFunction("UDPSender", T::kKtpClassName, "~UDPSender");
    KTP_LOG("UDPSender", function.c_str(), kKtpCategory, "~UDPSender");
  }
  UDPSender(const UDPSender&) = delete;
  UDPSender& operator=(const UDPSender&) = delete;

  // Encrypts the packet (its crc set) with the receiver's codec and sends the datagram; the
  // packet stays with the caller. 0, the loop's error, or -1 when encryption failed.
  int Send2(uint8_t* packet, IAES* codec, const sockaddr* destination, void* context) {
    return EncryptAndSend(KTP_Encrypt(packet, codec), packet, destination, context);
  }

  // Send2 of a packet whose crc the caller has just set from its current bytes.
  int Send2Sealed(uint8_t* packet, IAES* codec, const sockaddr* destination, void* context) {
    return EncryptAndSend(KTP_EncryptSealed(packet, codec), packet, destination, context);
  }

  // Sends a malloc'd buffer unchanged and takes it over: it is freed at the completion, or at
  // once when the send is refused (then nothing counts as pending and the error is returned).
  int Send(uint8_t* buffer, int32_t length, void* context, const sockaddr* destination) {
    const bool family_ok =
        destination && (destination->sa_family == AF_INET || destination->sa_family == AF_INET6);
    const bool handle_ok = handle_ && handle_->type == UV_UDP &&
                           !uv_is_closing(reinterpret_cast<const uv_handle_t*>(handle_));
    auto* send = (family_ok && handle_ok && buffer && length > 0) ? new (std::nothrow) SendContext : nullptr;
    if (!send) {
      std::free(buffer);
      return family_ok && handle_ok && buffer && length > 0 ? UV_ENOMEM : UV_EINVAL;
    }
    send->sender = this;
    send->context = context;
    send->datagram = buffer;
    send->request.data = send;
    const uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(buffer), static_cast<unsigned>(length));
    const int r = uv_udp_send(&send->request, handle_, &buf, 1, destination, &UDPSender::OnSent);
    if (r != 0) {
      std::free(buffer);
      delete send;
      return r;
    }
    ++pending_;
    return 0;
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
  int EncryptAndSend(uint8_t* datagram, uint8_t* packet, const sockaddr* destination, void* context) {
    if (!datagram) {
      static const std::string function = KTP_WrapperFunction("UDPSender", T::kKtpClassName, "Send2");
      KTP_LOG("UDPSender", function.c_str(), kKtpCategory, "Encrypt header failed");
      return -1;
    }
    return Send(datagram, KTP_Calculate_DataSize(packet), context, destination);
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
    if (!sender) return;
    --sender->pending_;
    if (sender->owner_ && sender->completion_) {
      (sender->owner_->*(sender->completion_))(sender, context, status);
    } else if (!sender->owner_ && sender->pending_ == 0) {
      delete sender;
    }
  }

  T* owner_;
  uv_udp_t* handle_;
  Completion completion_;
  int32_t pending_ = 0;
};
