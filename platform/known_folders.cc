/*
 * Builds folder paths below the system root and creates them level by level on request;
 * KnownFolderPath hands a path out only after MakeFolderTree has confirmed that it is a folder.
 */
#include "platform/known_folders.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/paths.h"

namespace zplat {
namespace {

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool MakeFolderTree(const std::string& path) {
  if (path.empty()) return false;
  if (IsFolder(path)) return true;
  // Searching from 1 skips the leading slash: "/a/b" makes "/a" here and "/a/b" after the loop.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  // mkdir also gives EEXIST for a plain file, so the path is checked once more.
  return IsFolder(path);
}

std::string KnownFolderPath(KnownFolder folder) {
  std::string path = SystemRoot();
  if (path.empty()) return path;  // no system root: no folder
  switch (folder) {
    case KnownFolder::kCommonDesktop:
      path += "/Users/Public/Desktop";
      break;
    case KnownFolder::kCommonPrograms:
      path += "/ProgramData/Microsoft/Windows/Start Menu/Programs";
      break;
    case KnownFolder::kCommonAppData:
      path += "/ProgramData";
      break;
    case KnownFolder::kProgramFiles:
      path += "/Program Files";
      break;
  }
  return MakeFolderTree(path) ? path : std::string();
}

}  // namespace zplat
