// Glimmer: the client UI library's message pre-translation, bound by name by the modules that
// offer it their messages.
#pragma once

#include <cstdint>

#include "platform/msgqueue.h"
#include "zv_export.h"

// Offers a message: nonzero when the library handled it. `value` comes from the caller's
// application object and is kept unread.
ZV_EXPORT int32_t GLIMMERA_PreTranslateMessage(zplat::Message* msg, intptr_t value);

// For tests: from now on, messages with this id are answered with `answer` (0 removes the
// rule); the last message offered and its value are kept.
ZV_EXPORT void GLIMMERA_SetAnswerForTesting(uint32_t message, int32_t answer);
// The number of messages offered so far, and the id and value of the last one.
ZV_EXPORT uint32_t GLIMMERA_OfferedForTesting(uint32_t* last_message, intptr_t* last_value);
