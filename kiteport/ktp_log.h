// One place that knows how Kiteport calls the logging library: module word "Kiteport", level 0
// unless given, reserved argument 0.
#pragma once

#include <cstdint>

#include "tracelet.h"

namespace kiteport {

inline constexpr const char kKtpModule[] = "Kiteport";
inline constexpr const char kKtpCategory[] = "KTP_MODULE";
inline constexpr const char kKtpDebug[] = "client_debug";

// Records of the current thread are dropped while a KtpLogMute lives on it: a check that is run
// once quietly and, only when its refusal is to be recorded, once more aloud.
inline thread_local int g_ktp_log_muted = 0;
class KtpLogMute {
 public:
  explicit KtpLogMute(bool mute = true) : mute_(mute) { g_ktp_log_muted += mute_ ? 1 : 0; }
  ~KtpLogMute() { g_ktp_log_muted -= mute_ ? 1 : 0; }
  KtpLogMute(const KtpLogMute&) = delete;
  KtpLogMute& operator=(const KtpLogMute&) = delete;

 private:
  const bool mute_;
};

// KTP_LOG(source, function, category, format, ...): one record at level 0.
#define KTP_LOG(source, function, category, ...) \
  KTP_LOG_LEVEL(0, source, function, category, __VA_ARGS__)

// KTP_LOG_LEVEL(level, source, function, category, format, ...)
#define KTP_LOG_LEVEL(level, source, function, category, ...)                                     \
  (::kiteport::g_ktp_log_muted != 0                                                               \
       ? (void)0                                                                                  \
       : (void)LOGA_AddLogRecord(::kiteport::kKtpModule, (source), __LINE__, (function), (level), \
                                 (category), 0, __VA_ARGS__))

// Refused datagrams from anyone are recorded at most kRecorded per interval; the rest are only
// counted, and the count is recorded once the next interval sees a refusal. One gate per socket,
// used on its loop's thread only.
class KtpRefusalGate {
 public:
  static constexpr uint64_t kIntervalMs = 1000;
  static constexpr int32_t kRecorded = 4;

  // One refused datagram at now_ms: true when its records are to be written.
  [[nodiscard]] bool Refuse(uint64_t now_ms, const char* source, const char* function) {
    if (now_ms - interval_start_ >= kIntervalMs || now_ms < interval_start_) {
      if (unrecorded_ > 0)
        KTP_LOG(source, function, kKtpCategory, "%d refused datagrams not recorded in %d ms",
                static_cast<int>(unrecorded_), static_cast<int>(now_ms - interval_start_));
      interval_start_ = now_ms;
      recorded_ = unrecorded_ = 0;
    }
    if (recorded_ < kRecorded) {
      ++recorded_;
      return true;
    }
    ++unrecorded_;
    return false;
  }
  int32_t Unrecorded() const { return unrecorded_; }

 private:
  uint64_t interval_start_ = 0;
  int32_t recorded_ = 0;
  int32_t unrecorded_ = 0;
};

}  // namespace kiteport
