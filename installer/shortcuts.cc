/*
 * Writes a shortcut from the caller's strings and clears the product's own shortcuts out of the
 * two common folders, converting paths between UTF-16 and UTF-8 where the called functions differ.
 */
#include "installer/shortcuts.h"

#include <unistd.h>

#include "installer/folders.h"
#include "installer/product.h"
#include "platform/known_folders.h"
#include "platform/shell_link.h"
#include "platform/utf.h"

namespace installer {

bool CreateShortcut(std::u16string_view target, std::u16string_view link, std::u16string_view workingFolder,
                    std::u16string_view description, std::u16string_view icon) {
  zplat::ShellLink l;
  l.target = target;
  l.working_dir = workingFolder;
  l.description = description;
  l.icon_location = icon;
  l.icon_index = 0;
  l.show_command = 5;
  return zplat::WriteShellLink(zplat::Utf16ToUtf8(link), l);
}

void DeleteOldShortcuts() {
  const std::string name = zplat::Utf16ToUtf8(kProductName);
  // A folder that cannot be found is skipped: the names alone would point at the root.
  const std::string programs = zplat::KnownFolderPath(zplat::KnownFolder::kCommonPrograms);
  // The menu entry is a folder, so the whole tree goes, whatever links it holds.
  if (!programs.empty()) DeleteDirectoryTree(zplat::Utf8ToUtf16(programs + "/" + name));
  const std::string desktop = zplat::KnownFolderPath(zplat::KnownFolder::kCommonDesktop);
  // Removes just the one link file; the result is dropped, so a missing link passes quietly.
  if (!desktop.empty()) ::unlink((desktop + "/" + name + ".lnk").c_str());
}

}  // namespace installer
