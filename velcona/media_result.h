// The result of a media operation that its receiver does not handle: the router then offers it
// to the next receiver, and the client gets it back when nobody took it.
#pragma once

#include <cstdint>

namespace velcona {

constexpr int32_t kNotHandled = 100;

}  // namespace velcona
