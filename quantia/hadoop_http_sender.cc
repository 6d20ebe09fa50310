#include "quantia/hadoop_http_sender.h"

#include <strings.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "address.h"
#include "corelet.h"
#include "option.h"
#include "platform/clock.h"
#include "platform/log_text.h"
#include "platform/report.h"
#include "platform/utf.h"
#include "quantia/datasource.h"
#include "quantia/http_client.h"
#include "quantia/log.h"
#include "quantia/profile.h"
#include "quantia/records.h"

namespace quantia {

namespace {

constexpr char kSource[] = "HadoopHttpSender";
constexpr char kRangedSend[] = "CHadoopHttpSender::HttpRangedSend";
constexpr char kConnect[] = "CHadoopHttpSender::ProConntect";
constexpr char kSend[] = "CHadoopHttpSender::HttpSend";
constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; )";
// Capacities of the URL parts and of a substitute address, in bytes or characters.
constexpr int32_t kUrlPartSize = 2085;
constexpr int32_t kMappedHostChars = 128;
constexpr size_t kProxyFieldChars = 128;
// The configuration value is read into a buffer of 260 wide characters.
constexpr size_t kConfigValueChars = 259;
constexpr int kConfigPathChars = 260;

std::atomic<bool> g_created{false};
std::atomic<uint64_t> g_configReads{0};

std::string Narrow(const char16_t* field, size_t chars) {
  size_t n = 0;
  while (n < chars && field[n]) ++n;
  return zplat::Utf16ToUtf8(std::u16string_view(field, n));
}

// What a body's delivery came to.
enum class SendOutcome {
  kConfirmed,  // the server kept the records
  kRefused,    // the server answered but did not confirm them
  kRejected,   // the server answered 4xx: these records will never be taken
  kFailed,     // no answer (connection, transfer, stop)
};

// Identifies one version of the configuration file.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  FileStamp s;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

std::string ConfigPath() {
  char16_t path[kConfigPathChars] = {};
  if (PALA_GetConfigFilePath(path, kConfigPathChars) != 0) return {};
  return zplat::Utf16ToUtf8(zplat::U16View(path));
}

// For its scope, the calling thread's timers wake it within a microsecond of their time: the
// pause between bodies is a millisecond, which the default slack (50 us) would lengthen by a
// twentieth.
class TightTimers {
 public:
  TightTimers() : slack_(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
    tight_ = slack_ > kSlackNs && prctl(PR_SET_TIMERSLACK, kSlackNs, 0, 0, 0) == 0;
  }
  ~TightTimers() {
    if (tight_) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack_), 0, 0, 0);
  }
  TightTimers(const TightTimers&) = delete;
  TightTimers& operator=(const TightTimers&) = delete;

 private:
  static constexpr int kSlackNs = 1000;
  int slack_;
  bool tight_ = false;
};

}  // namespace

// Everything one worker uses. The worker holds a reference of its own, so a session outlives
// a Stop that could not wait for its worker, and the process-wide sender too.
class CHadoopHttpSender::Session {
 public:
  Session(int32_t connectMs, int32_t deadlineMs) : connect_ms_(connectMs), deadline_ms_(deadlineMs) {}

  // Caller's side.
  void SetURL(const std::string& url) EXCLUDES(mu_) {
    zplat::MutexLock hold(&mu_);
    url_ = url;
  }
  std::string URL() const EXCLUDES(mu_) {
    zplat::MutexLock hold(&mu_);
    return url_;
  }
  // Raises the stop flag, breaks off a transfer and wakes the worker.
  void RequestStop() EXCLUDES(mu_) {
    zplat::MutexLock hold(&mu_);
    stop_ = true;
    mapping_tried_ = false;
    if (client_) client_->Abort();
    wake_.SignalAll();
  }
  // Prepares a run: flags cleared, a body source, the interval counted from now.
  void Prepare() EXCLUDES(mu_) {
    zplat::MutexLock hold(&mu_);
    stop_ = false;
    mapping_tried_ = false;
    mapped_host_.clear();
    finished_ = false;
    if (!source_) source_ = std::make_unique<CHadoopDatasourceInterface>();
    last_cycle_ = zplat::GetTickCount();
  }
  // Clears the flags of a session whose worker still runs.
  void Resume() {
    stop_ = false;
    mapping_tried_ = false;
  }
  // After the worker ended: client, body source and URL go.
  void Release() EXCLUDES(mu_) {
    std::unique_ptr<CHttpClient> client;
    std::unique_ptr<CStreamDatasourceInterface> source;
    zplat::MutexLock hold(&mu_);
    client.swap(client_);
    source.swap(source_);
    url_.clear();
    mapped_host_.clear();
  }
  // true once the worker ended, waiting at most ms.
  bool WaitFinished(uint32_t ms) EXCLUDES(mu_) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    zplat::MutexLock hold(&mu_);
    while (!finished_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      done_.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) +
                    std::chrono::milliseconds(1));
    }
    return true;
  }
  bool Finished() const EXCLUDES(mu_) {
    zplat::MutexLock hold(&mu_);
    return finished_;
  }
  void SetTimeLimits(int32_t connectMs, int32_t deadlineMs) {
    connect_ms_ = connectMs;
    deadline_ms_ = deadlineMs;
  }
  void SetCycleHook(std::function<void()> hook) EXCLUDES(mu_) {
    zplat::MutexLock hold(&mu_);
    cycle_hook_ = std::move(hook);
  }
  uint64_t Passes() const { return passes_.load(); }

  // Worker's side.
  static int RunProc(void* session) {
    static_cast<Session*>(session)->Run();
    return 0;
  }
  void Run();
  void HttpRangedSend();
  int ProConntect();
  [[nodiscard]] SendOutcome SendBody(const uint8_t* body, int64_t length);

 private:
  // One packed body, owned.
  struct Body {
    uint8_t* data = nullptr;
    int64_t length = 0;
    ~Body() { Reset(); }
    void Reset() {
      std::free(data);
      data = nullptr;
      length = 0;
    }
  };
  // Hands back what the last read held, reads the next body and readies its connection; false
  // when there is none or the connection failed (the records stay cached).
  bool PrepareNext(Body* body);
  // false when woken by a stop; the last `awake` before `end` is waited without sleeping.
  bool SleepUntil(std::chrono::steady_clock::time_point end,
                  std::chrono::microseconds awake = std::chrono::microseconds(0)) EXCLUDES(mu_);
  bool Sleep(uint32_t ms) EXCLUDES(mu_) {
    return SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
  }
  uint32_t Interval();
  void NoteRefusal(SendOutcome outcome, int32_t status);

  mutable zplat::Mutex mu_;
  zplat::CondVar wake_{&mu_};
  zplat::CondVar done_{&mu_};
  std::atomic<bool> stop_{false};
  std::atomic<bool> mapping_tried_{false};
  std::string url_ GUARDED_BY(mu_);
  // Replaced by the worker under mu_ (so that a stop can abort it); read by the worker alone.
  std::unique_ptr<CHttpClient> client_;
  std::unique_ptr<CStreamDatasourceInterface> source_;
  bool finished_ GUARDED_BY(mu_) = true;  // no worker runs
  std::function<void()> cycle_hook_ GUARDED_BY(mu_);
  std::atomic<int32_t> connect_ms_, deadline_ms_;
  std::atomic<uint64_t> passes_{0};

  // The worker's own state.
  std::string path_;
  std::string mapped_host_;  // the substitute of this cycle, until a body through it fails
  uint32_t last_cycle_ = 0;
  FileStamp config_stamp_;
  uint32_t interval_ = kDefaultIntervalMs;
  bool interval_known_ = false;
  SendFilter filter_;  // topics left for this cycle, records set aside
  std::deque<int64_t> set_aside_order_;
  std::unordered_map<int64_t, int> refusals_;
  int32_t last_status_ = 0;
};

uint32_t CHadoopHttpSender::Session::Interval() {
  // The file is read again only when it changed, so a new interval applies without a restart.
  const std::string path = ConfigPath();
  const FileStamp stamp = StampOf(path);
  if (interval_known_ && stamp == config_stamp_) return interval_;
  g_configReads.fetch_add(1, std::memory_order_relaxed);
  config_stamp_ = stamp;
  interval_ = IntervalFromText(ReadConfigValue("QUANTIA", "upload_time_space", kConfigValueChars));
  interval_known_ = true;
  return interval_;
}

bool CHadoopHttpSender::Session::SleepUntil(std::chrono::steady_clock::time_point end,
                                            std::chrono::microseconds awake) {
  TightTimers tight;
  const auto wakeAt = end - awake;
  {
    zplat::MutexLock hold(&mu_);
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= wakeAt) break;
      wake_.WaitUntil(wakeAt);
    }
  }
  // The rest is waited out awake: a thread woken from a timed wait runs some tens of
  // microseconds after its time.
  while (!stop_) {
    if (std::chrono::steady_clock::now() >= end) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return false;
}

void CHadoopHttpSender::Session::Run() {
  while (!stop_) {
    passes_.fetch_add(1, std::memory_order_relaxed);
    const uint32_t now = zplat::GetTickCount();
    if (static_cast<uint32_t>(now - last_cycle_) > Interval()) {
      HttpRangedSend();
      last_cycle_ = now;
    }
    if (!Sleep(kPassMs)) break;
  }
  zplat::MutexLock hold(&mu_);
  finished_ = true;
  done_.SignalAll();
}

void CHadoopHttpSender::Session::NoteRefusal(SendOutcome outcome, int32_t status) {
  const std::vector<int64_t> ids = source_->LastIds();
  const std::string topic = source_->LastTopic();
  filter_.topics.insert(topic);  // the other topics still go in this cycle
  int setAside = 0;
  for (const int64_t id : ids) {
    if (outcome != SendOutcome::kRejected && ++refusals_[id] < kMaxRefusals) continue;
    refusals_.erase(id);
    if (!filter_.ids.insert(id).second) continue;
    set_aside_order_.push_back(id);
    ++setAside;
    if (set_aside_order_.size() > kMaxSetAside) {
      filter_.ids.erase(set_aside_order_.front());
      set_aside_order_.pop_front();
    }
  }
  if (setAside == 0) return;
  if (outcome == SendOutcome::kRejected) {
    QUANTIA_LOG(kSource, kRangedSend, kError, "Quantia: %d record(s) of %s set aside, the server answered %d",
                setAside, topic.c_str(), static_cast<int>(status));
  } else {
    QUANTIA_LOG(kSource, kRangedSend, kError, "Quantia: %d record(s) of %s set aside after %d refusals",
                setAside, topic.c_str(), kMaxRefusals);
  }
}

bool CHadoopHttpSender::Session::PrepareNext(Body* body) {
  source_->Complete(false);
  if (source_->GetData(&body->data, &body->length) <= 0 || !body->data) {
    body->Reset();
    return false;
  }
  if (ProConntect()) return true;
  body->Reset();
  return false;
}

void CHadoopHttpSender::Session::HttpRangedSend() {
  if (stop_) {
    QUANTIA_LOG(kSource, kRangedSend, kError, "Quantia: sender is Stop");
    return;
  }
  if (!source_) {
    QUANTIA_LOG(kSource, kRangedSend, kError, "Quantia: m_pDatasource is null");
    return;
  }
  std::function<void()> hook;
  {
    zplat::MutexLock hold(&mu_);
    hook = cycle_hook_;
  }
  if (hook) hook();
  filter_.topics.clear();
  source_->SetFilter(&filter_);
  int64_t total = 0;
  Body body;
  // The next body is read and its connection made ready before the pause that precedes it ends,
  // so that the pause, not the cache, is what lies between two bodies on the wire.
  bool ready = PrepareNext(&body);
  while (ready && !stop_) {
    const bool viaSubstitute = !mapped_host_.empty();
    const SendOutcome outcome = SendBody(body.data, body.length);
    const auto pauseEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBetweenBodiesMs);
    const int64_t length = body.length;
    body.Reset();
    if (outcome == SendOutcome::kConfirmed) {
      for (const int64_t id : source_->LastIds()) refusals_.erase(id);
      source_->Complete(true);
      total += length;
    } else if (outcome == SendOutcome::kFailed) {
      source_->Complete(false);
      if (!viaSubstitute || stop_) break;
      mapped_host_.clear();  // a substitute that failed a body is not used again
      ready = PrepareNext(&body);
      continue;
    } else {
      NoteRefusal(outcome, last_status_);
      source_->Complete(false);
    }
    // The body that crosses the cycle's limit is the last one.
    ready = total < kCycleBytes && !stop_ && PrepareNext(&body);
    if (!SleepUntil(pauseEnd, std::chrono::microseconds(kAwakeBeforeBodyUs))) break;
  }
  body.Reset();
  // The substitute serves one cycle.
  mapped_host_.clear();
  // Unsent records are handed back now rather than at the next cycle, so that another process
  // sharing the cache may send them meanwhile.
  source_->Complete(false);
  source_->SetFilter(nullptr);
}

int CHadoopHttpSender::Session::ProConntect() {
  if (stop_) {
    QUANTIA_LOG(kSource, kConnect, kError, "Quantia: sender is Stop");
    return 0;
  }
  const std::string url = URL();
  if (url.empty()) {
    QUANTIA_LOG(kSource, kConnect, kError, "Quantia: m_cHttpURL is empty");
    return 0;
  }
  try {
    int32_t scheme = 0, port = 0;
    char host[kUrlPartSize], path[kUrlPartSize];
    if (PALA_ParseURLA(url.c_str(), &scheme, host, kUrlPartSize, path, kUrlPartSize, &port) != 0) {
      throw HttpError("http connect failed");
    }
    {
      zplat::MutexLock hold(&mu_);
      if (stop_) return 0;
      if (client_) {
        client_->Close();
      } else {
        client_ = std::make_unique<CHttpClient>();
      }
    }
    std::string target = host;
    if (!mapped_host_.empty()) {
      target = mapped_host_;  // the substitute found earlier in this cycle
    } else if (!mapping_tried_ && ADDRA_HostMapEnabled() != 0) {
      char16_t mapped[kMappedHostChars] = {};
      if (ADDRA_GetMappedHost(zplat::Utf8ToUtf16(host).c_str(), mapped, kMappedHostChars) == 0 && mapped[0]) {
        mapped_host_ = Narrow(mapped, kMappedHostChars);
        target = mapped_host_;
      }
      mapping_tried_ = true;
    }
    QUANTIA_LOG(kSource, kConnect, kDebug, "Quantia: connect to %s", url.c_str());
    if (!client_->Connect(target.c_str(), port, nullptr, nullptr,
                          scheme == PALA_SCHEME_HTTPS ? CHttpClient::kHttps : CHttpClient::kHttp, kUserAgent)) {
      throw HttpError("http connect failed");
    }
    client_->SetConnectTimeoutMs(connect_ms_);
    client_->SetTransferTimeoutMs(kTransferTimeoutMs);
    client_->SetDeadlineMs(deadline_ms_);
    OPNS_ProxyConfig proxy{};
    OPNA_GetConfig(OPN_CONFIG_PROXY, &proxy);
    client_->SetProxyCredentials(Narrow(proxy.user, kProxyFieldChars),
                                 Narrow(proxy.password, kProxyFieldChars),
                                 Narrow(proxy.server, kProxyFieldChars));
    std::memset(&proxy, 0, sizeof proxy);
    path_ = path;
    return 1;
  } catch (const std::exception& e) {
    QUANTIA_LOG(kSource, kConnect, kError, "Quantia:connect quantia server failed![%s][%s]", url.c_str(), e.what());
  } catch (...) {
    QUANTIA_LOG(kSource, kConnect, kError, "Quantia:connect quantia server failed![%s]", url.c_str());
  }
  mapping_tried_ = true;
  mapped_host_.clear();
  return 0;
}

SendOutcome CHadoopHttpSender::Session::SendBody(const uint8_t* body, int64_t length) {
  last_status_ = 0;
  if (stop_) {
    QUANTIA_LOG(kSource, kSend, kError, "Quantia: sender is Stop");
    return SendOutcome::kFailed;
  }
  if (!client_) {
    QUANTIA_LOG(kSource, kSend, kError, "Quantia:m_pHttpClient is null");
    return SendOutcome::kFailed;
  }
  try {
    if (!client_->OpenRequest(path_.c_str())) throw HttpError("open request failed");
    if (stop_) {
      QUANTIA_LOG(kSource, kSend, kError, "Quantia: http sender is Stop");
      return SendOutcome::kFailed;
    }
    client_->BeginRequest(length);
    client_->WriteBody(body, length);
    client_->EndRequest();
    const int32_t status = client_->GetStatusCode();
    if (status != 200) {
      last_status_ = status;
      char text[64];
      std::snprintf(text, sizeof text, "request error [%ld]", static_cast<long>(status));
      QUANTIA_LOG(kSource, kSend, kError, "Quantia: send data failed![%s]", text);
      // A proxy that wants credentials, a time-out or a rate limit say nothing about the records.
      if (status == 407 || status == 408 || status == 429) return SendOutcome::kFailed;
      return status >= 400 && status < 500 ? SendOutcome::kRejected : SendOutcome::kRefused;
    }
    char answer[CHttpClient::kAnswerBufferSize];
    client_->ReadResponse(answer);
    QUANTIA_LOG(kSource, kSend, kDebug, "Quantia: recv %s", zplat::EscapeControls(answer).c_str());
    return ParseUploadAnswer(answer) == 0 ? SendOutcome::kConfirmed : SendOutcome::kRefused;
  } catch (const std::exception& e) {
    QUANTIA_LOG(kSource, kSend, kError, "Quantia: send data failed![%s]", e.what());
  } catch (...) {
  }
  return SendOutcome::kFailed;
}

// --- the process-wide sender ---------------------------------------------------------------

CHadoopHttpSender& CHadoopHttpSender::Instance() {
  // libcurl (and the TLS library under it) is set up before the sender exists, so that at exit
  // the sender stops its worker before the TLS library is torn down.
  static const bool curlReady = (CHttpClient::GlobalInit(), true);
  (void)curlReady;
  static CHadoopHttpSender sender;  // stopped by its destruction at process exit
  g_created.store(true, std::memory_order_release);
  return sender;
}

bool CHadoopHttpSender::Exists() { return g_created.load(std::memory_order_acquire); }

CHadoopHttpSender::CHadoopHttpSender()
    : session_(std::make_shared<Session>(kConnectBudgetMs, kRequestDeadlineMs)) {}

CHadoopHttpSender::~CHadoopHttpSender() { Stop(); }

std::shared_ptr<CHadoopHttpSender::Session> CHadoopHttpSender::Current() const {
  zplat::MutexLock hold(&mu_);
  return session_;
}

uint32_t CHadoopHttpSender::IntervalFromText(const std::string& text) {
  const int64_t v = std::strtoll(text.c_str(), nullptr, 10);
  const uint32_t interval = static_cast<uint32_t>(static_cast<int32_t>(v));
  return interval == 0 ? kDefaultIntervalMs : interval;
}

int CHadoopHttpSender::ParseUploadAnswer(const char* answer) {
  if (!answer || !*answer) return -1;
  Json::Value root;
  if (!ParseJson(answer, answer + std::strlen(answer), &root) || !root.isObject()) return -1;
  static constexpr char kMember[] = "isSuccessed";
  const Json::Value* member = root.find(kMember, kMember + sizeof kMember - 1);
  if (!member) return -1;
  // Only a plain yes confirms; texts that merely contain a "y" ("busy", "retry") do not.
  const std::string text = JsonValueToText(*member);
  return strcasecmp(text.c_str(), "y") == 0 || strcasecmp(text.c_str(), "yes") == 0 ? 0 : -1;
}

bool CHadoopHttpSender::SetURL(const std::string& url) {
  if (url.size() >= kUrlSize) return false;
  Current()->SetURL(url);
  return true;
}

std::string CHadoopHttpSender::URL() const { return Current()->URL(); }

bool CHadoopHttpSender::Running() const {
  std::shared_ptr<Session> s;
  {
    zplat::MutexLock hold(&mu_);
    s = session_;
  }
  return !s->Finished();
}

int CHadoopHttpSender::Start() {
  zplat::MutexLock control(&control_);
  const std::shared_ptr<Session> s = Current();
  if (worker_.IsRunning() && !s->Finished()) {
    s->Resume();
    return 1;
  }
  s->Prepare();
  // The worker co-owns its session.
  if (worker_.Start(&Session::RunProc, s.get(), s) == 1) return 1;
  s->RequestStop();
  worker_.Stop(0);
  s->Release();
  return 0;
}

void CHadoopHttpSender::Stop() {
  zplat::MutexLock control(&control_);
  const std::shared_ptr<Session> s = Current();
  s->RequestStop();
  worker_.Stop(stop_wait_ms_);
  if (!s->WaitFinished(0)) {
    // The worker was left to finish on its own with the session it holds; later starts get a
    // new one.
    auto fresh = std::make_shared<Session>(connect_budget_ms_, deadline_ms_);
    zplat::MutexLock hold(&mu_);
    session_ = std::move(fresh);
    return;
  }
  s->Release();
}

void CHadoopHttpSender::HttpRangedSend() { Current()->HttpRangedSend(); }

int CHadoopHttpSender::ProConntect() { return Current()->ProConntect(); }

int CHadoopHttpSender::HttpSend(const uint8_t* body, int64_t length) {
  return Current()->SendBody(body, length) == SendOutcome::kConfirmed ? 0 : -1;
}

void CHadoopHttpSender::SetTimeLimitsForTesting(int32_t connectMs, int32_t deadlineMs) {
  connect_budget_ms_ = connectMs;
  deadline_ms_ = deadlineMs;
  Current()->SetTimeLimits(connectMs, deadlineMs);
}

void CHadoopHttpSender::SetCycleHookForTesting(std::function<void()> hook) {
  Current()->SetCycleHook(std::move(hook));
}

uint64_t CHadoopHttpSender::ConfigReadsForTesting() { return g_configReads.load(); }

uint64_t CHadoopHttpSender::PassesForTesting() const { return Current()->Passes(); }

}  // namespace quantia
