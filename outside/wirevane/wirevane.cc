// The session library stand-in. Three parts:
//   - the recorder keeps the scripts, the configured ids and a copy of every call;
//   - the delivery queue runs the one delivery thread that hands answers and posted deliveries
//     to the handler, in order of their due time;
//   - SendAnswer turns an accepted call into the answering media operation in-process; once the
//     library is connected to a hub (the hub part below), the call goes to the hub instead and
//     its answer, and whatever a peer sends, come back into the same delivery queue.
#include "wirevane/wirevane.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <map>

#include "outside/wirevane/hub_link.h"
#include "outside/wirevane/hub_wire.h"
#include "platform/clock.h"
#include "platform/logbind.h"
#include "platform/mutex.h"
#include "wirevane/wirevane_harness.h"

namespace {

// While a test replaces the tick, the delivery thread looks at it this often so that advancing
// the replaced tick releases what became due.
constexpr uint32_t kReplacedTickPollMs = 2;
using wirevane::kIdUnits;
// What an entry returns for a call without its record, or one that could not reach the hub.
constexpr int32_t kRefused = -1;
// Level of the library's own log records.
constexpr int kLogLevelError = 2;
// Open incoming requests kept for matching answers; a peer that never answers cannot grow the
// list beyond this (the oldest goes).
constexpr size_t kMaxOpenIncoming = 4096;

using wirevane::Bytes;

void LogError(const std::string& text) { (void)zplat::LogByNameA("Wirevane", text.c_str(), kLogLevelError); }

// The incoming request whose delivery the current thread is handing out (0: none): an answer
// given during that call belongs to it.
thread_local uint64_t t_delivering = 0;

Bytes Copy(const void* p, size_t n) { return p ? Bytes(static_cast<const char*>(p), n) : Bytes(); }

Bytes CopyText16(const char16_t* s) {
  if (!s) return Bytes();
  size_t n = 0;
  while (s[n]) ++n;
  return Copy(s, (n + 1) * sizeof(char16_t));
}

int32_t Until(uint32_t due, uint32_t now) { return static_cast<int32_t>(due - now); }

// ---- Delivery

struct Delivery {
  int32_t kind = WRVH_DELIVER_OPERATION;
  int32_t type = 0;
  int32_t result = 0;
  Bytes request;
  bool has_request = false;
  Bytes data;
  bool has_data = false;
  // A record rebuilt from another process: what op.request and, for an operation, op.data point
  // to.
  std::unique_ptr<wirevane::Rebuilt> held;
  uint64_t answer_id = 0;  // the hub's number of an incoming request that waits for an answer
};

class DeliveryQueue {
 public:
  ~DeliveryQueue() {
    {
      zplat::MutexLock hold(&mu_);
      stop_ = true;
      cv_.SignalAll();
    }
    if (thread_.joinable()) thread_.join();
  }

  void Post(Delivery d, uint32_t delay_ms) {
    zplat::MutexLock hold(&mu_);
    queue_.push_back(Queued{next_seq_++, zplat::GetTickCount() + delay_ms, std::move(d)});
    if (!thread_.joinable() && !ending_) thread_ = std::thread([this] { Run(); });
    cv_.SignalAll();
  }
  // Ends the delivery thread after the delivery it is handing out (not when called on it); the
  // next delivery starts it again. A host that leaves the hub before it exits so has no thread
  // of the library left when the libraries that its handlers called clean up at exit.
  void EndThread() {
    std::thread ended;
    {
      zplat::MutexLock hold(&mu_);
      if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id() || ending_) return;
      stop_ = true;
      ending_ = true;
      cv_.SignalAll();
      ended = std::move(thread_);
    }
    ended.join();
    zplat::MutexLock hold(&mu_);
    stop_ = false;
    ending_ = false;
    if (!queue_.empty()) thread_ = std::thread([this] { Run(); });
  }
  void SetHandler(WRVH_Handler handler, void* user) {
    zplat::MutexLock hold(&mu_);
    handler_ = handler;
    user_ = user;
  }
  void WaitIdle() {
    zplat::MutexLock hold(&mu_);
    while (running_ || AnyDueLocked()) cv_.WaitFor(std::chrono::milliseconds(kReplacedTickPollMs));
  }
  size_t Pending() {
    zplat::MutexLock hold(&mu_);
    return queue_.size();
  }
  void Clear() {
    zplat::MutexLock hold(&mu_);
    queue_.clear();
  }

 private:
  struct Queued {
    uint64_t seq;
    uint32_t due;
    Delivery d;
  };

  // The delivery due first (the earliest posted among equals), or end().
  std::deque<Queued>::iterator NextLocked() REQUIRES(mu_) {
    const uint32_t now = zplat::GetTickCount();
    return std::min_element(queue_.begin(), queue_.end(), [now](const Queued& a, const Queued& b) {
      const int32_t da = Until(a.due, now), db = Until(b.due, now);
      return da != db ? da < db : a.seq < b.seq;
    });
  }
  bool AnyDueLocked() REQUIRES(mu_) {
    auto it = NextLocked();
    return it != queue_.end() && Until(it->due, zplat::GetTickCount()) <= 0;
  }

  void Run() {
    zplat::MutexLock hold(&mu_);
    while (!stop_) {
      auto it = NextLocked();
      if (it == queue_.end()) {
        cv_.Wait();
        continue;
      }
      const int32_t wait = Until(it->due, zplat::GetTickCount());
      if (wait > 0) {
        const uint32_t slice = zplat::TickReplaced() ? std::min<uint32_t>(wait, kReplacedTickPollMs) : wait;
        cv_.WaitFor(std::chrono::milliseconds(slice));
        continue;
      }
      Delivery d = std::move(it->d);
      queue_.erase(it);
      WRVH_Handler handler = handler_;
      void* user = user_;
      running_ = true;
      mu_.Unlock();
      if (handler) {
        VCNS_MEDIA_OPERATE op{};
        op.type = d.type;
        op.result = d.result;
        op.request = d.has_request ? d.request.data() : nullptr;
        op.data = d.has_data ? d.data.data() : nullptr;
        if (d.held) {
          op.request = d.held->record;
          if (d.kind == WRVH_DELIVER_OPERATION) op.data = d.held->record;
        }
        t_delivering = d.answer_id;
        handler(d.kind, &op, user);
        t_delivering = 0;
      }
      mu_.Lock();
      running_ = false;
      cv_.SignalAll();
    }
  }

  zplat::Mutex mu_;
  zplat::CondVar cv_{&mu_};
  std::deque<Queued> queue_ GUARDED_BY(mu_);
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  bool ending_ GUARDED_BY(mu_) = false;  // EndThread is joining the thread
  WRVH_Handler handler_ GUARDED_BY(mu_) = nullptr;
  void* user_ GUARDED_BY(mu_) = nullptr;
  std::thread thread_;
};

// ---- Recording

struct Script {
  int32_t result = 0;
  int32_t answer_result = 0;
  uint32_t delay_ms = 0;
  bool drop = false;
};

struct Call {
  int32_t entry;
  int32_t result;
  Bytes record;
  std::vector<Bytes> parts;
};

class Recorder {
 public:
  // Records a call and returns its script; `index` is the call's place.
  Script Record(int32_t entry, Bytes record, std::vector<Bytes> parts, size_t* index = nullptr) {
    zplat::MutexLock hold(&mu_);
    const Script script = scripts_[entry];
    calls_.push_back(std::make_unique<Call>(Call{entry, script.result, std::move(record), std::move(parts)}));
    if (index) *index = calls_.size() - 1;
    return script;
  }
  // Changes what a recorded call returned (a call that could not reach the hub).
  void SetResult(size_t index, int32_t result) {
    zplat::MutexLock hold(&mu_);
    if (index < calls_.size()) calls_[index]->result = result;
  }
  // A call without its record: recorded with no bytes and refused.
  int32_t Refuse(int32_t entry) {
    zplat::MutexLock hold(&mu_);
    calls_.push_back(std::make_unique<Call>(Call{entry, kRefused, Bytes(), {}}));
    return kRefused;
  }
  void Reset() {
    zplat::MutexLock hold(&mu_);
    calls_.clear();
    for (Script& s : scripts_) s = Script{};
    has_relay_result_ = false;
  }
  void SetScript(int32_t entry, const Script& script) {
    zplat::MutexLock hold(&mu_);
    scripts_[entry] = script;
  }
  // Fills the sender field that the library owns.
  void StampUserId(Bytes* record, size_t offset) {
    zplat::MutexLock hold(&mu_);
    if (record->size() >= offset + sizeof user_id_)
      std::memcpy(record->data() + offset, user_id_, sizeof user_id_);
  }
  std::u16string UserId() {
    zplat::MutexLock hold(&mu_);
    return user_id_;
  }
  void SetUserId(const char16_t* id) {
    zplat::MutexLock hold(&mu_);
    std::memset(user_id_, 0, sizeof user_id_);
    for (size_t i = 0; id && i + 1 < kIdUnits && id[i]; ++i) user_id_[i] = id[i];
  }
  void SetConnectedIp(const char* ip) {
    zplat::MutexLock hold(&mu_);
    std::memset(connected_ip_, 0, sizeof connected_ip_);
    if (ip) std::strncpy(connected_ip_, ip, sizeof connected_ip_ - 1);
  }
  std::string ConnectedIp() {
    zplat::MutexLock hold(&mu_);
    return connected_ip_;
  }
  void SetRelayResult(const WRVS_MEDIA_RELAYRESULT* result) {
    zplat::MutexLock hold(&mu_);
    has_relay_result_ = result != nullptr;
    if (result) relay_result_ = *result;
  }
  // The data of a relay answer: true and the result when one is set.
  bool RelayResult(Bytes* out) {
    zplat::MutexLock hold(&mu_);
    if (has_relay_result_) *out = Copy(&relay_result_, sizeof relay_result_);
    return has_relay_result_;
  }
  int32_t CallCount() {
    zplat::MutexLock hold(&mu_);
    return static_cast<int32_t>(calls_.size());
  }
  int32_t GetCall(int32_t index, WRVH_CALL* out) {
    zplat::MutexLock hold(&mu_);
    const Call* c = Find(index);
    if (!out || !c) return 1;
    *out =
        WRVH_CALL{c->entry, c->result, static_cast<uint32_t>(c->record.size()),
                  reinterpret_cast<const uint8_t*>(c->record.data()), static_cast<int32_t>(c->parts.size())};
    return 0;
  }
  int32_t GetPart(int32_t index, int32_t part, const uint8_t** bytes, uint32_t* size) {
    zplat::MutexLock hold(&mu_);
    const Call* c = Find(index);
    if (!bytes || !size || !c || part < 0 || static_cast<size_t>(part) >= c->parts.size()) return 1;
    *bytes = reinterpret_cast<const uint8_t*>(c->parts[part].data());
    *size = static_cast<uint32_t>(c->parts[part].size());
    return 0;
  }

 private:
  const Call* Find(int32_t index) REQUIRES(mu_) {
    return index >= 0 && static_cast<size_t>(index) < calls_.size() ? calls_[index].get() : nullptr;
  }

  zplat::Mutex mu_;
  Script scripts_[WRVH_ENTRY_COUNT] GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Call>> calls_ GUARDED_BY(mu_);
  WRVS_MEDIA_RELAYRESULT relay_result_ GUARDED_BY(mu_) = {};
  bool has_relay_result_ GUARDED_BY(mu_) = false;
  char connected_ip_[20] GUARDED_BY(mu_) = {};
  char16_t user_id_[kIdUnits] GUARDED_BY(mu_) = {};
};

Recorder& Calls() {
  static Recorder recorder;
  return recorder;
}

// Made after the recorder, so it goes first at exit: the delivery thread, whose handlers may
// call the entries, ends while the recorder still exists.
DeliveryQueue& Deliveries() {
  (void)Calls();
  static DeliveryQueue queue;
  return queue;
}

// ---- Hub

// Operation a sent call is answered with, and the one its recipient gets.
int32_t AnswerTypeFor(int32_t entry) {
  switch (entry) {
    case WRVH_START_SESSION:
      return VCNS_OP_START_RESULT;
    case WRVH_ACCEPT_SESSION:
      return VCNS_OP_PEER_ACCEPTED;
    case WRVH_TERMINATE_SESSION:
      return VCNS_OP_PEER_TERMINATED;
    case WRVH_SEND_TMINFO:
      return VCNS_OP_TMINFO_SENT;
    case WRVH_ACTIVE_CHANNEL:
      return VCNS_OP_ACTIVE_ANSWERED;
    case WRVH_OPEN_RELAY:
      return VCNS_OP_RELAY_OPENED;
    case WRVH_SEND_MEMBER_INFO:
      return VCNS_OP_MEMBER_INFO_SENT;
    default:
      return 0;
  }
}
int32_t ArrivalTypeFor(int32_t entry) {
  switch (entry) {
    case WRVH_ACCEPT_SESSION:
      return VCNS_OP_PEER_ACCEPTED;
    case WRVH_TERMINATE_SESSION:
      return VCNS_OP_PEER_TERMINATED;
    case WRVH_SEND_TMINFO:
      return VCNS_OP_PEER_CANDIDATE;
    case WRVH_ACTIVE_CHANNEL:
      return VCNS_OP_PEER_ACTIVATION;
    case WRVH_SEND_MEMBER_INFO:
      return VCNS_OP_CONFERENCE_INFO;
    default:
      return 0;
  }
}

// The library's side of a hub connection: the calls sent and not yet answered, and the
// requests that arrived and may still be answered.
class Hub {
 public:
  Hub() = default;
  // The reader thread uses the members below: it ends before they go.
  ~Hub() { link_.Disconnect(); }
  // 0 once connected and registered.
  int32_t Connect(const char* path, const std::u16string& id) {
    Disconnect();
    std::string error;
    const int rc = link_.Connect(
        path ? path : "", id, [this](wirevane::Frame&& f) { OnFrame(std::move(f)); },
        [this] { OnLost(); }, &error);
    if (rc != 0) {
      LogError("hub connect failed: " + error);
      return 1;
    }
    active_ = true;
    return 0;
  }
  void Disconnect() {
    active_ = false;
    link_.Disconnect();
    zplat::MutexLock hold(&mu_);
    pending_.clear();
    incoming_.clear();
  }
  bool active() const { return active_.load(); }

  // Sends an accepted call; false (with a log record) when it is too large for a frame or could
  // not be written.
  bool Send(int32_t entry, const Bytes& record, const std::vector<Bytes>& parts, const Script& script) {
    bool fits = parts.size() <= wirevane::kMaxParts;
    for (const Bytes& p : parts) fits = fits && p.size() <= wirevane::kMaxPartBytes;
    if (!fits) {
      LogError("call not sent: its records are too large for the hub");
      return false;
    }
    wirevane::Frame f;
    {
      zplat::MutexLock hold(&mu_);
      f.request = ++next_request_;
      pending_[f.request] = Pending{entry, record, script};
    }
    f.record = record;
    if (entry == WRVH_OPEN_RELAY) {
      f.type = wirevane::FrameType::kRelay;
    } else {
      f.type = wirevane::FrameType::kSend;
      f.entry = entry;
      f.id = wirevane::IdAt(record, static_cast<size_t>(wirevane::RecipientOffsetFor(entry)));
      f.parts = parts;
    }
    if (link_.Send(f)) return true;
    LogError("call not sent: the hub connection is closed");
    zplat::MutexLock hold(&mu_);
    pending_.erase(f.request);
    return false;
  }

  // Passes an answer to the request it belongs to: the one being handed out on this thread when
  // it matches, else the oldest open one from `originator` for `session_id` whose kind the
  // result names (5 a candidate, 6 an activation), else the oldest of either kind.
  void Answer(const std::u16string& originator, const std::u16string& session_id, int32_t result,
              const IQRefusalDetail* detail) {
    wirevane::Frame f;
    {
      zplat::MutexLock hold(&mu_);
      auto match = incoming_.end();
      const int32_t wanted = result == 5 ? WRVH_SEND_TMINFO : result == 6 ? WRVH_ACTIVE_CHANNEL : -1;
      for (auto it = incoming_.begin(); it != incoming_.end(); ++it) {
        if (it->originator != originator || it->session_id != session_id) continue;
        if (it->answer_id == t_delivering) {
          match = it;
          break;
        }
        if (match == incoming_.end() || (match->entry != wanted && it->entry == wanted)) match = it;
      }
      if (match == incoming_.end()) return;
      f.answer_id = match->answer_id;
      incoming_.erase(match);
    }
    f.type = wirevane::FrameType::kAnswer;
    f.result = result;
    f.has_detail = detail != nullptr;
    f.reason = detail ? detail->reason : 0;
    if (!link_.Send(f)) LogError("answer not sent: the hub connection is closed");
  }

 private:
  struct Pending {
    int32_t entry;
    Bytes record;
    Script script;
  };
  struct Incoming {
    uint64_t answer_id;
    std::u16string originator;
    std::u16string session_id;
    int32_t entry;
  };

  void OnFrame(wirevane::Frame&& f) {
    if (f.type == wirevane::FrameType::kResult) return OnResult(f);
    if (f.type == wirevane::FrameType::kDeliver) return OnDeliver(f);
  }

  void OnResult(const wirevane::Frame& f) {
    Pending p;
    {
      zplat::MutexLock hold(&mu_);
      auto it = pending_.find(f.request);
      if (it == pending_.end()) return;
      p = std::move(it->second);
      pending_.erase(it);
    }
    if (p.script.drop) return;
    Delivery d;
    d.type = AnswerTypeFor(p.entry);
    d.result = p.script.answer_result != 0 ? p.script.answer_result : f.result;
    d.request = std::move(p.record);
    d.has_request = true;
    if (p.entry == WRVH_OPEN_RELAY && f.data.size() == sizeof(WRVS_MEDIA_RELAYRESULT)) {
      d.data = f.data;
      d.has_data = true;
    }
    Deliveries().Post(std::move(d), p.script.delay_ms);
  }

  void OnDeliver(const wirevane::Frame& f) {
    std::unique_ptr<wirevane::Rebuilt> held = wirevane::RebuildRecord(f.entry, f.record, f.parts);
    if (!held) {
      LogError("malformed record from the hub dropped");
      return;
    }
    Delivery d;
    d.held = std::move(held);
    if (f.entry == WRVH_START_SESSION) {
      d.kind = WRVH_DELIVER_INCOMING;
    } else {
      d.type = ArrivalTypeFor(f.entry);
    }
    if (f.answer_id != 0) {
      d.answer_id = f.answer_id;
      zplat::MutexLock hold(&mu_);
      if (incoming_.size() >= kMaxOpenIncoming) incoming_.pop_front();
      incoming_.push_back(Incoming{f.answer_id, f.id, wirevane::IdAt(f.record, 400), f.entry});
    }
    Deliveries().Post(std::move(d), 0);
  }

  void OnLost() {
    LogError("hub connection lost");
    zplat::MutexLock hold(&mu_);
    pending_.clear();
    incoming_.clear();
  }

  wirevane::HubLink link_;
  std::atomic<bool> active_{false};
  zplat::Mutex mu_;
  uint64_t next_request_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Pending> pending_ GUARDED_BY(mu_);
  std::deque<Incoming> incoming_ GUARDED_BY(mu_);
};

// Made after the delivery queue, so it goes first at exit: its reader thread posts into the
// queue.
Hub& TheHub() {
  (void)Deliveries();
  static Hub hub;
  return hub;
}

// ---- Entries

// The answer to an accepted call: the media operation of `type` with the call's record as its
// request, after the scripted delay.
void SendAnswer(int32_t type, const Bytes& record, const Script& script) {
  Delivery d;
  d.type = type;
  d.result = script.answer_result;
  d.request = record;
  d.has_request = true;
  if (type == VCNS_OP_RELAY_OPENED) d.has_data = Calls().RelayResult(&d.data);
  Deliveries().Post(std::move(d), script.delay_ms);
}

// Records a call; answers it with `answer_type` (0: none) unless it was refused or dropped.
// Connected to a hub, the call goes there instead and its answer comes back from it.
int32_t Take(int32_t entry, Bytes record, std::vector<Bytes> parts, int32_t answer_type) {
  const bool via_hub = answer_type != 0 && TheHub().active();
  const Bytes answer_record = answer_type ? record : Bytes();
  const std::vector<Bytes> sent_parts = via_hub ? parts : std::vector<Bytes>();
  size_t index = 0;
  const Script script = Calls().Record(entry, std::move(record), std::move(parts), &index);
  if (script.result != 0 || answer_type == 0) return script.result;
  if (via_hub) {
    if (TheHub().Send(entry, answer_record, sent_parts, script)) return 0;
    Calls().SetResult(index, kRefused);
    return kRefused;
  }
  if (!script.drop) SendAnswer(answer_type, answer_record, script);
  return 0;
}

// Clears a pointer-sized field of a copy at `offset`.
void ClearPointer(Bytes* record, size_t offset) {
  if (record->size() >= offset + sizeof(void*)) std::memset(record->data() + offset, 0, sizeof(void*));
}

// The records a session record owns, each followed by its strings; the copy's media-part
// pointers are cleared.
void TakeSessionParts(const __WRVS_MEDIA_SESSIONINFO& info, Bytes* record, size_t at,
                      std::vector<Bytes>* parts) {
  const WRVS_MEDIA_INFO& m = info.media;
  if (const WRVS_MEDIA_TYPE8INFO* r = m.type8; r && m.media_type == WRVS_MEDIA_TYPE8) {
    parts->push_back(Copy(r, sizeof *r));
    for (const char16_t* s : {r->text0, r->text1, r->text2, r->text3}) parts->push_back(CopyText16(s));
  }
  if (const WRVS_MEDIA_TYPE4INFO* r = m.type4; r && m.media_type == WRVS_MEDIA_TYPE4) {
    parts->push_back(Copy(r, sizeof *r));
    for (const char16_t* s : {r->text0, r->text1, r->text2, r->text3, r->text4, r->text5})
      parts->push_back(CopyText16(s));
  }
  if (m.media_type == WRVS_MEDIA_AUDIO || m.media_type == WRVS_MEDIA_VIDEO) {
    parts->push_back(Copy(m.forward_info, WRVS_FORWARD_INFO_BYTES));
    parts->push_back(Copy(m.forward_extra, WRVS_FORWARD_EXTRA_BYTES));
  }
  if (m.media_type == WRVS_MEDIA_TYPE16) parts->push_back(Copy(m.type16_info, WRVS_TYPE16_INFO_BYTES));
  if (m.media_type == WRVS_MEDIA_DATA) parts->push_back(Copy(m.data_info, WRVS_DATA_INFO_BYTES));
  const size_t media = at + offsetof(__WRVS_MEDIA_SESSIONINFO, media);
  for (size_t off = offsetof(WRVS_MEDIA_INFO, type8); off < sizeof(WRVS_MEDIA_INFO); off += sizeof(void*))
    ClearPointer(record, media + off);
}

// Copies a record without pointers, stamps the sender and takes the call.
template <typename T>
int32_t TakeFlat(int32_t entry, const T* request, int32_t answer, size_t sender_at) {
  if (!request) return Calls().Refuse(entry);
  Bytes record = Copy(request, sizeof *request);
  Calls().StampUserId(&record, sender_at);
  return Take(entry, std::move(record), {}, answer);
}

Bytes OptionalCopy(const void* p, uint32_t n, bool* has) {
  *has = p != nullptr;
  return Copy(p, p ? n : 0);
}

}  // namespace

ZV_EXPORT int32_t WRVA_GetConnectedIP(char* buffer, int32_t size) {
  const std::string ip = Calls().ConnectedIp();
  const int32_t result = Take(WRVH_GET_CONNECTED_IP, Copy(&size, sizeof size), {}, 0);
  if (result != 0) return result;
  if (!buffer || size <= 0 || ip.empty() || ip.size() + 1 > static_cast<size_t>(size)) return -1;
  std::memcpy(buffer, ip.c_str(), ip.size() + 1);
  return 0;
}

ZV_EXPORT int32_t WRVA_Media_StartSession(const MediaSessionRequest* request) {
  if (!request) return Calls().Refuse(WRVH_START_SESSION);
  Bytes record = Copy(request, sizeof *request);
  std::vector<Bytes> parts;
  TakeSessionParts(request->session, &record, offsetof(MediaSessionRequest, session), &parts);
  ClearPointer(&record, offsetof(MediaSessionRequest, member_cell));
  Calls().StampUserId(&record, 0);
  return Take(WRVH_START_SESSION, std::move(record), std::move(parts), VCNS_OP_START_RESULT);
}

ZV_EXPORT int32_t WRVA_Media_AcceptSession(const WRVS_MEDIA_ACCEPT* request) {
  return TakeFlat(WRVH_ACCEPT_SESSION, request, VCNS_OP_PEER_ACCEPTED, 0);
}

ZV_EXPORT int32_t WRVA_Media_TerminateSession(const WRVS_MEDIA_TERMINATE* request) {
  return TakeFlat(WRVH_TERMINATE_SESSION, request, VCNS_OP_PEER_TERMINATED, 0);
}

ZV_EXPORT int32_t WRVA_Media_SendTMInfo(const MediaTMInfoRequest* request) {
  return TakeFlat(WRVH_SEND_TMINFO, request, VCNS_OP_TMINFO_SENT,
                  offsetof(MediaTMInfoRequest, second_party_id));
}

ZV_EXPORT int32_t WRVA_Media_ActiveChannel(const MediaTMInfoRequest* request) {
  return TakeFlat(WRVH_ACTIVE_CHANNEL, request, VCNS_OP_ACTIVE_ANSWERED,
                  offsetof(MediaTMInfoRequest, second_party_id));
}

ZV_EXPORT int32_t WRVA_Media_OpenRelay(const WRVS_MEDIA_RELAYREQUEST* request) {
  if (!request) return Calls().Refuse(WRVH_OPEN_RELAY);
  return Take(WRVH_OPEN_RELAY, Copy(request, sizeof *request), {}, VCNS_OP_RELAY_OPENED);
}

ZV_EXPORT int32_t WRVA_Media_ProIQResult(const char16_t* first, const char16_t* second,
                                         const char16_t* session_id, int32_t result,
                                         const IQRefusalDetail* detail) {
  WRVH_IQRESULT r{};
  auto put = [](char16_t(&out)[kIdUnits], const char16_t* in) {
    for (size_t i = 0; in && i + 1 < kIdUnits && in[i]; ++i) out[i] = in[i];
  };
  put(r.first, first);
  put(r.second, second);
  put(r.session_id, session_id);
  r.result = result;
  r.has_detail = detail != nullptr;
  if (detail) r.detail = *detail;
  const int32_t taken = Take(WRVH_PRO_IQ_RESULT, Copy(&r, sizeof r), {}, 0);
  if (taken == 0 && TheHub().active()) TheHub().Answer(r.first, r.session_id, result, detail);
  return taken;
}

ZV_EXPORT int32_t WRVA_Media_SendConferenceMemberInfo(const __WRVS_MEDIA_CFMEMBERACTION* request) {
  if (!request) return Calls().Refuse(WRVH_SEND_MEMBER_INFO);
  Bytes record = Copy(request, sizeof *request);
  std::vector<Bytes> parts;
  const int32_t type = request->content_type;
  if (type == WRVS_CF_MEMBER_LIST || type == WRVS_CF_NEW_MEMBER || type == WRVS_CF_MEMBER_ACTION) {
    const WRVS_MEDIA_CFMEMBER* members = nullptr;
    int32_t count = 0;
    if (type == WRVS_CF_MEMBER_ACTION) {
      if (const auto* list = static_cast<const WRVS_MEDIA_CFACTIONLIST*>(request->content)) {
        members = list->members;
        count = list->count;
      }
    } else if (const auto* list = static_cast<const WRVS_MEDIA_CFMEMBERLIST*>(request->content)) {
      members = list->members;
      count = list->count;
    }
    if (members && count > 0)
      parts.push_back(Copy(members, sizeof(WRVS_MEDIA_CFMEMBER) * static_cast<size_t>(count)));
    ClearPointer(&record, offsetof(__WRVS_MEDIA_CFMEMBERACTION, content));
  }
  Calls().StampUserId(&record, 0);
  return Take(WRVH_SEND_MEMBER_INFO, std::move(record), std::move(parts), VCNS_OP_MEMBER_INFO_SENT);
}

// ---- Harness

ZV_EXPORT void WRVH_Reset(void) {
  Calls().Reset();
  Deliveries().Clear();
}

ZV_EXPORT void WRVH_SetConnectedIP(const char* ip) { Calls().SetConnectedIp(ip); }

ZV_EXPORT int32_t WRVH_ConnectHub(const char* socket_path, const char16_t* user_id, const char* connected_ip) {
  try {
    if (!user_id || !*user_id) {
      LogError("hub connect failed: no user id");
      return 1;
    }
    Calls().SetUserId(user_id);
    Calls().SetConnectedIp(connected_ip);
    return TheHub().Connect(socket_path, Calls().UserId());
  } catch (...) {
    LogError("hub connect failed");
    return 1;
  }
}

ZV_EXPORT void WRVH_DisconnectHub(void) {
  TheHub().Disconnect();
  Deliveries().EndThread();
}

ZV_EXPORT void WRVH_SetUserId(const char16_t* id) { Calls().SetUserId(id); }

ZV_EXPORT int32_t WRVH_Script(int32_t entry, int32_t result, int32_t answer_result, uint32_t delay_ms,
                              int32_t drop) {
  if (entry < 0 || entry >= WRVH_ENTRY_COUNT) return 1;
  Calls().SetScript(entry, Script{result, answer_result, delay_ms, drop != 0});
  return 0;
}

ZV_EXPORT void WRVH_SetRelayResult(const WRVS_MEDIA_RELAYRESULT* result) { Calls().SetRelayResult(result); }

ZV_EXPORT void WRVH_SetHandler(WRVH_Handler handler, void* user) { Deliveries().SetHandler(handler, user); }

ZV_EXPORT int32_t WRVH_PostOperation(int32_t type, int32_t result, const void* request,
                                     uint32_t request_bytes, const void* data, uint32_t data_bytes,
                                     uint32_t delay_ms) {
  if ((!request && request_bytes) || (!data && data_bytes)) return 1;
  Delivery d;
  d.type = type;
  d.result = result;
  d.request = OptionalCopy(request, request_bytes, &d.has_request);
  d.data = OptionalCopy(data, data_bytes, &d.has_data);
  Deliveries().Post(std::move(d), delay_ms);
  return 0;
}

ZV_EXPORT int32_t WRVH_PostIncoming(const MediaSessionRequest* request, uint32_t delay_ms) {
  if (!request) return 1;
  Delivery d;
  d.kind = WRVH_DELIVER_INCOMING;
  d.request = Copy(request, sizeof *request);
  d.has_request = true;
  Deliveries().Post(std::move(d), delay_ms);
  return 0;
}

ZV_EXPORT void WRVH_WaitIdle(void) { Deliveries().WaitIdle(); }

ZV_EXPORT int32_t WRVH_PendingCount(void) { return static_cast<int32_t>(Deliveries().Pending()); }

ZV_EXPORT int32_t WRVH_CallCount(void) { return Calls().CallCount(); }

ZV_EXPORT int32_t WRVH_GetCall(int32_t index, WRVH_CALL* out) { return Calls().GetCall(index, out); }

ZV_EXPORT int32_t WRVH_GetCallPart(int32_t index, int32_t part, const uint8_t** bytes, uint32_t* size) {
  return Calls().GetPart(index, part, bytes, size);
}
