/*
 * Derives a channel number from the name of the setup program and records it, with its tag, in a
 * profile file of the common data folder. The path goes through Title, which leaves the bare name;
 * the text after its last dot goes through LeadingNumber, and the number through ChannelTag.
 * Nothing is kept between calls.
 */
#include "installer/channel_config.h"

#include "installer/folders.h"
#include "platform/module.h"
#include "platform/profile.h"
#include "platform/utf.h"

namespace installer {
namespace {

// Channel n is entry n - 1, so the order carries meaning: 1 gives baidudlpc, 10 gives crm05dlPC.
constexpr std::u16string_view kTags[] = {u"baidudlpc", u"360dlpc",   u"sougoudlpc", u"googledlpc",
                                         u"bingdlpc",  u"crm01dlPC", u"crm02dlPC",  u"crm03dlPC",
                                         u"crm04dlPC", u"crm05dlPC"};

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// The number a text starts with: blanks, an optional sign, then decimal digits (none: 0);
// saturated to the 32-bit range.
int32_t LeadingNumber(std::u16string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || (s[i] >= u'\t' && s[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  int64_t n = 0;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    n = n * 10 + (s[i] - u'0');
    // Capping at one past INT32_MAX after each digit keeps n far from 64-bit overflow and still
    // lets "-2147483648" come out exactly; a positive number is cut to INT32_MAX on return.
    if (n > int64_t{INT32_MAX} + 1) n = int64_t{INT32_MAX} + 1;
  }
  if (negative) n = -n;
  return static_cast<int32_t>(n > INT32_MAX ? INT32_MAX : n);
}

// The program's title: its file name without a final ".exe", which this platform's program
// files do not carry.
std::u16string_view Title(std::u16string_view programPath) {
  const size_t slash = programPath.find_last_of(u"/\\");
  std::u16string_view name = slash == std::u16string_view::npos ? programPath : programPath.substr(slash + 1);
  constexpr std::u16string_view kExe = u".exe";
  if (name.size() >= kExe.size()) {
    bool exe = true;
    for (size_t i = 0; i < kExe.size(); ++i)
      exe = exe && Lower(name[name.size() - kExe.size() + i]) == kExe[i];
    if (exe) name.remove_suffix(kExe.size());
  }
  return name;
}

}  // namespace

std::u16string ChannelTag(int32_t number) {
  if (number < 1 || number > static_cast<int32_t>(std::size(kTags))) return {};
  return std::u16string(kTags[number - 1]);
}

bool WriteChannelConfigFor(std::u16string_view programPath) {
  const std::u16string_view title = Title(programPath);
  // With ".exe" already gone, "setup.3.exe" and "setup.3" both split before the 3, while
  // "setup.exe" has no dot left and keeps both texts empty.
  const size_t dot = title.rfind(u'.');
  std::string id, name;
  if (dot != std::u16string_view::npos) {
    const int32_t number = LeadingNumber(title.substr(dot + 1));
    id = std::to_string(number);
    name = zplat::Utf16ToUtf8(ChannelTag(number));
  }
  const std::u16string folder = GetCommonDataFolder();
  if (folder.empty()) return false;
  const std::string file = zplat::Utf16ToUtf8(folder) + "/Config.ini";
  const bool idWritten = zplat::WriteProfileString(file, "CHANNEL", "id", &id);
  // The id write has already run by now, so its failure does not stop the name from being written.
  return zplat::WriteProfileString(file, "CHANNEL", "name", &name) && idWritten;
}

bool WriteChannelConfig() { return WriteChannelConfigFor(zplat::Utf8ToUtf16(zplat::ProgramPath())); }

}  // namespace installer
