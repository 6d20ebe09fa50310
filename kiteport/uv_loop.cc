/*
 * Closes a loop's handles, then drains their callbacks; also builds names for log records.
 */
#include "kiteport/uv_loop.h"

namespace kiteport {

int KTP_CloseLoop(uv_loop_t* loop) {
  uv_walk(
      loop,
      [](uv_handle_t* h, void*) {
        // libuv asserts on a second uv_close.
        if (uv_is_closing(h)) return;
        if (h->type == UV_PREPARE && h->data != nullptr)
          static_cast<KtpLoopCloser*>(h->data)->OnLoopClosing();
        else
          uv_close(h, nullptr);
      },
      nullptr);
  // Handles still closing would make uv_loop_close return UV_EBUSY.
  while (uv_run(loop, UV_RUN_DEFAULT) != 0) {
  }
  return uv_loop_close(loop);
}

// UDPSender, UDPClient and Send2 give "UDPSender<class UDPClient>::Send2".
std::string KTP_WrapperFunction(const char* wrapper, const char* owner, const char* member) {
  return std::string(wrapper) + "<class " + owner + ">::" + member;
}

}  // namespace kiteport
