/*
 * Turns the bytes of a .res image into an index of entries, and the bytes of one entry into a
 * dialog, menu, string block, accelerator table, toolbar, version tree or image description.
 * ResourceSet::Parse has to run first: it stores spans into the image, which Find, Data and
 * LoadString then search. The free Parse functions read one such span through a Cursor, usually a
 * run of fields at a time, and the ok() test after the run decides whether the values count. Menus
 * and version nodes recurse on one shared Cursor, so each level must leave it where its caller
 * continues.
 */
#include "platform/res/resources.h"

#include "platform/bytes.h"
#include "platform/utf.h"

namespace zplat::res {
namespace {

// Every length and count below comes from the bytes being read; these bounds keep a crafted
// image from driving recursion or allocations beyond what any real resource needs.
constexpr int kMaxMenuDepth = 16;
// Depth counts from 0 at the root, so eight levels below it pass and a ninth is refused. A path
// such as StringFileInfo, language table, string needs only depth 3.
constexpr int kMaxVersionDepth = 8;

char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Adding 3 and clearing the two low bits rounds up: 5 gives 8, and 8 stays 8.
size_t Align4(size_t v) { return (v + 3) & ~size_t{3}; }

// A reader over one resource's bytes with the pieces that the templates are made of.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> data) : r_(data.data(), data.size()), size_(data.size()) {}
  bool ok() const { return r_.ok(); }
  size_t pos() const { return r_.pos(); }
  size_t remaining() const { return r_.remaining(); }
  uint8_t u8() { return r_.u8(); }
  uint16_t u16() { return r_.u16le(); }
  uint32_t u32() { return r_.u32le(); }
  int16_t i16() { return static_cast<int16_t>(r_.u16le()); }
  int32_t i32() { return static_cast<int32_t>(r_.u32le()); }
  bool skip(size_t n) { return r_.skip(n); }
  bool seek(size_t p) { return r_.seek(p); }
  const uint8_t* view(size_t n) { return r_.view(n); }
  // Moves to the next 4-byte boundary (relative to the start of the data). At the very end the
  // padding may be missing; that counts as reaching the end.
  bool align4() { return r_.seek(std::min(Align4(r_.pos()), size_)); }
  // A terminated UTF-16 text; fails when the terminator is missing.
  std::u16string sz() {
    std::u16string s;
    for (;;) {
      const uint16_t c = r_.u16le();
      // An empty text is also a valid result, so callers must test ok() to tell a cut-off text
      // from an empty one.
      if (!r_.ok()) return {};
      if (c == 0) return s;
      s.push_back(static_cast<char16_t>(c));
    }
  }
  // Number or text: 0xFFFF and a number, 0x0000 for none (number 0), else a terminated text.
  Id szOrOrd() {
    const size_t start = r_.pos();
    const uint16_t first = r_.u16le();
    if (!r_.ok()) return {};
    if (first == 0xFFFF) return Id(r_.u16le());
    if (first == 0) return Id(0);
    // The unit just read is already the first character of the text, so the position goes back
    // before sz() reads it whole.
    r_.seek(start);
    // The view points into a temporary string; that is sound because Id copies the text before the
    // full expression ends.
    return Id(std::u16string_view(sz()));
  }

 private:
  ByteReader r_;
  size_t size_;
};

// Returns false so that a caller can record the message and leave in one statement; a null error
// drops the message.
bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// Reads one level of a menu up to and including the item with the end bit 0x80. Running out of
// bytes before that item refuses the whole menu.
std::optional<std::vector<MenuItem>> ParseMenuItems(Cursor& c, int depth) {
  if (depth > kMaxMenuDepth) return std::nullopt;
  std::vector<MenuItem> items;
  for (;;) {
    MenuItem item;
    item.flags = c.u16();
    // A pop-up (bit 0x10) has no id field in the data. Reading one would take the first character
    // of its text instead.
    if (!(item.flags & 0x10)) item.id = c.u16();
    item.text = c.sz();
    if (!c.ok()) return std::nullopt;
    // The children follow their pop-up directly, so they are read before the pop-up's own end bit
    // is acted on. A last pop-up therefore still gets its children, and only then ends this level.
    if (item.IsPopup()) {
      auto children = ParseMenuItems(c, depth + 1);
      if (!children) return std::nullopt;
      item.children = std::move(*children);
    }
    const bool last = item.flags & 0x80;
    items.push_back(std::move(item));
    if (last) return items;
  }
}

// Reads one node and its children, leaving the cursor exactly at the node's end. If fixed is
// given, it receives a binary value as a span into the resource data, not into node.bytes.
std::optional<VersionNode> ParseVersionNode(Cursor& c, int depth, std::span<const uint8_t>* fixed) {
  if (depth > kMaxVersionDepth) return std::nullopt;
  const size_t start = c.pos();
  const uint16_t length = c.u16();
  const uint16_t valueLength = c.u16();
  const uint16_t type = c.u16();
  VersionNode node;
  node.key = c.sz();
  // The length counts from the node's start and must cover the three sizes and the key: with key
  // "A" that is 6 + 4 = 10 bytes at least. A length of 0 is thus refused, which also guarantees
  // that the child loop moves forward.
  if (!c.ok() || length > c.remaining() + (c.pos() - start) || c.pos() > start + length) return std::nullopt;
  const size_t end = start + length;
  c.align4();
  node.is_text = type == 1;
  // A text value is measured in 16-bit units, a binary one in bytes: a valueLength of 5 means 10
  // bytes for a text and 5 otherwise.
  size_t valueBytes = node.is_text ? size_t{valueLength} * 2 : valueLength;
  // Alignment may already have moved the cursor past the end of a node without a value; the min
  // keeps the subtraction from wrapping and gives a room of 0.
  const size_t room = end - std::min(end, c.pos());
  // Writers differ on whether a text's length counts its terminator; never read past the node.
  if (node.is_text) valueBytes = std::min(valueBytes, room);
  // Only a binary value can fail here, since a text was cut to the room above.
  if (valueBytes > room) return std::nullopt;
  const uint8_t* value = c.view(valueBytes);
  if (!value) return std::nullopt;
  if (node.is_text) {
    for (size_t i = 0; i + 1 < valueBytes; i += 2) {
      node.text.push_back(static_cast<char16_t>(value[i] | value[i + 1] << 8));
    }
    while (!node.text.empty() && node.text.back() == 0) node.text.pop_back();
  } else {
    node.bytes.assign(value, value + valueBytes);
    if (fixed) *fixed = std::span<const uint8_t>(value, valueBytes);
  }
  c.align4();
  while (c.ok() && c.pos() < end) {
    auto child = ParseVersionNode(c, depth + 1, nullptr);
    // The child checked its length only against the end of the data, so its fit inside this parent
    // has to be tested here.
    if (!child || c.pos() > end) return std::nullopt;
    node.children.push_back(std::move(*child));
    c.align4();
  }
  // Goes back if alignment overshot the end, and skips any rest too. With end at 30, align4 moves
  // to 32 and this returns to 30; the parent then aligns for the next sibling itself.
  if (!c.ok() || !c.seek(end)) return std::nullopt;
  return node;
}

// Reads a 6-byte header and 14 bytes per member. Kind 1 (icons) and 2 (cursors) differ only in the
// first 4 bytes of a member: four single bytes against two 16-bit sizes.
std::optional<std::vector<GroupMember>> ParseGroup(std::span<const uint8_t> data, uint16_t kind) {
  Cursor c(data);
  const uint16_t reserved = c.u16();
  const uint16_t type = c.u16();
  const uint16_t count = c.u16();
  constexpr size_t kMemberBytes = 14;
  // Testing the count against the remaining bytes comes before the vector is sized, so a count of
  // 3 needs 42 bytes to be there.
  if (!c.ok() || reserved != 0 || type != kind || c.remaining() < size_t{count} * kMemberBytes)
    return std::nullopt;
  std::vector<GroupMember> members(count);
  for (GroupMember& m : members) {
    if (kind == 1) {
      m.width = c.u8();
      m.height = c.u8();
      // One byte cannot hold 256, so icon groups store that side as 0.
      if (m.width == 0) m.width = 256;
      if (m.height == 0) m.height = 256;
      c.u8();  // colour count
      c.u8();  // reserved
    } else {
      m.width = c.u16();
      m.height = c.u16();
    }
    m.planes = c.u16();
    m.bit_count = c.u16();
    m.bytes = c.u32();
    m.image_id = c.u16();
  }
  if (!c.ok()) return std::nullopt;
  return members;
}

}  // namespace

// --- Id --------------------------------------------------------------------------------------

std::string Id::ToString() const { return is_text_ ? Utf16ToUtf8(text_) : "#" + std::to_string(number_); }

// A number never equals a text, even one with the same digits: Id(5) and Id(u"5") differ.
bool operator==(const Id& a, const Id& b) {
  if (a.is_text_ != b.is_text_) return false;
  if (!a.is_text_) return a.number_ == b.number_;
  if (a.text_.size() != b.text_.size()) return false;
  for (size_t i = 0; i < a.text_.size(); ++i) {
    if (FoldAscii(a.text_[i]) != FoldAscii(b.text_[i])) return false;
  }
  return true;
}

// --- ResourceSet -----------------------------------------------------------------------------

bool ResourceSet::Parse(std::span<const uint8_t> bytes, std::string* error) {
  // Clearing first and filling a local vector means that a failure at any entry leaves the set
  // empty, not half filled or with its old contents.
  entries_.clear();
  std::vector<Entry> entries;
  size_t off = 0;
  while (off < bytes.size()) {
    const std::string where = " in the entry at offset " + std::to_string(off);
    const std::span<const uint8_t> rest = bytes.subspan(off);
    ByteReader head(rest.data(), rest.size());
    const uint32_t dataSize = head.u32le();
    const uint32_t headerSize = head.u32le();
    if (!head.ok()) return Fail(error, "truncated header" + where);
    if (headerSize % 4 != 0) return Fail(error, "header size not a multiple of 4" + where);
    if (headerSize > rest.size()) return Fail(error, "header past the end" + where);
    // The cursor sees only the header, so a name without terminator fails instead of running on
    // into the data. It also makes align4 count from the start of this entry.
    Cursor c(rest.first(headerSize));
    c.skip(8);
    Entry e;
    e.type = c.szOrOrd();
    e.name = c.szOrOrd();
    c.align4();
    e.data_version = c.u32();
    e.memory_flags = c.u16();
    e.language = c.u16();
    e.version = c.u32();
    e.characteristics = c.u32();
    if (!c.ok()) return Fail(error, "header shorter than its fields" + where);
    // The header was found to fit above, so this subtraction cannot wrap.
    if (dataSize > rest.size() - headerSize) return Fail(error, "data past the end" + where);
    e.data = rest.subspan(headerSize, dataSize);
    // Every entry starts on a 4-byte boundary: the header size is a multiple of 4 and the data
    // is padded up to the next one.
    const size_t next = off + Align4(size_t{headerSize} + dataSize);
    if (next > bytes.size()) return Fail(error, "padding after the data cut off" + where);
    // The leading empty entry only marks the format.
    const bool marker = dataSize == 0 && !e.type.is_text() && e.type.number() == 0;
    if (!marker) entries.push_back(std::move(e));
    off = next;
  }
  // An image holding nothing but the marker entry is accepted and gives an empty set; only zero
  // bytes of input are an error here.
  if (entries.empty() && bytes.empty()) return Fail(error, "no resources");
  entries_ = std::move(entries);
  return true;
}

// Remembers the first match while looking on for the exact language, and hands it out only if the
// search ends without one. The pointer refers into entries_, so another Parse or OpenModule
// invalidates it.
const Entry* ResourceSet::Find(const Id& type, const Id& name, uint16_t language) const {
  const Entry* first = nullptr;
  for (const Entry& e : entries_) {
    if (!(e.type == type) || !(e.name == name)) continue;
    if (language != kAnyLanguage && e.language == language) return &e;
    if (!first) first = &e;
    if (language == kAnyLanguage) break;
  }
  return first;
}

// An entry without data gives an empty span too; use Find to tell it from a missing one.
std::span<const uint8_t> ResourceSet::Data(const Id& type, const Id& name, uint16_t language) const {
  const Entry* e = Find(type, name, language);
  return e ? e->data : std::span<const uint8_t>();
}

std::optional<std::u16string> ResourceSet::LoadString(uint32_t id, uint16_t language) const {
  // Without this bound a large id would wrap in the cast below: 1048560 / 16 + 1 is 65536, which
  // becomes block 0.
  if (id > 0xFFFF) return std::nullopt;
  // Blocks are numbered from 1: string 100 is in block 100 / 16 + 1 = 7, at index 100 % 16 = 4.
  const Entry* e = Find(Id(kTypeString), Id(static_cast<uint16_t>(id / 16 + 1)), language);
  if (!e) return std::nullopt;
  auto block = ParseStringBlock(e->data);
  if (!block) return std::nullopt;
  std::u16string& s = (*block)[id % 16];
  if (s.empty()) return std::nullopt;
  // s is a reference into the local block, so without the move the text would be copied.
  return std::move(s);
}

// --- Typed readers ---------------------------------------------------------------------------

std::optional<std::vector<std::u16string>> ParseStringBlock(std::span<const uint8_t> data) {
  Cursor c(data);
  std::vector<std::u16string> texts(16);
  for (std::u16string& s : texts) {
    // Each text is a count of 16-bit units followed by that many units, with no terminator; an
    // absent string is a count of 0. All 16 must be present.
    const uint16_t n = c.u16();
    const uint8_t* p = c.view(size_t{n} * 2);
    if (!p) return std::nullopt;
    s.resize(n);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
  }
  return texts;
}

std::optional<Dialog> ParseDialog(std::span<const uint8_t> data) {
  Cursor c(data);
  const uint16_t version = c.u16();
  const uint16_t signature = c.u16();
  if (!c.ok() || version != 1 || signature != 0xFFFF) return std::nullopt;
  Dialog d;
  d.help_id = c.u32();
  d.ex_style = c.u32();
  d.style = c.u32();
  const uint16_t count = c.u16();
  d.x = c.i16();
  d.y = c.i16();
  d.cx = c.i16();
  d.cy = c.i16();
  d.menu = c.szOrOrd();
  d.window_class = c.szOrOrd();
  d.title = c.sz();
  constexpr uint32_t kSetFont = 0x40;  // the shell-font style includes this bit
  if (d.style & kSetFont) {
    DialogFont f;
    f.point_size = c.u16();
    f.weight = c.u16();
    f.italic = c.u8();
    f.charset = c.u8();
    f.typeface = c.sz();
    d.font = std::move(f);
  }
  if (!c.ok()) return std::nullopt;
  constexpr size_t kItemMinBytes = 28;
  // The smallest item reads 30 bytes, so this slightly lower figure refuses no complete template,
  // yet it limits what a false count can make reserve() allocate.
  if (size_t{count} * kItemMinBytes > c.remaining() + 3) return std::nullopt;
  d.items.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    // Items start on 4-byte boundaries, but the texts and creation data before them may end
    // anywhere.
    c.align4();
    DialogItem it;
    it.help_id = c.u32();
    it.ex_style = c.u32();
    it.style = c.u32();
    it.x = c.i16();
    it.y = c.i16();
    it.cx = c.i16();
    it.cy = c.i16();
    it.id = c.u32();
    it.window_class = c.szOrOrd();
    it.title = c.szOrOrd();
    const uint16_t extra = c.u16();
    const uint8_t* p = c.view(extra);
    if (!c.ok() || !p) return std::nullopt;
    it.creation_data.assign(p, p + extra);
    d.items.push_back(std::move(it));
  }
  return d;
}

std::optional<std::vector<MenuItem>> ParseMenu(std::span<const uint8_t> data) {
  Cursor c(data);
  const uint16_t version = c.u16();
  const uint16_t headerSize = c.u16();
  // The header size counts extra bytes between these two fields and the first item.
  if (!c.ok() || version != 0 || !c.skip(headerSize)) return std::nullopt;
  return ParseMenuItems(c, 0);
}

std::optional<std::vector<Accelerator>> ParseAccelerators(std::span<const uint8_t> data) {
  constexpr size_t kEntryBytes = 8;
  constexpr uint16_t kLast = 0x80;
  if (data.empty() || data.size() % kEntryBytes != 0) return std::nullopt;
  Cursor c(data);
  std::vector<Accelerator> table;
  while (c.remaining() >= kEntryBytes) {
    Accelerator a;
    const uint16_t flags = c.u16();
    // The end mark is split off from the kAccel bits: 0x89 is stored as 0x09 (virtual key and
    // control) and ends the table. Entries after it are ignored.
    a.flags = flags & ~kLast;
    a.key = c.u16();
    a.command = c.u16();
    c.u16();  // padding
    table.push_back(a);
    if (flags & kLast) return table;
  }
  return std::nullopt;  // no end mark
}

size_t Toolbar::ImageCount() const {
  size_t n = 0;
  for (uint16_t cmd : commands) n += cmd != 0;
  return n;
}

std::optional<Toolbar> ParseToolbar(std::span<const uint8_t> data) {
  Cursor c(data);
  const uint16_t version = c.u16();
  Toolbar t;
  t.width = c.u16();
  t.height = c.u16();
  const uint16_t count = c.u16();
  if (!c.ok() || version != 1 || c.remaining() < size_t{count} * 2) return std::nullopt;
  t.commands.resize(count);
  for (uint16_t& cmd : t.commands) cmd = c.u16();
  return t;
}

const VersionNode* VersionNode::Child(std::initializer_list<std::u16string_view> path) const {
  const VersionNode* n = this;
  for (std::u16string_view key : path) {
    const VersionNode* next = nullptr;
    for (const VersionNode& ch : n->children) {
      // Going through Id makes the keys compare without regard to ASCII case. The first match is
      // taken at each level with no way back, and an empty path gives the node itself.
      if (Id(ch.key) == Id(key)) {
        next = &ch;
        break;
      }
    }
    if (!next) return nullptr;
    n = next;
  }
  return n;
}

std::optional<VersionInfo> ParseVersion(std::span<const uint8_t> data) {
  Cursor c(data);
  std::span<const uint8_t> fixed;
  auto root = ParseVersionNode(c, 0, &fixed);
  if (!root) return std::nullopt;
  VersionInfo info;
  info.root = std::move(*root);
  constexpr uint32_t kFixedSignature = 0xFEEF04BD;
  constexpr size_t kFixedBytes = 52;
  // A shorter or absent fixed part is accepted and leaves the numbers at zero; one of full size
  // must carry the signature.
  if (fixed.size() >= kFixedBytes) {
    Cursor f(fixed);
    if (f.u32() != kFixedSignature) return std::nullopt;
    f.u32();  // structure version
    // The four reads happen in the order written, as each declarator is complete before the next.
    // A fileMs of 0x00020005 then gives the version parts 2 and 5.
    const uint32_t fileMs = f.u32(), fileLs = f.u32(), prodMs = f.u32(), prodLs = f.u32();
    info.file_version[0] = fileMs >> 16, info.file_version[1] = fileMs & 0xFFFF;
    info.file_version[2] = fileLs >> 16, info.file_version[3] = fileLs & 0xFFFF;
    info.product_version[0] = prodMs >> 16, info.product_version[1] = prodMs & 0xFFFF;
    info.product_version[2] = prodLs >> 16, info.product_version[3] = prodLs & 0xFFFF;
    f.u32();  // flags mask
    info.file_flags = f.u32();
    info.file_os = f.u32();
    info.file_type = f.u32();
  }
  return info;
}

namespace {

// An icon or cursor image stores its colour rows and its 1-bit mask rows under one height.
std::optional<BitmapInfo> ParseDib(std::span<const uint8_t> data, bool withMask) {
  Cursor c(data);
  const uint32_t headerSize = c.u32();
  BitmapInfo b;
  b.width = c.i32();
  b.height = c.i32();
  const uint16_t planes = c.u16();
  b.bit_count = c.u16();
  b.compression = c.u32();
  c.u32();  // image size
  c.i32();  // resolution
  c.i32();
  const uint32_t used = c.u32();
  constexpr uint32_t kInfoHeaderBytes = 40;
  constexpr int32_t kMaxSide = 1 << 16;
  if (!c.ok() || headerSize < kInfoHeaderBytes || headerSize > data.size() || planes != 1)
    return std::nullopt;
  // Bounding both sides keeps the size arithmetic below far from overflow.
  if (b.width <= 0 || b.width > kMaxSide || b.height == 0 || b.height < -kMaxSide || b.height > kMaxSide)
    return std::nullopt;
  switch (b.bit_count) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      break;
    default:
      return std::nullopt;
  }
  if (b.bit_count <= 8) {
    const uint32_t full = 1u << b.bit_count;
    if (used > full) return std::nullopt;
    // A count of 0 means a full table for these depths: 256 entries at 8 bits.
    b.palette_size = used ? used : full;
  } else {
    b.palette_size = used;
  }
  constexpr uint32_t kBitFields = 3;
  size_t tableBytes = size_t{b.palette_size} * 4;
  // With a plain 40-byte header the three 32-bit colour masks follow it; longer headers contain
  // them.
  if (b.compression == kBitFields && headerSize == kInfoHeaderBytes) tableBytes += 12;
  if (tableBytes > data.size() - headerSize) return std::nullopt;
  b.bits = data.subspan(headerSize + tableBytes);
  if (b.compression == 0 || b.compression == kBitFields) {
    // Rows are padded to 32 bits: 10 pixels of 24 bits are 240 bits, so 8 units or 32 bytes.
    const uint64_t row = (uint64_t(b.width) * b.bit_count + 31) / 32 * 4;
    uint64_t rows = b.height < 0 ? uint64_t(-int64_t{b.height}) : uint64_t(b.height);
    uint64_t need = row * rows;
    if (withMask) {
      // Half of the stored height is colour and half is mask. A 32-bit icon of 32 by 64 needs 128
      // * 32 + 4 * 32 = 4224 bytes.
      rows /= 2;
      need = row * rows + (uint64_t(b.width) + 31) / 32 * 4 * rows;
    }
    if (need > b.bits.size()) return std::nullopt;
  }
  return b;
}

}  // namespace

std::optional<BitmapInfo> ParseBitmap(std::span<const uint8_t> data) { return ParseDib(data, false); }

std::optional<BitmapInfo> ParseIconImage(std::span<const uint8_t> data) { return ParseDib(data, true); }

std::optional<std::vector<GroupMember>> ParseIconGroup(std::span<const uint8_t> data) {
  return ParseGroup(data, 1);
}

std::optional<std::vector<GroupMember>> ParseCursorGroup(std::span<const uint8_t> data) {
  return ParseGroup(data, 2);
}

std::optional<CursorImage> ParseCursor(std::span<const uint8_t> data) {
  Cursor c(data);
  CursorImage cur;
  cur.hot_x = c.u16();
  cur.hot_y = c.u16();
  if (!c.ok()) return std::nullopt;
  // The hot spot takes the first 4 bytes, and what follows has the layout of an icon image.
  auto image = ParseIconImage(data.subspan(4));
  if (!image) return std::nullopt;
  cur.image = *image;
  return cur;
}

}  // namespace zplat::res
