// The session library's connection to its hub: one Unix-domain stream socket, written by the
// calling threads (one frame at a time) and read by one reader thread that hands each parsed
// frame to the sink.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "outside/wirevane/hub_wire.h"
#include "platform/mutex.h"

namespace wirevane {

class HubLink {
 public:
  using FrameSink = std::function<void(Frame&&)>;
  using LostSink = std::function<void()>;

  HubLink() = default;
  ~HubLink() { Disconnect(); }
  HubLink(const HubLink&) = delete;
  HubLink& operator=(const HubLink&) = delete;

  // Connects to the hub at `path` and registers `id`; on success starts the reader, which calls
  // `on_frame` for every frame and `on_lost` once when the hub goes away (not after Disconnect).
  // 0, or a log text's worth of reason in `error` and non-zero.
  int Connect(const std::string& path, const std::u16string& id, FrameSink on_frame, LostSink on_lost,
              std::string* error);
  // Writes one frame; false when not connected or the write failed.
  bool Send(const Frame& frame);
  // Closes the connection and waits for the reader to end.
  void Disconnect();
  bool connected() const { return connected_.load(); }

 private:
  void ReadLoop(FrameSink on_frame, LostSink on_lost);

  zplat::Mutex write_mu_;
  int fd_ = -1;  // set before the reader starts, cleared after it ended
  std::atomic<bool> connected_{false};
  std::atomic<bool> closing_{false};
  std::thread reader_;
};

// Reads one whole frame body from a blocking stream socket: 1 a frame, 0 the end of the stream,
// -1 an error or a frame longer than kMaxFrameBody.
int ReadFrameBody(int fd, Bytes* body);

}  // namespace wirevane
