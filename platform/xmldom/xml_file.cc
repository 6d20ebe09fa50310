/*
 * Reads a regular file into a string under a size limit, and replaces a file by writing a
 * temporary one beside it and renaming that over it. The reader checks the opened descriptor, not
 * the path, so what it checks is what it reads. The writer removes its temporary file when a step
 * after creating it fails, which leaves the old file as it was. Both turn errno values into
 * HRESULT codes.
 */
#include "platform/xmldom/xml_file.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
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

HRESULT ReadWholeFile(const std::string& path, size_t maxBytes, std::string* data, std::string* reason) {
  // O_NONBLOCK lets the open of a pipe without a writer return at once, so that fstat below can
  // refuse it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved first, since building the reason string may change errno.
    const int e = errno;
    *reason = "The file could not be opened: " + std::string(std::strerror(e)) + ".";
    return FromErrno(e);
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *reason = "The path does not name a regular file.";
    return E_FAIL;
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    *reason = "The file is too large.";
    return E_FAIL;
  }
  data->clear();
  data->reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *reason = "The file could not be read: " + std::string(std::strerror(errno)) + ".";
      return FromErrno(errno);
    }
    if (n == 0) break;
    if (data->size() + static_cast<size_t>(n) > maxBytes) {  // it grew while being read
      *reason = "The file is too large.";
      return E_FAIL;
    }
    data->append(buf, static_cast<size_t>(n));
  }
  return S_OK;
}

HRESULT WriteFileReplacing(const std::string& given, const std::string& data) {
  if (given.empty()) return E_INVALIDARG;
  // Through a symbolic link, as writing the file in place would go: the link stays.
  std::string path = given;
  struct stat lst;
  if (lstat(given.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = realpath(given.c_str(), nullptr)) {
      path = real;
      std::free(real);
    }
  }
  uint64_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<uint64_t>(getpid());
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".%016" PRIx64 ".tmp", r);
  const std::string tmp = path + suffix;
  // O_EXCL refuses a name that already exists, so no other file or link is written through.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return FromErrno(errno);
  bool ok = true;
  // An existing file keeps its permissions.
  struct stat st;
  // open applies the umask to 0666, so the old mode, say 0640, is set explicitly on the new file.
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ok = fchmod(fd, st.st_mode & 07777) == 0;
  size_t done = 0;
  while (ok && done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  int err = ok ? 0 : errno;
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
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
