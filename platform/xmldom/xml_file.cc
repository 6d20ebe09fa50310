#include "platform/xmldom/xml_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zplat {
namespace {

HRESULT FromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return XML_E_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return XML_E_ACCESS_DENIED;
    default:
      return E_FAIL;
  }
}

}  // namespace

HRESULT OpenForReading(const std::string& path, int* fd, std::string* reason) {
  const int f = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f < 0) {
    const int e = errno;
    *reason = "The file could not be opened: " + std::string(std::strerror(e)) + ".";
    return FromErrno(e);
  }
  struct stat st;
  if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(f);
    *reason = "The path does not name a regular file.";
    return E_FAIL;
  }
  *fd = f;
  return S_OK;
}

int ReadSome(int fd, char* buf, int len) {
  for (;;) {
    const ssize_t n = read(fd, buf, static_cast<size_t>(len));
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

void CloseFd(int fd) {
  if (fd >= 0) close(fd);
}

HRESULT WriteFileReplacing(const std::string& path, const std::string& data) {
  if (path.empty()) return E_INVALIDARG;
  uint64_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<uint64_t>(getpid());
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(r));
  const std::string tmp = path + suffix;
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return FromErrno(errno);
  bool ok = true;
  // An existing file keeps its permissions.
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ok = fchmod(fd, st.st_mode & 07777) == 0;
  size_t done = 0;
  while (ok && done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  int err = ok ? 0 : errno;
  if (ok && fsync(fd) != 0) ok = false, err = errno;
  if (close(fd) != 0 && ok) ok = false, err = errno;
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    unlink(tmp.c_str());
    return err ? FromErrno(err) : E_FAIL;
  }
  return S_OK;
}

}  // namespace zplat
