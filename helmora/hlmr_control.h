// The location query: posts the user name to at most the first two control servers in list
// order and turns the first recognised XML answer into an HLMRLocationResult, reporting every
// connection attempt as progress. Runs on a worker thread of its own, one query per Start.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "helmora/event_thread.h"
#include "helmora/helmora.h"
#include "platform/sync.h"
#include "webvane.h"

namespace helmora {

struct XMLElement;

struct HLMRControlInfo {
  std::string host;      // at most 511 bytes
  std::string path;      // at most 127 bytes, ending in "client/zor/login"
  uint16_t port = 0;
  int32_t serviceType = 0;  // 3 http, 4107 https
  std::atomic<uint16_t> state{0};  // 0 not tried, 1 being tried, 2 answered, 3 failed
};

class CHLMRControl {
 public:
  CHLMRControl();
  ~CHLMRControl();
  CHLMRControl(const CHLMRControl&) = delete;
  CHLMRControl& operator=(const CHLMRControl&) = delete;

  // Resets the object, stores where the records go and builds the server list. Returns 1 (0 on
  // the worker itself, or while a worker is still inside a callback).
  int32_t Load(HLMRCallback callback, void* user);
  // 1 started; 0 for an empty name, no Load, or a failed encoding.
  int32_t Start(const char16_t* name, const char16_t* locator);
  // Ends a running query (a pending request is broken off) and releases the HTTP client, the
  // start event and the server list. On the worker itself it only marks the query stopped.
  void Stop();
  // Marks the query stopped and breaks off its request without waiting (safe on any thread).
  void RequestStop();
  // Stops the query and waits up to timeoutMs for its worker; true when no worker is left.
  [[nodiscard]] bool Collect(uint32_t timeoutMs);
  // Whether no worker runs (or one has ended for good).
  bool Ended() const { return worker_.Ended(); }
  bool OnWorker() const { return worker_.OnThisThread(); }

  const std::vector<std::unique_ptr<HLMRControlInfo>>& servers() const { return servers_; }

  // Form encoding of a wide text as UTF-8; a new text released with free(), null for null.
  static char* UrlEncode(const char16_t* text);
  static int32_t GetServiceKind(const char* element, const char16_t* proto, const char16_t* type);

 private:
  struct Record;
  static void OnDocument(XMLElement* doc, void* user);
  static int32_t RunProc(void* user, zplat::Event* signalled);
  // How one request to one host ended: the attempt status (0 no connection, 1 request failed,
  // 2 answer not recognised, 3 and up recognised), the progress stage, and whether a 200 came.
  struct Outcome {
    int32_t status = 1;
    int32_t stage = 1;
    bool got200 = false;
  };
  void Run();
  // All tries at one server (its host, then at most one substitute); true when it answered.
  [[nodiscard]] bool Attempt(HLMRControlInfo& server, Record& record);
  // One request to host, reported as progress; fills the record from a recognised answer.
  // status: the attempt's status so far, which an HTTP error answer leaves as it is.
  [[nodiscard]] Outcome RequestOnce(const HLMRControlInfo& server, const std::string& host, int32_t scheme,
                                    int32_t status, HLMRProgress& progress, Record& record);
  // The substitute address to try after `last`, or "" to end the attempt.
  [[nodiscard]] static std::string NextSubstitute(const HLMRControlInfo& server, const std::string& hostInUse,
                                                  const Outcome& last, bool substituted);
  void Report(HLMRProgress& progress, int32_t stage, Record* record);
  [[nodiscard]] bool AddServer(const std::string& url);
  void Reset();

  std::atomic<int32_t> stop_{1};
  HTTPC_CW3Client* http_ = nullptr;
  std::unique_ptr<zplat::Event> startEvent_;
  HLMRCallback callback_ = nullptr;
  void* user_ = nullptr;
  std::vector<std::unique_ptr<HLMRControlInfo>> servers_;
  CEMEventThread worker_;  // last: it ends before the members it uses go
};

}  // namespace helmora
