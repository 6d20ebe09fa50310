/*
 * Finds running programs by file name, optionally limited to certain folders, and ends them.
 * KillClientProcesses walks the program list and calls FindProcess for each entry; for the
 * uninstaller it also passes folders, one of which InstalledFolder reads from the registry.
 */
#include "installer/client_processes.h"

#include "installer/install_registry.h"
#include "installer/product.h"
#include "installer/registry_key.h"
#include "platform/process_list.h"
#include "platform/utf.h"

namespace installer {
namespace {

constexpr std::u16string_view kClientPrograms[] = {u"Zerivud.exe", u"uninst.exe", u"TVHP.exe",
                                                   u"qzu.exe",     u"qzr.exe",    u"TVExternal.exe"};

std::string WithoutTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The folder of the installed client's program, from its App Paths entry; empty when unknown.
std::u16string InstalledFolder() {
  CRegistryKey key;
  std::u16string exe;
  if (!key.Open(zplat::RegRoot::kLocalMachine,
                u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Zerivud.exe", false) ||
      !key.Read(u"", &exe))
    return {};
  const size_t slash = exe.find_last_of(u"/\\");
  return slash == std::u16string::npos ? std::u16string() : exe.substr(0, slash + 1);
}

}  // namespace

int FindProcess(std::u16string_view fileName, bool terminate, const std::vector<std::u16string>& folders) {
  const std::string name = zplat::Utf16ToUtf8(ClientFileName(fileName));
  std::vector<std::string> inside;
  for (const std::u16string& f : folders)
    if (!f.empty()) inside.push_back(WithoutTrailingSlashes(zplat::Utf16ToUtf8(f)));
  // Folders were given but all are empty, as when no installed client is found and no target is
  // passed. Without this return the empty list would read as "no restriction" below and match
  // programs anywhere.
  if (!folders.empty() && inside.empty()) return 0;
  int count = 0;
  for (const zplat::ProcessHandle& p : zplat::FindProcessesByName(name.substr(name.rfind('/') + 1))) {
    if (!inside.empty()) {
      // Both sides lose their trailing slashes, so "/opt/Zerivud/" equals the folder of
      // "/opt/Zerivud/uninst". The comparison is exact and case-sensitive: a program in a
      // subfolder is skipped.
      const std::string dir = WithoutTrailingSlashes(p.path().substr(0, p.path().rfind('/') + 1));
      bool in = false;
      for (const std::string& f : inside) in = in || f == dir;
      if (!in) continue;
    }
    if (terminate && !p.Terminate()) continue;
    ++count;
  }
  return count;
}

void KillClientProcesses(std::u16string_view targetFolder) {
  // Either text may be empty; FindProcess drops empty ones.
  const std::vector<std::u16string> uninstallerFolders = {InstalledFolder(), std::u16string(targetFolder)};
  for (std::u16string_view program : kClientPrograms)
    FindProcess(program, true, program == kUninstaller ? uninstallerFolders : std::vector<std::u16string>{});
}

}  // namespace installer
