// One temporary folder per test: made under $TMPDIR (else /tmp) and removed with everything in
// it when the holder goes, unless the test asked to keep it.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace zvtest {

class TempDir {
 public:
  explicit TempDir(const std::string& stem = "zvtest") {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    if (keep_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // A path inside the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Leaves the folder in place (a failed case's logs) and says where it is.
  void Keep() {
    keep_ = true;
    std::fprintf(stderr, "kept %s\n", path_.c_str());
  }

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace zvtest

namespace zvtest {

// Points ZERIVUD_SYSROOT at a fresh temporary folder while it lives, so that the registry,
// known folders and configuration files of a test never touch anything else.
class SysrootScope {
 public:
  SysrootScope() {
    const char* old = std::getenv("ZERIVUD_SYSROOT");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("ZERIVUD_SYSROOT", dir_.path().c_str(), 1);
  }
  ~SysrootScope() {
    if (had_) setenv("ZERIVUD_SYSROOT", old_.c_str(), 1);
    else unsetenv("ZERIVUD_SYSROOT");
  }
  SysrootScope(const SysrootScope&) = delete;
  SysrootScope& operator=(const SysrootScope&) = delete;
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_{"zvroot"};
  bool had_ = false;
  std::string old_;
};

}  // namespace zvtest
