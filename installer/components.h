// Self-registration of the client's two components, Pixcaster and Tonecast, through their
// standard entry points "DllRegisterServer" and "DllUnregisterServer".
#pragma once

#include <string>
#include <string_view>

namespace installer {

// Loads the library at an absolute path, calls its registration entry (or the unregistration
// entry) without arguments and unloads it. true when the entry was found and called, whatever
// it returned; false for a relative path, a library that does not load or lacks the entry.
bool CallDllRegisterServer(std::u16string_view libraryPath, bool unregister);

// The two components of a client installed in folder. A folder that is empty, relative or the
// file system's root (after trailing separators are dropped) registers nothing.
void RegisterComponents(std::u16string_view folder);
void UnregisterComponents(std::u16string_view folder);

}  // namespace installer
