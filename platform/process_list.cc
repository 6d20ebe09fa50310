/*
 * Scans the numeric entries of /proc, pins each process with a pidfd and keeps those whose program
 * file has the wanted base name. For each entry the pidfd is opened first, the exe link read
 * second and signal 0 sent last; that order ties the path to the descriptor. Each match becomes a
 * handle that owns its descriptor, and later signals go through that descriptor, not through the
 * pid number.
 */
#include "platform/process_list.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <utility>

namespace zplat {
namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Signal 0 delivers nothing and only checks that the process exists and may be signalled. Failure
// is -1 with the reason in errno, which callers compare with ESRCH.
int PidfdSignal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameNameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// The program file of a process; a file removed since it started keeps its old path.
bool ProgramFile(pid_t pid, std::string* path) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink neither terminates the text nor reports truncation, so a result that fills the whole
  // buffer is refused as possibly cut off.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  path->assign(buf, static_cast<size_t>(n));
  // The kernel adds this mark to the link of an unlinked file: "/opt/x/app (deleted)" becomes
  // "/opt/x/app".
  constexpr std::string_view kDeleted = " (deleted)";
  if (path->size() > kDeleted.size() &&
      path->compare(path->size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path->resize(path->size() - kDeleted.size());
  return !path->empty() && (*path)[0] == '/';
}

}  // namespace

ProcessHandle::ProcessHandle(int pidfd, pid_t pid, std::string path)
    : fd_(pidfd), pid_(pid), path_(std::move(path)) {}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pid_(other.pid_), path_(std::move(other.path_)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  // Without this test a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pid_ = other.pid_;
    path_ = std::move(other.path_);
  }
  return *this;
}

bool ProcessHandle::CanSignal() const { return fd_ >= 0 && PidfdSignal(fd_, 0) == 0; }

bool ProcessHandle::Terminate() const {
  if (fd_ < 0) return false;
  if (PidfdSignal(fd_, SIGKILL) == 0) return true;
  return errno == ESRCH;
}

std::vector<ProcessHandle> FindProcessesByName(std::string_view name) {
  std::vector<ProcessHandle> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* e = ::readdir(proc)) {
    const std::string_view entry(e->d_name);
    int32_t n = 0;
    const auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), n);
    // Only an entry that is a positive number to its last character is a process: "123" passes,
    // "self" and "12a" do not.
    if (ec != std::errc() || end != entry.data() + entry.size() || n <= 0) continue;
    const pid_t pid = static_cast<pid_t>(n);
    const int fd = PidfdOpen(pid);
    if (fd < 0) continue;
    std::string path;
    bool match =
        ProgramFile(pid, &path) && SameNameNoCase(std::string_view(path).substr(path.rfind('/') + 1), name);
    // Still alive after the read: the number was not reused, the path is this process's.
    if (match && PidfdSignal(fd, 0) != 0 && errno == ESRCH) match = false;
    if (!match) {
      ::close(fd);
      continue;
    }
    // From here the handle closes fd; entries that do not match are closed by hand above.
    found.emplace_back(fd, pid, std::move(path));
  }
  ::closedir(proc);
  return found;
}

}  // namespace zplat
