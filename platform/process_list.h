// Finding running programs by the base name of their program file (from /proc) and ending
// them through a pidfd, so that a process that ended and whose number was reused is never
// hit in its place.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/api.h"

namespace zplat {

// One running process, held by a pidfd. Move-only; closes its pidfd when destroyed.
class ZPLAT_API ProcessHandle {
 public:
  ProcessHandle(int pidfd, pid_t pid, std::string path);
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  pid_t pid() const { return pid_; }
  // The absolute path of its program file, as it was when the process was found.
  const std::string& path() const { return path_; }
  // Whether this process may be sent signals by us (false also when it has ended).
  bool CanSignal() const;
  // Ends the process at once (SIGKILL); it cannot clean up. true when the signal was sent or
  // the process had already ended; false when we may not signal it.
  bool Terminate() const;

 private:
  int fd_;
  pid_t pid_;
  std::string path_;
};

// Every process, as far as we may look at it, whose program file's base name equals name
// without regard to ASCII case ("zerivud" finds /opt/x/Zerivud). A process whose program
// path cannot be read (another user's, a kernel thread) is left out. The name is read after
// the pidfd is opened and the process is checked to be alive afterwards, so the name belongs
// to the process the handle refers to. Empty on any failure to read /proc.
ZPLAT_API std::vector<ProcessHandle> FindProcessesByName(std::string_view name);

}  // namespace zplat
