/*
 * Path tests, folder creation and deletion, and a free-space check for the setup program. Deletion
 * works on open descriptors: DeleteDirectoryTree opens the top folder, EmptyFolder lists it
 * through ListNames and calls itself for each real subfolder, and each folder is removed once its
 * contents have been handled. Paths are converted to UTF-8 before they reach the system.
 */
#include "installer/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "installer/product.h"
#include "platform/disk_space.h"
#include "platform/known_folders.h"
#include "platform/utf.h"

namespace installer {
namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }
bool IsTrailingJunk(char16_t c) { return IsSeparator(c) || c == u' ' || (c >= u'\t' && c <= u'\r'); }
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// The names in an open folder, "." and ".." left out; false when it cannot be listed.
bool ListNames(int dirfd, std::vector<std::string>* names) {
  // fdopendir takes over its descriptor and closedir closes it, so a duplicate is handed in and
  // the caller's stays open for the *at calls. The two share one read position: a second listing
  // through the same dirfd would start where this one ended.
  const int fd = ::dup(dirfd);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n(e->d_name);
    if (n != "." && n != "..") names->emplace_back(n);
  }
  ::closedir(dir);
  return true;
}

// Removes everything inside an open folder, descending only into real folders.
bool EmptyFolder(int dirfd) {
  // The names are collected first, so entries are not removed while the folder is being read.
  std::vector<std::string> names;
  if (!ListNames(dirfd, &names)) return false;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The stat does not follow links, so a link to a folder lands here and only the link is
    // unlinked.
    if (!S_ISDIR(st.st_mode)) {
      ::unlinkat(dirfd, name.c_str(), 0);
      continue;
    }
    // O_NOFOLLOW: a folder swapped for a link since the stat is not entered.
    const int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      EmptyFolder(sub);
      ::close(sub);
    }
    ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
  }
  // true means only that the folder could be listed. An entry that could not be removed shows up
  // later, when removing the parent fails because it is not empty.
  return true;
}

}  // namespace

std::u16string LastPathComponent(std::u16string_view path) {
  while (!path.empty() && IsTrailingJunk(path.back())) path.remove_suffix(1);
  // "/opt/Zerivud/ " is trimmed to "/opt/Zerivud" and gives "Zerivud"; "/" gives an empty text.
  size_t at = path.size();
  while (at > 0 && !IsSeparator(path[at - 1])) --at;
  return std::u16string(path.substr(at));
}

bool IsProductFolder(std::u16string_view path) {
  const std::u16string last = LastPathComponent(path);
  if (last.size() != kProductFolder.size()) return false;
  for (size_t i = 0; i < last.size(); ++i)
    if (Lower(last[i]) != Lower(kProductFolder[i])) return false;
  return true;
}

bool IsDirectory(std::u16string_view path) {
  struct stat st {};
  return !path.empty() && ::stat(zplat::Utf16ToUtf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteDirectoryTree(std::u16string_view folder) {
  // The slashes must go before lstat: with "link/" the system would follow the link and report the
  // folder behind it.
  std::string path = zplat::Utf16ToUtf8(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return ::unlink(path.c_str()) == 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool listed = EmptyFolder(fd);
  ::close(fd);
  return listed && ::rmdir(path.c_str()) == 0;
}

bool CreateDirectoryTree(std::u16string_view path) {
  if (path.empty()) return false;
  return zplat::MakeFolderTree(zplat::Utf16ToUtf8(path));
}

std::u16string GetCommonDataFolder() {
  // An empty result tells only that the common folder is unknown. Creation is not checked here, so
  // callers learn of a failure when they use the path.
  const std::string common = zplat::KnownFolderPath(zplat::KnownFolder::kCommonAppData);
  if (common.empty()) return {};
  const std::string folder = common + "/" + zplat::Utf16ToUtf8(kProductFolder);
  zplat::MakeFolderTree(folder);
  return zplat::Utf8ToUtf16(folder);
}

bool HasFreeSpace(std::u16string_view folder, uint64_t required) {
  if (folder.empty()) return false;
  uint64_t free = 0;
  // Strictly more is needed: with 100 bytes free, a request for 100 is refused.
  return zplat::FreeBytesForCaller(zplat::Utf16ToUtf8(folder), &free) && free > required;
}

}  // namespace installer
