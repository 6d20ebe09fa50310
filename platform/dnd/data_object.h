// The data of one drag: the formats the drag source offers (MIME type names such as
// "text/uri-list") and their bytes, read on demand while the drag lasts. Reference-counted; the
// drag-and-drop system holds one reference for the drag's duration and any holder may add its own.
// A data object read after its drag has ended gives nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api.h"

namespace zplat {

class DataObject {
 public:
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;
  // The offered formats, in the source's order of preference.
  virtual std::vector<std::string> Formats() = 0;
  // The bytes of one offered format; false when it is not offered, the drag is over or the source
  // does not deliver them. Runs on the thread that the drag events arrive on (or a thread that
  // handles a message sent from it, while that thread waits).
  [[nodiscard]] virtual bool GetData(const std::string& format, std::string* bytes) = 0;

 protected:
  ~DataObject() = default;
};

// Format names of the kinds of data that UI code takes from drags.
inline constexpr char kFormatUriList[] = "text/uri-list";
inline constexpr char kFormatUtf8Text[] = "text/plain;charset=utf-8";
inline constexpr char kFormatUtf8String[] = "UTF8_STRING";
inline constexpr char kFormatPlainText[] = "text/plain";

// The local paths of a text/uri-list (RFC 2483): "file:" URIs of this host (no host, or
// "localhost"), percent-decoded; comment lines, other schemes, other hosts and URIs whose decoded
// path holds a NUL byte are left out.
ZPLAT_API std::vector<std::string> PathsFromUriList(std::string_view uri_list);

// The dropped files of a drag as local paths; false when the drag offers no file list or it
// cannot be read.
[[nodiscard]] ZPLAT_API bool GetDroppedFiles(DataObject* data, std::vector<std::string>* paths);
// The dropped text as UTF-8; false when the drag offers no text or it cannot be read.
[[nodiscard]] ZPLAT_API bool GetDroppedText(DataObject* data, std::string* text);

}  // namespace zplat
