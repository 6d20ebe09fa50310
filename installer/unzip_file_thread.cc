/*
 * Carries out one installation per Start on the worker thread and tells the window how far it has
 * come. The setters fill plain members before Start; Run then reads them without a lock, and only
 * current_file_ is shared under mu_ while the worker runs. Run hands the bytes from steps_.archive
 * to Extract, which drives a ZipArchive over them. A pass that returns has posted either
 * UM_INSTALL_FINISHED or UM_INSTALL_FAILED last. Neither Run nor Extract reads the keep-running
 * flag, so Stop waits until the pass is over.
 */
#include "installer/unzip_file_thread.h"

#include <errno.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "installer/channel_config.h"
#include "installer/client_processes.h"
#include "installer/components.h"
#include "installer/folders.h"
#include "installer/install_registry.h"
#include "installer/shortcuts.h"
#include "platform/report.h"
#include "platform/res/resources.h"
#include "platform/utf.h"
#include "platform/window.h"

namespace installer {
namespace {

// An image that cannot be opened gives an empty span, which Run reports as a failed installation.
std::span<const uint8_t> EmbeddedArchive() {
  zplat::res::ResourceSet set;
  if (!set.OpenModule(nullptr)) return {};
  // The bytes belong to the program's own image and stay valid after the set is gone.
  return set.Data(zplat::res::Id(kArchiveResourceType), zplat::res::Id(kArchiveResourceId));
}

}  // namespace

// Each step gets a default here, because the worker calls them without checking for an empty
// function.
CUnzipFileThread::CUnzipFileThread() {
  steps_.sleep = [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  steps_.kill_client_processes = [](std::u16string_view target) { KillClientProcesses(target); };
  steps_.archive = EmbeddedArchive;
}

// Run uses this object's members: the thread ends before any of them goes.
CUnzipFileThread::~CUnzipFileThread() { Stop(zplat::kInfinite); }

void CUnzipFileThread::SetTargetDir(std::u16string_view folder) {
  target_dir_ = folder;
  if (target_dir_.empty() || target_dir_.back() != u'/') target_dir_ += u'/';
}

// A null folder changes only the flag and keeps the folder set earlier. A folder of "/" is
// stripped to nothing, and Run then skips the removal.
void CUnzipFileThread::SetOldDir(const char16_t* folder, bool removeOldVersion) {
  remove_old_version_ = removeOldVersion;
  if (!folder) return;
  old_dir_ = zplat::U16View(folder);
  while (!old_dir_.empty() && (old_dir_.back() == u'/' || old_dir_.back() == u'\\')) old_dir_.pop_back();
}

void CUnzipFileThread::SetWindow(zplat::Hwnd window) { window_ = window; }

// Returns a copy made under the lock, since the worker may replace the name at any moment.
std::u16string CUnzipFileThread::GetCurrentFile() {
  zplat::MutexLock hold(&mu_);
  return current_file_;
}

// Empty members leave the present step in place, so a test can replace just one of them.
void CUnzipFileThread::SetSteps(Steps steps) {
  if (steps.sleep) steps_.sleep = std::move(steps.sleep);
  if (steps.kill_client_processes) steps_.kill_client_processes = std::move(steps.kill_client_processes);
  if (steps.archive) steps_.archive = std::move(steps.archive);
}

void CUnzipFileThread::Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  // A window that is gone no longer needs to hear: the post is dropped.
  zplat::PostMessage(window_, message, wParam, lParam);
}

// Any error but EEXIST is retried, a missing parent included. With 51 attempts there are 50 pauses
// of 100 ms, about 5 s, and none after the last failure.
bool CUnzipFileThread::CreateDir(const std::u16string& folder) {
  const std::string path = zplat::Utf16ToUtf8(folder);
  int failures = 0;
  for (;;) {
    if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return true;
    const int error = errno;
    if (++failures >= kCreateDirAttempts) {
      char text[64];
      std::snprintf(text, sizeof(text), "%d", error);
      zplat::DebugOutput("CUnzipFileThread::CreateDir fail dir:" + path + " dwerror:" + text);
      return false;
    }
    steps_.sleep(kCreateDirPauseMs);
  }
}

bool CUnzipFileThread::Run() {
  steps_.kill_client_processes(target_dir_);
  // Without an old folder there is nothing of an old version to remove.
  if (remove_old_version_ && !old_dir_.empty()) {
    // Components are unregistered while the old files are still there. The tree is deleted only if
    // IsProductFolder accepts it; otherwise the folder stays, though its components and shortcuts
    // have been dealt with.
    Post(UM_INSTALL_DELETE_OLD, 0, kDeleteOldProgress);
    UnregisterComponents(old_dir_);
    DeleteOldShortcuts();
    if (IsProductFolder(old_dir_)) DeleteDirectoryTree(old_dir_);
  }
  steps_.sleep(kSettleMs);
  CreateDir(target_dir_);  // the extraction makes missing folders itself

  const std::span<const uint8_t> archive = steps_.archive();
  // This value stands when there is no archive, so that case takes the same failure path as a bad
  // one.
  ZRESULT result = ZR_ARGS;
  if (!archive.empty()) {
    result = Extract(archive);
  } else {
    zplat::DebugOutput("CUnzipFileThread: the program carries no archive\n");
  }
  if (result != ZR_OK) {
    const std::string text = ZipResultText(result);
    if (!text.empty()) zplat::DebugOutput(text + "\n");
    Post(UM_INSTALL_FAILED, 0, 0);
    return false;
  }
  Post(UM_INSTALL_REGISTRY, 0, 0);
  // Without its program path and uninstall entry the client is not installed: that fails.
  if (!WriteInstallRegistry(target_dir_)) {
    zplat::DebugOutput("CUnzipFileThread: the registry entries could not be written\n");
    Post(UM_INSTALL_FAILED, 0, 0);
    return false;
  }
  Post(UM_INSTALL_COMPONENTS, 0, 0);
  RegisterComponents(target_dir_);
  WriteChannelConfig();
  Post(UM_INSTALL_FINISHED, 0, 0);
  return false;  // one pass per Start
}

// Stops at the first entry that fails; files written before it stay. The local ZipArchive closes
// itself on every return.
ZRESULT CUnzipFileThread::Extract(std::span<const uint8_t> archive) {
  ZipArchive zip;
  ZRESULT r = zip.Open(archive);
  if (r != ZR_OK) return r;
  if ((r = zip.SetBaseDir(target_dir_)) != ZR_OK) return r;
  ZipEntry entry;
  if ((r = zip.GetItem(-1, &entry)) != ZR_OK) return r;
  const int32_t count = entry.index;
  for (int32_t i = 0; i < count; ++i) {
    if ((r = zip.GetItem(i, &entry)) != ZR_OK) return r;
    if ((r = zip.UnzipItem(i)) != ZR_OK) return r;
    {
      // The name is stored before the progress message goes out, so a window that asks on
      // receiving it gets this entry or a later one.
      zplat::MutexLock hold(&mu_);
      current_file_ = entry.name;
    }
    // The index starts at 0: three entries post (3, 0), (3, 1) and (3, 2), so the last message
    // carries count - 1.
    Post(UM_INSTALL_PROGRESS, static_cast<uintptr_t>(count), i);
  }
  return ZR_OK;
}

}  // namespace installer
