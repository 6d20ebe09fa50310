// The GIF player and its process-wide manager. A player decodes all frames of a GIF once into
// one horizontal strip, a slot per frame, and afterwards only copies the current slot to the
// screen. The manager keeps every player in creation order and drives them with one shared
// 10 ms thread timer; a player whose count dropped to 0 is deleted at the next tick.
//
// Everything runs on the UI thread that owns the timer; only the reference count is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "facette/gif_player_api.h"
#include "pictora.h"
#include "platform/gdi/gdi.h"
#include "platform/window.h"

namespace facette {

// The shared timer's period.
constexpr uint32_t kGIFTimerMs = 10;
// Frame delays in hundredths of a second; this little or less plays at this delay (browsers
// treat such delays the same way, and a 0 delay would spin).
constexpr int32_t kMinFrameDelay = 10;
// The strip holds every frame side by side; a GIF's frame count and size come from the file,
// so the strip is refused beyond this many pixels (256 MB of pixels).
constexpr int64_t kMaxStripPixels = int64_t{64} << 20;
// The largest screen (frame width and height) a GIF may declare: more than any animation in a
// window needs. A few bytes can declare a screen of 65535 x 65535 with one tiny image, whose
// strip would cost the UI thread seconds and hundreds of megabytes; such a GIF is refused as
// invalid from its header, before anything is decoded or allocated.
constexpr int32_t kMaxScreenSide = 4096;

class CGIFPlayerMgr;

// The decoded frames of one GIF.
struct GIFFrameStrip {
  // Width = frames x frame width, height = frame height, 32 bits (the display's depth, so no
  // colour table follows).
  zplat::BitmapInfoHeader info;
  std::unique_ptr<uint8_t[]> bits;  // info.biSizeImage bytes, bottom-up rows
  int32_t frame_width = 0;
  int32_t frame_height = 0;
  zplat::ColorRef background = 0;  // the transparent colour, white without transparency
  uint8_t transparent = 0;
  uint16_t frame_count = 0;
  uint16_t current_frame = 0;
  std::unique_ptr<int32_t[]> delays;  // hundredths of a second; only with two or more frames
};

class CGIFPlayer final : public IGIFPlayer {
 public:
  explicit CGIFPlayer(CGIFPlayerMgr* manager) : manager_(manager) {}
  ~CGIFPlayer() override = default;

  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override { return --refs_; }
  int32_t LoadFrom(IGIFPlayer* other) override;
  int32_t LoadMemory(const uint8_t* data, uint32_t length) override;
  int32_t LoadFile(const char16_t* path) override;
  int32_t Play(zplat::Hwnd window) override;
  void Stop() override { playing_ = 0; }
  int32_t IsPlaying() override { return playing_; }
  void SetRect(const zplat::Rect* rect) override { rect_ = rect ? *rect : zplat::Rect{}; }
  zplat::Rect* GetRect(zplat::Rect* rect) override;
  int32_t GetWidth() override { return strip_ ? strip_->frame_width : 0; }
  int32_t GetHeight() override { return strip_ ? strip_->frame_height : 0; }
  void Draw(zplat::Hdc dc) override;

  // One tick of the shared timer: steps the frame once its delay has passed and asks the window
  // to repaint the rectangle when the rectangle meets the client area.
  void Advance(uint32_t now);
  int32_t RefCount() const { return refs_.load(); }
  const GIFFrameStrip* strip() const { return strip_.get(); }
  zplat::Hwnd window() const { return window_; }

 private:
  // Builds the strip from a decoded picture (all frames retrieved); false leaves no picture.
  [[nodiscard]] bool BuildStrip(CxImage* picture);
  // A failed load: no picture left, result 0.
  int32_t Unload();
  // Decodes with `load` (file or bytes) and builds the strip: 1 / 0.
  template <typename LoadFn>
  int32_t Load(LoadFn load);

  std::unique_ptr<GIFFrameStrip> strip_;
  zplat::Rect rect_;
  zplat::Hwnd window_ = 0;
  uint8_t playing_ = 0;
  uint32_t last_tick_ = 0;
  CGIFPlayerMgr* manager_;
  std::atomic<int32_t> refs_{1};
};

class CGIFPlayerMgr {
 public:
  CGIFPlayerMgr() = default;
  ~CGIFPlayerMgr();
  CGIFPlayerMgr(const CGIFPlayerMgr&) = delete;
  CGIFPlayerMgr& operator=(const CGIFPlayerMgr&) = delete;

  // A new player bound to this manager, at the end of the list; null (reported) when memory is
  // exhausted.
  CGIFPlayer* NewGIFPlayer();
  // Starts the shared timer on the calling thread when there is none.
  void StartTimer();
  void StopTimer();
  // The shared timer's tick: advances the live players in list order and deletes the released
  // ones; stops at once when the module is exiting. Ticks of another timer are ignored.
  void OnTimer(uintptr_t timer_id, uint32_t now);
  // Module exit: stops the timer and deletes every player whatever its count.
  void DeleteAllPlayers();

  uintptr_t timer_id() const { return timer_id_; }
  void set_exiting(bool exiting) { exiting_ = exiting ? 1 : 0; }
  size_t size() const { return players_.size(); }

 private:
  uintptr_t timer_id_ = 0;
  uint8_t exiting_ = 0;
  std::list<CGIFPlayer*> players_;
};

// The module's manager: created on first use, kept until module exit.
CGIFPlayerMgr* GetGIFPlayerMgr();
// The manager when there is one, else null.
CGIFPlayerMgr* CurrentGIFPlayerMgr();
// Deletes the manager and its players (module exit).
void DestroyGIFPlayerMgr();

}  // namespace facette
