/*
 * Decides whether an installation may start and then runs the window to its end. The resources,
 * the skin control and the UI definition come first, because even a refusal needs the app for its
 * message box. Then come the installed version, a running client and the setup lock, and after
 * these the client's processes are ended. The lock is held until SetupMain returns, so it also
 * covers the worker that the window waits for.
 */
#include "installer/setup_main.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "installer/client_processes.h"
#include "installer/product.h"
#include "installer/registry_key.h"
#include "installer/setup_main_wnd.h"
#include "installer/skin_switch.h"
#include "installer/version.h"
#include "platform/instance_lock.h"
#include "platform/module.h"
#include "platform/report.h"
#include "platform/res/resources.h"
#include "platform/uikit/app.h"
#include "platform/uikit/msgbox.h"
#include "platform/utf.h"

namespace installer {
namespace {

constexpr std::u16string_view kUninstallKey =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zerivud";

// Shown (interactive) or logged (silent); the run ends with `code` when silent, else 0.
int Refuse(zui::App* app, bool silent, const char* text, int code) {
  const std::string caption = zplat::Utf16ToUtf8(kProductName);
  if (silent) {
    zplat::ReportError(caption, text);
    return code;
  }
  zui::MessageBox(app, 0, text, caption, zui::MB_OK);
  return kExitDone;
}

// kOpen and kClosed count as failed too, so a silent run returns 0 only when the finish page was
// reached.
int SilentExitCode(SetupOutcome outcome) {
  switch (outcome) {
    case SetupOutcome::kInstalled:
      return kExitDone;
    case SetupOutcome::kNoSpace:
      return kExitNoSpace;
    default:
      return kExitFailed;
  }
}

}  // namespace

int SetupMain(std::string_view commandLine, const SetupHooks& hooks) {
  // The setup program's own folder layout; a missing folder changes nothing.
  const std::string dir = zplat::ProgramDir();
  if (!dir.empty() && ::chdir((dir + "/../Installer").c_str()) != 0) {
  }
  const bool silent = commandLine.find(kSilentSwitch) != std::string_view::npos;
  const std::string caption = zplat::Utf16ToUtf8(kProductName);

  zplat::res::ResourceSet resources;
  std::string error;
  if (!resources.OpenModule(nullptr, &error)) {
    zplat::ReportError(caption, "the setup program's resources cannot be read: " + error);
    return silent ? kExitFailed : kExitDone;
  }
  zui::App app(&resources);
  CSkinSwitch::Register(&app);
  if (!app.LoadUiDef("UIDEF", "XML_INIT", &error)) {
    zplat::ReportError(caption, "the window's definition cannot be read: " + error);
    return silent ? kExitFailed : kExitDone;
  }
  app.SetMessageBoxTemplate("LAYOUT", "XML_MSGBOX");
  // With a hook no display is opened, even for an interactive run.
  if (hooks.prepare_app) {
    hooks.prepare_app(app);
  } else if (!silent && !app.OpenDisplay()) {
    // Nobody could see the window or answer it: the run would never end.
    zplat::ReportError(caption, "no display to show the setup window on (a silent run needs none: " +
                                    std::string(kSilentSwitch) + ")");
    return kExitNoDisplay;
  }

  std::u16string installed;
  CRegistryKey key;
  if (key.Open(zplat::RegRoot::kLocalMachine, kUninstallKey, false) &&
      key.Read(u"DisplayVersion", &installed) && CompareVersion(kDisplayVersion, installed) < 1) {
    return Refuse(&app, silent, "您机器安装的版本已经是最新版,请将其卸载后再继续安装.!", kExitNewerVersion);
  }
  key.Close();
  if (FindProcess(kClientProgram, false) > 0)
    return Refuse(&app, silent, "塔芙琳正在运行,请先退出塔芙琳再继续安装!", kExitClientRunning);
  // One setup at a time, decided before any program is ended: a second setup must not end the
  // first one's uninstaller.
  zplat::InstanceLock::Result locked;
  const std::unique_ptr<zplat::InstanceLock> lock = zplat::InstanceLock::Acquire(kSetupLockName, &locked);
  if (!lock) return Refuse(&app, silent, "安装程序已经在运行!", kExitSetupRunning);
  KillClientProcesses();

  int result;
  SetupOutcome outcome;
  {
    CSetupMainWnd window(&app);
    if (!window.Init(&error)) {
      zplat::ReportError(caption, "the main window cannot be built: " + error);
      return silent ? kExitFailed : kExitDone;
    }
    window.Create(0);
    window.set_quit_on_destroy(true);
    // This message fills in the default folder and gives the worker its window. SetSilent installs
    // at once, so it has to come after this and after the hook, which may still replace the
    // worker's steps.
    zplat::SendMessage(window.hwnd(), kMsgInitDialog, 0, 0);
    if (hooks.prepare_window) hooks.prepare_window(window);
    window.CenterOnScreen();
    window.SetSilent(silent);
    if (!silent && window.hwnd()) window.Show(true);
    // In a silent run OnInstall has already run inside SetSilent; the messages posted since then
    // are handled from here on.
    result = app.Run();
    outcome = window.outcome();
  }  // the window waits for its worker here
  return silent ? SilentExitCode(outcome) : result;
}

}  // namespace installer
