// What a control asks of the app that made it: the skins and the style classes of the UI
// definition. The app (app.h) answers; a control sees only this, so that the controls need not
// know the app that registers and makes them.
#pragma once

#include <string_view>

#include "platform/uikit/kit_types.h"
#include "platform/uikit/skin.h"

namespace zui {

class IControlApp {
 public:
  virtual SkinPool& skins() = 0;
  // The attributes of a style class, or null when the UI definition has none of that name.
  virtual const Attributes* StyleClass(std::string_view name) const = 0;

 protected:
  ~IControlApp() = default;
};

}  // namespace zui
