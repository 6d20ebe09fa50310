// The one background upload sender of the process: every configured interval it packs cached
// records into bodies, posts them to the analytics server and has the records deleted once the
// server confirms them.
//
// Threads: Start, Stop and SetURL run on the caller's thread; the worker (a CUtilThread) runs
// the cycles. All that the worker uses lives in a session object that the worker co-owns: a
// Stop that gives up waiting (kStopWaitMs) leaves the worker to finish on its own with its
// session, and later starts get a new one. Nothing the worker uses is ever freed under it.
//
// A cycle: the most urgent cached topic first, one connection per body. A body that the server
// refuses (not confirmed, or a status other than 200) does not end the cycle; its topic is left
// for the rest of the cycle, and a record refused kMaxRefusals times, or answered with a 4xx
// status, is set aside until the process ends. A body that cannot be delivered at all ends the
// cycle, except through a host substitute, which is then dropped and the URL's host tried.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/mutex.h"
#include "util_thread.h"

namespace quantia {

class CHttpClient;
class CStreamDatasourceInterface;

class CHadoopHttpSender {
 public:
  // The process-wide sender, created on first use; Exists() tells whether it was.
  static CHadoopHttpSender& Instance();
  static bool Exists();

  // 1 running, 0 the thread did not start.
  int Start();
  // Stops the worker: breaks off a transfer in progress, waits up to kStopWaitMs, then drops the
  // client and the body source and clears the URL. A worker that is still busy then is left to
  // finish on its own.
  void Stop();
  // Upload URL of at most kUrlSize - 1 bytes; false (URL unchanged) when longer.
  bool SetURL(const std::string& url);
  std::string URL() const;
  bool Running() const;

  // One upload cycle, one connection and one body (the worker's steps; public for tests).
  void HttpRangedSend();
  int ProConntect();
  // 0 confirmed, -1 not.
  int HttpSend(const uint8_t* body, int64_t length);

  static constexpr size_t kUrlSize = 1024;
  // The worker's pass: check the stop flag and the interval this often.
  static constexpr uint32_t kPassMs = 10;
  // Pause between two bodies of one cycle.
  static constexpr uint32_t kBetweenBodiesMs = 1;
  // How much of that pause is waited out awake, about what a wake-up from a timed wait takes
  // here; at most that much processor time per body.
  static constexpr uint32_t kAwakeBeforeBodyUs = 50;
  // Upload interval when none is configured.
  static constexpr uint32_t kDefaultIntervalMs = 600000;
  // A cycle ends once this many body bytes went out (the body that crosses it is sent whole).
  static constexpr int64_t kCycleBytes = 1048576;
  // How long Stop waits for the worker.
  static constexpr uint32_t kStopWaitMs = 40000;
  // Name lookup, TCP, TLS and a proxy's CONNECT together: long enough for a slow mobile link
  // with a distant resolver, short enough that a dead address costs one pause, not a cycle.
  static constexpr int32_t kConnectBudgetMs = 15000;
  // No byte moving for this long ends a transfer.
  static constexpr int32_t kTransferTimeoutMs = 1800000;
  // The whole request, however it drips: a full cycle's body (1 MiB) passes at under 2 KB/s.
  static constexpr int32_t kRequestDeadlineMs = 600000;
  static_assert(kRequestDeadlineMs > kConnectBudgetMs);
  // Refusals after which a record is set aside until the process ends.
  static constexpr int kMaxRefusals = 5;
  // At most this many records are set aside; beyond, the oldest one is offered again.
  static constexpr size_t kMaxSetAside = 500;

  // The interval from the configuration text: signed decimal, 0 or not a number means the
  // default, the value counts as unsigned (so -1 means never).
  static uint32_t IntervalFromText(const std::string& text);
  // Whether the server's answer confirms the body: 0 yes, -1 no.
  static int ParseUploadAnswer(const char* answer);

  // Test hooks.
  void SetStopWaitForTesting(uint32_t ms) { stop_wait_ms_ = ms; }
  void SetTimeLimitsForTesting(int32_t connectMs, int32_t deadlineMs);
  // Runs on the worker at the start of every cycle (null: none).
  void SetCycleHookForTesting(std::function<void()> hook);
  // How often the configuration file was read, and how many passes the worker made.
  static uint64_t ConfigReadsForTesting();
  uint64_t PassesForTesting() const;

 private:
  class Session;

  CHadoopHttpSender();
  ~CHadoopHttpSender();
  std::shared_ptr<Session> Current() const;

  zplat::Mutex control_;  // serialises Start and Stop; taken before mu_
  mutable zplat::Mutex mu_;
  std::shared_ptr<Session> session_ GUARDED_BY(mu_);
  CUtilThread worker_ GUARDED_BY(control_);
  std::atomic<uint32_t> stop_wait_ms_{kStopWaitMs};
  std::atomic<int32_t> connect_budget_ms_{kConnectBudgetMs};
  std::atomic<int32_t> deadline_ms_{kRequestDeadlineMs};
};

}  // namespace quantia
