#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zplat {
namespace {

// The home folder of the real user from the password database; $HOME is not asked, so a
// cleared or forged environment cannot move the root somewhere shared.
std::string PasswordHome() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/') return {};
    return found->pw_dir;
  }
}

std::string WithoutTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string SystemRoot() {
  if (const char* r = std::getenv("ZERIVUD_SYSROOT"); r && *r) return WithoutTrailingSlash(r);
  const std::string home = PasswordHome();
  if (home.empty()) return {};
  return WithoutTrailingSlash(home) + (home == "/" ? ".zerivud" : "/.zerivud");
}

std::string AppDataDir() {
  const std::string root = SystemRoot();
  return root.empty() ? root : root + "/AppData/Roaming";
}

std::string AppDataPath(std::string_view relative) {
  const std::string dir = AppDataDir();
  return dir.empty() ? dir : dir + "/" + std::string(relative);
}

}  // namespace zplat
