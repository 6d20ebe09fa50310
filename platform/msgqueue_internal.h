// What the window layer needs from the message queues, inside the platform library only.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/msgqueue.h"

namespace zplat::internal {

// Gives the calling thread its queue when it has none yet.
void EnsureQueue();
// Posts a message (window or thread) to a thread's queue; false when that thread has no queue.
bool PostToThread(ThreadId owner, const Message& msg);
// Runs `call` on the owner thread the next time it looks at its queue and waits for it; the
// waiting thread handles calls sent to itself meanwhile, so two threads sending to each other
// do not deadlock. Runs the call directly on the owner thread itself. False (result untouched)
// when the owner has no queue or ends before running it.
bool SendToThread(ThreadId owner, std::function<intptr_t()> call, intptr_t* result);
// Makes the owner look at its queue again (something it finds by polling has changed).
void WakeThread(ThreadId owner);
// Starts a timer on another thread's queue; 0 when that thread has no queue.
uintptr_t SetTimerOn(ThreadId owner, uint32_t elapseMs, TimerProc proc);

// Provided by the window layer.
bool TakePaintMessage(ThreadId self, Message* msg);
bool HasPaintMessage(ThreadId self);
void DispatchToWindow(const Message& msg);
void DropWindowsOf(ThreadId ended);

}  // namespace zplat::internal
