#include "quantia/http_client.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

namespace quantia {

namespace {

constexpr char kMultipartType[] =
    "Content-Type: multipart/form-data; charset=utf-8; boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY";
constexpr char kXmlType[] = "Content-Type: text/xml; charset=utf-8";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

[[noreturn]] void RaiseSendFailure(long code) {
  char text[96];
  std::snprintf(text, sizeof text, "request failed\xef\xbc\x8c" "error code: %ld", code);
  throw HttpError(text);
}

}  // namespace

CHttpClient::CHttpClient() { GlobalInit(); }

CHttpClient::~CHttpClient() { Close(); }

bool CHttpClient::Connect(const char* server, int32_t port, const char* user, const char* password,
                          int32_t kind, const char* agent) {
  Close();  // a client connects again on the same object
  try {
    if (!server || !*server || kind < kFtp || kind > kHttps) throw HttpError("open internet failed...");
    session_ = curl_easy_init();
    if (!session_) throw HttpError("open internet failed...");
    if (kind == kFtp) throw HttpError("connect failed...");  // no file transfers here
    const int32_t given = port & 0xFFFF;
    port_ = given != 0 ? given : kind == kHttps ? 443 : 80;
    server_ = server;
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

void CHttpClient::Abort() { aborted_.store(true, std::memory_order_release); }

void CHttpClient::SetProxyCredentials(const std::string& user, const std::string& password) {
  proxyUser_ = user;
  proxyPassword_ = password;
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
  Perform(body_, bodyLength_, requestKind_ != kGet, true);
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

int CHttpClient::OnProgress(void* p, int64_t, int64_t, int64_t, int64_t) {
  return static_cast<CHttpClient*>(p)->Aborted() ? 1 : 0;
}

void CHttpClient::Perform(const void* data, int64_t length, bool hasBody, bool pieces) {
  if (Aborted()) RaiseSendFailure(CURLE_ABORTED_BY_CALLBACK);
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

  // An IPv6 literal needs brackets in a URL.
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
  if (transferTimeoutMs_ > 0) {
    // A transfer that moves nothing for this long has failed.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>((transferTimeoutMs_ + 999) / 1000));
  }
  if (!user_.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password_.c_str());
  }
  if (!proxyUser_.empty()) curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxyUser_.c_str());
  if (!proxyPassword_.empty()) curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxyPassword_.c_str());
  if (hasBody) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &CHttpClient::OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, this);
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CHttpClient::OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CHttpClient::OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);

  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_WRITE_ERROR && answerCut_) rc = CURLE_OK;
  if (rc != CURLE_OK) RaiseSendFailure(static_cast<long>(rc));
  status_ = static_cast<int32_t>(status);
  performed_ = true;
}

}  // namespace quantia
