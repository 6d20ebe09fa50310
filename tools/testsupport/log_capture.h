// Test helper: collects every Tracelet record while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tracelet.h"

namespace zvtest {

// Keeps a copy of each record the capture hook passes to Sink, so a test can ask which texts were
// logged. Sink and the readers share one vector under a mutex, and the text queries work on a
// snapshot of it.
struct CapturedRecord {
  int kind;
  std::string module, source, function, category, text;
  int line, level;
};

class LogCapture {
 public:
  LogCapture() { TRCL_SetCapture(&LogCapture::Sink, this); }
  // Passes null rather than an earlier sink, so captures should not be nested.
  ~LogCapture() { TRCL_SetCapture(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> Records() {
    std::lock_guard<std::mutex> lk(mu_);
    return records_;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.push_back(r.text);
    return out;
  }
  bool Has(const std::string& text) {
    for (const auto& r : Records())
      if (r.text == text) return true;
    return false;
  }
  // Counts whole-text matches: "ab" does not count a record "abc".
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& r : Records()) n += r.text == text;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    records_.clear();
  }

 private:
  static void Sink(const TRCL_Record* r, void* ctx) {
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard<std::mutex> lk(self->mu_);
    // Null strings become "", since std::string cannot be built from null; the values follow
    // CapturedRecord's member order.
    self->records_.push_back(CapturedRecord{r->kind, r->module ? r->module : "", r->source ? r->source : "",
                                            r->function ? r->function : "", r->category ? r->category : "",
                                            r->text ? r->text : "", r->line, r->level});
  }
  std::mutex mu_;
  std::vector<CapturedRecord> records_;
};

}  // namespace zvtest
