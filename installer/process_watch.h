// Watches a program that we started and posts a message to a window when it ends: the main
// window waits for the old version's uninstaller this way as well as for its message.
//
// Watch and Stop are called on the window's thread; the watching thread only posts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <thread>

#include "platform/window.h"

namespace installer {

class ProcessExitWatch {
 public:
  ProcessExitWatch() = default;
  ~ProcessExitWatch() { Stop(); }
  ProcessExitWatch(const ProcessExitWatch&) = delete;
  ProcessExitWatch& operator=(const ProcessExitWatch&) = delete;

  // Starts watching pid, a child of this process: when it ends it is reaped and `message`
  // (wParam and lParam 0) is posted to window. A running watch is stopped first. false when
  // the process cannot be held (it is then not watched).
  [[nodiscard]] bool Watch(pid_t pid, zplat::Hwnd window, uint32_t message);
  // Ends the watch without posting; the process is left as it is.
  void Stop();

 private:
  void Loop(int pidfd, int wake, pid_t pid, zplat::Hwnd window, uint32_t message);

  std::thread thread_;
  int wake_ = -1;  // eventfd that ends the watch; owned by this object
};

}  // namespace installer
