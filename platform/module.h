// Module loading. Every library is loaded by absolute path: a name with a folder keeps its
// folder, a bare name is taken from the program's own folder; never through the search path.
// One rule maps the system's file names to this platform's: "Name.dll" -> "libName.so",
// "Name.exe" -> "Name", a name without extension is a library.
#pragma once

#include <string>
#include <string_view>

#include "platform/api.h"

namespace zplat {

using ModuleHandle = void*;

ZPLAT_API std::string MapFileName(std::string_view systemName);
// Full path of the running program, and its folder (no trailing '/').
ZPLAT_API std::string ProgramPath();
ZPLAT_API std::string ProgramDir();
// The absolute path that LoadModule would use for a name.
ZPLAT_API std::string ResolveModulePath(std::string_view systemName);

// Loads (or adds a reference to) a module; on failure returns nullptr and sets *error to the
// loader's text.
ZPLAT_API ModuleHandle LoadModule(std::string_view systemName, std::string* error = nullptr);
ZPLAT_API ModuleHandle LoadModulePath(const std::string& absolutePath, std::string* error = nullptr);
ZPLAT_API void* GetProc(ModuleHandle module, const char* name);
ZPLAT_API bool FreeModule(ModuleHandle module);
// Whether the module at this absolute path is loaded now, without changing its count.
ZPLAT_API bool IsModuleLoaded(const std::string& absolutePath);
// The handle of the module already loaded under this name (resolved as LoadModule would),
// or nullptr; its count is left unchanged.
ZPLAT_API ModuleHandle GetLoadedModule(std::string_view systemName);
// Whether the handle still names a loaded module (it may have been unloaded by someone else).
ZPLAT_API bool IsHandleLoaded(ModuleHandle module);
// The absolute path of a loaded module, empty when unknown.
ZPLAT_API std::string ModulePath(ModuleHandle module);

}  // namespace zplat
