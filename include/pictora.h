// Pictora: the imaging library that the UI components draw pictures with. Its image class keeps
// a picture as 32-bit pixels with per-pixel alpha, decodes GIF (every frame or one), makes
// pictures from bitmaps and icons, resamples and draws into device contexts
// (platform/gdi/gdi.h).
//
// A picture has a canvas size (GetWidth x GetHeight) and holds pixels for one rectangle of it,
// its image rectangle (GetImagePosition, GetImageSize): the whole canvas for pictures made from
// bitmaps or icons, the frame's own rectangle (cut to the canvas) for a GIF frame. Everything
// outside the image rectangle, and every pixel of a GIF frame's transparent index, is
// transparent: drawing leaves the target as it is there.
//
// Pictures are made with NewInstance and freed with FreeInstance, so that their memory stays
// within this library. A picture belongs to the thread that uses it.
#pragma once

#include <cstdint>

#include "platform/gdi/gdi.h"

#define PICTORA_API __attribute__((visibility("default")))

// A colour as the platform's palette entry lays it out.
struct RGBQUAD {
  uint8_t rgbBlue = 0;
  uint8_t rgbGreen = 0;
  uint8_t rgbRed = 0;
  uint8_t rgbReserved = 0;
};

enum : uint32_t { CXIMAGE_FORMAT_GIF = 2 };

// Resample2's interpolation method: 5 is bicubic (the Catmull-Rom cubic, a = -0.5); the others
// of the kit are not offered here and make Resample2 fail.
enum : int32_t { IM_BICUBIC2 = 5 };
// Resample2's overflow method: what a filter tap outside the picture reads. 5 repeats the
// nearest edge pixel; the others are not offered here and make Resample2 fail.
enum : int32_t { OM_REPEAT = 5 };

// What a decoder accepts, against pictures whose sizes are made up: canvases and the sum of all
// decoded frame rectangles up to this many pixels, and this many frames.
constexpr int64_t kPictoraMaxPixels = int64_t{64} << 20;
constexpr int32_t kPictoraMaxFrames = 10000;
// Files larger than this are not read.
constexpr int64_t kPictoraMaxFileBytes = int64_t{256} << 20;

class PICTORA_API CxImage {
 public:
  // A new empty picture (not valid); null when memory is exhausted.
  static CxImage* NewInstance();
  // Frees a picture made by NewInstance (and its frames); null is ignored.
  static void FreeInstance(CxImage* image);

  CxImage();
  CxImage(const CxImage& other);
  // A deep copy of the picture, its frames included; the frame selection and the
  // retrieve-all-frames setting are copied too.
  CxImage& operator=(const CxImage& other);
  virtual ~CxImage();

  // Reads a file (UTF-16 path) or decodes bytes in `format` (only CXIMAGE_FORMAT_GIF). The
  // picture becomes the selected frame (SetFrame, 0 by default) on the GIF's canvas; with
  // retrieve-all-frames on, every frame is kept as well (GetFrame(i)). GetNumFrames counts the
  // GIF's frames either way. False, and an empty picture, for bad or truncated data, a format
  // other than GIF, a selected frame that the GIF does not have, or sizes beyond the limits.
  bool Load(const char16_t* path, uint32_t format);
  bool Decode(const uint8_t* buffer, uint32_t size, uint32_t format);

  // Whether the picture has a canvas (a frame lying wholly off its canvas has no pixels to draw).
  bool IsValid() const;
  int32_t GetNumFrames() const;
  void SetRetreiveAllFrames(bool all);
  // The frame that the next Load or Decode makes the picture of.
  void SetFrame(int32_t frame);
  // The frame object i kept by a decode with retrieve-all-frames on; null otherwise. Owned by
  // this picture.
  CxImage* GetFrame(int32_t frame) const;
  // Takes over another picture's canvas size, pixels, transparency, delay, disposal and image
  // rectangle (the frames and the settings stay). The three flags are for the kit's shape: this
  // picture has no selection and keeps its alpha with its pixels, so either all is copied or,
  // without `copyPixels`, nothing.
  bool Copy(const CxImage& src, bool copyPixels = true, bool copySelection = true, bool copyAlpha = true);

  uint32_t GetWidth() const;
  uint32_t GetHeight() const;
  // A GIF frame with a transparent index, and that index's colour (reserved byte 0).
  bool IsTransparent() const;
  RGBQUAD GetTransColor() const;
  // The GIF frame's delay in hundredths of a second and its disposal method (0 to 7).
  uint32_t GetFrameDelay() const;
  uint8_t GetDisposalMethod() const;
  void GetImagePosition(int32_t* x, int32_t* y) const;
  void GetImageSize(int32_t* width, int32_t* height) const;

  // Draws the picture's canvas at (x, y) scaled to cx x cy (-1: the canvas's own width or
  // height), nearest pixel, cut to `clip` when not null, leaving out its transparent pixels.
  // `smooth` is for the kit's shape and ignored. 1 drawn, 0 for no context or no pixels.
  int32_t Draw(zplat::Hdc dc, int32_t x = 0, int32_t y = 0, int32_t cx = -1, int32_t cy = -1,
               const zplat::Rect* clip = nullptr, bool smooth = false) const;

  // Makes the picture from a bitmap (opaque) or an icon (its mask or alpha gives the
  // transparency); the palette is for the kit's shape and ignored. False for a bad handle.
  bool CreateFromHBITMAP(zplat::Hbitmap bitmap, void* palette = nullptr);
  bool CreateFromHICON(zplat::Hicon icon);

  // Scales the picture to newWidth x newHeight with a bicubic filter (see IM_BICUBIC2 and
  // OM_REPEAT): when shrinking, each target pixel averages the source over the filter widened by
  // the scale, unless `disableAveraging`. The result replaces this picture, or goes to `target`
  // when not null. Colours are weighted by alpha. False for sizes of 0 or less, beyond the
  // limits, other methods, or an invalid picture.
  bool Resample2(int32_t newWidth, int32_t newHeight, int32_t interpolation = IM_BICUBIC2,
                 int32_t overflow = OM_REPEAT, CxImage* target = nullptr, bool disableAveraging = false);

  // The picture's pixels for tests and drawing: premultiplied 0xAARRGGBB words of the image
  // rectangle, row by row; null without pixels.
  const uint32_t* ImagePixels() const;

  // The picture's state, opaque outside this library.
  struct Data;

 private:
  friend struct PictoraAccess;
  Data* d_;
};
