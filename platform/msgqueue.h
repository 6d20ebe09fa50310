// Per-thread message queues: posted messages, messages sent from other threads, thread timers
// and window messages (platform/window.h), delivered only while the owning thread pumps, as on
// the client where timers and windows ride on the message loop.
//
// Each queue has an eventfd that is readable whenever something may be waiting, so a thread can
// wait for its messages and for sockets or an X connection at once (MsgWaitForFds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/api.h"
#include "platform/sync.h"

namespace zplat {

using ThreadId = uint32_t;
using Hwnd = uintptr_t;  // a window handle (platform/window.h); 0 is none

enum : uint32_t {
  kMsgDestroy = 0x0002,
  kMsgPaint = 0x000F,
  kMsgClose = 0x0010,
  kMsgQuit = 0x0012,
  kMsgTimer = 0x0113,
  kMsgUser = 0x0400,
};

struct Message {
  uint32_t message = 0;
  uintptr_t wParam = 0;  // timer id for kMsgTimer
  intptr_t lParam = 0;
  uint32_t time = 0;     // tick when the message was taken
  Hwnd hwnd = 0;         // the window it is for; 0 for thread messages
};

using TimerProc = std::function<void(uintptr_t timerId, uint32_t tick)>;

// A small process-unique id of the calling thread (never 0).
ZPLAT_API ThreadId CurrentThreadId();

// Messages a thread's queue holds at most; a post beyond them fails until the owner takes some.
inline constexpr size_t kMaxPostedMessages = 10000;

// Posts to the queue of the given thread; false when no such thread has a queue or its queue
// is full. A thread's queue exists from its first call into this API until it ends.
ZPLAT_API bool PostThreadMessage(ThreadId thread, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Asks the calling thread's own loop to end, after the messages posted before; never refused.
ZPLAT_API void PostQuitMessage(int exitCode);

// Starts a timer on the calling thread's queue; proc runs from DispatchMessage on that thread
// every elapseMs. Returns a process-unique id (never 0).
ZPLAT_API uintptr_t SetThreadTimer(uint32_t elapseMs, TimerProc proc);
// Stops a timer from any thread; false when it does not exist.
ZPLAT_API bool KillThreadTimer(uintptr_t timerId);

// Takes the next message of the calling thread. Messages sent from other threads are handled
// first, inside the call (they never come back to the caller); then posted messages in order,
// then a window that needs painting (kMsgPaint), then a due timer. PeekMessage does not wait;
// GetMessage waits up to timeoutMs and returns false on time-out or for kMsgQuit (then msg
// holds it).
ZPLAT_API bool PeekMessage(Message* msg);
ZPLAT_API bool GetMessage(Message* msg, uint32_t timeoutMs = kInfinite);
// Waits until the calling thread has a message to take, or one of the descriptors is readable
// (or hung up), or the time runs out, handling sent messages meanwhile. Returns the lowest
// index of a readable descriptor, `count` when a message is ready, or kWaitTimeout.
ZPLAT_API int MsgWaitForFds(const int* fds, int count, uint32_t timeoutMs);
// Runs a timer's procedure or, for a window message, the window's procedure; other messages
// are left to the caller.
ZPLAT_API void DispatchMessage(const Message& msg);
// Dispatches every message that is ready now; returns how many.
ZPLAT_API int PumpPending();

}  // namespace zplat
