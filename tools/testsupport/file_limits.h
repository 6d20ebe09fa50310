// Watching and limiting file writes from a test: how often a file was replaced (the kernel's
// own count of renames onto it, through inotify), and a cap on the size of any file this process
// writes (a write past it fails as on a full disk).
#pragma once

#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace zvtest {

// Counts the files renamed onto `name` in `folder` (which must exist) from construction on, each
// written anew beside it before its rename (as a file replaced whole is).
class ReplaceCounter {
 public:
  ReplaceCounter(const std::string& folder, std::string name) : name_(std::move(name)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The kernel merges an event into an identical one right before it, so two renames onto
    // the same name in a row would count once: the creations of the new files between them
    // keep them apart.
    if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CREATE) < 0)
      throw std::runtime_error("cannot watch " + folder);
  }
  ~ReplaceCounter() { close(fd_); }
  ReplaceCounter(const ReplaceCounter&) = delete;
  ReplaceCounter& operator=(const ReplaceCounter&) = delete;

  // The renames seen since the last call (or construction); the events are in the queue by the
  // time the rename returned.
  int Take() {
    alignas(inotify_event) char buf[16384];
    int count = 0;
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && name_ == ev->name) ++count;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return count;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// While it lives, no file that this process writes can grow past `bytes`: such a write fails
// with EFBIG (SIGXFSZ is ignored meanwhile). Only for tests that run alone in their process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
    if (getrlimit(RLIMIT_FSIZE, &old_) != 0) throw std::runtime_error("getrlimit");
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit now = old_;
    now.rlim_cur = static_cast<rlim_t>(bytes);
    if (setrlimit(RLIMIT_FSIZE, &now) != 0) throw std::runtime_error("setrlimit");
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t oldHandler_ = SIG_DFL;
};

}  // namespace zvtest
