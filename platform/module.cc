#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <vector>

namespace zplat {
namespace {

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::string MapFileName(std::string_view systemName) {
  std::string name(systemName);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  const size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  if (EndsWithNoCase(base, ".exe")) return dir + base.substr(0, base.size() - 4);
  if (EndsWithNoCase(base, ".so")) return dir + base;  // already this platform's name
  if (EndsWithNoCase(base, ".dll")) base.resize(base.size() - 4);
  return dir + "lib" + base + ".so";
}

std::string ProgramPath() {
  std::vector<char> buf(PATH_MAX + 1);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string ProgramDir() {
  std::string p = ProgramPath();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : p.substr(0, slash);
}

std::string ResolveModulePath(std::string_view systemName) {
  std::string mapped = MapFileName(systemName);
  if (!mapped.empty() && mapped[0] == '/') return mapped;
  return ProgramDir() + "/" + mapped;
}

ModuleHandle LoadModulePath(const std::string& absolutePath, std::string* error) {
  if (absolutePath.empty() || absolutePath[0] != '/') {
    if (error) *error = absolutePath + ": not an absolute path";
    return nullptr;
  }
  dlerror();
  void* h = dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h && error) {
    const char* e = dlerror();
    *error = e ? e : "unknown loader error";
  }
  return h;
}

ModuleHandle LoadModule(std::string_view systemName, std::string* error) {
  if (systemName.empty()) {
    if (error) *error = "empty module name";
    return nullptr;
  }
  return LoadModulePath(ResolveModulePath(systemName), error);
}

void* GetProc(ModuleHandle module, const char* name) {
  if (!module || !name) return nullptr;
  return dlsym(module, name);
}

bool FreeModule(ModuleHandle module) { return module && dlclose(module) == 0; }

bool IsModuleLoaded(const std::string& absolutePath) {
  void* h = dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  dlclose(h);
  return true;
}

ModuleHandle GetLoadedModule(std::string_view systemName) {
  if (systemName.empty()) return nullptr;
  const std::string path = ResolveModulePath(systemName);
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  dlclose(h);  // only undoes the reference that the look-up took
  return h;
}

std::string ModulePath(ModuleHandle module) {
  if (!module) return {};
  // Compare against every loaded object; never dereference a handle that may be stale.
  // Names are collected first so no loader call runs inside the iteration.
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        if (info->dlpi_name && info->dlpi_name[0]) {
          static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
        }
        return 0;
      },
      &names);
  for (const std::string& name : names) {
    void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) continue;
    dlclose(h);
    if (h == module) return name;
  }
  return {};
}

bool IsHandleLoaded(ModuleHandle module) { return !ModulePath(module).empty(); }

}  // namespace zplat
