// Facette's image list: pictures of one cell size for the client's controls, added from
// bitmaps, icons or Pictora pictures, scaled to the cell size and drawn by index. The list owns
// its pictures. Made by NewInstance and freed by FreeInstance so that memory stays within the
// module; a list belongs to the thread that uses it.
#pragma once

#include <cstdint>

#include "pictora.h"
#include "platform/gdi/gdi.h"

#define FACETTE_CLASS_API __attribute__((visibility("default")))

class FACETTE_CLASS_API CXImageList {
 public:
  // A new list without pictures (not created); null when memory is exhausted.
  static CXImageList* NewInstance();
  // Deletes a list made by NewInstance; null is ignored.
  static void FreeInstance(CXImageList* list);

  // Deep copies: every picture is copied, so the copy never frees the source's pictures. When a
  // picture cannot be copied the target ends with no pictures and no array (as after
  // DeleteImageList) and the source's cell size.
  CXImageList(const CXImageList& other);
  CXImageList& operator=(const CXImageList& other);

  // Makes the array (initial capacity; 0 or less means 10) and sets the cell size: 1 made or
  // already made (the first cell size stays), 0 for a width or height of 0 or less or when
  // memory is exhausted.
  int32_t Create(int32_t width, int32_t height, int32_t initial);
  // Adds a picture, copied (copy != 0) or taken over, resampled to the cell size when its size
  // differs: its index, or -1 when refused (no array, null or invalid picture, memory
  // exhausted, resampling failed); a refused picture stays the caller's.
  int32_t Add(CxImage* image, int32_t copy);
  // Adds a picture made from a bitmap or an icon: its index or -1.
  int32_t Add(zplat::Hbitmap bitmap);
  int32_t Add(zplat::Hicon icon);
  // Frees the picture at the index and moves the following ones down; an index out of range
  // does nothing.
  void Remove(int32_t index);
  // Frees every picture and the array; the cell size stays. Returns 1.
  int32_t DeleteImageList();
  // The picture at the index (the list's), or null.
  CxImage* GetImage(int32_t index) const;
  int32_t GetImageCount() const;
  int32_t GetImageWidth() const;
  int32_t GetImageHeight() const;
  // Draws the picture at the index at `point`, in `size` or its own size: 1 drawn, 0 for no
  // such valid picture.
  int32_t Draw(zplat::Hdc dc, int32_t index, zplat::Point point, const zplat::Size* size);
  int32_t Draw(zplat::Hdc dc, int32_t index, int32_t left, int32_t top, int32_t width, int32_t height,
               const zplat::Rect* clip);

  // The array's capacity, for tests.
  int32_t CapacityForTesting() const { return capacity_; }

 protected:
  CXImageList();
  virtual ~CXImageList();

 private:
  // Grows the array by kGrowBy entries; false (nothing changed) when memory is exhausted.
  __attribute__((visibility("hidden"))) bool Grow();

  CxImage** images_ = nullptr;
  int32_t count_ = 0;
  int32_t capacity_ = 0;
  int32_t cell_width_ = 0;
  int32_t cell_height_ = 0;
};
