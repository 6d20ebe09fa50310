/*
 * Keeps an array of owned pictures of one cell size, grown in steps and addressed by index. Create
 * allocates the array and fixes the cell size, and until it has succeeded the Add calls fail with
 * -1. Added pictures are brought to the cell size first, so Draw and GetImage can rely on equal
 * sizes. Slots below count_ are in use and slots from count_ to capacity_ are null; the copy, Grow
 * and Remove code all keep to this.
 */
#include "facette/image_list.h"

#include <algorithm>
#include <new>

#include "facette/app.h"

namespace {

// How many entries the array grows by when it is full, and the capacity of a list created
// with none given.
constexpr int32_t kGrowBy = 10;

// A copy of a picture, or null when memory is exhausted.
CxImage* CopyPicture(const CxImage& picture) {
  CxImage* copy = facette::AllocationRefused() ? nullptr : CxImage::NewInstance();
  if (!copy) return nullptr;
  // Assigning a picture can throw when memory runs out. Catching it here frees the half-made copy
  // and gives callers one failure to test for, null.
  try {
    *copy = picture;
  } catch (const std::bad_alloc&) {
    CxImage::FreeInstance(copy);
    return nullptr;
  }
  return copy;
}

}  // namespace

CXImageList::CXImageList() = default;

CXImageList::~CXImageList() { DeleteImageList(); }

CXImageList* CXImageList::NewInstance() { return new (std::nothrow) CXImageList; }

void CXImageList::FreeInstance(CXImageList* list) { delete list; }

CXImageList::CXImageList(const CXImageList& other) { *this = other; }

CXImageList& CXImageList::operator=(const CXImageList& other) {
  if (this == &other) return *this;
  // The old pictures go before anything is copied, so a failed assignment leaves an empty list and
  // not the previous contents. The self-assignment test above must come first, or the source would
  // be deleted here.
  DeleteImageList();
  cell_width_ = other.cell_width_;
  cell_height_ = other.cell_height_;
  if (!other.images_) return *this;
  images_ = new (std::nothrow) CxImage*[static_cast<size_t>(other.capacity_)]();
  if (!images_) return *this;
  capacity_ = other.capacity_;
  for (int32_t i = 0; i < other.count_; ++i) {
    CxImage* copy = other.images_[i] ? CopyPicture(*other.images_[i]) : nullptr;
    if (other.images_[i] && !copy) {
      // All or nothing: a half-copied list would show the wrong pictures at its indices.
      DeleteImageList();
      return *this;
    }
    images_[i] = copy;
    // The count rises with each stored slot, so that DeleteImageList, called after a failure,
    // frees exactly the copies made so far.
    count_ = i + 1;
  }
  return *this;
}

int32_t CXImageList::Create(int32_t width, int32_t height, int32_t initial) {
  // A bad size is refused even when the list exists. With a good size, an existing list answers 1
  // and keeps its old cell size and pictures.
  if (width <= 0 || height <= 0) return 0;
  if (images_) return 1;
  const int32_t capacity = initial <= 0 ? kGrowBy : initial;
  images_ = new (std::nothrow) CxImage*[static_cast<size_t>(capacity)]();
  if (!images_) return 0;
  capacity_ = capacity;
  cell_width_ = width;
  cell_height_ = height;
  return 1;
}

bool CXImageList::Grow() {
  // Keeps capacity_ + kGrowBy within int32_t. Normally a full array of 10 slots becomes one of 20,
  // with slots 10 to 19 null.
  if (capacity_ > INT32_MAX - kGrowBy) return false;
  CxImage** grown = facette::AllocationRefused() ? nullptr
                                                 : new (std::nothrow)
                                                       CxImage*[static_cast<size_t>(capacity_ + kGrowBy)]();
  if (!grown) return false;
  std::copy(images_, images_ + capacity_, grown);
  delete[] images_;
  images_ = grown;
  capacity_ += kGrowBy;
  return true;
}

// With copy 0 the list takes over the caller's picture on success, and a resize changes that very
// object. On -1 the caller still owns it, which the bitmap and icon overloads rely on when they
// free theirs.
int32_t CXImageList::Add(CxImage* image, int32_t copy) {
  if (!images_ || !image || !image->IsValid()) return -1;
  if (count_ == capacity_ && !Grow()) return -1;
  CxImage* stored = copy ? CopyPicture(*image) : image;
  if (!stored) return -1;
  if (static_cast<int32_t>(stored->GetWidth()) != cell_width_ ||
      static_cast<int32_t>(stored->GetHeight()) != cell_height_) {
    if (!stored->Resample2(cell_width_, cell_height_, IM_BICUBIC2, OM_REPEAT, nullptr, false)) {
      if (copy) CxImage::FreeInstance(stored);
      return -1;
    }
  }
  images_[count_] = stored;
  return count_++;
}

int32_t CXImageList::Add(zplat::Hbitmap bitmap) {
  CxImage* image = CxImage::NewInstance();
  if (!image) return -1;
  const int32_t index = image->CreateFromHBITMAP(bitmap, nullptr) ? Add(image, 0) : -1;
  if (index == -1) CxImage::FreeInstance(image);
  return index;
}

int32_t CXImageList::Add(zplat::Hicon icon) {
  CxImage* image = CxImage::NewInstance();
  if (!image) return -1;
  const int32_t index = image->CreateFromHICON(icon) ? Add(image, 0) : -1;
  if (index == -1) CxImage::FreeInstance(image);
  return index;
}

void CXImageList::Remove(int32_t index) {
  if (!images_ || index < 0 || index >= count_) return;
  CxImage::FreeInstance(images_[index]);
  // Closes the gap, so later indices drop by one. Removing index 1 of 4 moves entries 2 and 3 to 1
  // and 2, count_ becomes 3, and slot 3, which still holds a moved pointer, is cleared.
  std::move(images_ + index + 1, images_ + count_, images_ + index);
  --count_;
  std::fill(images_ + count_, images_ + capacity_, nullptr);
}

int32_t CXImageList::DeleteImageList() {
  for (int32_t i = 0; i < count_; ++i) CxImage::FreeInstance(images_[i]);
  delete[] images_;
  // A null array lets Create start afresh. The cell size stays as it was.
  images_ = nullptr;
  count_ = 0;
  capacity_ = 0;
  return 1;
}

CxImage* CXImageList::GetImage(int32_t index) const {
  if (!images_ || index < 0 || index >= count_) return nullptr;
  return images_[index];
}

int32_t CXImageList::GetImageCount() const { return count_; }
int32_t CXImageList::GetImageWidth() const { return cell_width_; }
int32_t CXImageList::GetImageHeight() const { return cell_height_; }

int32_t CXImageList::Draw(zplat::Hdc dc, int32_t index, zplat::Point point, const zplat::Size* size) {
  // Without a size both sides go on as -1.
  return Draw(dc, index, point.x, point.y, size ? size->cx : -1, size ? size->cy : -1, nullptr);
}

int32_t CXImageList::Draw(zplat::Hdc dc, int32_t index, int32_t left, int32_t top, int32_t width,
                          int32_t height, const zplat::Rect* clip) {
  CxImage* image = GetImage(index);
  if (!image || !image->IsValid()) return 0;
  image->Draw(dc, left, top, width, height, clip, false);
  return 1;
}
