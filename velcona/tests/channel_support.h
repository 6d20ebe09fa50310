// Test helpers for channels: an event recorder, a replaced tick clock, a raw peer that speaks
// the link protocol by hand, and a collector of the debug output.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/report.h"
#include "platform/socket.h"
#include "util_thread.h"
#include "velcona/channel.h"
#include "velcona/tests/io.h"
#include "velcona/wire.h"
#include "tools/testsupport/debug_capture.h"
#include "tools/testsupport/fake_clock.h"

namespace vtest {

// Widens CUtilThread's stop bound for the scope (see SetMinimumStopBoundForTesting).
inline constexpr uint32_t kWidenedStopMs = 2000;
struct StopBoundScope {
  explicit StopBoundScope(uint32_t milliseconds) { CUtilThread::SetMinimumStopBoundForTesting(milliseconds); }
  ~StopBoundScope() { CUtilThread::SetMinimumStopBoundForTesting(0); }
  StopBoundScope(const StopBoundScope&) = delete;
  StopBoundScope& operator=(const StopBoundScope&) = delete;
};

struct Event {
  int code = 0;
  int event = 0;
  uint32_t flags = 0;  // of the slot, for events with one
  int kind = 0;        // of the frame or the silent channel
  int type = 0;
  std::string frame;
};

class Recorder {
 public:
  static void Callback(int code, int event, void* data, void* user) {
    Event e;
    e.code = code;
    e.event = event;
    if (event == velcona::kEventData) {
      const auto* f = static_cast<P2PDataFrame*>(data);
      e.kind = f->kind;
      e.type = f->type;
      e.frame.assign(reinterpret_cast<const char*>(f->data), static_cast<size_t>(f->length));
    } else if (event == velcona::kEventSilence) {
      e.kind = static_cast<int>(reinterpret_cast<intptr_t>(data));
    } else if (data) {
      e.flags = static_cast<P2PCandidateSlot*>(data)->flags;
    }
    auto* self = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> lk(self->mu_);
    self->events_.push_back(std::move(e));
    self->cv_.notify_all();
  }
  // Waits until `done` holds; it is asked at every event and every few milliseconds (it may look
  // at the channel too). False when a minute passed (a hang).
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::unique_lock<std::mutex> lk(mu_);
    while (!done(events_)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      cv_.wait_for(lk, std::chrono::milliseconds(5));
    }
    return true;
  }
  bool WaitForEvent(int event, int code) {
    return WaitFor([&](const std::vector<Event>& es) { return CountIn(es, event, code) > 0; });
  }
  int Count(int event, int code) {
    std::lock_guard<std::mutex> lk(mu_);
    return CountIn(events_, event, code);
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  std::vector<std::string> Frames() {
    std::vector<std::string> out;
    for (const Event& e : Events())
      if (e.event == velcona::kEventData) out.push_back(e.frame);
    return out;
  }

 private:
  static int CountIn(const std::vector<Event>& es, int event, int code) {
    int n = 0;
    for (const Event& e : es) n += e.event == event && e.code == code;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Replaces the tick count while it lives; the test moves it.
using FakeClock = zvtest::FakeClock;


inline zplat::Socket ConnectLoopback(uint16_t port) {
  zplat::Socket s = zplat::NewTcpSocket();
  in_addr lo{};
  zplat::ParseIPv4("127.0.0.1", &lo);
  if (zplat::ConnectWithTimeout(s.fd(), zplat::MakeAddr(lo, port), 10000) != zplat::ConnectResult::kConnected)
    return {};
  return s;
}

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// The connecting end's greeting, by hand: the status byte of the answer, or -1.
inline int PeerGreet(int fd, const std::string& sid) {
  if (!Write(fd, Bytes({5, 1, 0})) || Read(fd, 2) != Bytes({5, 0})) return -1;
  std::string msg = Bytes({5, 1, 40}) + sid + Bytes({0, 0});
  if (!Write(fd, msg)) return -1;
  const std::string answer = Read(fd, 5);
  return answer.size() == 5 ? static_cast<uint8_t>(answer[1]) : -1;
}

inline std::string TestFrame(uint16_t step, uint16_t value) {
  uint8_t b[velcona::kTestFrameBytes];
  (void)velcona::BuildTestFrame(b, sizeof b, step, value);
  return std::string(reinterpret_cast<char*>(b), sizeof b);
}

inline std::string DataFrame(const std::string& payload, uint16_t from = 1, uint16_t to = 2) {
  std::string b(velcona::kTcpHeadBytes + payload.size(), '\0');
  (void)velcona::BuildDataMessageTcp(reinterpret_cast<uint8_t*>(b.data()), b.size(), payload.size(), from, to,
                                     reinterpret_cast<const uint8_t*>(payload.data()));
  return b;
}

}  // namespace vtest
