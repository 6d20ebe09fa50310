// What a serving session needs of the file server that made it: the loop and the socket it
// sends on, its silence limit, and where it reports that it has finished. Everything runs on
// the server's loop thread.
#pragma once

#include <uv.h>

#include <cstdint>

class CUDPClientSession;

namespace kiteport {

class IServingSessionOwner {
 public:
  virtual uv_loop_t* GetLoop() = 0;
  virtual uv_udp_t* GetUDPHandle() = 0;
  // Silence after which a session fails: no packet received and no send completed.
  virtual uint64_t GetSessionTimeout() const = 0;
  // The session has finished, either way; the owner deletes it later, never from inside one of
  // the session's own callbacks.
  virtual void OnSessionFinished(CUDPClientSession* session) = 0;

 protected:
  ~IServingSessionOwner() = default;
};

}  // namespace kiteport
