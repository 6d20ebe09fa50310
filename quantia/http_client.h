// The analytics module's thin HTTP client, on libcurl. A client is used by one thread; Abort()
// may come from any thread and breaks off a transfer in progress for good.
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

  CHttpClient();
  virtual ~CHttpClient();
  CHttpClient(const CHttpClient&) = delete;
  CHttpClient& operator=(const CHttpClient&) = delete;

  // Opens the session for server:port (0: the kind's default port). false, with nothing open,
  // when the session cannot be made or the arguments are unusable.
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

  // Connection settings applied to every transfer.
  void SetConnectTimeoutMs(int32_t ms) { connectTimeoutMs_ = ms; }
  void SetTransferTimeoutMs(int32_t ms) { transferTimeoutMs_ = ms; }
  void SetProxyCredentials(const std::string& user, const std::string& password);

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
  static size_t OnWrite(char* ptr, size_t size, size_t n, void* self);
  static size_t OnRead(char* buf, size_t size, size_t n, void* self);
  static int OnProgress(void* self, int64_t, int64_t, int64_t, int64_t);

  CURL* session_ = nullptr;
  bool connected_ = false;
  bool requestOpen_ = false;
  std::string server_;
  std::string path_;
  std::string user_, password_;
  std::string proxyUser_, proxyPassword_;
  std::string agent_;
  int32_t port_ = 80;
  int32_t kind_ = kHttp;
  int32_t requestKind_ = kMultipartPost;
  int32_t connectTimeoutMs_ = 0;
  int32_t transferTimeoutMs_ = 0;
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
