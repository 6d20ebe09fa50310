#include "outside/zerivud/host_velcona.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "outside/zerivud/host_probe.h"
#include "outside/zerivud/host_text.h"
#include "platform/clock.h"

namespace zerivud {

namespace {

using Clock = std::chrono::steady_clock;

// Frames: both heads are 12 bytes; behind them the marker, the frame and run numbers and the
// pattern. Larger frames than one datagram's room on a 1500-byte link are not asked for.
constexpr size_t kHeadBytes = 12;
constexpr size_t kPayloadFixedBytes = 12;
constexpr int32_t kMinFrameBytes = static_cast<int32_t>(kHeadBytes + kPayloadFixedBytes);
constexpr int32_t kMaxFrameBytes = 1400;
constexpr uint8_t kDataType = 2;
constexpr char kQuery = 'Q';
constexpr char kEcho = 'R';
// Waits that a command line does not give: long enough for any loopback or rig path.
constexpr int32_t kDefaultWaitMs = 5000;
// At most this many frames per media-send, and this long a wait per command.
constexpr int32_t kMaxFramesPerSend = 1000000;
constexpr int32_t kMaxWaitMs = 600000;
// Events kept per session for media-wait and media-events (the silence event repeats every
// 50 ms while it lasts; counts go on, records stop).
constexpr size_t kMaxKeptEvents = 256;
// Reason byte of a terminate that carries a text.
constexpr int32_t kReasonWithText = 4;

bool IsTcpFramed(int kind) { return kind == 2 || kind == 3 || kind == 6 || kind == 8; }

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v);
}
uint32_t Get16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
uint32_t Get32(const uint8_t* p) { return Get16(p) << 16 | Get16(p + 2); }

uint8_t PatternByte(uint32_t seq, uint32_t run, size_t offset) {
  return static_cast<uint8_t>(seq * 131u + run * 7u + offset * 13u);
}

// Writes one data frame of `bytes` bytes (kMinFrameBytes..kMaxFrameBytes) framed for `kind`.
void BuildFrame(uint8_t* buf, int kind, size_t bytes, char marker, uint32_t seq, uint32_t run) {
  std::memset(buf, 0, kHeadBytes + kPayloadFixedBytes);
  buf[0] = 0x80;
  buf[1] = kDataType;
  if (IsTcpFramed(kind)) {
    Put32(buf + 4, static_cast<uint32_t>(bytes - 8));  // counts what follows the first 8 bytes
  } else {
    Put16(buf + 2, static_cast<uint32_t>(bytes - 4));  // counts what follows the first 4 bytes
    Put32(buf + 8, seq);
  }
  uint8_t* p = buf + kHeadBytes;
  p[0] = static_cast<uint8_t>(marker);
  Put32(p + 4, seq);
  Put32(p + 8, run);
  for (size_t i = kHeadBytes + kPayloadFixedBytes; i < bytes; ++i) buf[i] = PatternByte(seq, run, i);
}

struct ParsedFrame {
  char marker;
  uint32_t seq;
  uint32_t run;
};

// True when the frame is whole (its head's length is the length received) and every byte is
// where BuildFrame would have put it.
bool ParseFrame(const HostDataFrame& f, ParsedFrame* out) {
  if (f.data == nullptr || f.length < kMinFrameBytes || f.length > kMaxFrameBytes) return false;
  const uint8_t* b = f.data;
  const size_t n = static_cast<size_t>(f.length);
  if (b[0] != 0x80 || b[1] != kDataType) return false;
  if (IsTcpFramed(f.kind) ? (Get16(b + 2) != 0 || Get32(b + 4) + 8 != n) : Get16(b + 2) + 4 != n) return false;
  const uint8_t* p = b + kHeadBytes;
  out->marker = static_cast<char>(p[0]);
  out->seq = Get32(p + 4);
  out->run = Get32(p + 8);
  if ((out->marker != kQuery && out->marker != kEcho) || p[1] || p[2] || p[3]) return false;
  if (!IsTcpFramed(f.kind) && Get32(b + 8) != out->seq) return false;
  for (size_t i = kHeadBytes + kPayloadFixedBytes; i < n; ++i)
    if (b[i] != PatternByte(out->seq, out->run, i)) return false;
  return true;
}

// The replaced tick: the real one plus what media-clock added.
std::atomic<uint32_t> g_tick_offset{0};
std::atomic<bool> g_tick_replaced{false};
uint32_t ReplacedTick() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  return static_cast<uint32_t>(ms) + g_tick_offset.load();
}

template <typename Fn>
bool Bind(zplat::ModuleHandle m, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(zplat::GetProc(m, name));
  return fn != nullptr;
}

int64_t Micros(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

}  // namespace

// One session as the client holds it: the session object, the events of its callback, and the
// frames that went through it.
class MediaSession {
 public:
  struct Event {
    int32_t event;
    int32_t code;
    std::string data;
    int64_t ms;
  };

  MediaSession(IP2PConnect* conn, std::u16string sid) : conn_(conn), sid_(std::move(sid)) {}

  static void Callback(int32_t code, int32_t event, const void* data, void* user) {
    static_cast<MediaSession*>(user)->OnEvent(code, event, data);
  }

  IP2PConnect* conn() const { return conn_; }
  const std::u16string& sid() const { return sid_; }
  void MarkBegin() {
    zplat::MutexLock lk(&mu_);
    begin_ = Clock::now();
  }

  // The first event of that number, waiting until `deadline`; false when none came.
  bool WaitEvent(int32_t event, Clock::time_point deadline, Event* out) {
    zplat::MutexLock lk(&mu_);
    for (;;) {
      for (const Event& e : events_)
        if (e.event == event) {
          *out = e;
          return true;
        }
      if (Clock::now() >= deadline) return false;
      cv_.WaitUntil(deadline);
    }
  }

  std::string EventsText() {
    zplat::MutexLock lk(&mu_);
    return EventCountsText(counts_);
  }
  std::string KindText() {
    zplat::MutexLock lk(&mu_);
    return "kind=" + std::to_string(kind_) + " setup_us=" + std::to_string(setup_us_);
  }
  std::string ReceivedText() {
    zplat::MutexLock lk(&mu_);
    return "frames=" + std::to_string(received_) + " bad=" + std::to_string(bad_) +
           " echo_failed=" + std::to_string(echo_failed_);
  }
  int32_t kind() {
    zplat::MutexLock lk(&mu_);
    return kind_;
  }
  bool ended() {
    zplat::MutexLock lk(&mu_);
    return ended_;
  }

  // Sends one frame and waits for its echo: "" when it came back whole and unaltered, else the
  // error word.
  std::string Probe(uint8_t* buf, int32_t bytes, uint32_t seq, uint32_t run, Clock::time_point deadline,
                    int32_t* kind_used) {
    int32_t kind;
    {
      zplat::MutexLock lk(&mu_);
      kind = kind_;
      probe_run_ = run;
      probe_seq_ = seq;
      probe_state_ = kWaiting;
    }
    *kind_used = kind;
    if (kind == 0) return "inactive";
    BuildFrame(buf, kind, static_cast<size_t>(bytes), kQuery, seq, run);
    if (conn_->Send(buf, bytes, 1) != 0) return "send";
    zplat::MutexLock lk(&mu_);
    while (probe_state_ == kWaiting && cv_.WaitUntil(deadline)) {
    }
    switch (probe_state_) {
      case kGood:
        return "";
      case kWaiting:
        return "lost";
      default:
        return "altered";
    }
  }

 private:
  enum ProbeState { kIdle, kWaiting, kGood, kBad };

  void OnEvent(int32_t code, int32_t event, const void* data) {
    if (event == kP2PEventData) {
      const auto* f = static_cast<const HostDataFrame*>(data);
      // The benchmark's timed frames are counted apart and not echoed (host_probe.h).
      if (f != nullptr && ProcessProbe().OnFrame(f->data, static_cast<size_t>(f->length))) return;
      OnFrame(f);
      return;
    }
    std::string text = "0";
    if (event == kP2PEventChannel && code == 0) text = std::to_string(reinterpret_cast<intptr_t>(data));
    if (event == kP2PEventTerminated && data != nullptr) {
      const auto* t = static_cast<const WRVS_MEDIA_TERMINATE*>(data);
      text = FieldText(Narrow(t->reason_text, 128));
      if (text.empty()) text = "none";
    }
    zplat::MutexLock lk(&mu_);
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin_).count();
    if (event == kP2PEventChannel && code == 0) {
      kind_ = static_cast<int32_t>(reinterpret_cast<intptr_t>(data));
      if (setup_us_ < 0) setup_us_ = Micros(Clock::now() - begin_);
    }
    if (event == kP2PEventChannelFailed && code == kP2PCodeChannelLost) kind_ = 0;
    if (event == kP2PEventTerminated) ended_ = true;
    ++counts_[{event, code}];
    if (events_.size() < kMaxKeptEvents) events_.push_back(Event{event, code, text, ms});
    cv_.SignalAll();
  }

  void OnFrame(const HostDataFrame* f) {
    ParsedFrame p{};
    const bool whole = f != nullptr && ParseFrame(*f, &p);
    if (whole && p.marker == kEcho) {
      zplat::MutexLock lk(&mu_);
      // An echo of an earlier run or frame comes late (its probe has ended): not this one's.
      if (probe_state_ != kWaiting || p.run != probe_run_ || p.seq < probe_seq_) return;
      probe_state_ = p.seq == probe_seq_ ? kGood : kBad;
      cv_.SignalAll();
      return;
    }
    int32_t kind;
    {
      zplat::MutexLock lk(&mu_);
      ++received_;
      const bool in_order = whole && (p.run == peer_run_ ? p.seq == peer_next_ : p.seq == 0);
      if (!in_order) {
        ++bad_;
        return;
      }
      peer_run_ = p.run;
      peer_next_ = p.seq + 1;
      kind = kind_;
    }
    // The echo: the same frame with its marker changed, framed for this end's active kind.
    uint8_t buf[kMaxFrameBytes];
    BuildFrame(buf, kind, static_cast<size_t>(f->length), kEcho, p.seq, p.run);
    if (kind == 0 || conn_->Send(buf, f->length, 1) != 0) {
      zplat::MutexLock lk(&mu_);
      ++echo_failed_;
    }
  }

  IP2PConnect* const conn_;
  const std::u16string sid_;
  zplat::Mutex mu_;
  zplat::CondVar cv_{&mu_};
  Clock::time_point begin_ GUARDED_BY(mu_) = Clock::now();
  std::vector<Event> events_ GUARDED_BY(mu_);
  std::map<std::pair<int32_t, int32_t>, uint64_t> counts_ GUARDED_BY(mu_);
  int32_t kind_ GUARDED_BY(mu_) = 0;
  int64_t setup_us_ GUARDED_BY(mu_) = -1;
  bool ended_ GUARDED_BY(mu_) = false;
  uint64_t received_ GUARDED_BY(mu_) = 0, bad_ GUARDED_BY(mu_) = 0, echo_failed_ GUARDED_BY(mu_) = 0;
  uint32_t peer_run_ GUARDED_BY(mu_) = 0, peer_next_ GUARDED_BY(mu_) = 0;
  uint32_t probe_run_ GUARDED_BY(mu_) = 0, probe_seq_ GUARDED_BY(mu_) = 0;
  ProbeState probe_state_ GUARDED_BY(mu_) = kIdle;
};

VelconaRoad::~VelconaRoad() { Stop(); }

void VelconaRoad::ReplaceClock() {
  g_tick_replaced.store(true);
  zplat::SetTickSource(&ReplacedTick);
}

bool VelconaRoad::Load(std::string* error) {
  if (velcona_ != nullptr) return true;
  zplat::ModuleHandle kernova = zplat::LoadModule("Kernova.dll", error);
  if (kernova == nullptr) return false;
  zplat::ModuleHandle velcona = zplat::LoadModule("Velcona.dll", error);
  if (velcona == nullptr) {
    zplat::FreeModule(kernova);
    return false;
  }
  // Velcona brought the session library in; the host plays its other side through the harness.
  zplat::ModuleHandle wirevane = zplat::LoadModule("Wirevane.dll", error);
  const bool ok = wirevane != nullptr && Bind(kernova, "THRDA_ThreadPoolInit", pool_init_) &&
                  Bind(kernova, "THRDA_ThreadPoolRelease", pool_release_) && Bind(velcona, "MODA_Init", moda_init_) &&
                  Bind(velcona, "MODA_Release", moda_release_) && Bind(velcona, "VCNA_SetProxyInfo", set_proxy_) &&
                  Bind(velcona, "VCNA_ProcMediaOperate", proc_media_operate_) &&
                  Bind(velcona, VCNA_CREATECONNECT_NAME, create_connect_) &&
                  Bind(wirevane, "WRVH_SetHandler", set_handler_) && Bind(wirevane, "WRVH_ConnectHub", connect_hub_) &&
                  Bind(wirevane, "WRVH_DisconnectHub", disconnect_hub_);
  if (!ok) {
    if (error->empty()) *error = "Kernova, Velcona or Wirevane lacks one of its exports";
    if (wirevane != nullptr) zplat::FreeModule(wirevane);
    zplat::FreeModule(velcona);
    zplat::FreeModule(kernova);
    return false;
  }
  kernova_ = kernova;
  velcona_ = velcona;
  wirevane_ = wirevane;
  pool_init_();
  moda_init_();
  VCNS_PROXYINFO proxy{};
  proxy.type = VCNS_PROXY_NONE;
  set_proxy_(&proxy, nullptr);
  set_handler_(&OnDelivery, this);
  return true;
}

void VelconaRoad::Stop() {
  if (velcona_ == nullptr || stopped_) return;
  stopped_ = true;
  {
    zplat::MutexLock lk(&mu_);
    hold_ = false;  // a held delivery goes on, so the hub can be left
    changed_.SignalAll();
  }
  disconnect_hub_();
  set_handler_(nullptr, nullptr);
  std::vector<std::shared_ptr<MediaSession>> sessions;
  {
    zplat::MutexLock lk(&mu_);
    sessions.swap(sessions_);
  }
  for (const auto& s : sessions) {
    s->conn()->Close();
    s->conn()->Release();
  }
  moda_release_();
  pool_release_();
  // The modules stay loaded: threads of theirs that outlived a stop bound may still run.
}

void VelconaRoad::OnDelivery(int32_t kind, const VCNS_MEDIA_OPERATE* op, void* user) {
  auto* self = static_cast<VelconaRoad*>(user);
  {
    zplat::MutexLock lk(&self->mu_);
    while (self->hold_) self->changed_.Wait();
  }
  self->NoteForged(kind, op);
  if (self->hook_ && self->hook_(kind, op)) return;
  if (kind == WRVH_DELIVER_INCOMING) {
    self->OnIncoming(static_cast<const MediaSessionRequest*>(op->request));
    return;
  }
  self->proc_media_operate_(op);
}

void VelconaRoad::OnIncoming(const MediaSessionRequest* request) {
  if (request == nullptr || request->peer_id[0] == 0) return;
  IP2PConnect* conn = nullptr;
  if (create_connect_(&conn, &request->session, request->peer_id) != 0 || conn == nullptr) return;
  std::string policy;
  P2PServerInfo server;
  {
    zplat::MutexLock lk(&mu_);
    for (const auto& s : sessions_)
      if (s->conn() == conn) return;  // a repeated request for a session already held
    policy = incoming_policy_;
    server = server_;
  }
  auto session = std::make_shared<MediaSession>(conn, TextOf(request->session.session_id));
  Adopt(session);
  conn->Init(&server, &MediaSession::Callback, session.get());
  session->MarkBegin();
  conn->OnIncoming(request->peer_id, request);
  if (policy == "accept")
    conn->Accept();
  else if (policy == "refuse")
    conn->Terminate(kReasonWithText, u"refused");
}

void VelconaRoad::Adopt(const std::shared_ptr<MediaSession>& session) {
  // Sessions that ended are closed and released, as the client does once it has shown the end;
  // their records stay, since a late callback may still name them.
  std::vector<std::shared_ptr<MediaSession>> ended;
  {
    zplat::MutexLock lk(&mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if ((*it)->ended()) {
        ended.push_back(*it);
        retired_.push_back(*it);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    sessions_.push_back(session);
    changed_.SignalAll();
  }
  for (const auto& s : ended) {
    s->conn()->Close();
    s->conn()->Release();
  }
}

std::shared_ptr<MediaSession> VelconaRoad::Latest() {
  zplat::MutexLock lk(&mu_);
  return sessions_.empty() ? nullptr : sessions_.back();
}

std::string VelconaRoad::Start(const std::string& peer) {
  __WRVS_MEDIA_SESSIONINFO info{};
  uint32_t rnd = 0;
  if (getrandom(&rnd, sizeof rnd, 0) != sizeof rnd) rnd = static_cast<uint32_t>(getpid());
  std::u16string sid;
  P2PServerInfo server;
  {
    zplat::MutexLock lk(&mu_);
    sid = own_id_ + u"-" + U16(std::to_string(next_session_++)) + u"-" + U16(std::to_string(rnd));
    server = server_;
  }
  PutText(info.session_id, sid);
  // An audio session, as the client starts one: its media part owns its two zero-filled
  // forwarding records.
  std::vector<uint8_t> forward(WRVS_FORWARD_INFO_BYTES), extra(WRVS_FORWARD_EXTRA_BYTES);
  info.media.media_type = WRVS_MEDIA_AUDIO;
  info.media.forward_info = forward.data();
  info.media.forward_extra = extra.data();
  const std::u16string peer16 = U16(peer);
  IP2PConnect* conn = nullptr;
  const int32_t created = create_connect_(&conn, &info, peer16.c_str());
  if (created != 0 || conn == nullptr) return "rc=" + std::to_string(created) + " sid=none";
  auto session = std::make_shared<MediaSession>(conn, sid);
  Adopt(session);
  conn->Init(&server, &MediaSession::Callback, session.get());
  session->MarkBegin();
  const int32_t r = conn->Start(peer16.c_str());
  return "rc=" + std::to_string(r) + " sid=" + FieldText(Narrow(sid.c_str(), sid.size()));
}

bool VelconaRoad::BindForger() {
  if (send_member_info_ != nullptr) return true;
  return Bind(wirevane_, "WRVA_Media_StartSession", start_session_) &&
         Bind(wirevane_, "WRVA_Media_TerminateSession", terminate_session_) &&
         Bind(wirevane_, "WRVA_Media_SendTMInfo", send_tminfo_) &&
         Bind(wirevane_, "WRVA_Media_ActiveChannel", active_channel_) &&
         Bind(wirevane_, "WRVA_Media_SendConferenceMemberInfo", send_member_info_);
}

void VelconaRoad::NoteForged(int32_t kind, const VCNS_MEDIA_OPERATE* op) {
  if (kind != WRVH_DELIVER_OPERATION || op == nullptr || op->request == nullptr) return;
  zplat::MutexLock lk(&mu_);
  if (op->type == VCNS_OP_PEER_TERMINATED && !flood_prefix_.empty()) {
    const auto* t = static_cast<const WRVS_MEDIA_TERMINATE*>(op->request);
    const std::u16string sid = TextOf(t->session_id);
    if (sid.rfind(flood_prefix_, 0) == 0 && TextOf(t->reason_text) == u"busy") ++busy_;
  }
  if ((op->type == VCNS_OP_TMINFO_SENT || op->type == VCNS_OP_ACTIVE_ANSWERED) && !forged_sid_.empty()) {
    const auto* r = static_cast<const MediaTMInfoRequest*>(op->request);
    if (TextOf(r->session_id) == forged_sid_) forged_answers_.push_back(op->result);
  }
  changed_.SignalAll();
}

std::string VelconaRoad::Forge(const std::string& what, const std::string& to, const std::string& sid,
                               uint16_t flag, int64_t value) {
  if (!BindForger()) return "rc=-1 error=Wirevane%20lacks%20an%20entry";
  const std::u16string to16 = U16(to), sid16 = U16(sid);
  {
    zplat::MutexLock lk(&mu_);
    forged_sid_ = sid16;
  }
  if (what == "terminate") {
    WRVS_MEDIA_TERMINATE t{};
    PutText(t.peer_id, to16);
    PutText(t.session_id, sid16);
    t.conference = flag;
    return "rc=" + std::to_string(terminate_session_(&t));
  }
  if (what == "candidate" || what == "activate") {
    auto r = std::make_unique<MediaTMInfoRequest>();
    PutText(r->peer_id, to16);
    PutText(r->session_id, sid16);
    r->conference = flag;
    r->form_type = kTMFormCandidate;  // a direct TCP candidate at this host's address
    PutText(r->info.name, u"stranger");
    {
      zplat::MutexLock lk(&mu_);
      PutText(r->info.ip, U16(server_.ip));
    }
    r->info.port = 9;
    PutText(r->info.transport, u"tcp");
    PutText(r->info.priority, u"1.0");
    PutText(r->info.type, u"local");
    return "rc=" + std::to_string(what == "candidate" ? send_tminfo_(r.get()) : active_channel_(r.get()));
  }
  if (what == "members") {
    __WRVS_MEDIA_CFMEMBERACTION m{};
    PutText(m.peer_id, to16);
    PutText(m.session_id, sid16);
    m.conference = flag;
    m.content_type = WRVS_CF_SESSION_ACTION;
    m.action = static_cast<intptr_t>(value);
    return "rc=" + std::to_string(send_member_info_(&m));
  }
  return "usage: media-forge terminate|candidate|activate|members <to> <sid> [<flag> [<value>]]";
}

std::string VelconaRoad::Flood(const std::string& to, int32_t n) {
  if (!BindForger()) return "sent=0 error=Wirevane%20lacks%20an%20entry";
  std::u16string prefix;
  {
    zplat::MutexLock lk(&mu_);
    prefix = own_id_ + u"-flood-" + U16(std::to_string(next_session_++)) + u"-";
    flood_prefix_ = prefix;
  }
  // Session requests as a client's start sends them: an audio session with its two records.
  auto request = std::make_unique<MediaSessionRequest>();
  std::vector<uint8_t> forward(WRVS_FORWARD_INFO_BYTES), extra(WRVS_FORWARD_EXTRA_BYTES);
  PutText(request->peer_id, U16(to));
  request->session.media.media_type = WRVS_MEDIA_AUDIO;
  request->session.media.forward_info = forward.data();
  request->session.media.forward_extra = extra.data();
  int32_t sent = 0;
  for (int32_t i = 0; i < n; ++i) {
    PutText(request->session.session_id, prefix + U16(std::to_string(i)));
    sent += start_session_(request.get()) == 0;
  }
  return "sent=" + std::to_string(sent);
}

std::string VelconaRoad::Forged(int32_t busy, int32_t answers, int32_t ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  zplat::MutexLock lk(&mu_);
  while ((busy_ < busy || forged_answers_.size() < static_cast<size_t>(answers)) && changed_.WaitUntil(deadline)) {
  }
  std::string list;
  for (int32_t r : forged_answers_) list += (list.empty() ? "" : ",") + std::to_string(r);
  return "busy=" + std::to_string(busy_) + " answers=" + (list.empty() ? "none" : list);
}

std::string VelconaRoad::Wait(int32_t event, int32_t ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  std::shared_ptr<MediaSession> session;
  {
    zplat::MutexLock lk(&mu_);
    while (sessions_.empty() && changed_.WaitUntil(deadline)) {
    }
    if (!sessions_.empty()) session = sessions_.back();
  }
  MediaSession::Event e{};
  if (!session || !session->WaitEvent(event, deadline, &e)) return "timeout event=" + std::to_string(event);
  return "event=" + std::to_string(e.event) + " code=" + std::to_string(e.code) + " data=" + e.data +
         " ms=" + std::to_string(e.ms);
}

std::string VelconaRoad::Send(int32_t count, int32_t bytes, int32_t ms) {
  std::shared_ptr<MediaSession> session = Latest();
  if (!session) return "rc=-1 error=inactive at=0 kind=0";
  static std::atomic<uint32_t> runs{static_cast<uint32_t>(getpid()) << 8};
  const uint32_t run = runs.fetch_add(1) + 1;
  std::vector<uint8_t> buf(static_cast<size_t>(bytes));
  std::vector<int64_t> rtt;
  rtt.reserve(static_cast<size_t>(count));
  int32_t kind = 0;
  const auto begin = Clock::now();
  for (int32_t i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    const std::string error =
        session->Probe(buf.data(), bytes, static_cast<uint32_t>(i), run, t0 + std::chrono::milliseconds(ms), &kind);
    if (!error.empty())
      return "rc=-1 error=" + error + " at=" + std::to_string(i) + " kind=" + std::to_string(kind);
    rtt.push_back(Micros(Clock::now() - t0));
  }
  const int64_t total = Micros(Clock::now() - begin);
  std::sort(rtt.begin(), rtt.end());
  const int64_t median = rtt.empty() ? 0 : rtt[rtt.size() / 2];
  const int64_t p99 = rtt.empty() ? 0 : rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)];
  return "rc=0 kind=" + std::to_string(kind) + " frames=" + std::to_string(count) + " bytes=" + std::to_string(bytes) +
         " us=" + std::to_string(total) + " median_us=" + std::to_string(median) + " p99_us=" + std::to_string(p99);
}

std::string VelconaRoad::Command(const std::string& cmd, std::istringstream& in) {
  if (cmd == "media-hub") {
    std::string socket_path, id, ip;
    in >> socket_path >> id >> ip;
    if (in.fail()) return "usage: media-hub <socket> <user_id> <ip>";
    const std::u16string own_id = U16(id);
    {
      zplat::MutexLock lk(&mu_);
      own_id_ = own_id;
    }
    return "rc=" + std::to_string(connect_hub_(socket_path.c_str(), own_id.c_str(), ip.c_str()));
  }
  if (cmd == "media-traversal") {
    std::string ip;
    int port = -1;
    in >> ip >> port;
    if (in.fail() || ip.size() >= sizeof server_.ip || port < 0 || port > 65535)
      return "usage: media-traversal <ip> <port>";
    zplat::MutexLock lk(&mu_);
    server_ = P2PServerInfo{};
    std::memcpy(server_.ip, ip.c_str(), ip.size() + 1);
    server_.port = static_cast<uint16_t>(port);
    return "ok";
  }
  if (cmd == "media-incoming") {
    std::string policy;
    in >> policy;
    if (policy != "accept" && policy != "refuse" && policy != "ignore")
      return "usage: media-incoming accept|refuse|ignore";
    zplat::MutexLock lk(&mu_);
    incoming_policy_ = policy;
    return "ok";
  }
  if (cmd == "media-start") {
    std::string peer;
    in >> peer;
    if (in.fail()) return "usage: media-start <peer_id>";
    return Start(peer);
  }
  if (cmd == "media-wait") {
    int32_t event = 0, ms = kDefaultWaitMs;
    in >> event;
    if (in.fail()) return "usage: media-wait <event> [<ms>]";
    in >> ms;
    return Wait(event, std::clamp(ms, 0, kMaxWaitMs));
  }
  if (cmd == "media-send") {
    int32_t count = 0, bytes = 0, ms = kDefaultWaitMs;
    in >> count >> bytes;
    if (in.fail() || count < 0 || count > kMaxFramesPerSend || bytes < kMinFrameBytes || bytes > kMaxFrameBytes)
      return "usage: media-send <n 0.." + std::to_string(kMaxFramesPerSend) + "> <bytes " +
             std::to_string(kMinFrameBytes) + ".." + std::to_string(kMaxFrameBytes) + "> [<ms>]";
    in >> ms;
    return Send(count, bytes, std::clamp(ms, 0, kMaxWaitMs));
  }
  if (cmd == "media-hold") {
    std::string what;
    in >> what;
    if (what != "on" && what != "off") return "usage: media-hold on|off";
    zplat::MutexLock lk(&mu_);
    hold_ = what == "on";
    changed_.SignalAll();
    return "ok";
  }
  if (cmd == "media-terminate") {
    std::string text;
    std::getline(in, text);
    const size_t b = text.find_first_not_of(" \t");
    text = b == std::string::npos ? std::string() : text.substr(b);
    std::shared_ptr<MediaSession> session = Latest();
    if (!session) return "rc=1";
    const std::u16string text16 = U16(text);
    return "rc=" + std::to_string(session->conn()->Terminate(text.empty() ? 0 : kReasonWithText,
                                                             text.empty() ? nullptr : text16.c_str()));
  }
  if (cmd == "media-forge") {
    std::string what, to, sid;
    int32_t flag = 0;
    int64_t value = 0;
    in >> what >> to >> sid;
    if (in.fail())
      return "usage: media-forge terminate|candidate|activate|members <to> <sid> [<flag> [<value>]]";
    in >> flag >> value;
    return Forge(what, to, sid, static_cast<uint16_t>(flag), value);
  }
  if (cmd == "media-flood") {
    std::string to;
    int32_t n = 0;
    in >> to >> n;
    if (in.fail() || n < 0 || n > kMaxFramesPerSend) return "usage: media-flood <to> <n>";
    return Flood(to, n);
  }
  if (cmd == "media-forged") {
    int32_t busy = 0, answers = 0, ms = kDefaultWaitMs;
    in >> busy >> answers;
    if (in.fail()) return "usage: media-forged <busy> <answers> [<ms>]";
    in >> ms;
    return Forged(busy, answers, std::clamp(ms, 0, kMaxWaitMs));
  }
  if (cmd == "media-clock") {
    int64_t ms = -1;
    in >> ms;
    if (in.fail() || ms < 0 || ms > INT32_MAX) return "usage: media-clock <ms>";
    if (!g_tick_replaced.load()) return "error=the host was not started with --replaced-clock";
    g_tick_offset.fetch_add(static_cast<uint32_t>(ms));
    return "tick=" + std::to_string(zplat::GetTickCount());
  }
  std::shared_ptr<MediaSession> session = Latest();
  std::string probe;
  const auto probe_send = [&session](const uint8_t* d, size_t n) {
    return session && session->conn()->Send(d, static_cast<int32_t>(n), 0) == 0;
  };
  const auto probe_framing = [&session] {
    return session && IsTcpFramed(session->kind()) ? ProbeFraming::kStream : ProbeFraming::kDatagram;
  };
  if (ProbeCommand(cmd, in, ProcessProbe(), probe_send, probe_framing, &probe)) return probe;
  if (cmd == "media-received") return session ? session->ReceivedText() : "frames=0 bad=0 echo_failed=0";
  if (cmd == "media-kind") return session ? session->KindText() : "kind=0 setup_us=-1";
  if (cmd == "media-events") return session ? session->EventsText() : "events=none";
  return "unknown " + cmd;
}

}  // namespace zerivud
