// Test helper: a fresh folder below TMPDIR (or /tmp), removed with everything in it when the
// object goes away; symbolic links inside are removed, never followed. SysrootScope also points
// ZERIVUD_SYSROOT at such a folder for the test's lifetime.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace zvtest {

class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zvtest-XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty())
      nftw(path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class SysrootScope {
 public:
  SysrootScope() {
    const char* old = getenv("ZERIVUD_SYSROOT");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("ZERIVUD_SYSROOT", dir_.path().c_str(), 1);
  }
  ~SysrootScope() {
    if (had_) setenv("ZERIVUD_SYSROOT", old_.c_str(), 1);
    else unsetenv("ZERIVUD_SYSROOT");
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool had_ = false;
  std::string old_;
};

}  // namespace zvtest
