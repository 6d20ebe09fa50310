// The current language with its resource module, the stamp clock and the login times.
#pragma once

#include <cstdint>
#include <string>

namespace kernova {

// The longest language code kept; longer texts are cut to it.
constexpr size_t kMaxLangCodeUnits = 255;

// The default language: "cht" when the system's language is Chinese (Taiwan), else "chs". The
// system's language is the locale environment (LC_ALL, then LC_MESSAGES, then LANG); zh_TW is
// Chinese (Taiwan).
std::u16string SystemDefaultLang();

// Tests: forget the language and unload the resource module, as at process start.
void ResetLanguageForTest();

}  // namespace kernova
