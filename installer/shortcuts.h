// The client's shortcuts on the common desktop and in the common programs menu.
#pragma once

#include <string_view>

namespace installer {

// Writes a shell link file to link that starts target in workingFolder, shown normally (show
// command 5), with the description and, unless icon is empty, the icon (index 0). true when
// the file was written; callers do not depend on it.
bool CreateShortcut(std::u16string_view target, std::u16string_view link, std::u16string_view workingFolder,
                    std::u16string_view description, std::u16string_view icon);

// Removes the programs-menu folder "塔芙琳" with everything in it and "塔芙琳.lnk" on the common
// desktop. Nothing is reported.
void DeleteOldShortcuts();

}  // namespace installer
