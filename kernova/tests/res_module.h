// Telling the language resource modules apart by what they carry, as the client reads them.
#pragma once

#include <string>

#include "kernova/kernova.h"
#include "platform/res/resources.h"
#include "platform/utf.h"

namespace kntest {

// The module's internal name from its version block ("LocCHS", "LocCHT", "LocEN"), or "" when
// it carries no readable resources.
inline std::string ResName(UTILA_Module res) {
  zplat::res::ResourceSet set;
  if (!set.OpenModule(res)) return "";
  auto ver = zplat::res::ParseVersion(set.Data(zplat::res::kTypeVersion, zplat::res::Id(1)));
  if (!ver) return "";
  const auto* name = ver->root.Child({u"StringFileInfo", u"080404e4", u"InternalName"});
  return name ? zplat::Utf16ToUtf8(name->text) : "";
}

// A string of the module under the language tag that every module uses.
inline std::u16string ResString(UTILA_Module res, uint32_t id) {
  zplat::res::ResourceSet set;
  if (!set.OpenModule(res)) return u"<no resources>";
  return set.LoadString(id, 2052).value_or(u"<absent>");
}

}  // namespace kntest
