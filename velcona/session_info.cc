/*
 * Makes and frees independent copies of session records. SessionInfoCopy copies the record byte by
 * byte, then MediaInfoCopy replaces the pointers in its media part with fresh blocks chosen by
 * media type. The blocks come from calloc and go back through SessionInfoFree, which also clears
 * up a copy that ran out of memory halfway.
 */
#include "velcona/session_info.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace velcona {

namespace {

// A zero-filled copy of `n` bytes, or nullptr for a missing source (or no memory: *ok false).
void* CopyBlock(const void* src, size_t n, bool* ok) {
  // A missing source is not a failure, so ok stays as it was.
  if (!src) return nullptr;
  void* p = std::calloc(1, n);
  if (!p) {
    *ok = false;
    return nullptr;
  }
  std::memcpy(p, src, n);
  return p;
}

char16_t* CopyText(const char16_t* s, bool* ok) {
  if (!s) return nullptr;
  size_t n = 0;
  while (s[n]) ++n;
  // The terminator is copied too: "ab" gives n = 2 and takes 3 units, 6 bytes.
  return static_cast<char16_t*>(CopyBlock(s, (n + 1) * sizeof(char16_t), ok));
}

template <typename T>
T* CopyRecord(const T* src, bool* ok) {
  return static_cast<T*>(CopyBlock(src, sizeof(T), ok));
}

// The owned records and strings of a copy, by media type.
bool MediaInfoCopy(const WRVS_MEDIA_INFO& src, WRVS_MEDIA_INFO* dst) {
  bool ok = true;
  // Here dst still holds the source's pointers from the byte copy. They must go before anything
  // can fail, or SessionInfoFree would free memory that belongs to the source.
  dst->type8 = nullptr;
  dst->type4 = nullptr;
  dst->forward_info = nullptr;
  dst->forward_extra = nullptr;
  dst->type16_info = nullptr;
  dst->data_info = nullptr;
  switch (src.media_type) {
    case WRVS_MEDIA_AUDIO:
    case WRVS_MEDIA_VIDEO:
      dst->forward_info = static_cast<uint8_t*>(CopyBlock(src.forward_info, WRVS_FORWARD_INFO_BYTES, &ok));
      dst->forward_extra = static_cast<uint8_t*>(CopyBlock(src.forward_extra, WRVS_FORWARD_EXTRA_BYTES, &ok));
      break;
    case WRVS_MEDIA_TYPE4:
      if (WRVS_MEDIA_TYPE4INFO* r = CopyRecord(src.type4, &ok)) {
        dst->type4 = r;
        const WRVS_MEDIA_TYPE4INFO& s = *src.type4;
        // Until replaced, these fields point at the source's strings. Each one is assigned even
        // after a failed allocation, since CopyText then gives null and the record stays fit to
        // free.
        r->text0 = CopyText(s.text0, &ok);
        r->text1 = CopyText(s.text1, &ok);
        r->text2 = CopyText(s.text2, &ok);
        r->text3 = CopyText(s.text3, &ok);
        r->text4 = CopyText(s.text4, &ok);
        r->text5 = CopyText(s.text5, &ok);
      }
      break;
    case WRVS_MEDIA_TYPE8:
      if (WRVS_MEDIA_TYPE8INFO* r = CopyRecord(src.type8, &ok)) {
        dst->type8 = r;
        const WRVS_MEDIA_TYPE8INFO& s = *src.type8;
        r->text0 = CopyText(s.text0, &ok);
        r->text1 = CopyText(s.text1, &ok);
        r->text2 = CopyText(s.text2, &ok);
        r->text3 = CopyText(s.text3, &ok);
      }
      break;
    case WRVS_MEDIA_TYPE16:
      dst->type16_info = static_cast<uint8_t*>(CopyBlock(src.type16_info, WRVS_TYPE16_INFO_BYTES, &ok));
      break;
    case WRVS_MEDIA_DATA:
      dst->data_info = static_cast<uint8_t*>(CopyBlock(src.data_info, WRVS_DATA_INFO_BYTES, &ok));
      break;
    default:
      break;
  }
  return ok;
}

}  // namespace

bool SessionInfoCopy(const __WRVS_MEDIA_SESSIONINFO* src, __WRVS_MEDIA_SESSIONINFO* dst) {
  if (!src || !dst) return false;
  std::memcpy(static_cast<void*>(dst), src, sizeof *dst);
  if (MediaInfoCopy(src->media, &dst->media)) return true;
  SessionInfoFree(&dst->media);
  return false;
}

// The media type is not consulted: pointers that the type does not own are null in a copy, and
// free ignores null. Clearing the pointers at the end makes a second call harmless.
void SessionInfoFree(WRVS_MEDIA_INFO* media) {
  if (!media) return;
  if (WRVS_MEDIA_TYPE4INFO* r = media->type4) {
    for (char16_t* s : {r->text0, r->text1, r->text2, r->text3, r->text4, r->text5}) std::free(s);
    std::free(r);
  }
  if (WRVS_MEDIA_TYPE8INFO* r = media->type8) {
    for (char16_t* s : {r->text0, r->text1, r->text2, r->text3}) std::free(s);
    std::free(r);
  }
  std::free(media->forward_info);
  std::free(media->forward_extra);
  std::free(media->type16_info);
  std::free(media->data_info);
  media->type8 = nullptr;
  media->type4 = nullptr;
  media->forward_info = nullptr;
  media->forward_extra = nullptr;
  media->type16_info = nullptr;
  media->data_info = nullptr;
}

}  // namespace velcona
