// Reading resources in the standard 32-bit .res format: the resource scripts of every module are
// compiled with llvm-rc into that format and embedded in the module's ELF file (see
// cmake/zv.cmake, zv_resources), and this reader finds them again from the module's load handle.
//
// A ResourceSet is a validated index over bytes that it does not own: the embedded image of a
// loaded module (valid while the module stays loaded) or a buffer that the caller keeps. Parsing
// checks every entry header, the 4-byte alignment and every size against the end before anything
// is used; a malformed image is refused as a whole. After that the set is read-only and may be
// used from any number of threads.
//
// The typed readers below take one entry's bytes and return std::nullopt for malformed data;
// nothing they return points into the bytes except where a field says so.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api.h"
#include "platform/module.h"

namespace zplat::res {

// Standard type numbers, and the two custom types the client's modules use.
enum : uint16_t {
  kTypeCursor = 1,
  kTypeBitmap = 2,
  kTypeIcon = 3,
  kTypeMenu = 4,
  kTypeDialog = 5,
  kTypeString = 6,
  kTypeAccelerator = 9,
  kTypeRcData = 10,
  kTypeGroupCursor = 12,
  kTypeGroupIcon = 14,
  kTypeVersion = 16,
  kTypeManifest = 24,
  kTypeDialogInit = 240,  // initial data of a dialog's controls
  kTypeToolbar = 241,     // button layout of the bitmap with the same identifier
};

// Language 0 in a lookup: no preference, the first entry in file order is taken.
constexpr uint16_t kAnyLanguage = 0;

// A type or a name: a number (1..65535 in a file) or a text. Texts compare without regard to
// ASCII case. A number outside 0..65535 is kept as given and so matches no resource.
class ZPLAT_API Id {
 public:
  Id() = default;
  Id(int number) : number_(number) {}  // NOLINT: numbers are the common case
  Id(std::u16string_view text) : text_(text), is_text_(true) {}
  Id(const char16_t* text) : Id(std::u16string_view(text)) {}

  bool is_text() const { return is_text_; }
  int number() const { return number_; }                // 0 for a text
  const std::u16string& text() const { return text_; }  // empty for a number
  // "#123" for a number, the text as UTF-8 otherwise (for listings and messages).
  std::string ToString() const;

  friend ZPLAT_API bool operator==(const Id& a, const Id& b);

 private:
  int number_ = 0;
  std::u16string text_;
  bool is_text_ = false;
};

// One resource of a set, in file order.
struct Entry {
  Id type;
  Id name;
  uint16_t language = 0;
  uint16_t memory_flags = 0;
  uint32_t data_version = 0;
  uint32_t version = 0;
  uint32_t characteristics = 0;
  std::span<const uint8_t> data;  // points into the set's bytes
};

class ZPLAT_API ResourceSet {
 public:
  // Indexes a whole .res image. The bytes must outlive the set. Returns false (and leaves the
  // set empty, *error telling the first fault) for an image that is cut short, has a header
  // that does not add up or whose size is not a multiple of 4 (which keeps every entry on its
  // 4-byte boundary), a size past the end, or the padding after the last data cut off.
  [[nodiscard]] bool Parse(std::span<const uint8_t> bytes, std::string* error = nullptr);

  // Indexes the resources embedded in a loaded module (a handle of zplat::LoadModule, or of
  // dlopen; nullptr means the running program). False when the module carries no resources or
  // they are malformed. The set is valid while the module stays loaded.
  [[nodiscard]] bool OpenModule(ModuleHandle module, std::string* error = nullptr);

  const std::vector<Entry>& entries() const { return entries_; }

  // The entry of this type and name in exactly this language; failing that (or for
  // kAnyLanguage) the first of this type and name in file order. nullptr when there is none.
  const Entry* Find(const Id& type, const Id& name, uint16_t language = kAnyLanguage) const;
  // The entry's bytes, or an empty span when there is none.
  std::span<const uint8_t> Data(const Id& type, const Id& name, uint16_t language = kAnyLanguage) const;

  // String id from the string tables (blocks of 16 counted UTF-16 texts; the block is chosen as
  // Find chooses it). std::nullopt when the block is missing or malformed, or when the string is
  // absent (empty) in that block.
  std::optional<std::u16string> LoadString(uint32_t id, uint16_t language = kAnyLanguage) const;

 private:
  std::vector<Entry> entries_;
};

// --- Typed readers over one entry's bytes ---------------------------------------------------

// Pixels are kept as given; none of these readers decodes images.

// The 16 texts of one string block (empty where a string is absent).
ZPLAT_API std::optional<std::vector<std::u16string>> ParseStringBlock(std::span<const uint8_t> data);

struct DialogFont {
  uint16_t point_size = 0;
  uint16_t weight = 0;
  uint8_t italic = 0;
  uint8_t charset = 0;
  std::u16string typeface;
};

struct DialogItem {
  uint32_t help_id = 0;
  uint32_t ex_style = 0;
  uint32_t style = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  uint32_t id = 0;
  Id window_class;  // a number for the predefined classes (0x80 button ... 0x85 combo box)
  Id title;         // a number refers to a resource (an icon or bitmap)
  std::vector<uint8_t> creation_data;
};

// The extended dialog template (the form every dialog here is written in).
struct Dialog {
  uint32_t help_id = 0;
  uint32_t ex_style = 0;
  uint32_t style = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  Id menu;          // number 0: no menu
  Id window_class;  // number 0: the standard dialog class
  std::u16string title;
  std::optional<DialogFont> font;  // present when the style asks for one
  std::vector<DialogItem> items;
};
ZPLAT_API std::optional<Dialog> ParseDialog(std::span<const uint8_t> data);

// A menu in the standard (non-extended) template.
struct MenuItem {
  uint16_t flags = 0;  // as written, with the pop-up and end bits
  uint16_t id = 0;     // 0 for pop-ups and separators
  std::u16string text;
  std::vector<MenuItem> children;  // items of a pop-up
  bool IsPopup() const { return flags & 0x10; }
  bool IsSeparator() const { return !IsPopup() && id == 0 && text.empty(); }
};
ZPLAT_API std::optional<std::vector<MenuItem>> ParseMenu(std::span<const uint8_t> data);

enum : uint16_t {
  kAccelVirtKey = 0x01,
  kAccelNoInvert = 0x02,
  kAccelShift = 0x04,
  kAccelControl = 0x08,
  kAccelAlt = 0x10
};
struct Accelerator {
  uint16_t flags = 0;  // kAccel* bits (the end mark taken off)
  uint16_t key = 0;
  uint16_t command = 0;
};
ZPLAT_API std::optional<std::vector<Accelerator>> ParseAccelerators(std::span<const uint8_t> data);

// Type 241: version 1, button width and height, then one command per button (0 = separator).
struct ZPLAT_API Toolbar {
  uint16_t width = 0;
  uint16_t height = 0;
  std::vector<uint16_t> commands;
  size_t ImageCount() const;  // buttons that are not separators
};
ZPLAT_API std::optional<Toolbar> ParseToolbar(std::span<const uint8_t> data);

// A node of a version block: key, value (text for text nodes, else bytes) and children.
struct ZPLAT_API VersionNode {
  std::u16string key;
  bool is_text = false;
  std::u16string text;
  std::vector<uint8_t> bytes;
  std::vector<VersionNode> children;
  // The child reached by a path of keys ("StringFileInfo", "080404e4", "FileDescription").
  const VersionNode* Child(std::initializer_list<std::u16string_view> path) const;
};
struct VersionInfo {
  VersionNode root;  // key "VS_VERSION_INFO"
  // From the fixed part: file and product version as four 16-bit numbers each.
  uint16_t file_version[4] = {};
  uint16_t product_version[4] = {};
  uint32_t file_flags = 0;
  uint32_t file_os = 0;
  uint32_t file_type = 0;
};
ZPLAT_API std::optional<VersionInfo> ParseVersion(std::span<const uint8_t> data);

// A bitmap resource: an info header (40 bytes or more), the colour table and the pixel rows.
struct BitmapInfo {
  int32_t width = 0;
  int32_t height = 0;  // negative: rows top-down
  uint16_t bit_count = 0;
  uint32_t compression = 0;
  uint32_t palette_size = 0;      // colour table entries
  std::span<const uint8_t> bits;  // pixel rows, points into the data
};
ZPLAT_API std::optional<BitmapInfo> ParseBitmap(std::span<const uint8_t> data);
// An icon image (type 3) in bitmap form: the height counts the colour rows and the 1-bit mask
// rows together. (Images stored as PNG are refused.)
ZPLAT_API std::optional<BitmapInfo> ParseIconImage(std::span<const uint8_t> data);

// Icon (type 14) and cursor (type 12) groups: the members and the ids of their images.
struct GroupMember {
  uint16_t width = 0;
  uint16_t height = 0;  // cursors: as stored (twice the image height)
  uint16_t planes = 0;
  uint16_t bit_count = 0;
  uint32_t bytes = 0;
  uint16_t image_id = 0;  // the entry of type 3 (icon) or 1 (cursor)
};
ZPLAT_API std::optional<std::vector<GroupMember>> ParseIconGroup(std::span<const uint8_t> data);
ZPLAT_API std::optional<std::vector<GroupMember>> ParseCursorGroup(std::span<const uint8_t> data);

// A cursor image (type 1): the hot spot, then the image as an icon-style bitmap.
struct CursorImage {
  uint16_t hot_x = 0;
  uint16_t hot_y = 0;
  BitmapInfo image;  // height counts the colour and mask halves together
};
ZPLAT_API std::optional<CursorImage> ParseCursor(std::span<const uint8_t> data);

}  // namespace zplat::res
