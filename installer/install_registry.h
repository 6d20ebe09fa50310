// The registry entries that make the installed client known to the system: its program path,
// its uninstall entry, the "Zerivud" URL protocol, the ".tvq" document type, and the
// autostart value. Run on the caller's thread; no state between calls.
#pragma once

#include <string>
#include <string_view>

namespace installer {

// The platform's file name for a file named in the system's way ("Zerivud.exe" -> "Zerivud").
std::u16string ClientFileName(std::u16string_view systemName);

// Writes every entry for a client installed in folder, which ends with a separator. Command
// lines quote the program path and the document argument. The program path with the uninstall
// entry is one change, the protocol and document entries another: each is written whole or not
// at all. Returns false when the first could not be written (the installation is then not
// complete); a failure of the second is not reported.
bool WriteInstallRegistry(std::u16string_view folder);

// Starts the client at log-in: HKEY_CURRENT_USER ...\Run "Zerivud" = "<exe>" -start. true on
// success.
bool WriteAutostartValue(std::u16string_view exe);

}  // namespace installer
