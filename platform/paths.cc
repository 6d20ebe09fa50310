#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"

namespace zplat {
namespace {

// The home folder of the real user from the password database; $HOME is not asked, so a
// cleared or forged environment cannot move the root somewhere shared.
std::string LookUpPasswordHome(uid_t uid) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/') return {};
    return found->pw_dir;
  }
}

// The same, looked up once per user: every path below the root asks for it (the analytics
// cache at each of its calls), and a password database is read anew at every look-up. A user
// without an entry is asked again the next time.
std::string PasswordHome() {
  struct Known {
    Mutex mu;
    std::unordered_map<uid_t, std::string> homes GUARDED_BY(mu);
  };
  static auto* const known = new Known;  // kept to the end: paths are asked for at exit too
  const uid_t uid = getuid();
  {
    MutexLock hold(&known->mu);
    if (const auto it = known->homes.find(uid); it != known->homes.end()) return it->second;
  }
  std::string home = LookUpPasswordHome(uid);
  if (!home.empty()) {
    MutexLock hold(&known->mu);
    known->homes.emplace(uid, home);
  }
  return home;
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
