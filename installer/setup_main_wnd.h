// The setup program's main window: the start page (install button, folder row, agreement and
// custom-mode checks), the progress page fed by the extraction worker's posted messages, the
// finish page and the agreement page, on the window kit's host window built from the layout
// "LAYOUT:XML_MAINWND". With silent set it is never shown and installs at once.
//
// Everything here runs on the thread that created the window; the worker and the watch of the
// old uninstaller talk to it only by posted messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "installer/process_watch.h"
#include "installer/unzip_file_thread.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/host.h"

class CSkinSwitch;

namespace installer {

// Sent by the old version's uninstaller, from another program, once it has removed that version.
inline constexpr uint32_t UM_UNINSTALL_DONE = zplat::kMsgUser + 3000;
// Posted by the watch when the uninstaller that this window started has ended.
inline constexpr uint32_t UM_UNINSTALLER_EXITED = zplat::kMsgUser + 3001;
inline constexpr uint32_t kMsgInitDialog = 0x0110;

// The property by which the old uninstaller finds the window (on its X window as well).
inline constexpr char kInstallProp[] = "install_prop";
inline constexpr intptr_t kInstallPropValue = 100;

// Room the client needs, checked before anything is written.
inline constexpr uint64_t kRequiredFreeBytes = 209715200;  // 200 MiB
// Versions above this one come with an uninstaller that tells us when it is done.
inline constexpr std::u16string_view kUninstallerMinVersion = u"7.3.0.0";
// How long the installation waits for the old uninstaller before it goes on: removing an old
// installation takes seconds; an uninstaller that neither reports nor ends within two minutes
// has hung, and the worker then removes the old version itself.
inline constexpr uint32_t kUninstallWaitMs = 120000;
inline constexpr uintptr_t kUninstallWaitTimerId = 36001;

// How a run of the window ended, for the exit code of a silent run.
enum class SetupOutcome {
  kOpen,       // the window has not ended yet
  kInstalled,  // the finish page was reached
  kNoSpace,    // the folder's file system has too little room
  kFailed,     // the worker failed or could not be started
  kClosed,     // the user closed the window before the installation finished
};

class CSetupMainWnd : public zui::HostWnd {
 public:
  explicit CSetupMainWnd(zui::App* app);
  ~CSetupMainWnd() override;

  // Builds the control tree from the layout and binds the events; false with *error when the
  // layout cannot be built or lacks a control the window needs.
  [[nodiscard]] bool Init(std::string* error);
  // Silent: the window stays hidden, installs at once and never asks anyone.
  void SetSilent(bool silent);
  bool silent() const { return silent_; }
  SetupOutcome outcome() const { return outcome_; }

  // The folder of an installed client (with its trailing separator), empty when none.
  const std::u16string& old_folder() const { return old_folder_; }
  bool old_install_found() const { return old_install_found_; }
  bool waiting_for_uninstaller() const { return waiting_for_uninstaller_; }
  // The client program's path in the chosen folder.
  std::u16string GetExePath() const;

  // The worker, for tests that replace its outside steps.
  CUnzipFileThread& worker_ForTesting() { return worker_; }

 protected:
  intptr_t WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

 private:
  intptr_t OnInitDialog();
  void LoadDefaultFolder();
  void OnBrowseFolder();
  void OnCustomInstall();
  void OnInstall();
  void OnUninstallDone();
  void OnInstallFinished();
  void OnFinish();
  void OnInstallFailed();
  void OnClose();
  void OnSysCommand(uintptr_t command);
  void CloseWindow();
  void BindEvents();
  // Ends the wait for the old uninstaller, once, however it ended.
  void EndUninstallerWait();
  void StartWorker(bool removeOldVersion);
  std::u16string FolderText() const;
  void SetFolderText(std::u16string_view folder);
  void SetStatus(std::u16string_view text);

  CUnzipFileThread worker_;
  ProcessExitWatch uninstaller_watch_;
  std::u16string old_folder_;
  bool old_install_found_ = false;
  bool silent_ = false;
  bool waiting_for_uninstaller_ = false;
  SetupOutcome outcome_ = SetupOutcome::kOpen;

  zui::TabCtrl* tab_main_ = nullptr;
  zui::Progress* progInstall_ = nullptr;
  zui::Control* textStateInfo_ = nullptr;
  zui::Edit* editInstallPath_ = nullptr;
  zui::CheckBox* checkAcceptProtocol_ = nullptr;
  zui::Control* btn_close_ = nullptr;
  zui::Control* btnInstall_ = nullptr;
  ::CSkinSwitch* skinswitchMain_ = nullptr;
  zui::Control* mainLayout_ = nullptr;
};

}  // namespace installer
