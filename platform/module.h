// Module loading. One rule maps the system's file names to this platform's: "Name.dll" ->
// "libName.so", "Name.exe" -> "Name", a name without extension is a library.
//
// One rule finds a library given by bare name, for every module that loads one:
//   1. a library of that file name already loaded in the process, wherever it came from;
//   2. else the one in the folder of the module that asks (the module's own folder);
//   3. else the one in the program's folder.
// Always by absolute path, never through the search path. A name that none of them has is
// reported once per name to the debug output. A name with a folder is loaded from there (a
// relative folder counts from the program's folder).
#pragma once

#include <string>
#include <string_view>

#include "platform/api.h"

namespace zplat {

using ModuleHandle = void*;

// Marks the module that makes a call: each module has its own copy, whatever the build's
// visibility defaults.
__attribute__((visibility("hidden"))) inline void ThisModuleAnchor() {}

ZPLAT_API std::string MapFileName(std::string_view systemName);
// Full path of the running program, and its folder (no trailing '/').
ZPLAT_API std::string ProgramPath();
ZPLAT_API std::string ProgramDir();
// The folder of the loaded module that holds this address; the program's folder for the
// program itself or an unknown address.
ZPLAT_API std::string ModuleDirOf(const void* address);
// The path in the program's folder for a bare name (a name with a folder keeps it).
ZPLAT_API std::string ResolveModulePath(std::string_view systemName);

// Loads (or adds a reference to) a module by the rule above, for the module that holds
// callerAddress; on failure returns nullptr and sets *error to the loader's text.
ZPLAT_API ModuleHandle LoadModuleFor(const void* callerAddress, std::string_view systemName,
                                     std::string* error = nullptr);
// The same for the calling module.
inline ModuleHandle LoadModule(std::string_view systemName, std::string* error = nullptr) {
  return LoadModuleFor(reinterpret_cast<const void*>(&ThisModuleAnchor), systemName, error);
}
ZPLAT_API ModuleHandle LoadModulePath(const std::string& absolutePath, std::string* error = nullptr);
ZPLAT_API void* GetProc(ModuleHandle module, const char* name);
ZPLAT_API bool FreeModule(ModuleHandle module);
// Whether the module at this absolute path is loaded now, without changing its count.
ZPLAT_API bool IsModuleLoaded(const std::string& absolutePath);
// The handle of the module already loaded under this file name (any folder; a name with a
// folder: that very file), or nullptr; its count is left unchanged.
ZPLAT_API ModuleHandle GetLoadedModule(std::string_view systemName);
// Whether the handle still names a loaded module (it may have been unloaded by someone else).
ZPLAT_API bool IsHandleLoaded(ModuleHandle module);
// The absolute path of a loaded module, empty when unknown.
ZPLAT_API std::string ModulePath(ModuleHandle module);

}  // namespace zplat
