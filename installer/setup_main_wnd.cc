/*
 * Drives an installation as a chain of window messages. OnInstall settles the folder and checks
 * the space, then either starts the old version's uninstaller and waits, or starts the worker at
 * once. The wait ends by message, process exit or timer, and all three lead to OnUninstallDone,
 * which starts the worker. The worker's messages feed the progress page and end in
 * OnInstallFinished or OnInstallFailed. kMsgInitDialog has to be handled before an installation
 * starts, since it sets the default folder and the worker's window. outcome_ records how the run
 * ended.
 */
#include "installer/setup_main_wnd.h"

#include <sys/stat.h>

#include <string>

#include "installer/folders.h"
#include "installer/install_registry.h"
#include "installer/product.h"
#include "installer/registry_key.h"
#include "installer/shortcuts.h"
#include "installer/skin_switch.h"
#include "installer/version.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/report.h"
#include "platform/uikit/folder.h"
#include "platform/uikit/msgbox.h"
#include "platform/uikit/xwindow.h"
#include "platform/utf.h"

namespace installer {
namespace {

constexpr std::u16string_view kAppPathsKey =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Zerivud.exe";
constexpr std::u16string_view kUninstallKey =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zerivud";
constexpr std::u16string_view kCurrentVersionKey = u"Software\\Microsoft\\Windows\\CurrentVersion";

// Tab indexes, which OnClose compares with the current page: they have to follow the order of the
// pages in the layout.
constexpr int kPageInstallState = 1, kPageFinished = 2;

std::string U8(std::u16string_view s) { return zplat::Utf16ToUtf8(s); }
std::u16string U16(std::string_view s) { return zplat::Utf8ToUtf16(s); }

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// Trailing backslashes, then trailing slashes, dropped.
std::u16string WithoutTrailingSeparators(std::u16string path) {
  while (!path.empty() && path.back() == u'\\') path.pop_back();
  while (!path.empty() && path.back() == u'/') path.pop_back();
  return path;
}

// The chosen folder, or the product's folder below it.
std::u16string InstallFolderFor(std::u16string_view chosen) {
  // OnInstall applies this to a path that OnBrowseFolder may already have extended, so a product
  // folder has to come back unchanged or the name would be appended twice.
  if (IsProductFolder(chosen)) return std::u16string(chosen);
  // /opt/ gives /opt/Zerivud; the root / is first cut to nothing and gives /Zerivud.
  return WithoutTrailingSeparators(std::u16string(chosen)) + u"/" + std::u16string(kProductFolder);
}

std::u16string Trim(std::u16string_view s) {
  auto space = [](char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
  };
  // The second loop stops at b, so a text of blanks alone gives an empty string instead of running
  // e below b.
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::u16string(s.substr(b, e - b));
}

bool ReadValue(zplat::RegRoot root, std::u16string_view key, std::u16string_view name, std::u16string* text) {
  CRegistryKey k;
  // Looking creates no key. A missing key and a missing value look the same to the caller, and
  // *text keeps what it held.
  return k.Open(root, key, false) && k.Read(name, text);
}

bool IsFile(const std::u16string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts; a folder does not.
  return ::stat(U8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

CSetupMainWnd::CSetupMainWnd(zui::App* app) : HostWnd(app) {}

// The worker and the watch post to this window: both end before the window's parts go.
CSetupMainWnd::~CSetupMainWnd() {
  uninstaller_watch_.Stop();
  worker_.Stop(zplat::kInfinite);
}

bool CSetupMainWnd::Init(std::string* error) {
  if (!LoadLayout("LAYOUT:XML_MAINWND", error)) return false;
  tab_main_ = FindChildAs<zui::TabCtrl>("tab_main");
  progInstall_ = FindChildAs<zui::Progress>("progInstall");
  textStateInfo_ = FindChild("textStateInfo");
  editInstallPath_ = FindChildAs<zui::Edit>("editInstallPath");
  checkAcceptProtocol_ = FindChildAs<zui::CheckBox>("checkAcceptProtocol");
  btn_close_ = FindChild("btn_close");
  btnInstall_ = FindChild("btnInstall");
  skinswitchMain_ = FindChildAs<CSkinSwitch>("skinswitchMain");
  mainLayout_ = FindChild("mainLayout");
  // These are looked up again by name where they are used, with no null test there, so a layout
  // that lacks one has to fail here.
  for (const char* name : {"wndIntallParams", "wndInstallPath", "checkCustomInstall", "checkRunMainExe",
                           "checkStartWithSystem", "btnFinished", "btnProtocolOK"}) {
    if (!FindChild(name)) {
      if (error) *error = std::string("layout: no control ") + name;
      return false;
    }
  }
  if (!tab_main_ || !progInstall_ || !textStateInfo_ || !editInstallPath_ || !checkAcceptProtocol_ ||
      !btn_close_ || !btnInstall_ || !skinswitchMain_ || !mainLayout_) {
    if (error) *error = "layout: a control of the main window is missing or of the wrong kind";
    return false;
  }
  BindEvents();
  // This message comes from another program; the watch and the worker post from within this
  // process.
  AcceptOutsideMessage(UM_UNINSTALL_DONE);
  return true;
}

void CSetupMainWnd::BindEvents() {
  using zui::EventKind;
  auto on = [this](const char* name, std::function<void()> f) {
    Subscribe(EventKind::kClick, name, [f = std::move(f)](zui::Control&) { f(); });
  };
  on("btn_close", [this] { OnClose(); });
  on("btn_min", [this] { zplat::SendMessage(hwnd(), zui::kMsgSysCommand, zui::kScMinimize, 0); });
  on("btnSelPath", [this] { OnBrowseFolder(); });
  on("btnInstall", [this] { OnInstall(); });
  on("btnFinished", [this] { OnFinish(); });
  on("checkCustomInstall", [this] { OnCustomInstall(); });
  on("btnProtocolOK", [this] { tab_main_->SetCurSel(std::string_view("tabPageMain")); });
  on("btnReadProtocol", [this] {
    tab_main_->SetCurSel(std::string_view("tabPageProtocol"));
    SetFocus(FindChild("btnProtocolOK"));
  });
  on("checkAcceptProtocol", [this] {
    // The button's state carries the agreement: OnInstall does not read the check box, and a
    // silent run calls it directly.
    btnInstall_->SetEnabled(checkAcceptProtocol_->IsChecked());
    SetFocus(btnInstall_);
  });
}

intptr_t CSetupMainWnd::WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  switch (message) {
    case zplat::kMsgClose:
      OnClose();
      return 0;
    case kMsgInitDialog:
      return OnInitDialog();
    case zui::kMsgSysCommand:
      // Maximise is swallowed here, since OnSysCommand acts on close alone. Other commands, such
      // as the minimise that btn_min sends, go on to the base window.
      if (wParam == zui::kScClose || wParam == zui::kScMaximize) {
        OnSysCommand(wParam);
        return 0;
      }
      break;
    case UM_INSTALL_DELETE_OLD:
      SetStatus(u"正在删除旧版本...");
      // Here lParam is the bar's value itself, not an index as in UM_INSTALL_PROGRESS.
      progInstall_->SetValue(static_cast<int32_t>(lParam));
      return 0;
    case UM_INSTALL_PROGRESS: {
      SetStatus(u"正在输出.." + worker_.GetCurrentFile());
      // A count of 0 is never posted; it would give no share.
      if (wParam != 0) {
        // lParam is a zero-based index and wParam the count: index 49 of 200 gives 50 / 200 * 100
        // = 25, and the last index, 199, gives 100.
        const double share = (static_cast<double>(lParam) + 1) / static_cast<double>(wParam) * 100;
        // The range is tested before the cast, because converting a double that does not fit into
        // int32_t is undefined.
        progInstall_->SetValue(share >= 0 && share <= 100 ? static_cast<int32_t>(share)
                               : share < 0                ? 0
                                                          : 100);
      }
      return 0;
    }
    case UM_INSTALL_REGISTRY:
      SetStatus(u"正在更新注册表...");
      return 0;
    case UM_INSTALL_COMPONENTS:
      SetStatus(u"正在注册组件...");
      return 0;
    case UM_INSTALL_FINISHED:
      OnInstallFinished();
      return 0;
    case UM_INSTALL_FAILED:
      OnInstallFailed();
      return 0;
    case UM_UNINSTALL_DONE:
    case UM_UNINSTALLER_EXITED:
      // Only the wait that this run started ends this way, and only once: a late or repeated
      // message must not start a second installation.
      if (waiting_for_uninstaller_) OnUninstallDone();
      return 0;
    case zplat::kMsgTimer:
      if (wParam == kUninstallWaitTimerId) {
        zplat::KillTimer(hwnd(), kUninstallWaitTimerId);
        // The flag is tested as well, so a timer message handled after the wait has ended starts
        // nothing.
        if (waiting_for_uninstaller_) {
          zplat::ReportError(U8(kProductName),
                             "the old version's uninstaller did not report; going on without it");
          OnUninstallDone();
        }
        return 0;
      }
      break;
    default:
      break;
  }
  return HostWnd::WindowProc(message, wParam, lParam);
}

intptr_t CSetupMainWnd::OnInitDialog() {
  zplat::SetProp(hwnd(), kInstallProp, kInstallPropValue);
  if (xwindow()) xwindow()->SetCardinalProperty(kInstallProp, kInstallPropValue);
  LoadDefaultFolder();
  worker_.SetWindow(hwnd());
  SetFocus(btnInstall_);
  return 0;
}

void CSetupMainWnd::LoadDefaultFolder() {
  using zplat::RegRoot;
  std::u16string folder;
  std::u16string exe;
  if (ReadValue(RegRoot::kLocalMachine, kAppPathsKey, u"", &exe)) {
    // The installed client's folder, always with its separator (the stored path may lack one).
    size_t cut = exe.size();
    while (cut > 0 && !IsSeparator(exe[cut - 1])) --cut;
    // /opt/Zerivud/Zerivud.exe gives /opt/Zerivud/; a value without a separator is taken whole as
    // the folder.
    folder = cut > 0 ? exe.substr(0, cut) : exe + u"/";
    old_folder_ = folder;
    // The registry value alone decides this. Whether the uninstaller is really in that folder is
    // tested later, in OnInstall.
    old_install_found_ = true;
  } else {
    std::u16string program_files;
    // This platform keeps no such value unless someone set it: its program-files folder stands in.
    if (!ReadValue(RegRoot::kLocalMachine, kCurrentVersionKey, u"ProgramFilesDir", &program_files))
      program_files = U16(zplat::KnownFolderPath(zplat::KnownFolder::kProgramFiles));
    if (!program_files.empty())
      folder = WithoutTrailingSeparators(program_files) + u"/" + std::u16string(kProductFolder);
  }
  SetFolderText(folder);
}

void CSetupMainWnd::OnBrowseFolder() {
  const std::optional<std::string> chosen =
      zui::ChooseFolder(app(), hwnd(), "选择安装路径", U8(FolderText()));
  if (!chosen) return;
  SetFolderText(InstallFolderFor(WithoutTrailingSeparators(U16(*chosen))));
}

void CSetupMainWnd::OnCustomInstall() {
  const bool on = FindChildAs<zui::CheckBox>("checkCustomInstall")->IsChecked();
  // The pane's offset and the window's height change by the same 38 (170 - 132 and 446 - 408), so
  // one cannot be changed without the other.
  FindChild("wndIntallParams")->SetAttribute("pos", on ? "0,-170,-0,-0" : "0,-132,-0,-0");
  FindChild("wndInstallPath")->SetVisible(on);
  // Set before Resize, so that the old minimum height of 446 cannot stand in the way of shrinking
  // to 408.
  SetAttribute("minsize", on ? "648,446" : "648,408");
  Resize(648, on ? 446 : 408);
}

void CSetupMainWnd::OnInstall() {
  const std::u16string folder = InstallFolderFor(Trim(FolderText()));
  // The settled folder goes back into the edit because StartWorker, GetExePath and
  // OnInstallFinished read it from there; no other member holds the target.
  SetFolderText(folder);
  // Checked before the page changes, so an interactive user is still on the start page and can
  // choose another folder.
  if (!HasFreeSpace(folder, kRequiredFreeBytes)) {
    if (!silent_) {
      zui::MessageBox(app(), hwnd(), "无法在此路径安装, 可用空间不足!", "提示", zui::MB_OK);
      return;
    }
    // Nobody can pick another folder: the silent run ends here.
    zplat::ReportError(U8(kProductName), "not enough free space to install in " + U8(folder));
    outcome_ = SetupOutcome::kNoSpace;
    CloseWindow();
    return;
  }
  // While this button is disabled OnSysCommand refuses the frame's close as well;
  // OnInstallFinished and OnInstallFailed enable it again.
  btn_close_->SetEnabled(false);
  mainLayout_->SetSkin("bgShow1");
  SetAttribute("minsize", "648,408");
  Resize(648, 408);
  tab_main_->SetCurSel(kPageInstallState);
  skinswitchMain_->SetSkin("bgShow");
  skinswitchMain_->StartSwitching();

  if (old_install_found_) {
    std::u16string version;
    const std::u16string uninstaller = old_folder_ + ClientFileName(kUninstaller);
    if (ReadValue(zplat::RegRoot::kLocalMachine, kUninstallKey, u"DisplayVersion", &version) &&
        CompareVersion(version, kUninstallerMinVersion) > 0 && IsFile(uninstaller)) {
      SetStatus(u"正在删除旧版本...");
      progInstall_->SetValue(static_cast<int32_t>(kDeleteOldProgress));
      const std::string path = U8(uninstaller);
      const pid_t pid = zplat::SpawnProcess(path, {path, "-uninstall_slience"});
      // A failed start is no error here: control falls through to the worker, as if there were no
      // uninstaller.
      if (pid > 0) {
        waiting_for_uninstaller_ = true;
        // Its message, its end or the time limit ends the wait, whichever comes first.
        if (!uninstaller_watch_.Watch(pid, hwnd(), UM_UNINSTALLER_EXITED))
          zplat::DebugOutput("CSetupMainWnd: the old uninstaller cannot be watched; waiting for its message");
        // Set whether or not the watch holds the process, so a hanging uninstaller delays the
        // installation by about 120000 ms and no longer.
        zplat::SetTimer(hwnd(), kUninstallWaitTimerId, kUninstallWaitMs);
        return;
      }
    }
  }
  StartWorker(true);
}

void CSetupMainWnd::EndUninstallerWait() {
  // Clearing the flag disarms the signals still to come: an uninstaller that reports and then
  // exits can cause two messages, and the second finds the flag down.
  waiting_for_uninstaller_ = false;
  zplat::KillTimer(hwnd(), kUninstallWaitTimerId);
  uninstaller_watch_.Stop();
}

void CSetupMainWnd::OnUninstallDone() {
  EndUninstallerWait();
  StartWorker(false);
}

void CSetupMainWnd::StartWorker(bool removeOldVersion) {
  worker_.SetTargetDir(FolderText());
  // The pointer leads into old_folder_, which LoadDefaultFolder alone changes; the destructor
  // stops the worker before that string is destroyed.
  worker_.SetOldDir(old_folder_.empty() ? nullptr : old_folder_.c_str(), removeOldVersion);
  if (!worker_.Start()) {
    zplat::ReportError(U8(kProductName), "the installation worker could not be started");
    // Called directly, not posted, so the window may be destroyed when StartWorker returns; its
    // callers do nothing more with it.
    OnInstallFailed();
  }
}

std::u16string CSetupMainWnd::GetExePath() const {
  std::u16string path = FolderText();
  // The folder can come with a separator, as from the App Paths value, or without one, as from
  // InstallFolderFor.
  if (!path.empty() && !IsSeparator(path.back())) path += u'/';
  return path + ClientFileName(kClientProgram);
}

void CSetupMainWnd::OnInstallFinished() {
  skinswitchMain_->SetSkin("nullSkin");
  skinswitchMain_->StopSwitching();
  btn_close_->SetEnabled(true);
  mainLayout_->SetSkin("bg_install_success");
  tab_main_->SetCurSel(kPageFinished);
  SetFocus(FindChild("btnFinished"));

  const std::u16string folder = FolderText();
  const std::u16string exe = GetExePath();
  auto in_folder = [&](std::u16string_view name) { return folder + u"/" + std::u16string(name); };
  const std::u16string name(kProductName);
  const std::u16string desktop = U16(zplat::KnownFolderPath(zplat::KnownFolder::kCommonDesktop));
  const std::u16string programs =
      U16(zplat::KnownFolderPath(zplat::KnownFolder::kCommonPrograms)) + u"/" + name;
  // The results of this and of the shortcut calls are not used: outcome_ becomes kInstalled below
  // in either case.
  CreateDirectoryTree(programs);
  CreateShortcut(exe, desktop + u"/" + name + u".lnk", folder, name, in_folder(u"setup_logo.ico"));
  CreateShortcut(exe, programs + u"/" + name + u".lnk", folder, name, in_folder(u"setup_logo.ico"));
  CreateShortcut(in_folder(ClientFileName(kUninstaller)), programs + u"/卸载" + name + u".lnk", folder,
                 u"卸载" + name, u"");
  CreateShortcut(in_folder(u"homepage.url"), programs + u"/" + name + u"首页.lnk", folder, name + u"首页",
                 in_folder(u"Zerivud_web.ico"));

  // Set before OnClose, because CloseWindow turns an outcome that is still kOpen into kClosed,
  // which a silent run would return as a failure.
  outcome_ = SetupOutcome::kInstalled;
  // A silent run ends here; the finish page's choices are not applied.
  if (silent_) OnClose();
}

void CSetupMainWnd::OnFinish() {
  const std::u16string exe = GetExePath();
  if (FindChildAs<zui::CheckBox>("checkStartWithSystem")->IsChecked()) WriteAutostartValue(exe);
  if (FindChildAs<zui::CheckBox>("checkRunMainExe")->IsChecked()) {
    zplat::SpawnOptions options;
    options.workingDir = U8(FolderText());
    options.newSession = true;  // the client outlives the setup program
    const std::string path = U8(exe);
    // A client that does not start is reported, but the window still closes and the outcome stays
    // kInstalled.
    if (zplat::SpawnProcess(path, {path}, options) <= 0)
      zplat::ReportError(U8(kProductName), "the client could not be started: " + path);
  }
  Destroy();
}

void CSetupMainWnd::OnInstallFailed() {
  skinswitchMain_->SetSkin("nullSkin");
  skinswitchMain_->StopSwitching();
  btn_close_->SetEnabled(true);
  // Set before the message box, so that CloseWindow, should it run while the box is open, keeps
  // kFailed.
  outcome_ = SetupOutcome::kFailed;
  if (silent_) {
    zplat::ReportError(U8(kProductName), "the installation failed");
  } else {
    zui::MessageBox(app(), hwnd(), "安装失败，建议您重启系统重新安装!", "提示", zui::MB_OK);
  }
  Destroy();
}

void CSetupMainWnd::OnClose() {
  const int page = tab_main_->GetCurSel();
  // The tests run from left to right, so the question is asked only in an interactive run and
  // outside the progress and finish pages.
  if (page == kPageInstallState || page == kPageFinished || silent_ ||
      zui::MessageBox(app(), hwnd(), "是否退出安装？", U8(kProductName), zui::MB_OKCANCEL) == zui::IDOK) {
    CloseWindow();
  }
}

void CSetupMainWnd::CloseWindow() {
  if (outcome_ == SetupOutcome::kOpen) outcome_ = SetupOutcome::kClosed;
  zplat::RemoveProp(hwnd(), kInstallProp);
  Destroy();
}

// Unlike OnClose this asks no question.
void CSetupMainWnd::OnSysCommand(uintptr_t command) {
  // Closing from the frame is allowed only while the close button is; maximising never.
  if (command == zui::kScClose && btn_close_->IsEnabled()) CloseWindow();
}

void CSetupMainWnd::SetSilent(bool silent) {
  // The flag has to be set first, since OnInstall reads it to choose between a message box and the
  // log. With too little space the window is already closed when this returns.
  silent_ = silent;
  if (silent_) OnInstall();
}

// The controls take UTF-8 while the setup code works in UTF-16; this and the next two helpers
// convert between them.
std::u16string CSetupMainWnd::FolderText() const { return U16(editInstallPath_->GetText()); }

void CSetupMainWnd::SetFolderText(std::u16string_view folder) { editInstallPath_->SetText(U8(folder)); }

void CSetupMainWnd::SetStatus(std::u16string_view text) { textStateInfo_->SetText(U8(text)); }

}  // namespace installer
