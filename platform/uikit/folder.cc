#include "platform/uikit/folder.h"

#include "platform/uikit/app.h"

namespace zui {

std::optional<std::string> ChooseFolder(App* app, zplat::Hwnd /*owner*/, const std::string& title,
                                        const std::string& initial) {
  if (app->folder_chooser_script()) return app->folder_chooser_script()(FolderChooserView{title, initial});
  return std::nullopt;
}

}  // namespace zui
