// Finding and ending the client's running programs before files are replaced.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace installer {

// Counts the processes whose program file is named fileName (the system's name, "Zerivud.exe",
// mapped to this platform's; whole base name, ASCII case ignored) and, when terminate is set,
// ends each of them at once. With folders given, only programs inside one of them count. A
// process we may not look at, or may not end when terminating, is not counted.
int FindProcess(std::u16string_view fileName, bool terminate,
                const std::vector<std::u16string>& folders = {});

// Ends the client's programs in this order: Zerivud.exe, uninst.exe, TVHP.exe, qzu.exe, qzr.exe,
// TVExternal.exe. "uninst.exe" is a common name: only one in the installed client's folder (from
// its App Paths entry) or in targetFolder (when given) is ended.
void KillClientProcesses(std::u16string_view targetFolder = {});

}  // namespace installer
