/*
 * Builds the program paths from the install folder and writes them to the registry in two batches,
 * one for the machine-wide program entries and one for the class entries. WriteAutostartValue
 * stands apart and writes a single value for the current user. ClientFileName supplies the
 * platform's file names here and to the code that looks for processes and libraries.
 */
#include "installer/install_registry.h"

#include "installer/product.h"
#include "installer/registry_key.h"
#include "platform/module.h"
#include "platform/utf.h"

#ifndef ZV_URL_INFO_ABOUT
#error "ZV_URL_INFO_ABOUT must be set by the build"
#endif
#ifndef ZV_PUBLISHER
#error "ZV_PUBLISHER must be set by the build"
#endif

namespace installer {
namespace {

using zplat::RegRoot;

// InstalledFolder in client_processes.cc reads the default value of this key back to find the
// install folder, so the key and the full path stored in it must stay in step with that code.
constexpr std::u16string_view kAppPathsKey =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Zerivud.exe";
constexpr std::u16string_view kUninstallKey =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zerivud";
constexpr std::u16string_view kRunKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

std::u16string Quoted(std::u16string_view s) { return u"\"" + std::u16string(s) + u"\""; }

}  // namespace

std::u16string ClientFileName(std::u16string_view systemName) {
  return zplat::Utf8ToUtf16(zplat::MapFileName(zplat::Utf16ToUtf8(systemName)));
}

bool WriteInstallRegistry(std::u16string_view folder) {
  const std::u16string dir(folder);
  // Plain joining: without the closing separator "/opt/Zerivud" would run into the file name.
  const std::u16string exe = dir + ClientFileName(kClientProgram);
  const std::u16string viewer = dir + ClientFileName(kDocumentViewer);
  // Two changes, each all or nothing: the program path with the uninstall entry, whose failure
  // fails the installation, then the protocol and document entries, whose failure does not.
  zplat::RegBatch program(RegRoot::kLocalMachine);
  WriteRegistryValue(program, kAppPathsKey, u"", exe, false);
  const std::pair<std::u16string_view, std::u16string> uninstall[] = {
      {u"DisplayName", std::u16string(kProductName)},
      {u"DisplayIcon", exe},
      {u"UninstallString", Quoted(dir + ClientFileName(kUninstaller))},
      {u"DisplayVersion", std::u16string(kDisplayVersion)},
      {u"URLInfoAbout", zplat::Utf8ToUtf16(ZV_URL_INFO_ABOUT)},
      {u"Publisher", zplat::Utf8ToUtf16(ZV_PUBLISHER)},
  };
  for (const auto& [name, text] : uninstall) WriteRegistryValue(program, kUninstallKey, name, text, false);
  // Only this commit decides the result; it is kept before the second batch runs.
  const bool ok = program.Commit() == zplat::RegStatus::kOk;

  zplat::RegBatch classes(RegRoot::kClassesRoot);
  WriteRegistryValue(classes, u"Zerivud", u"", u"zerivudProtocol", false);
  // On Windows the presence of a value with this name marks the key as a URL scheme.
  WriteRegistryValue(classes, u"Zerivud", u"URL Protocol", exe, true);
  WriteRegistryValue(classes, u"Zerivud\\DefaultIcon", u"", exe + u",0", false);
  WriteRegistryValue(classes, u"Zerivud\\shell\\open\\command", u"", Quoted(exe) + u" \"%1\"", false);
  // The default value points to the class whose icon and open command follow, so the name must
  // match the "Zerivud.tvq" keys below.
  WriteRegistryValue(classes, u".tvq", u"", u"Zerivud.tvq", false);
  WriteRegistryValue(classes, u"Zerivud.tvq\\DefaultIcon", u"", viewer + u",-128", false);
  WriteRegistryValue(classes, u"Zerivud.tvq\\shell\\open\\command", u"", Quoted(viewer) + u" \"%1\"", false);
  (void)classes.Commit();
  return ok;
}

bool WriteAutostartValue(std::u16string_view exe) {
  // The quotes enclose the path alone, so a path with blanks stays whole and -start remains a
  // separate argument.
  return WriteRegistryValue(RegRoot::kCurrentUser, kRunKey, u"Zerivud", Quoted(exe) + u" -start", false);
}

}  // namespace installer
