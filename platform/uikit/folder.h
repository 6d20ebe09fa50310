// The kit's folder chooser: a modal box in which the user picks a folder to install into.
#pragma once

#include <optional>
#include <string>

#include "platform/window.h"

namespace zui {

class App;

// What a folder-chooser script sees.
struct FolderChooserView {
  std::string title;
  std::string initial;  // the folder the chooser opens at
};

// Shows a modal folder chooser and returns the chosen folder, or nothing when the user cancels.
// With the app's script set, the script answers instead. Without a display and a script there is
// nobody to ask: the answer is nothing.
std::optional<std::string> ChooseFolder(App* app, zplat::Hwnd owner, const std::string& title,
                                        const std::string& initial);

}  // namespace zui
