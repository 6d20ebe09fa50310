// Facette's GIF player: the interface that the client plays animated GIFs through, its
// factory and the client's message pre-translation hook. Everything runs on the client's UI
// thread, the one that loaded the library: the players advance on a shared 10 ms thread timer
// of that thread's message loop.
#pragma once

#include <cstdint>

#include "ibase.h"
#include "platform/gdi/gdi.h"
#include "platform/msgqueue.h"
#include "zv_export.h"

// A GIF decoded once into a strip of frames, shown in a rectangle of a window. Slot order is
// the contract: AddRef and Release (IBase), then the operations below, then the destructor.
class IGIFPlayer : public IBase {
 public:
  // AddRef: the new count. Release: the new count; never deletes: the player's manager deletes
  // a player whose count is 0 or less at its next timer tick.
  // Copies another player's decoded frames (stopping this player): 1 copied, 0 for null or a
  // player without several frames.
  virtual int32_t LoadFrom(IGIFPlayer* other) = 0;
  // Decodes GIF bytes or a GIF file: 1 with the frames ready, 0 and no picture on failure.
  virtual int32_t LoadMemory(const uint8_t* data, uint32_t length) = 0;
  virtual int32_t LoadFile(const char16_t* path) = 0;
  // Starts playing in the window: 1 playing, 0 refused (not a window, no picture).
  virtual int32_t Play(zplat::Hwnd window) = 0;
  virtual void Stop() = 0;
  // Nonzero while playing.
  virtual int32_t IsPlaying() = 0;
  // The rectangle in the play window's client coordinates; null sets an empty one.
  virtual void SetRect(const zplat::Rect* rect) = 0;
  // Writes the rectangle through `rect` when not null; returns `rect`.
  virtual zplat::Rect* GetRect(zplat::Rect* rect) = 0;
  // The frame's size; 0 without picture.
  virtual int32_t GetWidth() = 0;
  virtual int32_t GetHeight() = 0;
  // Draws the current frame centred in the rectangle (from its top-left corner when larger).
  virtual void Draw(zplat::Hdc dc) = 0;
  virtual ~IGIFPlayer() = default;
};

// A new player (count 1) through *player: 0; 1 when `player` is null; 0 with *player null when
// the player could not be made (reported).
ZV_EXPORT int32_t FACETTEA_CreateGIFPlayer(IGIFPlayer** player);
// Offers a message to the client UI library's pre-translation and then to the module's own:
// nonzero when handled.
ZV_EXPORT int32_t UIA_PreTranslateMessage(zplat::Message* msg);
