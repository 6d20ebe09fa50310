// The analytics module's thin HTTP client, on libcurl. A client is used by one thread; Abort()
// may come from any thread and breaks off a transfer in progress for good, at once (the
// transfer waits on a multi handle that Abort wakes).
//
// Time limits: the connect phase (name lookup, TCP, TLS and a proxy's CONNECT) has its own
// budget; the whole request has a deadline; and no byte moving for the idle time-out ends it.
// Reading stops once the answer passes kMaxAnswer.
//
// Proxies come from the standard proxy environment. Proxy credentials go only to the proxy
// they were configured for, and only after it asked for them (407).
//
// The request runs in steps: Connect, OpenRequest, BeginRequest (length), WriteBody, EndRequest
// (the transfer itself), GetStatusCode, ReadResponse. Failures are raised as HttpError with a
// short text, or reported as false / 0 / 404 where noted.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

typedef void CURL;
typedef void CURLM;
struct curl_slist;

namespace quantia {

class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CHttpClient {
 public:
  enum ConnectionKind : int32_t { kFtp = 0, kHttp = 1, kHttps = 2 };
  enum RequestKind : int32_t { kGet = 0, kXmlPost = 1, kMultipartPost = 2 };

  // Largest answer kept, in bytes; ReadResponse's buffer holds one more for the zero.
  static constexpr size_t kMaxAnswer = 5119;
  static constexpr size_t kAnswerBufferSize = kMaxAnswer + 1;
  // SendRequestEx hands the body over in pieces of at most this size.
  static constexpr size_t kWritePiece = 10240;

  // Sets up libcurl once per process. Whoever keeps transfers running at exit calls it before
  // its own static objects are made, so that the TLS library is torn down after them.
  static void GlobalInit();

  CHttpClient();
  virtual ~CHttpClient();
  CHttpClient(const CHttpClient&) = delete;
  CHttpClient& operator=(const CHttpClient&) = delete;

  // Opens the session for server:port (0: the kind's default port). false, with nothing open,
  // when the session cannot be made, the arguments are unusable or the server's name does not
  // resolve (unless a proxy resolves it). An IPv6 literal may come with or without brackets.
  virtual bool Connect(const char* server, int32_t port, const char* user, const char* password,
                       int32_t kind, const char* agent);
  // The whole request with a body given in pieces of kWritePiece; raises on failure.
  virtual bool SendRequestEx(const void* data, int64_t length);
  // The whole request with the body at once; raises on failure.
  virtual bool SendRequestBody(const void* data, int64_t length);
  // The whole request without a body; raises on failure.
  virtual bool SendRequest();
  virtual bool OpenMultipartPost(const char* path, const char* referrer);
  virtual bool OpenXmlPost(const char* path, const char* referrer);
  virtual bool OpenGet(const char* path, const char* referrer);

  // Closes request, connection and session. Owner thread only.
  void Close();
  // Any thread: makes a transfer in progress fail at once and every later one fail too.
  void Abort();
  bool Aborted() const { return aborted_.load(std::memory_order_acquire); }

  // Opens a multipart POST for the path, closing an older request. false on any failure.
  bool OpenRequest(const char* path);
  // Announces the body length; raises "request failed..." without an open request.
  bool BeginRequest(int64_t length);
  // The body (kept by pointer until EndRequest); raises when no request is open.
  void WriteBody(const void* data, int64_t length);
  // Runs the transfer; raises "request failed，error code: %ld" with the transfer's error code.
  bool EndRequest();
  // The answer's status, 404 when no request is open or there is no answer.
  int32_t GetStatusCode();
  // Copies the answer (at most kMaxAnswer bytes) into buf and ends it with a zero; the count,
  // or 0 (and the request closed) when there is no request or answer.
  int32_t ReadResponse(char* buf);

  // Connection settings applied to every transfer: the connect budget, the idle time-out and
  // the deadline of the whole request (0: none).
  void SetConnectTimeoutMs(int32_t ms) { connectTimeoutMs_ = ms; }
  void SetTransferTimeoutMs(int32_t ms) { transferTimeoutMs_ = ms; }
  void SetDeadlineMs(int32_t ms) { deadlineMs_ = ms; }
  // Credentials of the proxy `server` ("host:port"; empty: whatever proxy is in use).
  void SetProxyCredentials(const std::string& user, const std::string& password, const std::string& server);

  int32_t port() const { return port_; }
  int32_t kind() const { return kind_; }
  const std::string& server() const { return server_; }
  const std::string& path() const { return path_; }
  bool HasSession() const { return session_ != nullptr; }
  bool HasRequest() const { return requestOpen_; }

 private:
  bool Open(const char* path, int32_t requestKind);
  void CloseRequest();
  void Perform(const void* data, int64_t length, bool hasBody, bool pieces);
  void SetProxyOptions(CURL* c);
  [[nodiscard]] int Run(CURL* c);
  static size_t OnWrite(char* ptr, size_t size, size_t n, void* self);
  static size_t OnRead(char* buf, size_t size, size_t n, void* self);
  static int OnSeek(void* self, int64_t offset, int origin);

  CURLM* multi_ = nullptr;  // the client's whole life; Abort wakes its wait
  CURL* session_ = nullptr;
  bool connected_ = false;
  bool requestOpen_ = false;
  std::string server_;
  std::string path_;
  std::string user_, password_;
  std::string proxyUser_, proxyPassword_, proxyServer_;
  std::string agent_;
  int32_t port_ = 80;
  int32_t kind_ = kHttp;
  int32_t requestKind_ = kMultipartPost;
  int32_t connectTimeoutMs_ = 0;
  int32_t transferTimeoutMs_ = 0;
  int32_t deadlineMs_ = 0;
  std::string contentType_;
  // The pending request.
  int64_t announcedLength_ = -1;
  const uint8_t* body_ = nullptr;
  int64_t bodyLength_ = 0;
  int64_t bodySent_ = 0;
  size_t maxPiece_ = 0;
  bool performed_ = false;
  int32_t status_ = 0;
  std::string answer_;
  bool answerCut_ = false;
  std::atomic<bool> aborted_{false};
};

}  // namespace quantia
