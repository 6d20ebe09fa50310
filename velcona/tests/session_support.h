// Test helpers for the session object: session records, a client that records its events, and
// the session library stand-in's recorded calls.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "velcona/velcona.h"
#include "wirevane/wirevane_harness.h"

namespace vtest {

inline __WRVS_MEDIA_SESSIONINFO MakeInfo(const std::u16string& sid, int32_t media_type = 0,
                                         const std::u16string& second = u"") {
  __WRVS_MEDIA_SESSIONINFO info{};
  std::memcpy(info.session_id, sid.c_str(), (sid.size() + 1) * 2);
  std::memcpy(info.second_id, second.c_str(), (second.size() + 1) * 2);
  info.media.media_type = media_type;
  for (size_t i = 0; i < sizeof info.reserved; ++i) info.reserved[i] = static_cast<uint8_t>(i);
  return info;
}

struct ClientEvent {
  int32_t code;
  int32_t event;
  const void* data;
  std::string record;  // event 11: the terminate record; event 6: the frame; event 8: the count
};

// The client's side of the callback.
class Client {
 public:
  static void Callback(int32_t code, int32_t event, const void* data, void* user) {
    auto* self = static_cast<Client*>(user);
    ClientEvent e{code, event, data, {}};
    if (event == kP2PEventTerminated && data)
      e.record.assign(static_cast<const char*>(data), sizeof(WRVS_MEDIA_TERMINATE));
    if (event == kP2PEventMemberList && data)
      e.record.assign(static_cast<const char*>(data), sizeof(int32_t));
    if (self->on_event) self->on_event(e);
    std::lock_guard<std::mutex> lk(self->mu_);
    self->events_.push_back(e);
    self->cv_.notify_all();
  }
  // Waits for an event of that number from another thread: false after a minute (a hang).
  bool WaitFor(int32_t event) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::minutes(1), [&] {
      for (const auto& e : events_)
        if (e.event == event) return true;
      return false;
    });
  }
  std::vector<ClientEvent> Events() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  int Count(int32_t event) {
    int n = 0;
    for (const auto& e : Events()) n += e.event == event;
    return n;
  }
  std::function<void(const ClientEvent&)> on_event;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ClientEvent> events_;
};

// The records of every recorded call of one entry, in order.
inline std::vector<std::string> CallsOf(int32_t entry) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < WRVH_CallCount(); ++i) {
    WRVH_CALL c{};
    if (WRVH_GetCall(i, &c) == 0 && c.entry == entry)
      out.emplace_back(reinterpret_cast<const char*>(c.record), c.bytes);
  }
  return out;
}

// The index of the last recorded call of one entry, or -1.
inline int32_t LastCallIndex(int32_t entry) {
  int32_t last = -1;
  for (int32_t i = 0; i < WRVH_CallCount(); ++i) {
    WRVH_CALL c{};
    if (WRVH_GetCall(i, &c) == 0 && c.entry == entry) last = i;
  }
  return last;
}

template <typename T>
T As(const std::string& bytes) {
  T t{};
  std::memcpy(static_cast<void*>(&t), bytes.data(), std::min(bytes.size(), sizeof t));
  return t;
}

inline std::string Wide(const std::u16string& s, size_t units) {
  std::string out(units * 2, '\0');
  std::memcpy(out.data(), s.data(), std::min(s.size(), units - 1) * 2);
  return out;
}

// Bytes [from, from + n) of a record.
inline std::string Slice(const std::string& record, size_t from, size_t n) { return record.substr(from, n); }

inline bool AllZero(const std::string& record, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (record[i] != 0) return false;
  return true;
}

}  // namespace vtest
