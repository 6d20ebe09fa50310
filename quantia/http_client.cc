#include "quantia/http_client.h"

#include <curl/curl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/curl_run.h"

namespace quantia {

namespace {

constexpr char kMultipartType[] =
    "Content-Type: multipart/form-data; charset=utf-8; boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY";
constexpr char kXmlType[] = "Content-Type: text/xml; charset=utf-8";

// How long one wait for socket activity may last before the abort flag is looked at again;
// Abort wakes the wait at once, this only bounds a missed wake-up.
constexpr int kPollSliceMs = 1000;
// libcurl's port for a proxy URL that names none.
constexpr char kDefaultProxyPort[] = "1080";

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

const char* Env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return nullptr;
}

// Whether the no_proxy list exempts host: "*", or an entry equal to the host or to one of its
// parent domains (a leading dot is ignored).
bool NoProxyFor(const std::string& host) {
  const char* list = Env({"no_proxy", "NO_PROXY"});
  if (!list) return false;
  const std::string h = Lower(host);
  std::string item;
  for (const char* p = list;; ++p) {
    if (*p && *p != ',') {
      if (*p != ' ' && *p != '\t') item += *p;
      continue;
    }
    if (!item.empty() && item[0] == '.') item.erase(0, 1);
    item = Lower(item);
    if (item == "*" ||
        (!item.empty() && (h == item || (h.size() > item.size() && h.ends_with("." + item))))) {
      return true;
    }
    item.clear();
    if (!*p) return false;
  }
}

// The proxy environment value that applies to a URL of this kind and host, as libcurl reads it
// (only the lower-case name for plain HTTP); null for a direct connection.
const char* ProxyUrlFor(bool https, const std::string& host) {
  const char* v = https ? Env({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                        : Env({"http_proxy", "all_proxy", "ALL_PROXY"});
  return v && !NoProxyFor(host) ? v : nullptr;
}

// "host:port" of a proxy URL, lower case, with libcurl's default port when it names none.
std::string ProxyHostPort(std::string v) {
  if (const size_t sep = v.find("://"); sep != std::string::npos) v.erase(0, sep + 3);
  if (const size_t slash = v.find('/'); slash != std::string::npos) v.resize(slash);
  if (const size_t at = v.rfind('@'); at != std::string::npos) v.erase(0, at + 1);
  const size_t close = v.rfind(']');
  const size_t colon = v.rfind(':');
  if (colon == std::string::npos || (close != std::string::npos && colon < close))
    v += std::string(":") + kDefaultProxyPort;
  return Lower(v);
}

// The host without the brackets of an IPv6 literal.
std::string BareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool Resolves(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  freeaddrinfo(res);
  return true;
}

[[noreturn]] void RaiseSendFailure(long code) {
  char text[96];
  std::snprintf(text, sizeof text, "request failed\xef\xbc\x8c" "error code: %ld", code);
  throw HttpError(text);
}

}  // namespace

void CHttpClient::GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CHttpClient::CHttpClient() {
  GlobalInit();
  multi_ = curl_multi_init();
}

CHttpClient::~CHttpClient() {
  Close();
  if (multi_) curl_multi_cleanup(multi_);
}

bool CHttpClient::Connect(const char* server, int32_t port, const char* user, const char* password,
                          int32_t kind, const char* agent) {
  Close();  // a client connects again on the same object
  try {
    if (!server || !*server || kind < kFtp || kind > kHttps) throw HttpError("open internet failed...");
    session_ = curl_easy_init();
    if (!session_) throw HttpError("open internet failed...");
    if (kind == kFtp) throw HttpError("connect failed...");  // no file transfers here
    const std::string bare = BareHost(server);
    // A proxy resolves the name itself; otherwise a name that does not resolve fails here.
    if (!ProxyUrlFor(kind == kHttps, bare) && !Resolves(bare)) throw HttpError("connect failed...");
    const int32_t given = port & 0xFFFF;
    port_ = given != 0 ? given : kind == kHttps ? 443 : 80;
    server_ = bare;
    kind_ = kind;
    agent_ = agent ? agent : "";
    user_ = user ? user : "";
    password_ = password ? password : "";
    connected_ = true;
    return true;
  } catch (const HttpError&) {
    if (session_) curl_easy_cleanup(session_);
    session_ = nullptr;
    connected_ = false;
    return false;
  }
}

void CHttpClient::Close() {
  CloseRequest();
  connected_ = false;
  if (session_) curl_easy_cleanup(session_);
  session_ = nullptr;
}

void CHttpClient::Abort() {
  aborted_.store(true, std::memory_order_release);
  if (multi_) curl_multi_wakeup(multi_);
}

void CHttpClient::SetProxyCredentials(const std::string& user, const std::string& password,
                                      const std::string& server) {
  proxyUser_ = user;
  proxyPassword_ = password;
  proxyServer_ = server;
}

void CHttpClient::SetProxyOptions(CURL* c) {
  // The proxy is chosen here rather than inside libcurl, so that it is known whom the
  // credentials would reach.
  const char* proxy = ProxyUrlFor(kind_ == kHttps, server_);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy ? proxy : "");
  if (!proxy || (proxyUser_.empty() && proxyPassword_.empty())) return;
  if (!proxyServer_.empty() && ProxyHostPort(proxyServer_) != ProxyHostPort(proxy))
    return;  // another proxy's
  curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxyUser_.c_str());
  curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxyPassword_.c_str());
  // More than one method: libcurl asks without credentials first and answers a 407 only.
  curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_ANY));
}

void CHttpClient::CloseRequest() {
  requestOpen_ = false;
  announcedLength_ = -1;
  body_ = nullptr;
  bodyLength_ = 0;
  bodySent_ = 0;
  performed_ = false;
  status_ = 0;
  answer_.clear();
  answerCut_ = false;
}

bool CHttpClient::Open(const char* path, int32_t requestKind) {
  if (!connected_ || !session_) throw HttpError("handle not opened...");
  if (!path) throw HttpError("request failed...");
  CloseRequest();
  requestKind_ = requestKind;
  contentType_ = requestKind == kMultipartPost ? kMultipartType : requestKind == kXmlPost ? kXmlType : "";
  path_ = path;
  requestOpen_ = true;
  return true;
}

bool CHttpClient::OpenMultipartPost(const char* path, const char*) { return Open(path, kMultipartPost); }
bool CHttpClient::OpenXmlPost(const char* path, const char*) { return Open(path, kXmlPost); }
bool CHttpClient::OpenGet(const char* path, const char*) { return Open(path, kGet); }

bool CHttpClient::OpenRequest(const char* path) {
  try {
    CloseRequest();
    return Open(path, kMultipartPost);
  } catch (...) {
    CloseRequest();
    return false;
  }
}

bool CHttpClient::BeginRequest(int64_t length) {
  if (!requestOpen_) throw HttpError("request failed...");
  if (length < 0) throw HttpError("additional header failed...");
  announcedLength_ = length;
  return true;
}

void CHttpClient::WriteBody(const void* data, int64_t length) {
  if (!requestOpen_) throw HttpError("request failed...");
  if (length < 0 || (!data && length > 0) || length != announcedLength_) {
    throw HttpError("internet write file failed");
  }
  body_ = static_cast<const uint8_t*>(data);
  bodyLength_ = length;
}

bool CHttpClient::EndRequest() {
  if (!requestOpen_) throw HttpError("request failed...");
  // The body was written as one piece: it goes out with the request's head.
  Perform(body_, bodyLength_, requestKind_ != kGet, false);
  return true;
}

bool CHttpClient::SendRequestEx(const void* data, int64_t length) {
  if (!requestOpen_) throw HttpError("request failed...");
  if (length < 0 || (!data && length > 0)) throw HttpError("additional header failed...");
  Perform(data, length, true, true);
  return true;
}

bool CHttpClient::SendRequestBody(const void* data, int64_t length) {
  if (!requestOpen_) throw HttpError("request failed...");
  if (length < 0 || (!data && length > 0)) throw HttpError("additional header failed...");
  Perform(data, length, true, false);
  return true;
}

bool CHttpClient::SendRequest() {
  if (!requestOpen_) throw HttpError("request failed...");
  Perform(nullptr, 0, requestKind_ != kGet, false);
  return true;
}

int32_t CHttpClient::GetStatusCode() {
  if (!requestOpen_ || !performed_ || status_ <= 0) return 404;
  return status_;
}

int32_t CHttpClient::ReadResponse(char* buf) {
  if (!buf) return 0;
  buf[0] = 0;
  if (!requestOpen_ || !performed_) {
    CloseRequest();
    return 0;
  }
  const size_t n = answer_.size() < kMaxAnswer ? answer_.size() : kMaxAnswer;
  std::memcpy(buf, answer_.data(), n);
  buf[n] = 0;
  return static_cast<int32_t>(n);
}

size_t CHttpClient::OnWrite(char* ptr, size_t size, size_t n, void* p) {
  auto* self = static_cast<CHttpClient*>(p);
  const size_t bytes = size * n;
  const size_t room = kMaxAnswer - self->answer_.size();
  if (bytes > room) {
    // The rest of a longer answer is not wanted; ending the transfer here is not a failure.
    self->answer_.append(ptr, room);
    self->answerCut_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  self->answer_.append(ptr, bytes);
  return bytes;
}

size_t CHttpClient::OnRead(char* buf, size_t size, size_t n, void* p) {
  auto* self = static_cast<CHttpClient*>(p);
  if (self->Aborted()) return CURL_READFUNC_ABORT;
  size_t room = size * n;
  if (self->maxPiece_ && room > self->maxPiece_) room = self->maxPiece_;
  const int64_t left = self->bodyLength_ - self->bodySent_;
  const size_t take = left < static_cast<int64_t>(room) ? static_cast<size_t>(left) : room;
  if (take) std::memcpy(buf, self->body_ + self->bodySent_, take);
  self->bodySent_ += static_cast<int64_t>(take);
  return take;
}

int CHttpClient::OnSeek(void* p, int64_t offset, int origin) {
  // A proxy's 407 makes libcurl send the body again from its start.
  auto* self = static_cast<CHttpClient*>(p);
  if (origin != SEEK_SET || offset < 0 || offset > self->bodyLength_) return CURL_SEEKFUNC_CANTSEEK;
  self->bodySent_ = offset;
  return CURL_SEEKFUNC_OK;
}

int CHttpClient::Run(CURL* c) {
  return zplat::RunOnMulti(multi_, c, kPollSliceMs, [this] { return Aborted(); });
}

void CHttpClient::Perform(const void* data, int64_t length, bool hasBody, bool pieces) {
  if (Aborted() || !multi_) RaiseSendFailure(CURLE_ABORTED_BY_CALLBACK);
  CURL* c = session_;
  curl_easy_reset(c);
  answer_.clear();
  answerCut_ = false;
  status_ = 0;
  performed_ = false;
  body_ = static_cast<const uint8_t*>(data);
  bodyLength_ = length;
  bodySent_ = 0;
  maxPiece_ = pieces ? kWritePiece : 0;

  // An IPv6 literal needs brackets in a URL (the server is kept without them).
  const bool v6 = server_.find(':') != std::string::npos;
  const std::string url = std::string(kind_ == kHttps ? "https://" : "http://") + (v6 ? "[" : "") + server_ +
                          (v6 ? "]" : "") + ":" + std::to_string(port_) + (path_.empty() || path_[0] != '/' ? "/" : "") +
                          path_;
  curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
  if (headers && !contentType_.empty()) headers = curl_slist_append(headers, contentType_.c_str());
  // The protocol is HTTP/1.0, which has no "Expect: 100-continue".
  if (headers) headers = curl_slist_append(headers, "Expect:");
  if (!headers) throw HttpError("additional header failed...");

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent_.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);  // certificates are always checked
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (connectTimeoutMs_ > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs_));
  if (deadlineMs_ > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(deadlineMs_));
  if (transferTimeoutMs_ > 0) {
    // A transfer that moves nothing for this long has failed.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>((transferTimeoutMs_ + 999) / 1000));
  }
  if (!user_.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password_.c_str());
  }
  SetProxyOptions(c);
  if (hasBody) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    if (!pieces && length > 0) {
      // Handed over whole (and sent again from it after a proxy's 407): a short body leaves in
      // the same segment as the head, so the server needs no second read for it.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, data);
    } else {
      curl_easy_setopt(c, CURLOPT_READFUNCTION, &CHttpClient::OnRead);
      curl_easy_setopt(c, CURLOPT_READDATA, this);
      curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &CHttpClient::OnSeek);
      curl_easy_setopt(c, CURLOPT_SEEKDATA, this);
    }
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CHttpClient::OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);

  int rc = Run(c);
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_WRITE_ERROR && answerCut_) rc = CURLE_OK;  // reading stopped at the cap
  if (rc != CURLE_OK) RaiseSendFailure(static_cast<long>(rc));
  status_ = static_cast<int32_t>(status);
  performed_ = true;
}

}  // namespace quantia
