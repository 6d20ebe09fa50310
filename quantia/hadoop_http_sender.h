// The one background upload sender of the process: every configured interval it packs cached
// records into bodies, posts them to the analytics server and has the records deleted once the
// server confirms them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
  // client and the body source and clears the URL.
  void Stop();
  // Upload URL of at most kUrlSize - 1 bytes; false (URL unchanged) when longer.
  bool SetURL(const std::string& url);
  std::string URL() const;
  bool Running() const;

  // One upload cycle, one connection and one body (the worker's steps; public for tests).
  void HttpRangedSend();
  int ProConntect();
  int HttpSend(const uint8_t* body, int64_t length);

  static constexpr size_t kUrlSize = 1024;
  // The worker's pass: check the stop flag and the interval this often.
  static constexpr uint32_t kPassMs = 10;
  // Pause between two bodies of one cycle.
  static constexpr uint32_t kBetweenBodiesMs = 1;
  // Upload interval when none is configured.
  static constexpr uint32_t kDefaultIntervalMs = 600000;
  // A cycle ends once this many body bytes went out (the body that crosses it is sent whole).
  static constexpr int64_t kCycleBytes = 1048576;
  // How long Stop waits for the worker.
  static constexpr uint32_t kStopWaitMs = 40000;
  // Connection settings of every upload: a quick connect, a patient transfer.
  static constexpr int32_t kConnectTimeoutMs = 1000;
  static constexpr int32_t kTransferTimeoutMs = 1800000;

  // The interval from the configuration text: signed decimal, 0 or not a number means the
  // default, the value counts as unsigned (so -1 means never).
  static uint32_t IntervalFromText(const std::string& text);
  // Whether the server's answer confirms the body: 0 yes, -1 no.
  static int ParseUploadAnswer(const char* answer);

 private:
  CHadoopHttpSender() = default;
  ~CHadoopHttpSender();
  void Run();
  bool Sleep(uint32_t ms);  // false when woken by a stop

  mutable std::mutex mu_;  // guards the URL, the client pointer, the thread and the flags' changes
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> mappingTried_{false};
  std::string url_;
  std::string path_;
  std::string mappedHost_;  // the substitute address in use since it was found
  uint32_t lastCycle_ = 0;
  std::unique_ptr<CHttpClient> client_;
  std::unique_ptr<CStreamDatasourceInterface> source_;
  std::thread worker_;
  bool running_ = false;  // a worker thread exists and has not been joined
  bool finished_ = false;  // the worker's Run returned
  bool detached_ = false;  // a stop gave up waiting for the worker
  std::condition_variable finishedCv_;
};

}  // namespace quantia
