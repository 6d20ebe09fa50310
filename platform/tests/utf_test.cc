/*
 * Compares the UTF-8 and UTF-16 converters with Python's codecs, including how malformed input is
 * replaced, and then checks the variants that write into a caller's buffer. For the comparison,
 * all cases go to one Python run as lines of hex, and its output lines are matched to the cases by
 * index. The buffer test needs no Python: it takes prefixes of one string whose characters have
 * different encoded lengths.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/utf.h"
#include "tools/testsupport/run_tool.h"

namespace {

// Inputs in hex; Python's codecs (errors="replace", maximal-subpart substitution) is the oracle.
const std::vector<std::string> kUtf8Cases = {
    "",                    // empty
    "41626320",            // ASCII
    "c3a9c3bf",            // 2-byte
    "e282ace4b8ad",        // 3-byte
    "f09f9880f48fbfbf",    // 4-byte incl. U+10FFFF
    "ff41",                // invalid lead
    "c0af",                // overlong '/'
    "e08080",              // overlong 3-byte
    "eda080",              // encoded surrogate
    "f4908080",            // above U+10FFFF
    "e282",                // truncated at end
    "e28241",              // truncated before ASCII
    "f09f98",              // truncated 4-byte
    "80bf",                // stray continuations
    "c3",                  // lone lead at end
    "61f0908041",          // truncated 4-byte then ASCII
};

// Includes unpaired surrogates, which cannot be expressed in UTF-8 and so must come out as
// replacements.
const std::vector<std::string> kUtf16Cases = {  // UTF-16LE bytes
    "", "4100e900ac20", "3dd800de", "00d8", "00dc4100", "4100ffdb", "00dc00d8", "ffff",
};

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  // Blank lines are kept, since the empty case produces one, but the newline at the very end adds
  // no extra entry. The size checks in the tests rely on both.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Utf, Utf8ToUtf16MatchesPythonCodecs) {
  std::string input;
  // Every case ends in a newline, so the script drops the empty piece after the last one and still
  // sees the empty case as a line of its own.
  for (const auto& c : kUtf8Cases) input += c + "\n";
  auto r = zvtest::RunPython(
      "import sys\n"
      "for l in sys.stdin.read().split('\\n')[:-1]:\n"
      "  print(bytes.fromhex(l).decode('utf-8','replace').encode('utf-16-le').hex())\n",
      input);
  ASSERT_EQ(r.status, 0);
  auto expected = Lines(r.out);
  // Guards the indexing below: one line too few would read past the end of expected.
  ASSERT_EQ(expected.size(), kUtf8Cases.size());
  for (size_t i = 0; i < kUtf8Cases.size(); ++i) {
    const std::u16string got = zplat::Utf8ToUtf16(zvtest::Unhex(kUtf8Cases[i]));
    std::string bytes;
    // Low byte first, to match the utf-16-le output of the script whatever the byte order of this
    // machine.
    for (char16_t c : got) bytes += static_cast<char>(c & 0xFF), bytes += static_cast<char>(c >> 8);
    EXPECT_EQ(zvtest::Hex(bytes.data(), bytes.size()), expected[i]) << "case " << kUtf8Cases[i];
  }
}

TEST(Utf, Utf16ToUtf8MatchesPythonCodecs) {
  std::string input;
  for (const auto& c : kUtf16Cases) input += c + "\n";
  auto r = zvtest::RunPython(
      "import sys\n"
      "for l in sys.stdin.read().split('\\n')[:-1]:\n"
      "  print(bytes.fromhex(l).decode('utf-16-le','replace').encode('utf-8').hex())\n",
      input);
  ASSERT_EQ(r.status, 0);
  auto expected = Lines(r.out);
  ASSERT_EQ(expected.size(), kUtf16Cases.size());
  for (size_t i = 0; i < kUtf16Cases.size(); ++i) {
    const std::string raw = zvtest::Unhex(kUtf16Cases[i]);
    std::u16string in;
    // Joins two bytes into one unit, low byte first: 0x34 0x12 becomes 0x1234. The casts to
    // uint8_t keep a byte of 0x80 or more from being sign-extended and overwriting the other half.
    for (size_t k = 0; k + 1 < raw.size(); k += 2)
      in += static_cast<char16_t>(static_cast<uint8_t>(raw[k]) | (static_cast<uint8_t>(raw[k + 1]) << 8));
    const std::string got = zplat::Utf16ToUtf8(in);
    EXPECT_EQ(zvtest::Hex(got.data(), got.size()), expected[i]) << "case " << kUtf16Cases[i];
  }
}

TEST(Utf, CutsOnlyOnCodePointBoundaries) {
  // "a" U+00E9 U+20AC U+1F600: UTF-8 lengths 1,2,3,4; UTF-16 lengths 1,1,1,2.
  const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  struct Case {
    // Counts the terminator as well, while the expected result does not. With cap 6 there is room
    // for 5 bytes: the first two characters take 3 and the next needs 3 more, so the result is 3.
    // Cap 7 has room for exactly 6.
    int cap;
    int units8;
  } cases8[] = {{1, 0}, {2, 1}, {3, 1}, {4, 3}, {6, 3}, {7, 6}, {10, 6}, {11, 10}, {64, 10}};
  const std::u16string w = zplat::Utf8ToUtf16(s);
  for (const auto& c : cases8) {
    // Exactly cap units long and filled with 'x', so the check for the terminator cannot pass by
    // accident.
    std::vector<char> buf(static_cast<size_t>(c.cap), 'x');
    EXPECT_EQ(zplat::Utf16ToUtf8(w, buf.data(), c.cap), c.units8) << "cap " << c.cap;
    EXPECT_EQ(buf[static_cast<size_t>(c.units8)], '\0');
    EXPECT_EQ(std::string(buf.data()), s.substr(0, static_cast<size_t>(c.units8)));
  }
  struct Case16 {
    int cap;
    // With cap 5 there is room for 4 units. Three are used and the last character needs a pair, so
    // it is left out whole and the result stays 3; cap 6 has room for all 5.
    int units;
  } cases16[] = {{1, 0}, {2, 1}, {4, 3}, {5, 3}, {6, 5}};
  for (const auto& c : cases16) {
    std::vector<char16_t> buf(static_cast<size_t>(c.cap), u'x');
    EXPECT_EQ(zplat::Utf8ToUtf16(s, buf.data(), c.cap), c.units) << "cap " << c.cap;
    EXPECT_EQ(buf[static_cast<size_t>(c.units)], u'\0');
    EXPECT_EQ(std::u16string(buf.data()), w.substr(0, static_cast<size_t>(c.units)));
  }
  char16_t one;
  // Without a buffer, or with no room even for a terminator, the result is -1, which differs from
  // the 0 of a buffer that holds only the terminator.
  EXPECT_EQ(zplat::Utf8ToUtf16(s, nullptr, 4), -1);
  EXPECT_EQ(zplat::Utf8ToUtf16(s, &one, 0), -1);
}

}  // namespace
