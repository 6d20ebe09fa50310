// Machine-wide single-instance locks by name, in place of named mutexes: an exclusive flock on
// "<system root>/Locks/<name>.lock". The lock belongs to the open file, so it goes when the
// holder releases it or its process ends, however it ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/api.h"

namespace zplat {

class ZPLAT_API InstanceLock {
 public:
  enum class Result {
    kAcquired,
    kHeld,    // another holder has it
    kDenied,  // the lock file cannot be made or opened (no system root, no access, a bad name)
  };

  // Takes the lock without waiting. `name` is one path component (no '/', not "." or "..").
  static std::unique_ptr<InstanceLock> Acquire(std::string_view name, Result* result);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace zplat
