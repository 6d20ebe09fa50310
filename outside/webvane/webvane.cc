/*
 * Implements the HTTPC_CW3Client interface on libcurl as a blocking client that holds one answer
 * in memory. Form arguments are collected first, Connect stores the target and probes that it can
 * be reached, and Request runs the transfer and leaves a status and body for QueryResult and
 * Response. Both transfers go through Run on one multi handle, which lets Abort stop them from
 * another thread. Apart from the atomic abort flag, the state has no locking, so the other calls
 * belong on one thread at a time.
 */
#include "webvane.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/curl_run.h"
#include "platform/utf.h"

namespace {

// libcurl's global set-up is not safe to race with the first transfer: do it at load time.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
} g_curlGlobal;

// The system's time-out defaults (milliseconds) until SetOption changes them.
constexpr uint32_t kDefaultTimeoutMs = 60000;
// How long one wait for socket activity may last before the abort flag is looked at again;
// Abort wakes the wait at once, this only bounds a missed wake-up.
constexpr int kPollSliceMs = 1000;

// Overwrites the characters before dropping them; the volatile pointer keeps the compiler from
// removing writes that nothing reads afterwards.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

class Client final : public HTTPC_CW3Client {
 public:
  Client() : multi_(curl_multi_init()) {}
  // The easy handle has to go before the multi handle it ran on.
  ~Client() override {
    DropEasy();
    if (multi_) curl_multi_cleanup(multi_);
    Wipe(proxyPassword_);
    Wipe(password_);
  }
  bool ok() const { return multi_ != nullptr; }

  // Drops the connection and the answer but keeps the host, form arguments, credentials and abort
  // flag, so a Request after Close can still run against the same host.
  void Close() override {
    DropEasy();
    status_ = 0;
    body_.clear();
    readPos_ = 0;
  }

  // Meant to be called while another thread sits in Connect or Request. The flag is set before the
  // wake-up, so the woken thread finds it set; curl_multi_wakeup is the multi call libcurl allows
  // from other threads.
  void Abort() override {
    aborted_.store(true);
    curl_multi_wakeup(multi_);
  }

  // Starts a new request set. This is also where an abort is lifted, so call it before Connect
  // after an Abort.
  void InitializePostArguments() override {
    args_.clear();
    aborted_.store(false);
  }

  // Name and value are stored as given, so the caller must have percent-encoded them. Order and
  // duplicates are kept, and a null value becomes an empty one.
  bool AddPostArgument(const char* name, const char* value) override {
    if (!name || !*name) return false;
    args_.emplace_back(name, value ? value : "");
    return true;
  }

  bool Connect(const char* host, uint16_t port, const char* user, const char* password,
               int32_t scheme, const char* agent) override {
    Close();
    // Credentials given for one proxy must not carry over to the next connection, so the caller
    // sets them after Connect.
    proxyUser_.clear();
    Wipe(proxyPassword_);
    if (!host || !*host || (scheme != HTTPC_SCHEME_HTTP && scheme != HTTPC_SCHEME_HTTPS)) return false;
    host_ = host;
    scheme_ = scheme;
    // Port 0 selects the scheme's usual port, 443 or 80.
    port_ = port ? port : (scheme == HTTPC_SCHEME_HTTPS ? 443 : 80);
    user_ = user ? user : "";
    Wipe(password_);
    password_ = password ? password : "";
    // Tells a null user from an empty one: an empty name still makes Request send credentials.
    hasUser_ = user != nullptr;
    agent_ = agent ? agent : "";
    // Open a connection (through the proxy when one applies) so that an unreachable server
    // fails here rather than in Request.
    CURL* probe = curl_easy_init();
    if (!probe) return false;
    const std::string url = BaseUrl() + "/";
    curl_easy_setopt(probe, CURLOPT_URL, url.c_str());
    // Does the connecting, including the TLS handshake, but sends no request.
    curl_easy_setopt(probe, CURLOPT_CONNECT_ONLY, 1L);
    CommonOptions(probe);
    // Has to follow CommonOptions, which sets the longer whole-request deadline. The minimum of 1
    // is there because libcurl takes 0 as no limit.
    curl_easy_setopt(probe, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<uint32_t>(connectTimeoutMs_, 1)));
    CURLcode rc = Run(probe);
    long connectCode = 0;
    curl_easy_getinfo(probe, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    curl_easy_cleanup(probe);
    // A proxy that wants credentials was reached: Request reports its 407.
    return rc == CURLE_OK || (connectCode == 407 && !aborted_.load());
  }

  // New values apply from the next transfer, since CommonOptions reads them each time. For the two
  // proxy strings this overload can just clear: a value of 0 succeeds, any other clears too but
  // returns false.
  bool SetOption(uint32_t option, uint32_t value, uint32_t) override {
    switch (option) {
      case HTTPC_OPTION_CONNECT_TIMEOUT: connectTimeoutMs_ = value; return true;
      case HTTPC_OPTION_CONNECT_RETRIES: return true;  // libcurl already tries every address once
      case HTTPC_OPTION_SEND_TIMEOUT:
      case HTTPC_OPTION_DATA_SEND_TIMEOUT: sendTimeoutMs_ = value; return true;
      case HTTPC_OPTION_RECEIVE_TIMEOUT:
      case HTTPC_OPTION_DATA_RECEIVE_TIMEOUT: receiveTimeoutMs_ = value; return true;
      case HTTPC_OPTION_PROXY_USERNAME: proxyUser_.clear(); return value == 0;
      case HTTPC_OPTION_PROXY_PASSWORD: Wipe(proxyPassword_); return value == 0;
      case HTTPC_OPTION_BODY_LIMIT:
        // 0 restores the full bound, and larger values are capped to it. A limit equal to
        // kHttpcMaxBody makes a longer answer fail instead of being cut, see OnBody.
        bodyLimit_ = value ? std::min(value, kHttpcMaxBody) : kHttpcMaxBody;
        return true;
      default: return false;
    }
  }

  bool SetOption(uint32_t option, const char16_t* text, uint32_t length, uint32_t) override {
    std::string v;
    if (text) {
      // length counts UTF-16 units and is an upper limit, not a promise. u"usér" is 4 units and
      // becomes 5 bytes.
      const size_t n = std::min<size_t>(length, zplat::U16Len(text));
      v = zplat::Utf16ToUtf8(std::u16string_view(text, n));
    }
    if (option == HTTPC_OPTION_PROXY_USERNAME) {
      proxyUser_ = std::move(v);
      return true;
    }
    if (option == HTTPC_OPTION_PROXY_PASSWORD) {
      Wipe(proxyPassword_);
      proxyPassword_ = std::move(v);
      Wipe(v);
      return true;
    }
    Wipe(v);
    return false;
  }

  // Returns true whenever an HTTP status came back, 404 and 407 included; false means there was
  // none, and the status stays 0 with an empty body. The arguments aren't consumed, so after a 407
  // the caller can set proxy credentials and call again.
  bool Request(const char* path, int32_t post, const char* headers, const void*) override {
    status_ = 0;
    body_.clear();
    readPos_ = 0;
    if (host_.empty() || aborted_.load()) return false;
    if (!easy_ && !(easy_ = curl_easy_init())) return false;
    // The reset also clears every option, which is why all of them are set again below.
    curl_easy_reset(easy_);  // keeps the open connection for the next request
    std::string p = path && *path ? path : "/";
    // "a" becomes "/a", and a null or empty path becomes "/".
    if (p[0] != '/') p.insert(0, 1, '/');
    const std::string url = BaseUrl() + p;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    CommonOptions(easy_);
    if (!agent_.empty()) curl_easy_setopt(easy_, CURLOPT_USERAGENT, agent_.c_str());
    if (hasUser_) {
      curl_easy_setopt(easy_, CURLOPT_USERNAME, user_.c_str());
      curl_easy_setopt(easy_, CURLOPT_PASSWORD, password_.c_str());
    }
    curl_slist* list = nullptr;
    std::string form;
    if (post) {
      for (const auto& [name, value] : args_) {
        // Names are never empty, so an empty form means this is the first pair. (a, b) and (c, "")
        // give "a=b&c=".
        if (!form.empty()) form += '&';
        form += name + "=" + value;
      }
      // The size must come first, because COPYPOSTFIELDS uses it to know how much to copy.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
      curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, form.c_str());
      list = curl_slist_append(list, "Content-Type: application/x-www-form-urlencoded");
      // An empty value removes the header, so libcurl doesn't hold back a larger body waiting for
      // a 100 Continue.
      list = curl_slist_append(list, "Expect:");
    } else {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    }
    if (headers) {
      std::string_view h(headers);
      while (!h.empty()) {
        // Without a further CRLF, end is npos: substr then takes the rest and the loop ends. Empty
        // lines are skipped, so a trailing CRLF does no harm.
        const size_t end = h.find("\r\n");
        const std::string line(h.substr(0, end));
        if (!line.empty()) list = curl_slist_append(list, line.c_str());
        h = end == std::string_view::npos ? std::string_view() : h.substr(end + 2);
      }
    }
    // libcurl keeps the pointer rather than a copy, so the list may be freed only after Run.
    if (list) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Client::OnBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    cut_ = false;
    CURLcode rc = Run(easy_);
    curl_slist_free_all(list);
    if (rc == CURLE_WRITE_ERROR && cut_) rc = CURLE_OK;  // the caller has all it wants
    if (rc == CURLE_OK) {
      long code = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
      status_ = static_cast<uint32_t>(code);
      return code > 0;
    }
    long connectCode = 0;
    curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    // What arrived before the failure is discarded, so Response can't hand out half an answer.
    body_.clear();
    // This happens for https, where the proxy answers the CONNECT itself and no answer from the
    // server exists. Over plain http a 407 takes the normal path above.
    if (connectCode == 407 && !aborted_.load()) {  // the proxy refused the tunnel
      status_ = 407;
      return true;
    }
    // After a failure the next Request starts with a fresh handle.
    DropEasy();
    return false;
  }

  uint32_t QueryResult() override { return status_; }

  // Each call continues where the last one stopped. A 10-byte body read with capacity 4 yields 4,
  // 4, 2 and then 0.
  uint32_t Response(void* buffer, uint32_t capacity) override {
    if (!buffer || capacity == 0 || readPos_ >= body_.size()) return 0;
    const size_t n = std::min<size_t>(capacity, body_.size() - readPos_);
    std::memcpy(buffer, body_.data() + readPos_, n);
    readPos_ += n;
    return static_cast<uint32_t>(n);
  }

  uint32_t ErrorDlg(void*, uint32_t, uint32_t, void**) override { return HTTPC_DLG_CANCEL; }

 private:
  // libcurl calls this for each piece of the body during Run; returning anything but n ends the
  // transfer with a write error.
  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* c = static_cast<Client*>(self);
    const size_t n = size * count;
    if (c->aborted_.load()) return 0;  // fails the transfer
    // body_ never grows past bodyLimit_, so the subtraction can't wrap. With a limit of 5120 and
    // 5000 bytes held, a 400-byte piece adds 120 and sets cut_, which Request turns back into
    // success.
    if (n > c->bodyLimit_ - c->body_.size()) {
      if (c->bodyLimit_ == kHttpcMaxBody) return 0;  // over the library's bound: a failure
      c->body_.append(data, c->bodyLimit_ - c->body_.size());
      c->cut_ = true;
      return CURL_WRITEFUNC_ERROR;  // reading stops here
    }
    c->body_.append(data, n);
    return n;
  }

  std::string BaseUrl() const {
    const bool v6 = host_.find(':') != std::string::npos && host_.front() != '[';
    char port[8];
    std::snprintf(port, sizeof port, ":%u", static_cast<unsigned>(port_));
    return std::string(scheme_ == HTTPC_SCHEME_HTTPS ? "https://" : "http://") +
           (v6 ? "[" + host_ + "]" : host_) + port;
  }

  void CommonOptions(CURL* e) {
    // Keeps libcurl from using signals for time-outs, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<uint32_t>(connectTimeoutMs_, 1)));
    // No byte moving for the longer of the send and receive time-outs ends the transfer.
    const uint32_t idleMs = std::max(sendTimeoutMs_, receiveTimeoutMs_);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl counts whole seconds here and takes 0 as off, so anything under a second becomes 1.
    // The default 60000 ms gives 60.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<uint32_t>(idleMs / 1000, 1)));
    // The whole request, however its answer drips.
    const uint64_t deadlineMs = uint64_t{connectTimeoutMs_} + sendTimeoutMs_ + receiveTimeoutMs_;
    // The sum is made in 64 bits so three large values can't wrap, then capped to fit a 32-bit
    // long. The defaults add up to 180000 ms.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<uint64_t>(deadlineMs, INT32_MAX)));
    if (!proxyUser_.empty() || !proxyPassword_.empty()) {
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxyUser_.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxyPassword_.c_str());
    }
  }

  // Runs one transfer on the object's multi handle so that Abort can wake it at once.
  CURLcode Run(CURL* e) {
    return zplat::RunOnMulti(multi_, e, kPollSliceMs, [this] { return aborted_.load(); });
  }

  // Nulling the pointer makes a second call harmless and tells Request to create a new handle.
  void DropEasy() {
    if (easy_) curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }

  CURLM* multi_;
  CURL* easy_ = nullptr;
  // Atomic because Abort sets it from another thread while a transfer reads it.
  std::atomic<bool> aborted_{false};
  std::string host_, user_, password_, agent_;
  bool hasUser_ = false;
  uint16_t port_ = 0;
  int32_t scheme_ = HTTPC_SCHEME_HTTP;
  uint32_t connectTimeoutMs_ = kDefaultTimeoutMs, sendTimeoutMs_ = kDefaultTimeoutMs,
           receiveTimeoutMs_ = kDefaultTimeoutMs;
  std::string proxyUser_, proxyPassword_;
  std::vector<std::pair<std::string, std::string>> args_;
  uint32_t status_ = 0;
  std::string body_;
  // Offset of the first byte of body_ not yet handed out; reset together with body_.
  size_t readPos_ = 0;
  uint32_t bodyLimit_ = kHttpcMaxBody;
  bool cut_ = false;
};

}  // namespace

// Returns null when memory runs out for the object or libcurl gives no multi handle, so callers
// must check.
HTTPC_CW3Client* HTTPC_NewInstance() {
  auto* c = new (std::nothrow) Client();
  if (c && !c->ok()) {
    delete c;
    c = nullptr;
  }
  return c;
}

// The cast is unchecked: pass just pointers from HTTPC_NewInstance, or null, which does nothing.
// No transfer may still be running.
void HTTPC_FreeInstance(HTTPC_CW3Client* client) { delete static_cast<Client*>(client); }
