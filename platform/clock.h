// Clocks: a 32-bit millisecond tick (wraps about every 49.7 days, as callers expect) and a
// wall clock. Both can be replaced in tests; a replacement applies process-wide.
#pragma once

#include <cstdint>

#include "platform/api.h"

namespace zplat {

using TickSource = uint32_t (*)();
using WallSource = int64_t (*)();  // microseconds since 1970-01-01 UTC

ZPLAT_API uint32_t GetTickCount();
// The same tick at the resolution of the system timer (a few milliseconds, like the client's
// own tick count), for hot paths that stamp every operation. Never ahead of GetTickCount; a
// replaced tick source replaces this one too.
ZPLAT_API uint32_t GetTickCountCoarse();
ZPLAT_API int64_t WallMicros();
inline int64_t WallMillis() { return WallMicros() / 1000; }

// nullptr restores the real clock.
ZPLAT_API void SetTickSource(TickSource source);
ZPLAT_API void SetWallSource(WallSource source);
ZPLAT_API bool TickReplaced();

}  // namespace zplat
