#include "pictora.h"

#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/utf.h"

using zplat::Hbitmap;

struct CxImage::Data {
  int32_t canvas_w = 0, canvas_h = 0;
  int32_t pos_x = 0, pos_y = 0;  // the image rectangle on the canvas
  Hbitmap bmp = nullptr;         // its pixels, premultiplied; null when not valid
  bool transparent = false;
  RGBQUAD trans_color;
  uint32_t delay = 0;
  uint8_t disposal = 0;
  int32_t num_frames = 0;
  int32_t frame_sel = 0;
  bool retrieve_all = false;
  std::vector<CxImage*> frames;

  ~Data() {
    ClearPicture();
    ClearFrames();
  }
  void ClearPicture() {
    zplat::DeleteBitmap(bmp);
    bmp = nullptr;
    canvas_w = canvas_h = pos_x = pos_y = 0;
    transparent = false;
    trans_color = RGBQUAD{};
    delay = 0;
    disposal = 0;
  }
  void ClearFrames() {
    for (CxImage* f : frames) delete f;
    frames.clear();
  }
  int32_t img_w() const {
    zplat::SurfaceView v;
    return zplat::GetBitmapSurface(bmp, &v) ? v.width : 0;
  }
  int32_t img_h() const {
    zplat::SurfaceView v;
    return zplat::GetBitmapSurface(bmp, &v) ? v.height : 0;
  }
};

struct PictoraAccess {
  static CxImage::Data* D(const CxImage& image) { return image.d_; }
};

namespace {

Hbitmap CloneBitmap(Hbitmap src) {
  zplat::SurfaceView s, d;
  if (!zplat::GetBitmapSurface(src, &s)) return nullptr;
  Hbitmap b = zplat::CreateBitmap32(s.width, s.height);
  if (!b || !zplat::GetBitmapSurface(b, &d)) return nullptr;
  std::memcpy(d.bits, s.bits, static_cast<size_t>(s.width) * s.height * 4);
  return b;
}

// ---- GIF ----

struct MemoryReader {
  const uint8_t* data;
  size_t size;
  size_t at;
};

int ReadMemory(GifFileType* gif, GifByteType* out, int len) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  if (len <= 0) return 0;
  const size_t n = std::min(static_cast<size_t>(len), r->size - r->at);
  std::memcpy(out, r->data + r->at, n);
  r->at += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// A decoded frame before it becomes a picture.
struct FrameInfo {
  int32_t left = 0, top = 0, width = 0, height = 0;
  GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
};

bool SkipImageData(GifFileType* gif) {
  int codeSize = 0;
  GifByteType* block = nullptr;
  if (DGifGetCode(gif, &codeSize, &block) == GIF_ERROR) return false;
  while (block) {
    if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return false;
  }
  return true;
}

// Decodes the current image's pixels into a frame picture on a canvas of cw x ch.
CxImage* DecodeFrame(GifFileType* gif, const FrameInfo& f, int32_t cw, int32_t ch) {
  const ColorMapObject* map = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
  if (!map || !map->Colors || map->ColorCount <= 0) return nullptr;
  std::vector<GifPixelType> line;
  std::vector<GifPixelType> raster;
  try {
    raster.resize(static_cast<size_t>(f.width) * static_cast<size_t>(f.height));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (gif->Image.Interlace) {
    static constexpr int32_t kStart[] = {0, 4, 2, 1};
    static constexpr int32_t kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int32_t row = kStart[pass]; row < f.height; row += kStep[pass]) {
        if (DGifGetLine(gif, raster.data() + static_cast<size_t>(row) * f.width, f.width) == GIF_ERROR)
          return nullptr;
      }
    }
  } else {
    for (int32_t row = 0; row < f.height; ++row) {
      if (DGifGetLine(gif, raster.data() + static_cast<size_t>(row) * f.width, f.width) == GIF_ERROR)
        return nullptr;
    }
  }
  // The frame's rectangle cut to the canvas.
  const int32_t x0 = std::max(f.left, 0), y0 = std::max(f.top, 0);
  const int32_t x1 = std::min(f.left + f.width, cw), y1 = std::min(f.top + f.height, ch);
  std::unique_ptr<CxImage> img(CxImage::NewInstance());
  if (!img) return nullptr;
  const int trans = f.gcb.TransparentColor;
  RGBQUAD tc;
  if (trans >= 0 && trans < map->ColorCount) {
    tc.rgbRed = map->Colors[trans].Red;
    tc.rgbGreen = map->Colors[trans].Green;
    tc.rgbBlue = map->Colors[trans].Blue;
  }
  if (x1 > x0 && y1 > y0) {
    Hbitmap b = zplat::CreateBitmap32(x1 - x0, y1 - y0);
    zplat::SurfaceView v;
    if (!b || !zplat::GetBitmapSurface(b, &v)) {
      zplat::DeleteBitmap(b);
      return nullptr;
    }
    for (int32_t y = y0; y < y1; ++y) {
      const GifPixelType* src = raster.data() + static_cast<size_t>(y - f.top) * f.width;
      uint32_t* dst = v.bits + static_cast<size_t>(y - y0) * v.stride;
      for (int32_t x = x0; x < x1; ++x) {
        const int index = src[x - f.left];
        if (index == trans) {
          dst[x - x0] = 0;
          continue;
        }
        GifColorType c{0, 0, 0};
        if (index < map->ColorCount) c = map->Colors[index];
        dst[x - x0] = 0xFF000000u | (uint32_t{c.Red} << 16) | (uint32_t{c.Green} << 8) | c.Blue;
      }
    }
    PictoraAccess::D(*img)->bmp = b;
    PictoraAccess::D(*img)->pos_x = x0;
    PictoraAccess::D(*img)->pos_y = y0;
  }
  CxImage::Data* d = PictoraAccess::D(*img);
  d->canvas_w = cw;
  d->canvas_h = ch;
  d->transparent = trans >= 0;
  d->trans_color = tc;
  d->delay = static_cast<uint32_t>(std::max(f.gcb.DelayTime, 0));
  d->disposal = static_cast<uint8_t>(f.gcb.DisposalMode & 7);
  return img.release();
}

// Walks the GIF: counts its frames and decodes the selected one, or all of them. Sizes are
// checked before anything is allocated for them.
bool DecodeGif(CxImage::Data* d, const uint8_t* buffer, uint32_t size) {
  MemoryReader reader{buffer, size, 0};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, ReadMemory, &error));
  if (!gif) return false;
  const int32_t cw = gif->SWidth, ch = gif->SHeight;
  if (cw <= 0 || ch <= 0 || int64_t{cw} * ch > kPictoraMaxPixels) return false;
  std::vector<std::unique_ptr<CxImage>> frames;
  std::unique_ptr<CxImage> selected;
  FrameInfo next;
  int32_t count = 0;
  int64_t decodedPixels = 0;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return false;
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return false;
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        DGifExtensionToGCB(ext[0], ext + 1, &next.gcb);
      }
      while (ext) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return false;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) return false;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return false;
    // giflib keeps a record of every image it has read, growing its array by one each time;
    // the records are not used here, so they go at once and many frames cost no more than few.
    GifFreeSavedImages(gif.get());
    gif->SavedImages = nullptr;
    gif->ImageCount = 0;
    if (count >= kPictoraMaxFrames) return false;
    next.left = gif->Image.Left;
    next.top = gif->Image.Top;
    next.width = gif->Image.Width;
    next.height = gif->Image.Height;
    const bool wanted = d->retrieve_all || count == d->frame_sel;
    if (wanted) {
      const int64_t area = int64_t{next.width} * next.height;
      if (next.width <= 0 || next.height <= 0 || area > kPictoraMaxPixels - decodedPixels) return false;
      decodedPixels += area;
      std::unique_ptr<CxImage> frame(DecodeFrame(gif.get(), next, cw, ch));
      if (!frame) return false;
      if (count == d->frame_sel) {
        selected.reset(CxImage::NewInstance());
        if (!selected || !selected->Copy(*frame)) return false;
      }
      if (d->retrieve_all) frames.push_back(std::move(frame));
    } else if (!SkipImageData(gif.get())) {
      return false;
    }
    next = FrameInfo{};
    ++count;
  }
  if (!selected) return false;
  d->ClearPicture();
  d->ClearFrames();
  CxImage::Data* s = PictoraAccess::D(*selected);
  d->canvas_w = s->canvas_w;
  d->canvas_h = s->canvas_h;
  d->pos_x = s->pos_x;
  d->pos_y = s->pos_y;
  d->bmp = s->bmp;
  s->bmp = nullptr;
  d->transparent = s->transparent;
  d->trans_color = s->trans_color;
  d->delay = s->delay;
  d->disposal = s->disposal;
  d->num_frames = count;
  for (auto& f : frames) d->frames.push_back(f.release());
  return true;
}

// ---- resampling ----

// The Catmull-Rom cubic (a = -0.5): support 2.
double Cubic(double x) {
  x = std::fabs(x);
  if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
  if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
  return 0;
}

// Taps and weights of one axis: for each target index, the source indices (edges repeated)
// and their normalised weights.
struct Axis {
  std::vector<int32_t> first;  // per target: offset into taps
  std::vector<int32_t> count;
  std::vector<int32_t> index;
  std::vector<double> weight;
};

Axis MakeAxis(int32_t from, int32_t to, bool average) {
  Axis a;
  const double factor = static_cast<double>(from) / to;
  const double scale = average ? std::max(1.0, factor) : 1.0;
  const double support = 2.0 * scale;
  for (int32_t i = 0; i < to; ++i) {
    const double centre = (i + 0.5) * factor;
    const auto lo = static_cast<int32_t>(std::floor(centre - support));
    const auto hi = static_cast<int32_t>(std::ceil(centre + support));
    a.first.push_back(static_cast<int32_t>(a.index.size()));
    double sum = 0;
    const size_t start = a.weight.size();
    for (int32_t j = lo; j <= hi; ++j) {
      const double w = Cubic((j + 0.5 - centre) / scale);
      if (w == 0) continue;
      a.index.push_back(std::clamp(j, 0, from - 1));
      a.weight.push_back(w);
      sum += w;
    }
    for (size_t k = start; k < a.weight.size(); ++k) a.weight[k] /= sum;
    a.count.push_back(static_cast<int32_t>(a.weight.size() - start));
  }
  return a;
}

// One pass of the separable filter over premultiplied channels: for each of `lines` lines,
// target pixel i is the weighted sum of the source pixels that the axis names. Steps and line
// offsets count pixels.
void FilterPass(const std::vector<float>& in, size_t in_step, size_t in_line, const Axis& axis, size_t lines,
                std::vector<float>* out, size_t out_step, size_t out_line) {
  for (size_t l = 0; l < lines; ++l) {
    for (size_t i = 0; i < axis.count.size(); ++i) {
      float acc[4] = {0, 0, 0, 0};
      for (int32_t t = 0; t < axis.count[i]; ++t) {
        const auto at = static_cast<size_t>(axis.first[i] + t);
        const float* s = &in[(l * in_line + static_cast<size_t>(axis.index[at]) * in_step) * 4];
        for (int k = 0; k < 4; ++k) acc[k] += static_cast<float>(axis.weight[at]) * s[k];
      }
      std::copy(acc, acc + 4, &(*out)[(l * out_line + i * out_step) * 4]);
    }
  }
}

}  // namespace

CxImage* CxImage::NewInstance() {
  try {
    return new CxImage;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void CxImage::FreeInstance(CxImage* image) { delete image; }

CxImage::CxImage() : d_(new Data) {}

CxImage::CxImage(const CxImage& other) : d_(new Data) { *this = other; }

CxImage& CxImage::operator=(const CxImage& other) {
  if (this == &other) return *this;
  Copy(other);
  d_->ClearFrames();
  for (const CxImage* f : other.d_->frames) d_->frames.push_back(new CxImage(*f));
  d_->num_frames = other.d_->num_frames;
  d_->frame_sel = other.d_->frame_sel;
  d_->retrieve_all = other.d_->retrieve_all;
  return *this;
}

CxImage::~CxImage() { delete d_; }

bool CxImage::Load(const char16_t* path, uint32_t format) {
  if (!path) return false;
  std::ifstream in(zplat::Utf16ToUtf8(path), std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size <= 0 || size > kPictoraMaxFileBytes) return false;
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return false;
  return Decode(bytes.data(), static_cast<uint32_t>(bytes.size()), format);
}

bool CxImage::Decode(const uint8_t* buffer, uint32_t size, uint32_t format) {
  if (!buffer || size == 0 || format != CXIMAGE_FORMAT_GIF) {
    d_->ClearPicture();
    return false;
  }
  Data fresh;
  fresh.frame_sel = d_->frame_sel;
  fresh.retrieve_all = d_->retrieve_all;
  if (!DecodeGif(&fresh, buffer, size)) {
    d_->ClearPicture();
    d_->ClearFrames();
    d_->num_frames = 0;
    return false;
  }
  std::swap(d_->canvas_w, fresh.canvas_w);
  std::swap(d_->canvas_h, fresh.canvas_h);
  std::swap(d_->pos_x, fresh.pos_x);
  std::swap(d_->pos_y, fresh.pos_y);
  std::swap(d_->bmp, fresh.bmp);
  std::swap(d_->transparent, fresh.transparent);
  std::swap(d_->trans_color, fresh.trans_color);
  std::swap(d_->delay, fresh.delay);
  std::swap(d_->disposal, fresh.disposal);
  std::swap(d_->num_frames, fresh.num_frames);
  std::swap(d_->frames, fresh.frames);
  return true;
}

bool CxImage::IsValid() const { return d_->canvas_w > 0 && d_->canvas_h > 0; }
int32_t CxImage::GetNumFrames() const { return d_->num_frames; }
void CxImage::SetRetreiveAllFrames(bool all) { d_->retrieve_all = all; }
void CxImage::SetFrame(int32_t frame) { d_->frame_sel = frame; }

CxImage* CxImage::GetFrame(int32_t frame) const {
  if (frame < 0 || static_cast<size_t>(frame) >= d_->frames.size()) return nullptr;
  return d_->frames[static_cast<size_t>(frame)];
}

bool CxImage::Copy(const CxImage& src, bool copyPixels, bool, bool) {
  if (!copyPixels) return true;
  if (this == &src) return true;
  Hbitmap b = nullptr;
  if (src.d_->bmp) {
    b = CloneBitmap(src.d_->bmp);
    if (!b) return false;
  }
  d_->ClearPicture();
  d_->bmp = b;
  d_->canvas_w = src.d_->canvas_w;
  d_->canvas_h = src.d_->canvas_h;
  d_->pos_x = src.d_->pos_x;
  d_->pos_y = src.d_->pos_y;
  d_->transparent = src.d_->transparent;
  d_->trans_color = src.d_->trans_color;
  d_->delay = src.d_->delay;
  d_->disposal = src.d_->disposal;
  return true;
}

uint32_t CxImage::GetWidth() const { return static_cast<uint32_t>(d_->canvas_w); }
uint32_t CxImage::GetHeight() const { return static_cast<uint32_t>(d_->canvas_h); }
bool CxImage::IsTransparent() const { return d_->transparent; }
RGBQUAD CxImage::GetTransColor() const { return d_->trans_color; }
uint32_t CxImage::GetFrameDelay() const { return d_->delay; }
uint8_t CxImage::GetDisposalMethod() const { return d_->disposal; }

void CxImage::GetImagePosition(int32_t* x, int32_t* y) const {
  if (x) *x = d_->pos_x;
  if (y) *y = d_->pos_y;
}

void CxImage::GetImageSize(int32_t* width, int32_t* height) const {
  if (width) *width = d_->img_w();
  if (height) *height = d_->img_h();
}

int32_t CxImage::Draw(zplat::Hdc dc, int32_t x, int32_t y, int32_t cx, int32_t cy, const zplat::Rect* clip,
                      bool) const {
  if (!dc || !IsValid()) return 0;
  if (cx < 0) cx = d_->canvas_w;
  if (cy < 0) cy = d_->canvas_h;
  if (!d_->bmp || cx == 0 || cy == 0) return 1;
  // The image rectangle's place in the target, scaled with the canvas.
  const int64_t x0 = x + int64_t{d_->pos_x} * cx / d_->canvas_w;
  const int64_t y0 = y + int64_t{d_->pos_y} * cy / d_->canvas_h;
  const int64_t x1 = x + int64_t{d_->pos_x + d_->img_w()} * cx / d_->canvas_w;
  const int64_t y1 = y + int64_t{d_->pos_y + d_->img_h()} * cy / d_->canvas_h;
  if (x1 <= x0 || y1 <= y0 || x0 < INT32_MIN || x1 > INT32_MAX || y0 < INT32_MIN || y1 > INT32_MAX) return 1;
  zplat::Hdc mem = zplat::CreateCompatibleDC(dc);
  if (!mem) return 0;
  zplat::Hbitmap old = zplat::SelectBitmap(mem, d_->bmp);
  const bool ok =
      zplat::AlphaBlend(dc, static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
                        static_cast<int32_t>(y1 - y0), mem, 0, 0, d_->img_w(), d_->img_h(), clip);
  zplat::SelectBitmap(mem, old);
  zplat::DeleteDC(mem);
  return ok ? 1 : 0;
}

bool CxImage::CreateFromHBITMAP(zplat::Hbitmap bitmap, void*) {
  Hbitmap b = CloneBitmap(bitmap);
  if (!b) return false;
  zplat::SurfaceView v;
  zplat::GetBitmapSurface(b, &v);
  for (int64_t i = 0, n = int64_t{v.width} * v.height; i < n; ++i) v.bits[i] |= 0xFF000000u;
  d_->ClearPicture();
  d_->bmp = b;
  d_->canvas_w = v.width;
  d_->canvas_h = v.height;
  return true;
}

bool CxImage::CreateFromHICON(zplat::Hicon icon) {
  Hbitmap color = nullptr, mask = nullptr;
  if (!zplat::GetIconInfo(icon, &color, &mask)) return false;
  zplat::SurfaceView c, m;
  zplat::GetBitmapSurface(color, &c);
  if (mask) {
    zplat::GetBitmapSurface(mask, &m);
    for (int64_t i = 0, n = int64_t{c.width} * c.height; i < n; ++i) {
      c.bits[i] = (m.bits[i] & 0x00FFFFFFu) ? 0u : (c.bits[i] | 0xFF000000u);
    }
    zplat::DeleteBitmap(mask);
  }
  d_->ClearPicture();
  d_->bmp = color;
  d_->canvas_w = c.width;
  d_->canvas_h = c.height;
  return true;
}

bool CxImage::Resample2(int32_t newWidth, int32_t newHeight, int32_t interpolation, int32_t overflow,
                        CxImage* target, bool disableAveraging) {
  if (!IsValid() || newWidth <= 0 || newHeight <= 0 || int64_t{newWidth} * newHeight > kPictoraMaxPixels ||
      interpolation != IM_BICUBIC2 || overflow != OM_REPEAT) {
    return false;
  }
  const int32_t w = d_->canvas_w, h = d_->canvas_h;
  // The canvas with its transparent surroundings, as premultiplied channels.
  std::vector<float> src, mid, out;
  try {
    src.assign(static_cast<size_t>(w) * h * 4, 0.0f);
  } catch (const std::bad_alloc&) {
    return false;
  }
  zplat::SurfaceView v;
  if (zplat::GetBitmapSurface(d_->bmp, &v)) {
    for (int32_t y = 0; y < v.height; ++y) {
      for (int32_t x = 0; x < v.width; ++x) {
        const uint32_t p = v.bits[static_cast<size_t>(y) * v.stride + x];
        float* o = &src[(static_cast<size_t>(y + d_->pos_y) * w + (x + d_->pos_x)) * 4];
        for (int k = 0; k < 4; ++k) o[k] = static_cast<float>((p >> (8 * k)) & 0xFF);
      }
    }
  }
  const bool average = !disableAveraging;
  try {
    mid.assign(static_cast<size_t>(newWidth) * h * 4, 0.0f);
    out.assign(static_cast<size_t>(newWidth) * newHeight * 4, 0.0f);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Rows first, then columns.
  FilterPass(src, 1, static_cast<size_t>(w), MakeAxis(w, newWidth, average), static_cast<size_t>(h), &mid, 1,
             static_cast<size_t>(newWidth));
  FilterPass(mid, static_cast<size_t>(newWidth), 1, MakeAxis(h, newHeight, average),
             static_cast<size_t>(newWidth), &out, static_cast<size_t>(newWidth), 1);
  Hbitmap b = zplat::CreateBitmap32(newWidth, newHeight);
  zplat::SurfaceView nv;
  if (!b || !zplat::GetBitmapSurface(b, &nv)) return false;
  for (int32_t j = 0; j < newHeight; ++j) {
    for (int32_t x = 0; x < newWidth; ++x) {
      const float* acc = &out[(static_cast<size_t>(j) * newWidth + x) * 4];
      const auto a = static_cast<uint32_t>(std::clamp(acc[3], 0.0f, 255.0f) + 0.5f);
      uint32_t p = a << 24;
      for (int k = 0; k < 3; ++k) {
        const auto c = static_cast<uint32_t>(std::clamp(acc[k], 0.0f, static_cast<float>(a)) + 0.5f);
        p |= c << (8 * k);
      }
      nv.bits[static_cast<size_t>(j) * nv.stride + x] = p;
    }
  }
  CxImage* dst = target ? target : this;
  if (dst != this) dst->Copy(*this);
  zplat::DeleteBitmap(dst->d_->bmp);
  dst->d_->bmp = b;
  dst->d_->canvas_w = newWidth;
  dst->d_->canvas_h = newHeight;
  dst->d_->pos_x = dst->d_->pos_y = 0;
  return true;
}

const uint32_t* CxImage::ImagePixels() const {
  zplat::SurfaceView v;
  return zplat::GetBitmapSurface(d_->bmp, &v) ? v.bits : nullptr;
}
