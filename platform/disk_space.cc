/*
 * Asks the file system about a path and, while the path does not exist, about its parent in turn:
 * "/new/dir", "/new", "/", or "a/b", "a", ".". Errors other than a missing path end the search
 * with false.
 */
#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace zplat {

bool FreeBytesForCaller(const std::string& path, uint64_t* bytes) {
  std::string p = path.empty() ? std::string(".") : path;
  for (;;) {
    struct statvfs vfs {};
    if (::statvfs(p.c_str(), &vfs) == 0) {
      const uint64_t blocks = vfs.f_bavail, size = vfs.f_frsize;
      *bytes = size != 0 && blocks > UINT64_MAX / size ? UINT64_MAX : blocks * size;
      return true;
    }
    if ((errno != ENOENT && errno != ENOTDIR) || p == "/") return false;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
      if (p == ".") return false;
      p.assign(1, '.');
    } else {
      // A slash at index 0 is kept, or the name would become empty.
      p.resize(slash == 0 ? 1 : slash);  // the parent; "/" for a folder at the top
    }
  }
}

}  // namespace zplat
