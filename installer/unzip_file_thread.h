// The setup program's worker: ends the client's programs, removes an old version when told to,
// unpacks the archive carried in the program's resources into the target folder, then writes
// the registry entries, registers the components and writes the channel file, reporting each
// stage to the main window by posted messages.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "installer/thread_base.h"
#include "installer/zip_reader.h"
#include "platform/msgqueue.h"
#include "platform/mutex.h"

namespace installer {

// Messages posted to the main window.
enum : uint32_t {
  UM_INSTALL_DELETE_OLD = zplat::kMsgUser + 2001,  // 0, progress (10)
  UM_INSTALL_PROGRESS = zplat::kMsgUser + 2002,    // entry count, entry index
  UM_INSTALL_REGISTRY = zplat::kMsgUser + 2003,
  UM_INSTALL_COMPONENTS = zplat::kMsgUser + 2004,
  UM_INSTALL_FINISHED = zplat::kMsgUser + 2005,
  UM_INSTALL_FAILED = zplat::kMsgUser + 2006,
};

// The archive in the program's resources.
inline constexpr char16_t kArchiveResourceType[] = u"ZIPRES";
inline constexpr int kArchiveResourceId = 115;
// Progress shown while the old version is removed.
inline constexpr intptr_t kDeleteOldProgress = 10;
// Gives the ended programs time to let go of their files before they are replaced.
inline constexpr uint32_t kSettleMs = 1000;
// Creating the target folder is retried for about 5 s (a drive that is still coming up).
inline constexpr int kCreateDirAttempts = 51;
inline constexpr uint32_t kCreateDirPauseMs = 100;

class CUnzipFileThread : public CThreadBase {
 public:
  // The outside steps the worker takes, replaceable in tests. The defaults are the real ones.
  struct Steps {
    std::function<void(uint32_t ms)> sleep;
    std::function<void(std::u16string_view target)> kill_client_processes;
    // The archive bytes; empty when the resource is missing, unreadable or empty.
    std::function<std::span<const uint8_t>()> archive;
  };

  CUnzipFileThread();
  ~CUnzipFileThread() override;

  // Stored with a trailing separator.
  void SetTargetDir(std::u16string_view folder);
  // Stores the flag; a folder, when given, without its trailing separators.
  void SetOldDir(const char16_t* folder, bool removeOldVersion);
  void SetWindow(zplat::Hwnd window);
  // The name of the entry extracted last.
  std::u16string GetCurrentFile();

  void SetSteps(Steps steps);

  // Tries to make the folder (one level) up to kCreateDirAttempts times; true when it exists.
  bool CreateDir(const std::u16string& folder);

 protected:
  bool Run() override;

 private:
  void Post(uint32_t message, uintptr_t wParam, intptr_t lParam);
  // Unpacks every entry; ZR_OK when all were written (the archive stays open until then).
  ZRESULT Extract(std::span<const uint8_t> archive);

  // Set by the window before Start; read by the worker after it (Start orders them).
  zplat::Hwnd window_ = 0;
  std::u16string target_dir_;
  std::u16string old_dir_;
  bool remove_old_version_ = false;
  Steps steps_;

  zplat::Mutex mu_;
  std::u16string current_file_ GUARDED_BY(mu_);
};

}  // namespace installer
