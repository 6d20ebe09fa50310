/*
 * Turns a name into a lock file below the system root and keeps an exclusive flock on it while the
 * returned object lives; the file itself stays on disk afterwards.
 */
#include "platform/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/known_folders.h"
#include "platform/paths.h"

namespace zplat {

std::unique_ptr<InstanceLock> InstanceLock::Acquire(std::string_view name, Result* result) {
  *result = Result::kDenied;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return nullptr;
  const std::string root = SystemRoot();
  if (root.empty()) return nullptr;
  const std::string folder = root + "/Locks";
  if (!MakeFolderTree(folder)) return nullptr;
  const std::string path = folder + "/" + std::string(name) + ".lock";
  // Close-on-exec keeps a program started through exec from inheriting the descriptor, which would
  // hold the lock past this object.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
  if (fd < 0) return nullptr;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // errno is read before close, which may overwrite it.
  if (rc != 0) {
    *result = errno == EWOULDBLOCK ? Result::kHeld : Result::kDenied;
    ::close(fd);
    return nullptr;
  }
  *result = Result::kAcquired;
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace zplat
