#include "platform/clock.h"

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
