// The one background upload sender of the process.
#pragma once

#include <mutex>
#include <string>

namespace quantia {

class CHadoopHttpSender {
 public:
  // The process-wide sender, created on first use; created() tells whether it exists yet.
  static CHadoopHttpSender& Instance();
  static bool Exists();

  int Start();
  void Stop();
  // Upload URL of at most kUrlSize - 1 bytes; false (URL unchanged) when longer.
  bool SetURL(const std::string& url);
  std::string URL() const;
  bool Running() const;

  static constexpr size_t kUrlSize = 1024;

 private:
  CHadoopHttpSender() = default;
  mutable std::mutex mu_;
  std::string url_;
  bool running_ = false;
};

}  // namespace quantia
