/*
 * Loads each component library from the install folder and calls its exported registration or
 * unregistration entry. CallAll checks the folder and builds the paths; CallDllRegisterServer does
 * the load, the call and the unload.
 */
#include "installer/components.h"

#include <cstdint>

#include "installer/install_registry.h"
#include "platform/module.h"
#include "platform/utf.h"

namespace installer {
namespace {

using RegisterEntry = int32_t (*)();

constexpr std::u16string_view kComponents[] = {u"Pixcaster.dll", u"Tonecast.dll"};

void CallAll(std::u16string_view folder, bool unregister) {
  while (!folder.empty() && (folder.back() == u'/' || folder.back() == u'\\')) folder.remove_suffix(1);
  // The root "/" has become empty by the trimming above, so it stops here just as a relative path
  // does.
  if (folder.empty() || folder.front() != u'/') return;
  for (std::u16string_view name : kComponents)
    CallDllRegisterServer(std::u16string(folder) + u"/" + ClientFileName(name), unregister);
}

}  // namespace

bool CallDllRegisterServer(std::u16string_view libraryPath, bool unregister) {
  zplat::ModuleHandle lib = zplat::LoadModulePath(zplat::Utf16ToUtf8(libraryPath));
  if (!lib) return false;
  const auto entry = reinterpret_cast<RegisterEntry>(
      zplat::GetProc(lib, unregister ? "DllUnregisterServer" : "DllRegisterServer"));
  // Has to come before FreeModule, which may unmap the code behind the pointer.
  if (entry) entry();
  zplat::FreeModule(lib);
  return entry != nullptr;
}

void RegisterComponents(std::u16string_view folder) { CallAll(folder, false); }

void UnregisterComponents(std::u16string_view folder) { CallAll(folder, true); }

}  // namespace installer
