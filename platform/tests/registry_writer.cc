// Sets COUNT values "<prefix><i>" under HKEY_LOCAL_MACHINE\Software\Race, one change at a
// time, so that a test can run two of these at once against one registry file.
// Usage: registry_writer PREFIX COUNT; exits 0 when every change succeeded.
#include <string>

#include "platform/registry.h"
#include "platform/utf.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::u16string prefix = zplat::Utf8ToUtf16(argv[1]);
  const int count = std::stoi(argv[2]);
  if (zplat::RegCreateKey(zplat::RegRoot::kLocalMachine, u"Software\\Race") != zplat::RegStatus::kOk)
    return 1;
  for (int i = 0; i < count; ++i) {
    const std::u16string name = prefix + zplat::Utf8ToUtf16(std::to_string(i));
    zplat::RegValue v{zplat::kRegSz, zplat::RegTextData(name)};
    if (zplat::RegSetValue(zplat::RegRoot::kLocalMachine, u"Software\\Race", name, v) !=
        zplat::RegStatus::kOk)
      return 1;
  }
  return 0;
}
