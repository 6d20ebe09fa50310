#include "quantia/hadoop_http_sender.h"

#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "address.h"
#include "corelet.h"
#include "option.h"
#include "platform/clock.h"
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
// The configuration value is read into a buffer of 260 wide characters.
constexpr size_t kConfigValueChars = 259;

std::atomic<bool> g_created{false};

std::string Narrow(const char16_t* field, size_t chars) {
  size_t n = 0;
  while (n < chars && field[n]) ++n;
  return zplat::Utf16ToUtf8(std::u16string_view(field, n));
}

}  // namespace

CHadoopHttpSender& CHadoopHttpSender::Instance() {
  static CHadoopHttpSender sender;  // stopped by its destruction at process exit
  g_created.store(true, std::memory_order_release);
  return sender;
}

bool CHadoopHttpSender::Exists() { return g_created.load(std::memory_order_acquire); }

CHadoopHttpSender::~CHadoopHttpSender() { Stop(); }

uint32_t CHadoopHttpSender::IntervalFromText(const std::string& text) {
  const int64_t v = std::strtoll(text.c_str(), nullptr, 10);
  const uint32_t interval = static_cast<uint32_t>(static_cast<int32_t>(v));
  return interval == 0 ? kDefaultIntervalMs : interval;
}

int CHadoopHttpSender::ParseUploadAnswer(const char* answer) {
  if (!answer || !*answer) return -1;
  Json::Value root;
  if (!ParseJson(answer, answer + std::strlen(answer), &root) || !root.isObject()) return -1;
  const Json::Value* member = root.find("isSuccessed", "isSuccessed" + std::strlen("isSuccessed"));
  if (!member) return -1;
  // Only a plain yes confirms; texts that merely contain a "y" ("busy", "retry") do not.
  const std::string text = JsonValueToText(*member);
  return strcasecmp(text.c_str(), "y") == 0 || strcasecmp(text.c_str(), "yes") == 0 ? 0 : -1;
}

bool CHadoopHttpSender::SetURL(const std::string& url) {
  if (url.size() >= kUrlSize) return false;
  std::lock_guard<std::mutex> lk(mu_);
  url_ = url;
  return true;
}

std::string CHadoopHttpSender::URL() const {
  std::lock_guard<std::mutex> lk(mu_);
  return url_;
}

bool CHadoopHttpSender::Running() const {
  std::lock_guard<std::mutex> lk(mu_);
  return running_ && !finished_;
}

int CHadoopHttpSender::Start() {
  std::unique_lock<std::mutex> lk(mu_);
  // A worker left behind by a stop that could not wait for it still owns the client.
  if (detached_ && !finished_) return 0;
  detached_ = false;
  stop_ = false;
  mappingTried_ = false;
  if (running_ && !finished_) return 1;
  mappedHost_.clear();
  if (running_) {  // the old worker ended; collect it
    worker_.join();
    running_ = false;
  }
  if (!source_) source_ = std::make_unique<CHadoopDatasourceInterface>();
  lastCycle_ = zplat::GetTickCount();
  finished_ = false;
  try {
    worker_ = std::thread(&CHadoopHttpSender::Run, this);
    running_ = true;
    return 1;
  } catch (const std::system_error&) {
    finished_ = true;
    lk.unlock();
    Stop();
    return 0;
  }
}

void CHadoopHttpSender::Stop() {
  std::unique_lock<std::mutex> lk(mu_);
  stop_ = true;
  mappingTried_ = false;
  // Breaks off a transfer that the worker may be waiting in.
  if (client_) client_->Abort();
  wake_.notify_all();
  bool joined = true;
  if (running_) {
    if (finishedCv_.wait_for(lk, std::chrono::milliseconds(kStopWaitMs), [this] { return finished_; })) {
      lk.unlock();
      worker_.join();
      lk.lock();
    } else {
      // Last resort: the worker keeps the client and the body source it still uses.
      zplat::DebugOutput("CUtilThread - TerminateThread\r\n");
      worker_.detach();
      joined = false;
    }
    running_ = false;
  }
  if (joined) {
    client_.reset();
    source_.reset();
    mappedHost_.clear();
  }
  detached_ = !joined;
  url_.clear();
}

bool CHadoopHttpSender::Sleep(uint32_t ms) {
  std::unique_lock<std::mutex> lk(mu_);
  return !wake_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void CHadoopHttpSender::Run() {
  while (!stop_) {
    const uint32_t now = zplat::GetTickCount();
    // Read on every pass, so a changed interval applies without a restart.
    const uint32_t interval = IntervalFromText(ReadConfigValue("QUANTIA", "upload_time_space", kConfigValueChars));
    if (static_cast<uint32_t>(now - lastCycle_) > interval) {
      HttpRangedSend();
      lastCycle_ = now;
    }
    if (!Sleep(kPassMs)) break;
  }
  std::lock_guard<std::mutex> lk(mu_);
  finished_ = true;
  finishedCv_.notify_all();
}

void CHadoopHttpSender::HttpRangedSend() {
  if (stop_) {
    QUANTIA_LOG(kSource, kRangedSend, kError, "Quantia: sender is Stop");
    return;
  }
  if (!source_) {
    QUANTIA_LOG(kSource, kRangedSend, kError, "Quantia: m_pDatasource is null");
    return;
  }
  int64_t total = 0;
  while (total < kCycleBytes && !stop_) {
    source_->Complete(false);
    uint8_t* body = nullptr;
    int64_t length = 0;
    if (source_->GetData(&body, &length) <= 0 || !body) break;
    if (!ProConntect()) {
      std::free(body);
      break;
    }
    const int rc = HttpSend(body, length);
    source_->Complete(rc == 0);
    std::free(body);
    if (rc != 0) break;
    total += length;
    if (!Sleep(kBetweenBodiesMs)) break;
  }
  // Unsent records are handed back now rather than at the next cycle, so that another process
  // sharing the cache may send them meanwhile.
  source_->Complete(false);
}

int CHadoopHttpSender::ProConntect() {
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
      std::lock_guard<std::mutex> lk(mu_);
      if (stop_) return 0;
      if (client_) {
        client_->Close();
      } else {
        client_ = std::make_unique<CHttpClient>();
      }
    }
    std::string target = host;
    if (!mappedHost_.empty()) {
      // The substitute found earlier serves every later body too.
      target = mappedHost_;
    } else if (!mappingTried_ && ADDRA_HostMapEnabled() != 0) {
      char16_t mapped[kMappedHostChars] = {};
      if (ADDRA_GetMappedHost(zplat::Utf8ToUtf16(host).c_str(), mapped, kMappedHostChars) == 0 && mapped[0]) {
        mappedHost_ = Narrow(mapped, kMappedHostChars);
        target = mappedHost_;
      }
      mappingTried_ = true;
    }
    QUANTIA_LOG(kSource, kConnect, kDebug, "Quantia: connect to %s", url.c_str());
    if (!client_->Connect(target.c_str(), port, nullptr, nullptr,
                          scheme == PALA_SCHEME_HTTPS ? CHttpClient::kHttps : CHttpClient::kHttp, kUserAgent)) {
      throw HttpError("http connect failed");
    }
    client_->SetConnectTimeoutMs(kConnectTimeoutMs);
    client_->SetTransferTimeoutMs(kTransferTimeoutMs);
    OPNS_ProxyConfig proxy{};
    OPNA_GetConfig(OPN_CONFIG_PROXY, &proxy);
    client_->SetProxyCredentials(Narrow(proxy.user, 128), Narrow(proxy.password, 128));
    std::memset(&proxy, 0, sizeof proxy);
    path_ = path;
    return 1;
  } catch (const std::exception& e) {
    QUANTIA_LOG(kSource, kConnect, kError, "Quantia:connect quantia server failed![%s][%s]", url.c_str(), e.what());
  } catch (...) {
    QUANTIA_LOG(kSource, kConnect, kError, "Quantia:connect quantia server failed![%s]", url.c_str());
  }
  mappingTried_ = true;
  mappedHost_.clear();
  return 0;
}

int CHadoopHttpSender::HttpSend(const uint8_t* body, int64_t length) {
  if (stop_) {
    QUANTIA_LOG(kSource, kSend, kError, "Quantia: sender is Stop");
    return -1;
  }
  if (!client_) {
    QUANTIA_LOG(kSource, kSend, kError, "Quantia:m_pHttpClient is null");
    return -1;
  }
  try {
    if (!client_->OpenRequest(path_.c_str())) throw HttpError("open request failed");
    if (stop_) {
      QUANTIA_LOG(kSource, kSend, kError, "Quantia: http sender is Stop");
      return -1;
    }
    client_->BeginRequest(length);
    client_->WriteBody(body, length);
    client_->EndRequest();
    const int32_t status = client_->GetStatusCode();
    if (status != 200) {
      char text[64];
      std::snprintf(text, sizeof text, "request error [%ld]", static_cast<long>(status));
      throw HttpError(text);
    }
    char answer[CHttpClient::kAnswerBufferSize];
    client_->ReadResponse(answer);
    QUANTIA_LOG(kSource, kSend, kDebug, "Quantia: recv %s", answer);
    return ParseUploadAnswer(answer);
  } catch (const std::exception& e) {
    QUANTIA_LOG(kSource, kSend, kError, "Quantia: send data failed![%s]", e.what());
  } catch (...) {
  }
  return -1;
}

}  // namespace quantia
