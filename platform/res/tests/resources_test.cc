/*
 * Checks the resource readers in three ways: a compiled sample file against an independent
 * listing, the same bytes embedded in a loaded module, and data damaged or built by hand. The
 * fixture parses the sample before each of its tests. Most of them fetch an entry's raw bytes from
 * that set by type, name and language and hand them to the matching typed reader, so a failure can
 * come from the lookup or from the reader. The expected numbers and texts describe the sample's
 * contents and must change together with it.
 */
#include "platform/res/resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "platform/module.h"
#include "platform/res/embedded.h"
#include "platform/res/tests/readobj_listing.h"
#include "platform/utf.h"
#include "tools/testsupport/run_tool.h"

namespace {

using namespace zplat::res;
using restest::OurRows;
using restest::ReadobjRows;

// A path that cannot be opened gives an empty vector and no error. For the sample, SetUp then
// fails, because Parse refuses empty input.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// bytes_ stays the undamaged image: tests compare against it or copy it before changing anything,
// while set_ holds the entries parsed from it.
class SampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = ReadFile(SAMPLE_RES);
    std::string error;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on a
    // parsed set.
    ASSERT_TRUE(set_.Parse(bytes_, &error)) << error;
  }
  std::vector<uint8_t> bytes_;
  ResourceSet set_;
};

TEST_F(SampleTest, SameTreeAsLlvmReadobj) {
  const auto theirs = ReadobjRows(SAMPLE_RES);
  // ReadobjRows returns an empty list when a tool fails, and this floor reports that before the
  // full comparison. Both lists are sorted, so file order does not matter. A row holds type, name,
  // language and size, but not the contents.
  ASSERT_GE(theirs.size(), 15u);
  EXPECT_EQ(theirs, OurRows(set_));
}

TEST_F(SampleTest, EmbeddedImageIsTheCompiledFile) {
  std::string error;
  zplat::ModuleHandle m = zplat::LoadModulePath(SAMPLE_MODULE, &error);
  ASSERT_NE(nullptr, m) << error;
  const auto image = EmbeddedImage(m, &error);
  // Equal sizes are required first, since the comparison below takes its length from the image
  // alone.
  ASSERT_EQ(bytes_.size(), image.size()) << error;
  EXPECT_TRUE(std::equal(image.begin(), image.end(), bytes_.begin()));
  ResourceSet fromModule;
  ASSERT_TRUE(fromModule.OpenModule(m, &error)) << error;
  EXPECT_EQ(OurRows(set_), OurRows(fromModule));
  EXPECT_EQ(u"zh-cn", fromModule.LoadString(105, 2052));
  // The module is released only after the last use of the image and of the set opened from it, so
  // the checks hold even if these refer to the module's memory.
  zplat::FreeModule(m);
}

TEST(Embedded, ModulesWithoutResources) {
  std::string error;
  zplat::ModuleHandle m = zplat::LoadModulePath(NONE_MODULE, &error);
  ASSERT_NE(nullptr, m) << error;
  ResourceSet set;
  EXPECT_FALSE(set.OpenModule(m, &error));
  EXPECT_EQ("the module carries no resources", error);
  zplat::FreeModule(m);
  // The test program itself carries none either.
  EXPECT_FALSE(set.OpenModule(nullptr, &error));
  EXPECT_EQ("the module carries no resources", error);
  EXPECT_TRUE(set.entries().empty());
}

// String n lives in block n / 16 + 1 at index n % 16. So 104 is block 7, index 8; 111 is the last
// place of block 7; 112 opens block 8; 1120 is block 71, index 0. The language picks the block
// first, and a string missing from that block is not looked up in another language: 105 with 1033
// gives nothing. With 1041 the first block in the file is used, and that is the 2052 one, as the
// 1033 block has no 105. 0x10068 is 65536 + 104, so cutting it to 16 bits would wrongly find 104.
TEST_F(SampleTest, StringsByLanguage) {
  const struct {
    uint32_t id;
    uint16_t lang;
    std::optional<std::u16string> text;
  } cases[] = {
      {104, 2052, u"Zerivud"},
      {104, 1033, u"Zerivud (English)"},
      {105, 2052, u"zh-cn"},
      {105, 1033, std::nullopt},  // the English block 7 holds only 104
      {105, 1041, u"zh-cn"},      // no Japanese block: the first of any language
      {100, kAnyLanguage, u"Welcome back"},
      {111, 2052, u"Last of the first block"},
      {1120, 2052, u"Zerivud－%s[%s]"},
      {32771, 2052, u"Send\nSend"},
      {101, 2052, std::nullopt},      // absent in a present block
      {112, 2052, std::nullopt},      // block 8 missing
      {0x10068, 2052, std::nullopt},  // past the 16-bit ids, not 104 again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.text, set_.LoadString(c.id, c.lang));
  }
  // A language that no block has: the first in file order.
  const Entry* first = set_.Find(kTypeString, Id(7));
  // These checks compare pointers: a lookup without a language and one with an unknown language
  // must return the very same entry, not merely an equal one.
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, set_.Find(kTypeString, Id(7), 1041));
  EXPECT_EQ(1033, set_.Find(kTypeString, Id(7), 1033)->language);
  EXPECT_EQ(2052, set_.Find(kTypeString, Id(7), 2052)->language);
}

TEST_F(SampleTest, NamesCompareWithoutCase) {
  // The sample stores one spelling, and each of these must reach the same three bytes.
  for (const char16_t* type : {u"ZIPRES", u"zipres", u"ZipRes"}) {
    SCOPED_TRACE(zplat::Utf16ToUtf8(type));
    auto d = set_.Data(Id(type), Id(u"data"));
    ASSERT_EQ(3u, d.size());
    EXPECT_EQ('a', d[0]);
  }
  // "ZIPRE" and "IDD_NAMED" are only the beginnings of existing names, so a comparison that
  // stopped at the shorter text would wrongly match them.
  EXPECT_TRUE(set_.Data(Id(u"ZIPRE"), Id(u"DATA")).empty());
  EXPECT_EQ(nullptr, set_.Find(kTypeDialog, Id(u"IDD_NAMED")));
  auto named = ParseDialog(set_.Data(kTypeDialog, Id(u"idd_named_dialog")));
  ASSERT_TRUE(named);
  EXPECT_EQ(u"Named", named->title);
  EXPECT_FALSE(named->font);
  EXPECT_TRUE(named->items.empty());
  // A text never equals a number, even one that reads the same.
  EXPECT_FALSE(Id(u"#7") == Id(7));
}

TEST_F(SampleTest, Dialog) {
  auto d = ParseDialog(set_.Data(kTypeDialog, Id(1), 2052));
  ASSERT_TRUE(d);
  EXPECT_EQ(u"群设置", d->title);
  EXPECT_EQ(10, d->x);
  EXPECT_EQ(20, d->y);
  EXPECT_EQ(200, d->cx);
  EXPECT_EQ(100, d->cy);
  ASSERT_TRUE(d->font);
  EXPECT_EQ(9, d->font->point_size);
  EXPECT_EQ(400, d->font->weight);
  EXPECT_EQ(0x86, d->font->charset);
  EXPECT_EQ(u"宋体", d->font->typeface);
  // The count is asserted because the indexing below would otherwise run past the vector.
  ASSERT_EQ(4u, d->items.size());
  EXPECT_EQ(Id(0x82), d->items[0].window_class);  // static
  EXPECT_EQ(Id(u"Account:"), d->items[0].title);
  EXPECT_EQ(1001u, d->items[0].id);
  EXPECT_EQ(Id(0x81), d->items[1].window_class);  // edit
  EXPECT_EQ(50, d->items[1].x);
  // A window class is either a number for a predefined class or a text. Here the text is a class
  // identifier in braces, and it must come through unchanged.
  EXPECT_EQ(Id(u"{8856F961-340A-11D0-A96B-00C04FD705A2}"), d->items[2].window_class);
  EXPECT_EQ(100, d->items[2].cx);
  EXPECT_EQ(Id(0x80), d->items[3].window_class);  // button
  EXPECT_EQ(1u, d->items[3].id);
  // The low four bits of a button's style give its kind. The mask drops the other style bits,
  // which this test does not pin down.
  EXPECT_EQ(1u, d->items[3].style & 0xF);  // the default push button
}

TEST_F(SampleTest, MenuAcceleratorsToolbar) {
  auto menu = ParseMenu(set_.Data(kTypeMenu, Id(128)));
  ASSERT_TRUE(menu);
  ASSERT_EQ(2u, menu->size());
  const MenuItem& file = (*menu)[0];
  EXPECT_TRUE(file.IsPopup());
  EXPECT_EQ(u"File", file.text);
  ASSERT_EQ(3u, file.children.size());
  EXPECT_EQ(32800, file.children[0].id);
  EXPECT_TRUE(file.children[1].IsSeparator());
  // The third child is itself a popup, so this checks that the reader goes down a level and then
  // returns to the top level for item 32802.
  ASSERT_EQ(1u, file.children[2].children.size());
  EXPECT_EQ(u"Clear", file.children[2].children[0].text);
  EXPECT_EQ(32802, (*menu)[1].id);

  auto acc = ParseAccelerators(set_.Data(kTypeAccelerator, Id(181)));
  ASSERT_TRUE(acc);
  ASSERT_EQ(3u, acc->size());
  EXPECT_EQ(kAccelVirtKey | kAccelControl, (*acc)[0].flags);
  EXPECT_EQ(0x0D, (*acc)[0].key);
  EXPECT_EQ(32861, (*acc)[0].command);
  EXPECT_EQ(kAccelVirtKey, (*acc)[1].flags);
  EXPECT_EQ(32862, (*acc)[1].command);
  // The last stored entry also carries the 0x80 end mark in its flags. Equality holds here only
  // because the reader removes that mark.
  EXPECT_EQ(kAccelVirtKey | kAccelAlt, (*acc)[2].flags);
  EXPECT_EQ('S', (*acc)[2].key);

  auto tb = ParseToolbar(set_.Data(kTypeToolbar, Id(303)));
  ASSERT_TRUE(tb);
  EXPECT_EQ(8, tb->width);
  EXPECT_EQ(6, tb->height);
  // Command 0 is a separator and has no picture, so four commands give three images. At 8 pixels
  // each they need a bitmap 24 pixels wide, which is checked below.
  EXPECT_EQ((std::vector<uint16_t>{32940, 0, 32942, 32941}), tb->commands);
  EXPECT_EQ(3u, tb->ImageCount());
  auto bmp = ParseBitmap(set_.Data(kTypeBitmap, Id(303)));
  ASSERT_TRUE(bmp);
  EXPECT_EQ(static_cast<int32_t>(tb->ImageCount() * tb->width), bmp->width);
  EXPECT_EQ(tb->height, bmp->height);
  EXPECT_EQ(4, bmp->bit_count);
  // Four bits per pixel can name 2^4 = 16 colours.
  EXPECT_EQ(16u, bmp->palette_size);
  // A row is 24 * 4 = 96 bits, or 12 bytes. That is already a multiple of 4, so no row padding is
  // added, and six rows take 72 bytes.
  EXPECT_EQ(12u * 6, bmp->bits.size());  // rows of 24 four-bit pixels
}

TEST_F(SampleTest, IconsCursorsVersionRawData) {
  auto icons = ParseIconGroup(set_.Data(kTypeGroupIcon, Id(128)));
  ASSERT_TRUE(icons);
  ASSERT_EQ(2u, icons->size());
  EXPECT_EQ(16, (*icons)[0].width);
  EXPECT_EQ(32, (*icons)[1].width);
  // A group holds only descriptions. Each member's image_id names the separate icon resource with
  // the pixels, and its byte count must agree with that resource's size.
  for (const GroupMember& m : *icons) {
    auto image = set_.Data(kTypeIcon, Id(m.image_id));
    EXPECT_EQ(m.bytes, image.size());
    EXPECT_FALSE(ParseBitmap(image));  // the mask rows are not colour rows
    auto bmp = ParseIconImage(image);
    ASSERT_TRUE(bmp);
    // An icon image stores a height that counts both halves. The width can be used here because
    // the sample's icons are square: 16 gives 32, and 32 gives 64.
    EXPECT_EQ(m.width * 2, bmp->height);  // colour and mask halves
  }
  auto cursors = ParseCursorGroup(set_.Data(kTypeGroupCursor, Id(180)));
  ASSERT_TRUE(cursors);
  ASSERT_EQ(1u, cursors->size());
  // Icon and cursor groups are told apart by their header, so the wrong reader must refuse the
  // data instead of returning misread members.
  EXPECT_FALSE(ParseIconGroup(set_.Data(kTypeGroupCursor, Id(180))));  // not an icon group
  auto cur = ParseCursor(set_.Data(kTypeCursor, Id((*cursors)[0].image_id)));
  ASSERT_TRUE(cur);
  EXPECT_EQ(3, cur->hot_x);
  EXPECT_EQ(5, cur->hot_y);
  EXPECT_EQ(16, cur->image.width);

  auto ver = ParseVersion(set_.Data(kTypeVersion, Id(1)));
  ASSERT_TRUE(ver);
  EXPECT_EQ(u"VS_VERSION_INFO", ver->root.key);
  // The four version parts are copied into vectors so that they are compared, and printed on
  // failure, as a whole.
  EXPECT_EQ((std::vector<uint16_t>{1, 1, 0, 0}),
            std::vector<uint16_t>(ver->file_version, ver->file_version + 4));
  EXPECT_EQ((std::vector<uint16_t>{1, 2, 3, 4}),
            std::vector<uint16_t>(ver->product_version, ver->product_version + 4));
  EXPECT_EQ(2u, ver->file_type);
  // Child follows the keys one level at a time from the root; the middle key names the language
  // and code page of the texts below it.
  const VersionNode* desc = ver->root.Child({u"StringFileInfo", u"080404e4", u"FileDescription"});
  ASSERT_NE(nullptr, desc);
  EXPECT_TRUE(desc->is_text);
  EXPECT_EQ(u"Sample", desc->text);
  const VersionNode* tr = ver->root.Child({u"VarFileInfo", u"Translation"});
  ASSERT_NE(nullptr, tr);
  // The value is two little-endian words, 0x0804 and 0x04E4: the same pair that the key 080404e4
  // spells out above.
  EXPECT_EQ((std::vector<uint8_t>{0x04, 0x08, 0xE4, 0x04}), tr->bytes);

  auto raw = set_.Data(kTypeRcData, Id(7));
  // The three 16-bit numbers 1, 2 and 3 are stored low byte first and come back as raw bytes, with
  // no interpretation.
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 2, 0, 3, 0}), std::vector<uint8_t>(raw.begin(), raw.end()));
}

// --- Malformed images ------------------------------------------------------------------------

void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  // Writes the low byte first: 0x7FFFFFF0 becomes F0 FF FF 7F. It overwrites and never grows the
  // vector, so off + 4 must lie within it.
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST_F(SampleTest, MalformedImagesFailCleanly) {
  // The second entry (the first real one) starts after the 32-byte marker.
  const size_t second = 32;
  // Makes sure that the size fields read below, and the places the cases cut or overwrite, exist
  // in the sample.
  ASSERT_GT(bytes_.size(), second + 64);
  // Only the low two bytes of each 32-bit size are read, which is enough while the sample's first
  // real entry has sizes below 65536.
  const uint32_t dataSize = bytes_[second] | bytes_[second + 1] << 8;
  const uint32_t headerSize = bytes_[second + 4] | bytes_[second + 5] << 8;
  // Each case is built to get past the checks before the one it names: a header size of 16 is a
  // multiple of 4 but too short for the fields. Cutting to 32 + 6 bytes leaves less than the two
  // 4-byte sizes, while 32 + 12 leaves the sizes but not the header. The huge values also catch
  // 32-bit sums that wrap: 0xFFFFFFF0 + 32 would become 16. A null error accepts any message,
  // because the place where reading fails then depends on the bytes that follow.
  const struct {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* error;
  } cases[] = {
      {"cut inside the size fields", [](auto& b) { b.resize(32 + 6); }, "truncated header"},
      {"cut inside the header", [](auto& b) { b.resize(32 + 12); }, "header past the end"},
      {"header size past the end", [&](auto& b) { Put32(b, second + 4, 0x7FFFFFF0); }, "header past the end"},
      {"header size not aligned", [&](auto& b) { Put32(b, second + 4, headerSize + 2); },
       "header size not a multiple of 4"},
      {"header too short for its fields", [&](auto& b) { Put32(b, second + 4, 16); },
       "header shorter than its fields"},
      {"data size past the end", [&](auto& b) { Put32(b, second, 0xFFFFFFF0); }, "data past the end"},
      {"data size one past the end", [&](auto& b) { Put32(b, second, static_cast<uint32_t>(b.size())); },
       "data past the end"},
      {"padding cut off", [&](auto& b) { b.resize(b.size() - 2); }, nullptr},
      {"data size one too large: the next entry is read from the wrong place",
       [&](auto& b) { Put32(b, second, dataSize + 1); }, nullptr},
      {"two stray bytes in front",
       [](auto& b) {
         // Everything after the marker moves by two bytes, so the data size field now reads as the
         // low half of the real size times 65536.
         b.insert(b.begin() + 32, {0, 0});
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = bytes_;
    c.damage(b);
    ResourceSet set;
    // A good image is parsed first so that the set has entries. Only then does the empty list
    // below prove that a failed Parse drops the old ones.
    ASSERT_TRUE(set.Parse(bytes_));
    std::string error;
    EXPECT_FALSE(set.Parse(b, &error));
    EXPECT_TRUE(set.entries().empty());
    if (c.error) {
      EXPECT_NE(std::string::npos, error.find(c.error)) << error;
    }
    EXPECT_FALSE(error.empty());
  }
  ResourceSet set;
  std::string error;
  EXPECT_FALSE(set.Parse({}, &error));
  EXPECT_EQ("no resources", error);
}

TEST_F(SampleTest, TypedReadersRefuseEveryTruncation) {
  // Every prefix of every resource: a reader either refuses it or returns a value, and never
  // reads past the prefix (the sanitizers watch the copies).
  size_t refused = 0, total = 0;
  for (const Entry& e : set_.entries()) {
    // The lengths run from 0 to one less than the whole, so a 10-byte resource adds ten prefixes
    // and the complete data is never tried.
    for (size_t n = 0; n < e.data.size(); ++n) {
      std::vector<uint8_t> cut(e.data.begin(), e.data.begin() + n);
      ++total;
      switch (e.type.number()) {
        case kTypeDialog:
          // The negation turns an empty result into 1, so refused counts the prefixes that the
          // reader turned down. The final check lets at most four of all prefixes through.
          refused += !ParseDialog(cut);
          break;
        case kTypeMenu:
          refused += !ParseMenu(cut);
          break;
        case kTypeString:
          refused += !ParseStringBlock(cut);
          break;
        case kTypeAccelerator:
          refused += !ParseAccelerators(cut);
          break;
        case kTypeToolbar:
          refused += !ParseToolbar(cut);
          break;
        case kTypeVersion:
          refused += !ParseVersion(cut);
          break;
        case kTypeBitmap:
          refused += !ParseBitmap(cut);
          break;
        case kTypeIcon:
          refused += !ParseIconImage(cut);
          break;
        case kTypeCursor:
          refused += !ParseCursor(cut);
          break;
        case kTypeGroupIcon:
          refused += !ParseIconGroup(cut);
          break;
        case kTypeGroupCursor:
          refused += !ParseCursorGroup(cut);
          break;
        default:
          // Data without a case here has no reader to refuse it. It is counted as refused so that
          // it does not use up the allowance of four.
          ++refused;
          break;
      }
    }
  }
  // Structured data cut short is refused (a version block may lose only its trailing padding).
  EXPECT_GE(refused + 4, total);
}

TEST(TypedReaders, CraftedData) {
  // A menu nested deeper than any real one.
  std::vector<uint8_t> deep = {0, 0, 0, 0};
  // Each six-byte step is a popup flag word, the text "a" and its terminator, so every step opens
  // a menu inside the one before, 40 levels deep.
  for (int i = 0; i < 40; ++i) deep.insert(deep.end(), {0x10, 0, 'a', 0, 0, 0});
  EXPECT_FALSE(ParseMenu(deep));
  // Accelerators without the end mark, or not in whole entries.
  EXPECT_FALSE(ParseAccelerators(std::vector<uint8_t>{1, 0, 13, 0, 1, 0, 0, 0}));
  // The end mark is present, but seven bytes are one short of an 8-byte entry. The next line adds
  // the missing byte and must succeed, which shows that the length alone caused the refusal.
  EXPECT_FALSE(ParseAccelerators(std::vector<uint8_t>{0x81, 0, 13, 0, 1, 0, 0}));
  EXPECT_TRUE(ParseAccelerators(std::vector<uint8_t>{0x81, 0, 13, 0, 1, 0, 0, 0}));
  // A toolbar that claims more buttons than it has, and one of another version.
  EXPECT_FALSE(ParseToolbar(std::vector<uint8_t>{1, 0, 16, 0, 15, 0, 3, 0, 1, 0, 2, 0}));
  EXPECT_FALSE(ParseToolbar(std::vector<uint8_t>{2, 0, 16, 0, 15, 0, 0, 0}));
  // A bitmap whose size would need far more bytes than it has.
  std::vector<uint8_t> bmp(40 + 64, 0);
  // The header claims 60000 x 60000 pixels at 4 bits: 30000 bytes a row and 1.8 billion in all,
  // with only 64 bytes after the 40-byte header.
  Put32(bmp, 0, 40);
  Put32(bmp, 4, 60000);
  Put32(bmp, 8, 60000);
  bmp[12] = 1;
  bmp[14] = 4;
  EXPECT_FALSE(ParseBitmap(bmp));
  // This width times 4 bits no longer fits in 32 bits, so a row size computed in that width would
  // wrap.
  Put32(bmp, 4, 0x7FFFFFFF);
  EXPECT_FALSE(ParseBitmap(bmp));
  // An extended dialog that claims 65535 controls in a few bytes.
  std::vector<uint8_t> dlg = {1,    0,    0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              0xFF, 0xFF, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(ParseDialog(dlg));
  // The control count sits at bytes 16 and 17. With zero controls the same 32 bytes are a complete
  // dialog, so the refusal above came from the count and not from the rest of the header.
  dlg[16] = dlg[17] = 0;
  EXPECT_TRUE(ParseDialog(dlg));
  // A version node longer than its data.
  EXPECT_FALSE(ParseVersion(std::vector<uint8_t>{0xFF, 0, 0, 0, 0, 0, 'V', 0, 0, 0}));
}

}  // namespace
