// The names and texts that the setup program writes into the system.
#pragma once

#include <string_view>

namespace installer {

inline constexpr std::u16string_view kProductName = u"塔芙琳";
inline constexpr std::u16string_view kDisplayVersion = u"7.4.0.18";
// The last folder name that marks a folder as the client's own.
inline constexpr std::u16string_view kProductFolder = u"Zerivud";

// The client's files, in the system's naming (mapped to this platform's names where used).
inline constexpr std::u16string_view kClientProgram = u"Zerivud.exe";
inline constexpr std::u16string_view kUninstaller = u"uninst.exe";
inline constexpr std::u16string_view kDocumentViewer = u"TVHP.exe";

}  // namespace installer
