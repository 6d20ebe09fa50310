// One place that knows how Kiteport calls the logging library: module word "Kiteport", level 0
// unless given, reserved argument 0.
#pragma once

#include "tracelet.h"

inline constexpr const char kKtpModule[] = "Kiteport";
inline constexpr const char kKtpCategory[] = "KTP_MODULE";
inline constexpr const char kKtpDebug[] = "client_debug";

// KTP_LOG(source, function, category, format, ...): one record at level 0.
#define KTP_LOG(source, function, category, ...) \
  LOGA_AddLogRecord(kKtpModule, (source), __LINE__, (function), 0, (category), 0, __VA_ARGS__)

// KTP_LOG_LEVEL(level, source, function, category, format, ...)
#define KTP_LOG_LEVEL(level, source, function, category, ...) \
  LOGA_AddLogRecord(kKtpModule, (source), __LINE__, (function), (level), (category), 0, __VA_ARGS__)
