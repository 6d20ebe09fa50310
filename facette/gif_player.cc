/*
 * Plays GIF pictures by turning each into a strip, one wide bitmap with a fully composed slot per
 * frame. Loading decodes the picture, then BuildStrip composes the slots, reads the pixels back
 * and stores them with the frame delays. One manager, kept in g_mgr, owns the players and runs a
 * shared thread timer; a tick advances the players still referenced and deletes the others.
 * Advance picks the current frame and invalidates the window, and Draw copies that slot out of the
 * strip. Play needs a loaded strip.
 */
#include "facette/gif_player.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <new>

#include "facette/app.h"
#include "platform/utf.h"

namespace facette {
namespace {

CGIFPlayerMgr* g_mgr = nullptr;

constexpr const char* kSource = "GIFPlayer";
// Places of the allocation-failure reports.
constexpr int32_t kLineLoadFrom = 279;
constexpr int32_t kLineBuildStrip = 307;
constexpr int32_t kLineNewPlayer = 555;
// Signature, version and the logical screen's width and height.
constexpr size_t kGifHeaderBytes = 10;

// The logical screen a GIF declares (bytes 6 to 9 of its header, little-endian) is within the
// bound. Bytes too short to hold it are left to the decoder, which refuses them.
bool ScreenFits(const uint8_t* head, size_t length) {
  if (!head || length < kGifHeaderBytes) return true;
  // The low byte comes first: bytes 0x40 0x01 give 0x40 + 0x100 = 320.
  const int32_t width = head[6] | head[7] << 8, height = head[8] | head[9] << 8;
  return width <= kMaxScreenSide && height <= kMaxScreenSide;
}

zplat::ColorRef ColorOf(const RGBQUAD& q) { return zplat::Rgb(q.rgbRed, q.rgbGreen, q.rgbBlue); }

// Strip bits of `size` bytes; null (reported) when memory is exhausted.
std::unique_ptr<uint8_t[]> AllocateBits(uint32_t size, int32_t line) {
  std::unique_ptr<uint8_t[]> bits(AllocationRefused() ? nullptr : new (std::nothrow) uint8_t[size]);
  if (!bits) ReportAllocFailure(kSource, "CGIFPlayer::Load", line);
  return bits;
}

// A memory context with a bitmap of its own, released with the holder.
class MemoryCanvas {
 public:
  MemoryCanvas(zplat::Hdc like, int32_t width, int32_t height)
      : dc_(zplat::CreateCompatibleDC(like)), bitmap_(zplat::CreateCompatibleBitmap(like, width, height)) {
    // old_ is set only when the context, the bitmap and the selection all succeeded, so ok() tests
    // the three at once.
    if (dc_ && bitmap_) old_ = zplat::SelectBitmap(dc_, bitmap_);
  }
  ~MemoryCanvas() {
    // The bitmap must leave the context before it is deleted, so the original one is selected back
    // first.
    if (old_) zplat::SelectBitmap(dc_, old_);
    zplat::DeleteBitmap(bitmap_);
    zplat::DeleteDC(dc_);
  }
  MemoryCanvas(const MemoryCanvas&) = delete;
  MemoryCanvas& operator=(const MemoryCanvas&) = delete;

  bool ok() const { return old_ != nullptr; }
  zplat::Hdc dc() const { return dc_; }
  zplat::Hbitmap bitmap() const { return bitmap_; }

 private:
  zplat::Hdc dc_;
  zplat::Hbitmap bitmap_;
  zplat::Hbitmap old_ = nullptr;
};

}  // namespace

// ---- player ----

zplat::Rect* CGIFPlayer::GetRect(zplat::Rect* rect) {
  if (rect) *rect = rect_;
  return rect;
}

// Composes the strip from a decoded picture. The old strip goes first and the new one is stored in
// the last step, so a false return leaves the player empty.
bool CGIFPlayer::BuildStrip(CxImage* picture) {
  Stop();
  strip_.reset();
  const int64_t w = picture->GetWidth(), h = picture->GetHeight();
  const int32_t frames = picture->GetNumFrames();
  // A still picture counts as one frame. The products are 64-bit and w * n is checked before w * h
  // * n, so nothing overflows; the later casts to int32_t, and to uint16_t for the frame count,
  // rely on these limits.
  const int64_t n = frames > 1 ? frames : 1;
  // The frame count and sizes come from the file: the strip is checked before it is made.
  if (w <= 0 || h <= 0 || w > kMaxScreenSide || h > kMaxScreenSide || n > UINT16_MAX || w * n > INT32_MAX ||
      w * h * n > kMaxStripPixels) {
    return false;
  }
  const auto fw = static_cast<int32_t>(w), fh = static_cast<int32_t>(h);
  const int32_t count = static_cast<int32_t>(n);
  const bool transparent = picture->IsTransparent();
  // For a transparent picture the background is its transparent colour, which Draw later uses as
  // the key to leave out.
  const zplat::ColorRef background =
      transparent ? ColorOf(picture->GetTransColor()) : zplat::Rgb(255, 255, 255);
  MemoryCanvas canvas(nullptr, fw * count, fh);
  if (!canvas.ok()) {
    ReportAllocFailure(kSource, "CGIFPlayer::Load", kLineBuildStrip);
    return false;
  }
  zplat::FillRect(canvas.dc(), zplat::Rect{0, 0, fw * count, fh}, background);
  std::unique_ptr<int32_t[]> delays;
  if (count == 1) {
    // A single frame gets no delays array, and Advance returns early without one.
    picture->Draw(canvas.dc(), 0, 0, -1, -1, nullptr, false);
  } else {
    delays.reset(AllocationRefused() ? nullptr : new (std::nothrow) int32_t[static_cast<size_t>(count)]);
    if (!delays) {
      ReportAllocFailure(kSource, "CGIFPlayer::Load", kLineBuildStrip);
      return false;
    }
    // Slot i shows frame i drawn over what the frames before it left: a copy of the previous
    // slot, with the previous frame's area back in the background colour when its disposal
    // method is 2 (restore to background). That is the same picture as drawing every frame into
    // its own slot and all later ones, in one pass.
    bool restore = false;
    zplat::Rect restore_area;
    for (int32_t i = 0; i < count; ++i) {
      const int32_t x = i * fw;
      if (i > 0) {
        // With frames 100 wide, slot 2 starts as a copy of x 100 to 199 placed at x 200.
        zplat::BitBlt(canvas.dc(), x, 0, fw, fh, canvas.dc(), x - fw, 0);
        if (restore) {
          zplat::FillRect(canvas.dc(),
                          zplat::Rect{x + restore_area.left, restore_area.top, x + restore_area.right,
                                      restore_area.bottom},
                          background);
        }
      }
      // Delay, disposal method, position and size are all read from picture below, so frame i is
      // copied into it first.
      if (const CxImage* frame = picture->GetFrame(i)) picture->Copy(*frame, true, true, true);
      picture->SetFrame(i);
      const uint32_t delay = picture->GetFrameDelay();
      // Raises short delays, 0 included, to the minimum, so that a frame cannot flip on every
      // tick, and caps long ones at what int32_t holds.
      delays[static_cast<size_t>(i)] = delay <= static_cast<uint32_t>(kMinFrameDelay)
                                           ? kMinFrameDelay
                                           : static_cast<int32_t>(std::min<uint32_t>(delay, INT32_MAX));
      picture->Draw(canvas.dc(), x, 0, -1, -1, nullptr, false);
      // Remembered for the next turn of the loop: this slot must keep the frame visible, and only
      // the following slot shows it removed.
      restore = picture->GetDisposalMethod() == 2;
      if (restore) {
        int32_t px = 0, py = 0, pw = 0, ph = 0;
        picture->GetImagePosition(&px, &py);
        picture->GetImageSize(&pw, &ph);
        // Cut to the frame so that the restored area never reaches a neighbouring slot.
        restore_area =
            zplat::Rect{std::max(px, 0), std::max(py, 0), std::min(px + pw, fw), std::min(py + ph, fh)};
        // A frame wholly outside the screen leaves an empty or inverted area, and there is nothing
        // to restore.
        restore = !restore_area.Empty();
      }
    }
  }
  // Read back as a device-independent bitmap of the display's depth.
  zplat::BitmapInfoHeader info;
  info.biWidth = fw * count;
  info.biHeight = fh;
  info.biPlanes = static_cast<uint16_t>(zplat::GetDeviceCaps(canvas.dc(), zplat::kCapPlanes));
  info.biBitCount = static_cast<uint16_t>(zplat::GetDeviceCaps(canvas.dc(), zplat::kCapBitsPixel));
  info.biCompression = zplat::kBiRgb;
  info.biSizeImage = zplat::DibImageSize(info.biWidth, info.biHeight);
  if (info.biSizeImage == 0) return false;
  std::unique_ptr<uint8_t[]> bits = AllocateBits(info.biSizeImage, kLineBuildStrip);
  if (!bits) return false;
  // The call returns the number of rows it copied; fewer than the full height counts as a failure.
  if (zplat::GetDIBits(canvas.dc(), canvas.bitmap(), 0, static_cast<uint32_t>(fh), bits.get(), &info,
                       zplat::kDibRgbColors) != fh) {
    return false;
  }
  auto strip = std::unique_ptr<GIFFrameStrip>(new (std::nothrow) GIFFrameStrip);
  if (!strip) {
    ReportAllocFailure(kSource, "CGIFPlayer::Load", kLineBuildStrip);
    return false;
  }
  strip->info = info;
  strip->bits = std::move(bits);
  strip->frame_width = fw;
  strip->frame_height = fh;
  strip->background = background;
  strip->transparent = transparent ? 1 : 0;
  strip->frame_count = static_cast<uint16_t>(count);
  strip->current_frame = 0;
  strip->delays = std::move(delays);
  strip_ = std::move(strip);
  return true;
}

// Empties the player and returns 0, so failing loads can return its result as their own.
int32_t CGIFPlayer::Unload() {
  Stop();
  strip_.reset();
  return 0;
}

// Decodes once to validate and count the frames, and a second time only for an animation. load
// therefore has to be repeatable: each call must start from the beginning of its source.
template <typename LoadFn>
int32_t CGIFPlayer::Load(LoadFn load) {
  std::unique_ptr<CxImage, void (*)(CxImage*)> picture(CxImage::NewInstance(), CxImage::FreeInstance);
  if (!picture) return Unload();
  bool ok = load(picture.get()) && picture->IsValid();
  if (ok && picture->GetNumFrames() > 1) {
    // Again with every frame kept, the last one selected.
    picture->SetRetreiveAllFrames(true);
    picture->SetFrame(picture->GetNumFrames() - 1);
    ok = load(picture.get()) && picture->IsValid();
  }
  if (!ok) return Unload();
  return BuildStrip(picture.get()) ? 1 : 0;
}

int32_t CGIFPlayer::LoadMemory(const uint8_t* data, uint32_t length) {
  // The declared size is checked before decoding, so an oversized picture is refused without the
  // cost of a decode.
  if (!ScreenFits(data, length)) return Unload();
  return Load([&](CxImage* p) { return p->Decode(data, length, CXIMAGE_FORMAT_GIF); });
}

int32_t CGIFPlayer::LoadFile(const char16_t* path) {
  if (path) {
    uint8_t head[kGifHeaderBytes];
    std::ifstream in(zplat::Utf16ToUtf8(path), std::ios::binary);
    in.read(reinterpret_cast<char*>(head), sizeof head);
    // gcount is the number of bytes really read, 0 if the file did not open, so unset bytes of
    // head are never examined.
    if (!ScreenFits(head, static_cast<size_t>(in.gcount()))) return Unload();
  }
  return Load([&](CxImage* p) { return p->Load(path, CXIMAGE_FORMAT_GIF); });
}

// Copies the strip, its current frame included, but not the rectangle, the window or the playing
// state. A null source leaves this player untouched; any other failure leaves it empty.
int32_t CGIFPlayer::LoadFrom(IGIFPlayer* other) {
  if (!other) return 0;
  Stop();
  strip_.reset();
  // Another implementation of the interface gives null here and is refused below.
  auto* from = dynamic_cast<CGIFPlayer*>(other);
  const GIFFrameStrip* src = from ? from->strip_.get() : nullptr;
  // Only a picture with several frames has delays, so a single frame cannot be copied.
  if (!src || src->frame_count == 0 || !src->bits || !src->delays) return 0;
  auto strip = std::unique_ptr<GIFFrameStrip>(new (std::nothrow) GIFFrameStrip);
  std::unique_ptr<uint8_t[]> bits = strip ? AllocateBits(src->info.biSizeImage, kLineLoadFrom) : nullptr;
  // Each allocation is tried only if the one before it succeeded, so a null delays stands for a
  // failure of any of the three.
  std::unique_ptr<int32_t[]> delays(
      bits && !AllocationRefused() ? new (std::nothrow) int32_t[src->frame_count] : nullptr);
  if (!delays) {
    // AllocateBits has already reported its own failure, so only the strip and the delays are
    // reported here.
    if (bits || !strip) ReportAllocFailure(kSource, "CGIFPlayer::Load", kLineLoadFrom);
    return 0;
  }
  std::memcpy(bits.get(), src->bits.get(), src->info.biSizeImage);
  std::copy(src->delays.get(), src->delays.get() + src->frame_count, delays.get());
  strip->info = src->info;
  strip->bits = std::move(bits);
  strip->frame_width = src->frame_width;
  strip->frame_height = src->frame_height;
  strip->background = src->background;
  strip->transparent = src->transparent;
  strip->frame_count = src->frame_count;
  strip->current_frame = src->current_frame;
  strip->delays = std::move(delays);
  strip_ = std::move(strip);
  return 1;
}

int32_t CGIFPlayer::Play(zplat::Hwnd window) {
  if (!zplat::IsWindow(window) || !strip_ || !manager_) return 0;
  window_ = window;
  playing_ = 1;
  // OnTimer does nothing while the exiting flag is set, so it is cleared before the timer is
  // started.
  manager_->set_exiting(false);
  manager_->StartTimer();
  return 1;
}

// Moves on by at most one frame per tick, once the current frame's delay has passed.
void CGIFPlayer::Advance(uint32_t now) {
  if (refs_.load() <= 0 || !playing_ || !strip_ || !zplat::IsWindow(window_) || !strip_->delays) return;
  const int32_t last = strip_->frame_count - 1;
  const int32_t i = std::clamp<int32_t>(strip_->current_frame, 0, last);
  // Delays are in hundredths of a second and ticks in milliseconds: a delay of 10 waits 100 ms.
  // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
  // ms.
  if (now - last_tick_ < static_cast<uint32_t>(strip_->delays[static_cast<size_t>(i)]) * 10u) return;
  strip_->current_frame = static_cast<uint16_t>(i == last ? 0 : i + 1);
  // Counted from this tick and not from when the frame was due, so a late timer slows the
  // animation instead of skipping frames.
  last_tick_ = now;
  // Repaint when any part of the rectangle is in the client area, a rectangle larger than the
  // window included.
  zplat::Rect client;
  if (rect_.Empty() || !zplat::GetClientRect(window_, &client)) return;
  const zplat::Rect common{std::max(rect_.left, client.left), std::max(rect_.top, client.top),
                           std::min(rect_.right, client.right), std::min(rect_.bottom, client.bottom)};
  if (!common.Empty()) zplat::InvalidateRect(window_, &rect_);
}

void CGIFPlayer::Draw(zplat::Hdc dc) {
  if (!dc || !strip_ || !strip_->bits) return;
  const int32_t rw = rect_.right - rect_.left, rh = rect_.bottom - rect_.top;
  if (rw == 0 || rh == 0) return;
  const int32_t fw = strip_->frame_width, fh = strip_->frame_height;
  // Centred; a frame larger than the rectangle starts at its top-left corner.
  const int32_t x = std::max(rect_.left + (rw - fw) / 2, rect_.left);
  // A frame 100 high in a rectangle 200 high starts 50 below its top; one 300 high would start 50
  // above it and is held at the top.
  const int32_t y = std::max(rect_.top + (rh - fh) / 2, rect_.top);
  // Selects the slot: frame 2 of a strip with frames 100 wide starts at x 200.
  const int32_t src_x = strip_->current_frame * fw;
  const auto w = static_cast<uint32_t>(fw), h = static_cast<uint32_t>(fh);
  if (strip_->transparent) {
    // The slot goes to a scratch bitmap first, because the transparent copy reads from a device
    // context and not from raw bits. If the scratch bitmap cannot be made, the frame is drawn
    // opaque below.
    MemoryCanvas frame(dc, fw, fh);
    if (frame.ok()) {
      zplat::FillRect(frame.dc(), zplat::Rect{0, 0, fw, fh}, strip_->background);
      zplat::SetDIBitsToDevice(frame.dc(), 0, 0, w, h, src_x, 0, 0, h, strip_->bits.get(), &strip_->info,
                               zplat::kDibRgbColors);
      zplat::TransparentBlt(dc, x, y, fw, fh, frame.dc(), 0, 0, fw, fh, strip_->background);
      return;
    }
  }
  zplat::SetStretchBltMode(dc, zplat::kColorOnColor);
  zplat::SetDIBitsToDevice(dc, x, y, w, h, src_x, 0, 0, h, strip_->bits.get(), &strip_->info,
                           zplat::kDibRgbColors);
}

// ---- manager ----

CGIFPlayerMgr::~CGIFPlayerMgr() { DeleteAllPlayers(); }

// The manager keeps the new player in its list and deletes it later; callers only hold references.
// A failed list growth deletes the player again, and both failures share one report.
CGIFPlayer* CGIFPlayerMgr::NewGIFPlayer() {
  CGIFPlayer* player = AllocationRefused() ? nullptr : new (std::nothrow) CGIFPlayer(this);
  if (player) {
    try {
      players_.push_back(player);
    } catch (const std::bad_alloc&) {
      delete player;
      player = nullptr;
    }
  }
  if (!player) ReportAllocFailure(kSource, "CGIFPlayerMgr::NewGIFPlayer", kLineNewPlayer);
  return player;
}

void CGIFPlayerMgr::StartTimer() {
  if (timer_id_ != 0) return;
  // The callback captures nothing and finds the manager through g_mgr, so a tick that comes after
  // the manager is gone does nothing.
  timer_id_ = zplat::SetThreadTimer(kGIFTimerMs, [](uintptr_t id, uint32_t tick) {
    if (g_mgr) g_mgr->OnTimer(id, tick);
  });
}

void CGIFPlayerMgr::StopTimer() {
  if (timer_id_ != 0) zplat::KillThreadTimer(timer_id_);
  // With the id back at 0, OnTimer ignores a late tick from the old timer, and StartTimer can set
  // a new one.
  timer_id_ = 0;
}

void CGIFPlayerMgr::OnTimer(uintptr_t timer_id, uint32_t now) {
  if (timer_id != timer_id_) return;
  for (auto it = players_.begin(); it != players_.end();) {
    // Checked before each player, so the sweep also stops if the flag is set while a player is
    // being advanced.
    if (exiting_) return;
    CGIFPlayer* player = *it;
    if (!player) {
      it = players_.erase(it);
    } else if (player->RefCount() > 0) {
      player->Advance(now);
      ++it;
    } else {
      delete player;
      // erase returns the entry after the removed one, so the iterator is not incremented here.
      it = players_.erase(it);
    }
  }
}

// Deletes the players whatever their reference counts, so no player pointer may be used
// afterwards. The timer stops first so that no tick walks the list.
void CGIFPlayerMgr::DeleteAllPlayers() {
  StopTimer();
  for (CGIFPlayer* player : players_) delete player;
  players_.clear();
}

CGIFPlayerMgr* GetGIFPlayerMgr() {
  // Created on first use; null when memory is exhausted, and the next call tries again.
  if (!g_mgr) g_mgr = new (std::nothrow) CGIFPlayerMgr;
  return g_mgr;
}

CGIFPlayerMgr* CurrentGIFPlayerMgr() { return g_mgr; }

void DestroyGIFPlayerMgr() {
  CGIFPlayerMgr* mgr = g_mgr;
  // Cleared before the delete, so nothing can reach the manager through g_mgr while its destructor
  // runs.
  g_mgr = nullptr;
  delete mgr;
}

}  // namespace facette
