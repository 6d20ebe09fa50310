// Starting programs: an argv through posix_spawn, never a shell.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/api.h"

namespace zplat {

struct SpawnOptions {
  bool newSession = false;   // detach from the terminal's session (setsid)
  std::string workingDir;    // empty: inherit
};

// argv[0] is passed as given; path is the program file. The child starts with every signal at
// its default disposition and none blocked. Returns the pid, or -errno (a working folder that
// cannot be entered included).
ZPLAT_API pid_t SpawnProcess(const std::string& path, const std::vector<std::string>& argv,
                             const SpawnOptions& options = {});
// Waits for a child; returns its exit status (0..255), 128+signal, or -1.
ZPLAT_API int WaitProcess(pid_t pid);

}  // namespace zplat
