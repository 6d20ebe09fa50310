// Test helpers: whole reads and writes on a blocking socket.
#pragma once

#include <string>

#include "platform/socket.h"

namespace vtest {

// Up to n bytes, waiting up to a minute for them; fewer at the end of the stream.
inline std::string Read(int fd, size_t n) {
  std::string s(n, '\0');
  s.resize(zplat::RecvExact(fd, s.data(), n, 60000));
  return s;
}
inline std::string ReadN(int fd, size_t n) { return Read(fd, n); }
inline bool Write(int fd, const std::string& s) { return zplat::SendAll(fd, s.data(), s.size()); }
// Everything until the other end closes.
inline std::string Drain(int fd) {
  std::string all;
  char b[512];
  for (ssize_t n; (n = zplat::RecvSome(fd, b, sizeof b)) > 0;) all.append(b, static_cast<size_t>(n));
  return all;
}

}  // namespace vtest
