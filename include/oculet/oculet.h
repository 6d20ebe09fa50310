// oculet: tells one window of the client which parts of the screen other windows repaint.
//
// setHook(target) starts watching the screen; every rectangle that is repainted is posted to the
// target window as a client message whose type is the atom "HOOK.MESSAGE.CODE" (format 32):
//   data.l[0] = left in the high 16 bits, top in the low 16 bits
//   data.l[1] = right in the high 16 bits, bottom in the low 16 bits
// in root-window coordinates, one message per rectangle; nothing waits for the receiver. The
// event goes to the client that created the target window.
//
// Watching runs on a thread of its own with its own X connection (the display named by DISPLAY).
// Three event sources stand in for the three hooks, installed in this order:
//   1. content changes of other clients' windows (the DAMAGE extension),
//   2. expose and structure events (map, move, resize) of the root and the top-level windows,
//   3. focus changes of the top-level windows.
// Both calls may come from any thread; they are serialised inside.
#pragma once

#include <cstdint>

#include "zv_export.h"

// Export ordinals, kept as documented constants: ELF binds by name.
enum : int {
  kSetHookOrdinal = 1,
  kUnsetHookOrdinal = 2,
};

// An X window id.
typedef uint32_t OculetWindow;

// Stores the target and installs the three sources, all attempted even when one fails.
// 1 when all three are installed; 0 otherwise (no display, or no DAMAGE extension), in which case
// the sources that did install stay installed until unsetHook. A second setHook replaces the
// installed sources with new ones and retargets every message.
ZV_EXPORT int32_t setHook(OculetWindow target);

// Removes the three sources in order, passing over one that setHook could not install, and stops
// at the first removal that fails. true when every installed source was removed: then watching
// has stopped, the X connection is closed and no further message is posted. false otherwise
// (nothing installed, or already removed).
ZV_EXPORT bool unsetHook(void);
