/*
 * Serves the tick and the wall clock, each from a replaceable function or else from the system.
 * Every read first loads an atomic pointer and calls the replacement if one is set, so a change
 * takes effect at the next read, on any thread.
 */
#include "platform/clock.h"

#include <time.h>

#include <atomic>
#include <chrono>

namespace zplat {
namespace {
std::atomic<TickSource> g_tick{nullptr};
std::atomic<WallSource> g_wall{nullptr};
}  // namespace

uint32_t GetTickCount() {
  if (TickSource s = g_tick.load(std::memory_order_acquire)) return s();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch()).count();
  // The cast keeps the low 32 bits, which makes the tick wrap; compare ticks by unsigned
  // difference.
  return static_cast<uint32_t>(ms);
}

uint32_t GetTickCountCoarse() {
  if (TickSource s = g_tick.load(std::memory_order_acquire)) return s();
  // CLOCK_MONOTONIC_COARSE runs on the timeline of steady_clock (CLOCK_MONOTONIC), read
  // without touching the hardware clock.
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return GetTickCount();
  // 5 s and 250000000 ns give 5000 + 250 = 5250 ms.
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

int64_t WallMicros() {
  if (WallSource s = g_wall.load(std::memory_order_acquire)) return s();
  return std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
}

void SetTickSource(TickSource source) { g_tick.store(source, std::memory_order_release); }
void SetWallSource(WallSource source) { g_wall.store(source, std::memory_order_release); }
bool TickReplaced() { return g_tick.load(std::memory_order_acquire) != nullptr; }

}  // namespace zplat
