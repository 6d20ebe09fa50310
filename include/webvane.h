// The HTTP client class of the library Webvane ("Webvane.dll" -> libWebvane.so), on libcurl.
// One object serves one connection at a time: Connect names the server (and checks that it
// can be reached), SetOption sets time-outs and proxy credentials, Request sends one request
// with the collected form arguments, QueryResult and Response read the answer.
//
// Proxies come from the standard proxy environment (http_proxy, https_proxy, no_proxy), the
// same settings that Corelet's PALA_GetIEProxyInfo reports. TLS certificates and host names
// are always verified.
//
// Time limits: Connect, and the connect phase of a request (name lookup, TCP, TLS, a proxy's
// CONNECT), take at most the connect time-out; no byte moving for the longer of the send and
// receive time-outs ends a request; and a request as a whole ends after the sum of the three,
// however slowly its answer drips.
//
// Proxy credentials belong to the connection they were set for: Connect forgets them, so they
// reach a proxy only after it asked for them on that connection.
//
// Threads: an object is used by one thread at a time, except Abort, which any thread may call
// to break off a running Connect or Request at once.
#pragma once

#include <cstdint>

#define HTTPC_API extern "C" __attribute__((visibility("default")))

// Option numbers of SetOption (milliseconds for the time-outs).
enum : uint32_t {
  HTTPC_OPTION_CONNECT_TIMEOUT = 2,
  HTTPC_OPTION_CONNECT_RETRIES = 3,
  HTTPC_OPTION_SEND_TIMEOUT = 5,
  HTTPC_OPTION_RECEIVE_TIMEOUT = 6,
  HTTPC_OPTION_DATA_SEND_TIMEOUT = 7,
  HTTPC_OPTION_DATA_RECEIVE_TIMEOUT = 8,
  HTTPC_OPTION_PROXY_USERNAME = 43,
  HTTPC_OPTION_PROXY_PASSWORD = 44,
  // This library's own: the most answer bytes a caller wants (0: kHttpcMaxBody). Reading stops
  // once they are there; Request then succeeds with just those bytes.
  HTTPC_OPTION_BODY_LIMIT = 0x10001,
};

enum : int32_t { HTTPC_SCHEME_HTTP = 1, HTTPC_SCHEME_HTTPS = 2 };

// ErrorDlg: the error that asks for proxy credentials, and its answers.
enum : uint32_t {
  HTTPC_ERROR_PROXY_AUTH_REQUIRED = 12014,
  HTTPC_DLG_RETRY = 12032,   // credentials were entered: send the request again
  HTTPC_DLG_CANCEL = 1223,   // declined
};

// Largest answer body kept by Request; a longer one makes Request fail.
inline constexpr uint32_t kHttpcMaxBody = 1u << 20;

class HTTPC_CW3Client;
HTTPC_API HTTPC_CW3Client* HTTPC_NewInstance();
HTTPC_API void HTTPC_FreeInstance(HTTPC_CW3Client* client);

class HTTPC_CW3Client {
 public:
  static HTTPC_CW3Client* NewInstance() { return HTTPC_NewInstance(); }
  static void FreeInstance(HTTPC_CW3Client* client) { HTTPC_FreeInstance(client); }

  // Ends the connection and forgets the answer. The form arguments and options stay.
  virtual void Close() = 0;
  // Breaks off a running Connect or Request from any thread; every later Connect and Request
  // fails until InitializePostArguments begins a new request.
  virtual void Abort() = 0;
  // Empties the form arguments (and clears a pending Abort).
  virtual void InitializePostArguments() = 0;
  // Appends one form argument; name and value are sent as given (already encoded).
  virtual bool AddPostArgument(const char* name, const char* value) = 0;
  // Names the server and opens a connection to it (or to the proxy) to check that it can be
  // reached. user and password are the server's credentials (null for none); scheme is
  // HTTPC_SCHEME_HTTP or HTTPC_SCHEME_HTTPS; agent is the User-Agent. false when the server
  // cannot be reached.
  virtual bool Connect(const char* host, uint16_t port, const char* user, const char* password,
                       int32_t scheme, const char* agent) = 0;
  virtual bool SetOption(uint32_t option, uint32_t value, uint32_t flags) = 0;
  // Text options (proxy credentials): length in characters; a null text clears the option.
  virtual bool SetOption(uint32_t option, const char16_t* text, uint32_t length, uint32_t flags) = 0;
  // Sends one request for path (with its query string): post 1 posts the form arguments as
  // application/x-www-form-urlencoded, 0 sends a GET. headers: extra header lines separated by
  // "\r\n" or null. true when an answer arrived (whatever its status).
  virtual bool Request(const char* path, int32_t post, const char* headers, const void* reserved) = 0;
  // HTTP status of the last answer (0 when there is none).
  virtual uint32_t QueryResult() = 0;
  // Copies the next bytes of the answer body; 0 at its end.
  virtual uint32_t Response(void* buffer, uint32_t capacity) = 0;
  // Asks the user about an error; there is no window here, so it answers HTTPC_DLG_CANCEL.
  virtual uint32_t ErrorDlg(void* owner, uint32_t error, uint32_t flags, void** data) = 0;

 protected:
  virtual ~HTTPC_CW3Client() = default;
};
