// Shell links (".lnk" files) in the standard binary link format: a 76-byte header, a link
// information block with the target's local path (as UTF-8 and as UTF-16), the string data
// in UTF-16 (description, working folder, icon location) and the terminal extra-data block.
// Any reader of the format finds the target, working folder, description and icon there.
#pragma once

#include <cstdint>
#include <string>

#include "platform/api.h"

namespace zplat {

struct ShellLink {
  std::u16string target;         // absolute path of the linked file
  std::u16string working_dir;    // empty: none
  std::u16string description;    // empty: none
  std::u16string icon_location;  // empty: none (icon_index is then ignored)
  int32_t icon_index = 0;
  uint32_t show_command = 5;  // how the target's window is shown (5: show as it is)
};

// Writes the link file, replacing one that exists, by an atomic rename: a reader sees the old
// file or the whole new one. The header's attributes, times and size are the target's when it
// exists, else zero. false when the target is empty, a text is over 65535 units long or the
// file cannot be written (nothing is left behind then).
ZPLAT_API bool WriteShellLink(const std::string& linkPath, const ShellLink& link);

}  // namespace zplat
