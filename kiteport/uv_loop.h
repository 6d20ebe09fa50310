// Ending a libuv loop: every handle closed, every close callback run (sends still queued on a
// closed UDP handle complete with UV_ECANCELED on the way), then uv_loop_close.
#pragma once

#include <uv.h>

#include <string>

namespace kiteport {

// The owner of a prepare handle whose data points to it (as KtpLoopCloser*): KTP_CloseLoop
// lets it finish what it deferred to that handle and close the handle itself.
class KtpLoopCloser {
 public:
  virtual void OnLoopClosing() = 0;

 protected:
  ~KtpLoopCloser() = default;
};

// Closes the handles still open on the loop (a wrapper should have closed its own already),
// runs the loop until nothing is left, and returns uv_loop_close's result (0 when clean).
// Call it on the thread that owns the loop, with the loop not running elsewhere.
int KTP_CloseLoop(uv_loop_t* loop);

// "Template<class Owner>::member", the function name of a wrapper's records.
std::string KTP_WrapperFunction(const char* wrapper, const char* owner, const char* member);

}  // namespace kiteport
