// The stamp library: the current time in milliseconds, from the platform's wall clock so that
// tests that replace the clock see their own time here too.
#include "ledgerix.h"

#include "platform/clock.h"

int64_t LDXA_GetCurrentStamp() { return zplat::WallMillis(); }
