#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"
#include "platform/report.h"

namespace zplat {
namespace {

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
  }
  return true;
}

// Orders walking the loaded objects against unloading one. The loader's own lock already keeps
// dlclose from freeing a name while dl_iterate_phdr hands it out, but a race detector cannot see
// that lock. Recursive: a library's destructors run inside dlclose and may log, which walks.
RecursiveMutex& LoaderOrder() {
  static auto* mu = new RecursiveMutex;  // never destroyed: unloading goes on at exit
  return *mu;
}

int Close(void* handle) {
  RecursiveMutexLock hold(&LoaderOrder());
  return dlclose(handle);
}

// Names of every loaded object, collected before any loader call is made with them.
std::vector<std::string> LoadedNames() {
  std::vector<std::string> names;
  RecursiveMutexLock hold(&LoaderOrder());
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        if (info->dlpi_name && info->dlpi_name[0]) {
          static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
        }
        return 0;
      },
      &names);
  return names;
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".")
         : slash == 0               ? std::string("/")
                                    : path.substr(0, slash);
}

// The path of a loaded object whose file name is exactly `fileName`, or empty.
std::string LoadedPathOf(const std::string& fileName) {
  for (const std::string& name : LoadedNames()) {
    const size_t slash = name.rfind('/');
    if (name.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, fileName) == 0)
      return name;
  }
  return {};
}

// A library that is missing stays missing for a while; one line per name is enough.
struct MissingNames {
  Mutex mu;
  std::set<std::string> reported GUARDED_BY(mu);
};

void ReportMissingOnce(const std::string& fileName, const std::string& text) {
  static auto* const missing = new MissingNames;  // kept to the end, for late loads
  {
    MutexLock hold(&missing->mu);
    if (!missing->reported.insert(fileName).second) return;
  }
  DebugOutput(text);
}

// Where each bare name was last found loaded, so that a library bound around every use is not
// looked for among all loaded objects each time. An entry is only a guess: it is used after the
// loader confirms that the very object is still loaded, else the full look-up runs. No loader
// call is made under the lock (a library's destructor that runs inside the loader may load).
struct FoundPaths {
  Mutex mu;
  std::unordered_map<std::string, std::string> byName GUARDED_BY(mu);
};

FoundPaths& Found() {
  static auto* const found = new FoundPaths;  // kept to the end, for late loads
  return *found;
}

std::string FoundPathOf(const std::string& fileName) {
  FoundPaths& found = Found();
  MutexLock hold(&found.mu);
  const auto it = found.byName.find(fileName);
  return it == found.byName.end() ? std::string() : it->second;
}

void NoteFoundPath(const std::string& fileName, const std::string& path) {
  FoundPaths& found = Found();
  MutexLock hold(&found.mu);
  if (path.empty()) {
    found.byName.erase(fileName);
  } else {
    found.byName[fileName] = path;
  }
}

// One more reference to the object loaded from exactly this path, or null when none is loaded
// now; never loads anything.
void* ReferenceLoaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  // The loader also matches another name of the same file; only this name counts.
  link_map* map = nullptr;
  if (dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && path == map->l_name) return h;
  Close(h);
  return nullptr;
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

std::string ProgramDir() { return DirOf(ProgramPath()); }

std::string ResolveModulePath(std::string_view systemName) {
  std::string mapped = MapFileName(systemName);
  if (!mapped.empty() && mapped[0] == '/') return mapped;
  return ProgramDir() + "/" + mapped;
}

std::string ModuleDirOf(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (!address || dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || !map) {
    return ProgramDir();
  }
  // The program's own entry has no name; a library found through a relative folder has a
  // relative one.
  std::string path = map->l_name ? map->l_name : "";
  if (path.empty()) return ProgramDir();
  if (path[0] != '/') {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return ProgramDir();
    path = real;
    std::free(real);
  }
  return DirOf(path);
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

ModuleHandle LoadModuleFor(const void* callerAddress, std::string_view systemName, std::string* error) {
  if (systemName.empty()) {
    if (error) *error = "empty module name";
    return nullptr;
  }
  const std::string mapped = MapFileName(systemName);
  if (mapped.find('/') != std::string::npos) return LoadModulePath(ResolveModulePath(systemName), error);
  // 1. Already loaded under that file name: one more reference to it. Where it was found last
  // time is tried first; when that object is gone, all loaded objects are looked at again.
  if (const std::string last = FoundPathOf(mapped); !last.empty()) {
    if (void* h = ReferenceLoaded(last)) return h;
    NoteFoundPath(mapped, {});
  }
  if (const std::string loaded = LoadedPathOf(mapped); !loaded.empty()) {
    if (void* h = dlopen(loaded.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      NoteFoundPath(mapped, loaded);
      return h;
    }
  }
  // 2. and 3. The calling module's folder, then the program's. A file that is there but will
  // not load is that failure; no other copy is tried.
  const std::string own = ModuleDirOf(callerAddress);
  const std::string program = ProgramDir();
  for (const std::string& dir : {own, program}) {
    const std::string path = dir + "/" + mapped;
    if (::access(path.c_str(), F_OK) == 0) {
      void* h = LoadModulePath(path, error);
      if (h) NoteFoundPath(mapped, path);
      return h;
    }
  }
  std::string text = mapped + ": not found in " + own;
  if (program != own) text += " or " + program;
  text += ": " + std::string(std::strerror(ENOENT));
  ReportMissingOnce(mapped, text);
  if (error) *error = std::move(text);
  return nullptr;
}

void* GetProc(ModuleHandle module, const char* name) {
  if (!module || !name) return nullptr;
  return dlsym(module, name);
}

bool FreeModule(ModuleHandle module) { return module && Close(module) == 0; }

bool IsModuleLoaded(const std::string& absolutePath) {
  void* h = dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  Close(h);
  return true;
}

ModuleHandle GetLoadedModule(std::string_view systemName) {
  if (systemName.empty()) return nullptr;
  const std::string mapped = MapFileName(systemName);
  const std::string path =
      mapped.find('/') != std::string::npos ? ResolveModulePath(systemName) : LoadedPathOf(mapped);
  if (path.empty()) return nullptr;
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  Close(h);  // only undoes the reference that the look-up took
  return h;
}

std::string ModulePath(ModuleHandle module) {
  if (!module) return {};
  // Compare against every loaded object; never dereference a handle that may be stale.
  for (const std::string& name : LoadedNames()) {
    void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) continue;
    Close(h);
    if (h == module) return name;
  }
  return {};
}

bool IsHandleLoaded(ModuleHandle module) { return !ModulePath(module).empty(); }

}  // namespace zplat
