/*
 * Checks the two static helpers of CHLMRControl that need no server: the encoding of form values
 * and the sorting of answer entries into kinds. The encoder is tested twice, against a fixed table
 * and against Python's quote for characters that both treat alike. The kinds come from a table of
 * element, protocol and type.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "helmora/hlmr_control.h"
#include "platform/utf.h"
#include "tools/testsupport/run_tool.h"

namespace {

using helmora::CHLMRControl;

// The returned buffer belongs to the caller and is released with free. A null result becomes
// "<null>", since a std::string must not be built from null.
std::string Encode(const std::u16string& s) {
  std::unique_ptr<char, decltype(&std::free)> p(CHLMRControl::UrlEncode(s.c_str()), &std::free);
  return p ? std::string(p.get()) : std::string("<null>");
}

TEST(UrlEncode, Table) {
  struct Case {
    std::u16string in;
    const char* out;
  } cases[] = {
      {u"\"<>%\\^[]`+$,@:;/!#?=& ", "%22%3C%3E%25%5C%5E%5B%5D%60%2B%24%2C%40%3A%3B%2F%21%23%3F%3D%26%20"},
      {u"abcXYZ019-_.~*'(){|}", "abcXYZ019-_.~*'(){|}"},
      {u"\t\x01\x7f", "\t\x01\x7f"},  // other ASCII, controls included, passes unchanged
      {u"é", "%C3%A9"},
      {u"a b", "a%20b"},
      {u"\x7ff\x800中", "%DF%BF%E0%A0%80%E4%B8%AD"},
      {u"\xd83d\xde00", "%F0%9F%98%80"},           // a surrogate pair is one code point
      {u"\xd83d", "%EF%BF%BD"},                    // lone high surrogate
      {u"x\xde00y", "x%EF%BF%BDy"},                // lone low surrogate
      {u"\xde00\xd83d", "%EF%BF%BD%EF%BF%BD"},     // reversed pair
      {u"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.in), c.out) << zplat::Utf16ToUtf8(c.in);
  // A null input gives null, while an empty one gives an empty string, as the last row of the
  // table shows.
  EXPECT_EQ(CHLMRControl::UrlEncode(nullptr), nullptr);
}

// Where both encode every character (letters, digits, "-_.~", the 22 reserved characters and
// everything beyond ASCII), Python's urllib.parse.quote gives the same bytes.
TEST(UrlEncode, AgreesWithPythonQuote) {
  // Characters such as | or ( are left out, because UrlEncode passes them and quote would escape
  // them.
  const std::u16string samples[] = {
      u"user name@example.com", u"Zoë & \"Ünïcödé\" <tag>", u"路径/名字?x=1#frag", u"\xd83c\xdf89 100% [ok]",
      u"a+b,c;d:e!f$g`h^i\\j", std::u16string(u"\xd7ff\xe000\xfffd")};
  std::string input, expected;
  for (const std::u16string& s : samples) {
    // The line break separates the samples for the script, so no sample may contain one.
    input += zplat::Utf16ToUtf8(s) + "\n";
    expected += Encode(s) + "\n";
  }
  auto r = zvtest::RunPython(
      "import sys,urllib.parse\n"
      "for line in sys.stdin.buffer.read().decode('utf-8').split('\\n')[:-1]:\n"
      "    sys.stdout.write(urllib.parse.quote(line, safe='-_.~') + '\\n')\n",
      input);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(expected, r.out);
}

// Case does not matter. For zor-server the protocol alone decides; service needs a matching pair
// of protocol and type, and whatever fits no rule is kind 0.
TEST(GetServiceKind, Table) {
  struct Case {
    const char* element;
    const char16_t* proto;
    const char16_t* type;
    int32_t kind;
  } cases[] = {
      {"zor-server", u"tcp", nullptr, 1},     {"zor-server", u"HTTP", u"x", 2},
      {"ZOR-SERVER", u"https", nullptr, 3},   {"zor-server", u"udp", nullptr, 0},
      {"service", u"udp", u"med-addr", 4},    {"service", u"UDP", u"med-relay", 5},
      {"service", u"tcp", u"MED-RELAY", 6},   {"service", u"tcp", u"med-addr", 0},
      {"service", u"udp", nullptr, 0},        {"other", u"tcp", u"med-relay", 0},
      {"service", nullptr, u"med-relay", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CHLMRControl::GetServiceKind(c.element, c.proto, c.type), c.kind) << c.element;
}

}  // namespace
