// Quantia's log records: module word "Quantia", level 0, through the linked logging library.
#pragma once

#include "tracelet.h"

#define QUANTIA_LOG(source, function, category, ...) \
  LOGA_AddLogRecord("Quantia", source, __LINE__, function, 0, category, 0, __VA_ARGS__)

namespace quantia {
inline constexpr char kDebug[] = "client_debug";
inline constexpr char kError[] = "unkown_error";
}  // namespace quantia
