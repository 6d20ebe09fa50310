// The module's exported utilities: clock, heap, text conversion, file open and the local
// address list.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kiteport/kiteport.h"
#include "kiteport/ktp_log.h"
#include "platform/clock.h"
#include "platform/utf.h"

namespace kiteport {

namespace {

constexpr int32_t kIpv4 = 0x1;
constexpr int32_t kIpv6 = 0x10;
constexpr size_t kListTail = 10;  // zero bytes after the last address text

// fopen-style mode to open(2) flags; false for a mode the runtime library would refuse.
bool ParseMode(const char* mode, int* flags, bool* truncate, bool* read_only) {
  const bool plus = std::strchr(mode, '+') != nullptr;
  *truncate = false;
  *read_only = false;
  switch (mode[0]) {
    case 'r':
      *flags = plus ? O_RDWR : O_RDONLY;
      *read_only = !plus;
      return true;
    case 'w':
      *flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT;
      *truncate = true;
      return true;
    case 'a':
      *flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      return true;
    default:
      return false;
  }
}

std::string AddressText(const uv_interface_address_t& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.address.address4.sin_family == AF_INET) {
    const auto* b = reinterpret_cast<const uint8_t*>(&a.address.address4.sin_addr);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  } else if (uv_ip6_name(&a.address.address6, text, sizeof text) != 0) {
    text[0] = 0;
  }
  return text;
}

bool Selected(const uv_interface_address_t& a, int32_t flags) {
  const int family = a.address.address4.sin_family;
  return (family == AF_INET && (flags & kIpv4)) || (family == AF_INET6 && (flags & kIpv6));
}

}  // namespace

}  // namespace kiteport

using namespace kiteport;

ZV_EXPORT int64_t uv_gettime() { return zplat::WallMicros(); }

ZV_EXPORT void* ktp_malloc(int32_t size) {
  if (size < 0) return nullptr;
  return std::calloc(size > 0 ? static_cast<size_t>(size) : 1, 1);
}

ZV_EXPORT void ktp_free(void* block) { std::free(block); }

ZV_EXPORT char16_t* ktp_utf8_to_unicode(const char* text) {
  if (!text) return nullptr;
  const std::u16string wide = zplat::Utf8ToUtf16(text);
  auto* out = static_cast<char16_t*>(std::calloc(wide.size() + 1, sizeof(char16_t)));
  if (!out) return nullptr;
  std::memcpy(out, wide.data(), wide.size() * sizeof(char16_t));
  return out;
}

ZV_EXPORT char* ktp_unicode_to_utf8(const char16_t* text) {
  if (!text) return nullptr;
  const std::string narrow = zplat::Utf16ToUtf8(zplat::U16View(text));
  // One byte longer than the converted length with its terminator, as callers expect.
  auto* out = static_cast<char*>(std::calloc(narrow.size() + 2, 1));
  if (!out) return nullptr;
  std::memcpy(out, narrow.data(), narrow.size());
  return out;
}

// Linux paths are bytes, so the UTF-8 path is opened as given. The share rule becomes an
// advisory lock: shared for read-only opens, exclusive for every other, never waited for.
ZV_EXPORT FILE* ktp_oen_file(const char* path, const char* mode) {
  if (!path) {
    KTP_LOG("uvutil-win", "ktp_oen_file", kKtpCategory, "%s to unicode failed", "(null)");
    return nullptr;
  }
  if (!mode) {
    KTP_LOG("uvutil-win", "ktp_oen_file", kKtpCategory, "%s to unicode failed", "(null)");
    return nullptr;
  }
  int flags = 0;
  bool truncate = false;
  bool read_only = false;
  if (!ParseMode(mode, &flags, &truncate, &read_only)) return nullptr;
  // Non-blocking so that a FIFO cannot hold the caller in open(2); only regular files pass.
  const int fd = ::open(path, flags | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ::flock(fd, (read_only ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
      (truncate && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, mode);
  if (!f) ::close(fd);
  return f;
}

ZV_EXPORT char* KTP_get_local_ips(int32_t flags) {
  uv_interface_address_t* list = nullptr;
  int count = 0;
  if (uv_interface_addresses(&list, &count) != 0) return nullptr;
  std::vector<std::string> texts;
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (!Selected(list[i], flags)) continue;
    texts.push_back(AddressText(list[i]));
    total += texts.back().size() + 1;
  }
  uv_free_interface_addresses(list, count);
  if (total == 0) return nullptr;
  auto* out = static_cast<char*>(std::calloc(total + kListTail, 1));
  if (!out) return nullptr;
  char* at = out;
  for (const auto& t : texts) {
    std::memcpy(at, t.c_str(), t.size() + 1);
    at += t.size() + 1;
  }
  return out;
}
