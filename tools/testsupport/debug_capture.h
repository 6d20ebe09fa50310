// Collects the debug output (platform/report.h) while it lives, then puts back the sink that
// was there before.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/report.h"

namespace zvtest {

class DebugCapture {
 public:
  DebugCapture() {
    old_ = zplat::SetDebugSink([this](const std::string& t) {
      std::lock_guard<std::mutex> lk(mu_);
      texts_.push_back(t);
    });
  }
  ~DebugCapture() { zplat::SetDebugSink(old_); }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lk(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
  zplat::DebugSink old_;
};

}  // namespace zvtest
