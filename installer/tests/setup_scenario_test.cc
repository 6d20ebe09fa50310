// The setup program's runs from start to end, headless, with scripted message boxes and folder
// chooser, against a fresh system root each: a new install, an update over an old install with
// its uninstaller (a test program), a custom folder, too little space, the refusals, closing on
// each page, failures, and silent runs of each kind with their exit codes (in process and the
// real program). Runs alone in its own PID and mount namespaces: every client program it sees
// is one it started, and the small file systems it mounts are its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "installer/product.h"
#include "installer/setup_main.h"
#include "installer/setup_main_wnd.h"
#include "installer/skin_switch.h"
#include "installer/tests/zip_test_util.h"
#include "platform/instance_lock.h"
#include "platform/known_folders.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/report.h"
#include "platform/res/resources.h"
#include "platform/sync.h"
#include "platform/uikit/app.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/folder.h"
#include "platform/uikit/msgbox.h"
#include "platform/utf.h"
#include "platform/window.h"
#include "tools/testsupport/file_limits.h"
#include "tools/testsupport/run_tool.h"
#include "tools/testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using installer::CSetupMainWnd;
using installer::SetupOutcome;

constexpr char kLm[] = "Software\\Microsoft\\Windows\\CurrentVersion";
const std::u16string kAppPaths = u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Zerivud.exe";
const std::u16string kUninstall = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zerivud";

std::u16string U(const std::string& s) { return zplat::Utf8ToUtf16(s); }

void SetLm(const std::u16string& key, const std::u16string& name, const std::string& value) {
  ASSERT_EQ(zplat::RegCreateKey(zplat::RegRoot::kLocalMachine, key), zplat::RegStatus::kOk);
  zplat::RegValue v;
  v.data = zplat::RegTextData(U(value));
  ASSERT_EQ(zplat::RegSetValue(zplat::RegRoot::kLocalMachine, key, name, v), zplat::RegStatus::kOk);
}

// The registry as Python reads the file on its own terms: "key|name|type|data" lines.
std::string Registry(const std::string& root, const char* file = "HKEY_LOCAL_MACHINE.reg") {
  const char* src = std::getenv("ZV_SOURCE_DIR");
  const auto r =
      zvtest::RunTool({zvtest::PythonPath(), std::string(src ? src : ".") + "/tools/testsupport/read_reg.py",
                       root + "/Registry/" + file});
  return r.out;
}

// Waits for another process's file to appear and to have `what` in it; false after a minute (a
// bound against a hung program, not a timing expectation).
bool WaitForFile(const std::string& path, const std::function<bool(const std::string&)>& what = nullptr) {
  for (int i = 0; i < 60000; ++i) {
    if (fs::exists(path) && (!what || what(path))) return true;
    usleep(1000);
  }
  return false;
}

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// The client's archive for these tests: a program that notes where it was started, two icons,
// the home page link and a file in a subfolder, made by Python's zipfile.
const std::string& TestArchive() {
  static const std::string bytes = [] {
    zvtest::TempDir dir;
    const std::string out = dir.File("client.zip");
    const auto r = zvtest::RunTool(
        {zvtest::PythonPath(), "-c",
         "import sys, zipfile\n"
         "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
         "def add(name, data, mode):\n"
         "    i = zipfile.ZipInfo(name, (2026, 12, 1, 10, 0, 0))\n"
         "    i.create_system = 3\n"
         "    i.external_attr = (0o100000 | mode) << 16\n"
         "    z.writestr(i, data)\n"
         "add('Zerivud', '#!/bin/sh\\npwd > \"$0.started\"\\n', 0o755)\n"
         "add('setup_logo.ico', b'\\0\\0\\1\\0', 0o644)\n"
         "add('Zerivud_web.ico', b'\\0\\0\\1\\0', 0o644)\n"
         "add('homepage.url', '[InternetShortcut]\\r\\nURL=https://www.zerivud.example/\\r\\n', 0o644)\n"
         "add('docs/readme.txt', 'the client\\n', 0o644)\n"
         "z.close()\n",
         out});
    EXPECT_EQ(r.status, 0) << r.out;
    return ziptest::ReadAll(out);
  }();
  return bytes;
}

struct Box {
  std::string caption, text;
};

// One setup window on the test's thread, as the entry function makes it, against a fresh root.
class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(resources_.OpenModule(nullptr, &error)) << error;
    previous_report_ = zplat::SetReportSink([this](const std::string& caption, const std::string& text) {
      reports_.push_back(caption + ": " + text);
    });
  }
  void TearDown() override {
    window_.reset();
    app_.reset();
    zplat::SetReportSink(previous_report_);
  }

  zui::App* MakeApp() {
    app_ = std::make_unique<zui::App>(&resources_);
    CSkinSwitch::Register(app_.get());
    EXPECT_TRUE(app_->LoadUiDef("UIDEF", "XML_INIT"));
    app_->SetMessageBoxTemplate("LAYOUT", "XML_MSGBOX");
    app_->SetMessageBoxScript([this](const zui::MessageBoxView& box) {
      boxes_.push_back({box.caption, box.text});
      return answer_;
    });
    app_->SetFolderChooserScript([this](const zui::FolderChooserView& view) {
      chooser_titles_.push_back(view.title);
      return chosen_;
    });
    return app_.get();
  }

  // What the window's worker gets in place of the program's resources and its pause.
  void PrepareWorker(CSetupMainWnd& w) {
    installer::CUnzipFileThread::Steps steps;
    steps.sleep = [](uint32_t) {};
    steps.archive = [this] {
      return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(archive_.data()), archive_.size());
    };
    if (hold_worker_) {
      steps.kill_client_processes = [this](std::u16string_view) {
        worker_in_.Set();
        worker_go_.Wait(zplat::kInfinite);
      };
    }
    w.worker_ForTesting().SetSteps(std::move(steps));
  }

  // Builds the window and initialises it; silent installs at once.
  CSetupMainWnd* Open(bool silent = false) {
    window_.reset();
    MakeApp();
    window_ = std::make_unique<CSetupMainWnd>(app_.get());
    std::string error;
    EXPECT_TRUE(window_->Init(&error)) << error;
    PrepareWorker(*window_);
    window_->Create(0);
    zplat::SendMessage(window_->hwnd(), installer::kMsgInitDialog, 0, 0);
    window_->SetSilent(silent);
    return window_.get();
  }

  // Pumps the window's messages until `done` holds (a bound on a hung run is ctest's).
  void RunUntil(const std::function<bool()>& done) {
    if (!done()) {
      ASSERT_TRUE(app_->RunUntil(done));
    }
  }
  bool Gone() const { return !zplat::IsWindow(hwnd_); }
  int Page() const { return window_->FindChildAs<zui::TabCtrl>("tab_main")->GetCurSel(); }
  std::string Folder() const { return window_->FindChild("editInstallPath")->GetText(); }
  // Lets a page change slide to its end, as the frames would, so that clicks reach the page.
  void Settle() {
    auto* tab = window_->FindChildAs<zui::TabCtrl>("tab_main");
    while (tab->animating()) window_->RunTimelineFrame();
  }
  void ClickOn(const char* name) {
    Settle();
    zui::Control* c = window_->FindChild(name);
    ASSERT_TRUE(c) << name;
    ASSERT_TRUE(c->IsVisible(true)) << name;
    const auto r = c->rect();
    window_->Click((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  }
  // Runs a whole installation from the install button to the finish page.
  void InstallToFinishPage() {
    hwnd_ = window_->hwnd();
    ClickOn("btnInstall");
    RunUntil([this] { return Page() == 2 || Gone(); });
    ASSERT_FALSE(Gone()) << "the installation failed";
  }
  std::string Root() const { return root_.path(); }
  std::string ProgramFiles() const { return zplat::KnownFolderPath(zplat::KnownFolder::kProgramFiles); }

  // An installed old version in folder, with the given version and, when asked, its
  // uninstaller (the test program) and a file of the old version.
  std::string OldInstall(const std::string& version, bool with_uninstaller) {
    const std::string folder = Root() + "/old/Zerivud/";
    fs::create_directories(folder);
    ziptest::WriteAll(folder + "old.txt", "old version\n");
    ziptest::WriteAll(folder + "keep.txt", "left by the old version\n");
    if (with_uninstaller) fs::copy_file(zplat::ProgramDir() + "/old_uninstaller", folder + "uninst");
    SetLm(kAppPaths, u"", folder + "Zerivud");
    SetLm(kUninstall, u"DisplayVersion", version);
    return folder;
  }

  zvtest::SysrootScope root_;
  zplat::res::ResourceSet resources_;
  std::unique_ptr<zui::App> app_;
  std::unique_ptr<CSetupMainWnd> window_;
  zplat::Hwnd hwnd_ = 0;
  std::string archive_ = TestArchive();
  std::vector<Box> boxes_;
  int answer_ = zui::IDOK;
  std::optional<std::string> chosen_;
  std::vector<std::string> chooser_titles_;
  std::vector<std::string> reports_;
  zplat::ReportSink previous_report_;
  bool hold_worker_ = false;
  zplat::Event worker_go_{true, true};
  zplat::Event worker_in_{true, false};  // the held worker has begun its work
};

// Sets one variable for the test and takes it away afterwards.
struct EnvScope {
  EnvScope(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~EnvScope() { unsetenv(name_); }
  const char* name_;
};

TEST_F(Setup, NewInstallFromStartToFinish) {
  CSetupMainWnd* w = Open();
  // No client was installed: the program-files folder, no old version.
  EXPECT_EQ(Folder(), ProgramFiles() + "/Zerivud");
  EXPECT_FALSE(w->old_install_found());
  EXPECT_EQ(zplat::GetProp(w->hwnd(), installer::kInstallProp), installer::kInstallPropValue);
  EXPECT_EQ(w->focus(), w->FindChild("btnInstall"));

  hwnd_ = w->hwnd();
  ClickOn("btnInstall");
  // At once: the progress page, no way to close, the slides running, the install background.
  EXPECT_EQ(Page(), 1);
  EXPECT_FALSE(w->FindChild("btn_close")->IsEnabled());
  EXPECT_TRUE(w->FindChildAs<CSkinSwitch>("skinswitchMain")->running());
  EXPECT_EQ(w->FindChild("mainLayout")->skin(), app_->skins().Find("bgShow1"));
  // Alt+F4 and maximise are swallowed while installing.
  zplat::SendMessage(w->hwnd(), zui::kMsgSysCommand, zui::kScClose, 0);
  zplat::SendMessage(w->hwnd(), zui::kMsgSysCommand, zui::kScMaximize, 0);
  ASSERT_FALSE(Gone());

  RunUntil([this] { return Page() == 2 || Gone(); });
  ASSERT_FALSE(Gone());
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(w->outcome(), SetupOutcome::kInstalled);
  EXPECT_TRUE(w->FindChild("btn_close")->IsEnabled());
  EXPECT_FALSE(w->FindChildAs<CSkinSwitch>("skinswitchMain")->running());
  EXPECT_EQ(w->FindChild("mainLayout")->skin(), app_->skins().Find("bg_install_success"));
  EXPECT_EQ(w->FindChildAs<zui::Progress>("progInstall")->value(), 100);
  EXPECT_EQ(w->focus(), w->FindChild("btnFinished"));

  // The files, the registry entries and the shortcuts.
  const std::string folder = ProgramFiles() + "/Zerivud";
  for (const char* f : {"Zerivud", "setup_logo.ico", "homepage.url", "docs/readme.txt"})
    EXPECT_TRUE(fs::is_regular_file(folder + "/" + f)) << f;
  const std::string reg = Registry(Root());
  EXPECT_TRUE(Contains(reg, "App Paths\\Zerivud.exe|@|REG_SZ|" + folder + "/Zerivud\n")) << reg;
  EXPECT_TRUE(Contains(reg, "Uninstall\\Zerivud|DisplayVersion|REG_SZ|7.4.0.18\n")) << reg;
  const std::string desktop = zplat::KnownFolderPath(zplat::KnownFolder::kCommonDesktop);
  const std::string programs = zplat::KnownFolderPath(zplat::KnownFolder::kCommonPrograms) + "/塔芙琳";
  for (const std::string& link : {desktop + "/塔芙琳.lnk", programs + "/塔芙琳.lnk",
                                  programs + "/卸载塔芙琳.lnk", programs + "/塔芙琳首页.lnk"})
    EXPECT_TRUE(fs::is_regular_file(link)) << link;

  // The finish page: autostart and the client started in its folder.
  ClickOn("btnFinished");
  EXPECT_TRUE(Gone());
  const std::string hkcu = Registry(Root(), "HKEY_CURRENT_USER.reg");
  EXPECT_TRUE(Contains(hkcu, "CurrentVersion\\Run|Zerivud|REG_SZ|\"" + folder + "/Zerivud\" -start\n"))
      << hkcu;
  const std::string started = folder + "/Zerivud.started";
  ASSERT_TRUE(WaitForFile(started, [](const std::string& p) { return !ziptest::ReadAll(p).empty(); }));
  EXPECT_EQ(ziptest::ReadAll(started), folder + "\n");
}

TEST_F(Setup, FinishPageChoicesCanBeDeclined) {
  CSetupMainWnd* w = Open();
  ASSERT_NO_FATAL_FAILURE(InstallToFinishPage());
  ClickOn("checkRunMainExe");
  ClickOn("checkStartWithSystem");
  ClickOn("btnFinished");
  EXPECT_TRUE(Gone());
  EXPECT_FALSE(Contains(Registry(Root(), "HKEY_CURRENT_USER.reg"), "Run|Zerivud"));
  EXPECT_FALSE(fs::exists(ProgramFiles() + "/Zerivud/Zerivud.started"));
  EXPECT_EQ(w->outcome(), SetupOutcome::kInstalled);
}

TEST_F(Setup, ProgressAndStatusFollowTheWorkersMessages) {
  CSetupMainWnd* w = Open();
  const zplat::Hwnd h = w->hwnd();
  auto* progress = w->FindChildAs<zui::Progress>("progInstall");
  const zui::Control* status = w->FindChild("textStateInfo");
  struct Case {
    uintptr_t count;
    intptr_t index;
    int32_t value;
  };
  for (const Case& c : {Case{20, 0, 5}, Case{20, 19, 100}, Case{3, 0, 33}, Case{3, 1, 66}, Case{7, 6, 100}}) {
    SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.index));
    zplat::SendMessage(h, installer::UM_INSTALL_PROGRESS, c.count, c.index);
    EXPECT_EQ(progress->value(), c.value);
    EXPECT_EQ(status->GetText(), "正在输出..");  // no entry extracted yet
  }
  zplat::SendMessage(h, installer::UM_INSTALL_DELETE_OLD, 0, 10);
  EXPECT_EQ(progress->value(), 10);
  EXPECT_EQ(status->GetText(), "正在删除旧版本...");
  zplat::SendMessage(h, installer::UM_INSTALL_REGISTRY, 0, 0);
  EXPECT_EQ(status->GetText(), "正在更新注册表...");
  zplat::SendMessage(h, installer::UM_INSTALL_COMPONENTS, 0, 0);
  EXPECT_EQ(status->GetText(), "正在注册组件...");
}

TEST_F(Setup, UpdateWaitsForTheOldUninstallersMessageOnce) {
  const std::string old = OldInstall("7.3.5.0", true);
  const std::string go = Root() + "/go";
  EnvScope mode("ZV_OLD_UNINST", "wait");
  EnvScope gate("ZV_OLD_UNINST_GO", go);
  CSetupMainWnd* w = Open();
  EXPECT_TRUE(w->old_install_found());
  EXPECT_EQ(w->old_folder(), U(old));
  EXPECT_EQ(Folder(), old);
  hwnd_ = w->hwnd();
  ClickOn("btnInstall");
  EXPECT_TRUE(w->waiting_for_uninstaller());
  EXPECT_EQ(w->FindChild("textStateInfo")->GetText(), "正在删除旧版本...");
  EXPECT_EQ(w->FindChildAs<zui::Progress>("progInstall")->value(), 10);
  // The uninstaller was started with its silent switch and has removed the old version's file.
  ASSERT_TRUE(
      WaitForFile(old + "uninst.args", [&](const std::string&) { return !fs::exists(old + "old.txt"); }));
  EXPECT_EQ(ziptest::ReadAll(old + "uninst.args"), "-uninstall_slience\n");
  EXPECT_EQ(Page(), 1);

  // Its message goes on with the installation; the worker leaves the old folder alone.
  zplat::PostMessage(w->hwnd(), installer::UM_UNINSTALL_DONE, 0, 0);
  RunUntil([this] { return Page() == 2 || Gone(); });
  ASSERT_FALSE(Gone());
  EXPECT_FALSE(w->waiting_for_uninstaller());
  EXPECT_TRUE(fs::exists(old + "keep.txt"));
  EXPECT_TRUE(fs::is_regular_file(old + "Zerivud"));
  // A later copy of the message, and the uninstaller's end, start nothing.
  zplat::SendMessage(w->hwnd(), installer::UM_UNINSTALL_DONE, 0, 0);
  zplat::SendMessage(w->hwnd(), installer::UM_UNINSTALLER_EXITED, 0, 0);
  ziptest::WriteAll(go, "");
  EXPECT_EQ(Page(), 2);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(w->outcome(), SetupOutcome::kInstalled);
  EXPECT_FALSE(w->worker_ForTesting().IsRunning());
}

TEST_F(Setup, AnUninstallerThatEndsWithoutAWordEndsTheWait) {
  const std::string old = OldInstall("7.3.5.0", true);
  EnvScope mode("ZV_OLD_UNINST", "exit");
  CSetupMainWnd* w = Open();
  ASSERT_NO_FATAL_FAILURE(InstallToFinishPage());
  EXPECT_EQ(ziptest::ReadAll(old + "uninst.args"), "-uninstall_slience\n");
  EXPECT_TRUE(fs::exists(old + "keep.txt"));  // the worker did not remove it
  EXPECT_EQ(w->outcome(), SetupOutcome::kInstalled);
}

TEST_F(Setup, TheWaitEndsAtItsTimeLimit) {
  const std::string old = OldInstall("7.3.5.0", true);
  const std::string go = Root() + "/go";
  EnvScope mode("ZV_OLD_UNINST", "wait");
  EnvScope gate("ZV_OLD_UNINST_GO", go);
  CSetupMainWnd* w = Open();
  hwnd_ = w->hwnd();
  ClickOn("btnInstall");
  ASSERT_TRUE(w->waiting_for_uninstaller());
  // The limit's timer, as it fires.
  zplat::SendMessage(w->hwnd(), zplat::kMsgTimer, installer::kUninstallWaitTimerId, 0);
  EXPECT_FALSE(w->waiting_for_uninstaller());
  zplat::PostMessage(w->hwnd(), installer::UM_UNINSTALL_DONE, 0, 0);  // too late: ignored
  RunUntil([this] { return Page() == 2 || Gone(); });
  ziptest::WriteAll(go, "");
  ASSERT_FALSE(Gone());
  EXPECT_TRUE(boxes_.empty());
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_TRUE(Contains(reports_[0], "did not report")) << reports_[0];
}

TEST_F(Setup, WithoutAReportingUninstallerTheWorkerRemovesTheOldVersion) {
  struct Case {
    const char* version;
    bool uninstaller;
  };
  for (const Case& c : {Case{"7.3.0.0", true}, Case{"7.3.5.0", false}}) {
    SCOPED_TRACE(c.version);
    fs::remove_all(Root() + "/old");
    const std::string old = OldInstall(c.version, c.uninstaller);
    CSetupMainWnd* w = Open();
    EXPECT_EQ(Folder(), old);
    ASSERT_NO_FATAL_FAILURE(InstallToFinishPage());
    EXPECT_FALSE(w->waiting_for_uninstaller());
    EXPECT_FALSE(fs::exists(old + "uninst.args"));  // never started
    EXPECT_FALSE(fs::exists(old + "keep.txt"));     // the old folder was removed first
    EXPECT_TRUE(fs::is_regular_file(old + "Zerivud"));
    window_.reset();
  }
}

TEST_F(Setup, TheOldFolderEndsWithASeparator) {
  struct Case {
    std::string stored;
    std::string folder;
  };
  for (const Case& c : {Case{"/opt/old/Zerivud/Zerivud", "/opt/old/Zerivud/"},
                        Case{"/opt/old/Zerivud/", "/opt/old/Zerivud/"}, Case{"Zerivud", "Zerivud/"}}) {
    SCOPED_TRACE(c.stored);
    SetLm(kAppPaths, u"", c.stored);
    CSetupMainWnd* w = Open();
    EXPECT_EQ(w->old_folder(), U(c.folder));
    EXPECT_EQ(Folder(), c.folder);
    window_.reset();
  }
}

TEST_F(Setup, ProgramFilesDirGivesTheDefaultFolder) {
  SetLm(U(kLm), u"ProgramFilesDir", "/opt/apps/");
  Open();
  EXPECT_EQ(Folder(), "/opt/apps/Zerivud");
}

TEST_F(Setup, CustomModeAndTheFolderChooser) {
  CSetupMainWnd* w = Open();
  EXPECT_FALSE(w->FindChild("wndInstallPath")->IsVisible());
  ClickOn("checkCustomInstall");
  EXPECT_EQ(w->size().cy, 446);
  EXPECT_EQ(w->min_size().cy, 446);
  EXPECT_TRUE(w->FindChild("wndInstallPath")->IsVisible());
  EXPECT_TRUE(w->FindChildAs<zui::Edit>("editInstallPath")->readonly());

  struct Case {
    std::optional<std::string> chosen;
    std::string folder;
  };
  const std::string apps = Root() + "/Apps";
  const Case cases[] = {{apps, apps + "/Zerivud"},
                        {Root() + "/Apps2/zerivud/", Root() + "/Apps2/zerivud"},
                        {std::nullopt, Root() + "/Apps2/zerivud"},  // cancelled: unchanged
                        {apps + "//", apps + "/Zerivud"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen.value_or("(cancelled)"));
    chosen_ = c.chosen;
    ClickOn("btnSelPath");
    EXPECT_EQ(Folder(), c.folder);
  }
  EXPECT_EQ(chooser_titles_, std::vector<std::string>(4, "选择安装路径"));

  ClickOn("checkCustomInstall");
  EXPECT_EQ(w->size().cy, 408);
  EXPECT_FALSE(w->FindChild("wndInstallPath")->IsVisible());
  ClickOn("checkCustomInstall");
  ASSERT_NO_FATAL_FAILURE(InstallToFinishPage());
  EXPECT_EQ(w->size().cy, 408);
  EXPECT_TRUE(fs::is_regular_file(apps + "/Zerivud/Zerivud"));
  EXPECT_TRUE(Contains(Registry(Root()), "App Paths\\Zerivud.exe|@|REG_SZ|" + apps + "/Zerivud/Zerivud\n"));
}

TEST_F(Setup, TheAgreementGatesTheInstallButton) {
  CSetupMainWnd* w = Open();
  ClickOn("checkAcceptProtocol");
  EXPECT_FALSE(w->FindChild("btnInstall")->IsEnabled());
  EXPECT_EQ(w->focus(), w->FindChild("btnInstall"));
  ClickOn("btnInstall");  // disabled: nothing happens
  EXPECT_EQ(Page(), 0);
  ClickOn("checkAcceptProtocol");
  EXPECT_TRUE(w->FindChild("btnInstall")->IsEnabled());
  ClickOn("btnReadProtocol");
  EXPECT_EQ(Page(), 3);
  EXPECT_EQ(w->focus(), w->FindChild("btnProtocolOK"));
  ClickOn("btnProtocolOK");
  EXPECT_EQ(Page(), 0);
}

// Too little room: a file system of 1 MiB.
class SmallDisk : public Setup {
 protected:
  void SetUp() override {
    Setup::SetUp();
    small_ = Root() + "/small";
    fs::create_directories(small_);
    if (mount("tmpfs", small_.c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "tmpfs cannot be mounted here";
    mounted_ = true;
  }
  void TearDown() override {
    Setup::TearDown();
    if (mounted_) {
      EXPECT_EQ(umount(small_.c_str()), 0);
    }
  }
  std::string small_;
  bool mounted_ = false;
};

TEST_F(SmallDisk, InteractiveStaysOnTheStartPage) {
  CSetupMainWnd* w = Open();
  ClickOn("checkCustomInstall");
  chosen_ = small_;
  ClickOn("btnSelPath");
  ClickOn("btnInstall");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].caption, "提示");
  EXPECT_EQ(boxes_[0].text, "无法在此路径安装, 可用空间不足!");
  EXPECT_EQ(Page(), 0);
  EXPECT_TRUE(w->FindChild("btn_close")->IsEnabled());
  EXPECT_FALSE(fs::exists(small_ + "/Zerivud"));
  EXPECT_EQ(w->outcome(), SetupOutcome::kOpen);
}

TEST_F(SmallDisk, SilentEndsWithItsExitCode) {
  SetLm(U(kLm), u"ProgramFilesDir", small_);
  installer::SetupHooks hooks;
  hooks.prepare_app = [this](zui::App& app) {
    app.SetMessageBoxScript([this](const zui::MessageBoxView& box) {
      boxes_.push_back({box.caption, box.text});
      return zui::IDOK;
    });
  };
  hooks.prepare_window = [this](CSetupMainWnd& w) { PrepareWorker(w); };
  EXPECT_EQ(installer::SetupMain("-install_slience", hooks), installer::kExitNoSpace);
  EXPECT_TRUE(boxes_.empty());
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_TRUE(Contains(reports_[0], "not enough free space")) << reports_[0];
}

TEST_F(Setup, ClosingOnEachPage) {
  // Start page, close button: asked; Cancel keeps the window, OK closes it.
  CSetupMainWnd* w = Open();
  hwnd_ = w->hwnd();
  answer_ = zui::IDCANCEL;
  ClickOn("btn_close");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].caption, "塔芙琳");
  EXPECT_EQ(boxes_[0].text, "是否退出安装？");
  EXPECT_FALSE(Gone());
  // The agreement page asks too.
  ClickOn("btnReadProtocol");
  zplat::SendMessage(hwnd_, zplat::kMsgClose, 0, 0);
  EXPECT_EQ(boxes_.size(), 2u);
  EXPECT_FALSE(Gone());
  answer_ = zui::IDOK;
  zplat::SendMessage(hwnd_, zplat::kMsgClose, 0, 0);
  EXPECT_TRUE(Gone());
  EXPECT_EQ(w->outcome(), SetupOutcome::kClosed);

  // Start page, Alt+F4: closed without a question.
  boxes_.clear();
  w = Open();
  hwnd_ = w->hwnd();
  zplat::SendMessage(hwnd_, zui::kMsgSysCommand, zui::kScClose, 0);
  EXPECT_TRUE(Gone());
  EXPECT_TRUE(boxes_.empty());

  // Progress page: closed at once; the window's end waits for the worker.
  hold_worker_ = true;
  worker_go_.Reset();
  w = Open();
  hwnd_ = w->hwnd();
  ClickOn("btnInstall");
  ASSERT_EQ(Page(), 1);
  worker_in_.Wait(zplat::kInfinite);  // closed in the middle of the extraction
  zplat::SendMessage(hwnd_, zplat::kMsgClose, 0, 0);
  EXPECT_TRUE(Gone());
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(w->outcome(), SetupOutcome::kClosed);
  worker_go_.Set();
  window_.reset();
  EXPECT_TRUE(fs::is_regular_file(ProgramFiles() + "/Zerivud/Zerivud"));  // the worker finished
  hold_worker_ = false;

  // Finish page: closed at once, nothing of the finish page applied.
  fs::remove_all(ProgramFiles() + "/Zerivud");
  w = Open();
  ASSERT_NO_FATAL_FAILURE(InstallToFinishPage());
  zplat::SendMessage(hwnd_, zplat::kMsgClose, 0, 0);
  EXPECT_TRUE(Gone());
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(w->outcome(), SetupOutcome::kInstalled);
  EXPECT_FALSE(Contains(Registry(Root(), "HKEY_CURRENT_USER.reg"), "Run|Zerivud"));
}

TEST_F(Setup, FailuresEndTheWindow) {
  struct Case {
    const char* what;
    std::string archive;
    bool break_registry;
  };
  for (const Case& c : {Case{"a damaged archive", "PK\x03\x04 not a zip", false},
                        Case{"an empty archive resource", "", false},
                        Case{"a registry that cannot be written", TestArchive(), true}}) {
    SCOPED_TRACE(c.what);
    boxes_.clear();
    archive_ = c.archive;
    if (c.break_registry) {
      fs::create_directories(Root() + "/Registry");
      ziptest::WriteAll(Root() + "/Registry/HKEY_LOCAL_MACHINE.reg", "not a registry file\n");
    }
    CSetupMainWnd* w = Open();
    hwnd_ = w->hwnd();
    ClickOn("btnInstall");
    RunUntil([this] { return Gone(); });
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].caption, "提示");
    EXPECT_EQ(boxes_[0].text, "安装失败，建议您重启系统重新安装!");
    EXPECT_EQ(w->outcome(), SetupOutcome::kFailed);
    EXPECT_FALSE(w->FindChildAs<CSkinSwitch>("skinswitchMain")->running());
    window_.reset();
  }
}

// The entry function in this process, with scripted boxes; silent or not.
class Entry : public Setup {
 protected:
  int Run(const std::string& commandLine, bool close_at_once = true) {
    installer::SetupHooks hooks;
    hooks.prepare_app = [this](zui::App& app) {
      app.SetMessageBoxScript([this](const zui::MessageBoxView& box) {
        boxes_.push_back({box.caption, box.text});
        return zui::IDOK;
      });
    };
    hooks.prepare_window = [this, close_at_once](CSetupMainWnd& w) {
      PrepareWorker(w);
      if (close_at_once) entered_ = true;
      if (close_at_once) zplat::PostMessage(w.hwnd(), zplat::kMsgClose, 0, 0);
    };
    return installer::SetupMain(commandLine, hooks);
  }
  // A running copy of the sleeping test program under the client's name.
  pid_t StartProgram(const std::string& name) {
    const std::string path = dir_.File(name);
    if (!fs::exists(path)) fs::copy_file(zplat::ProgramDir() + "/zv_sleeper", path);
    const pid_t pid = zplat::SpawnProcess(path, {path});
    EXPECT_GT(pid, 0);
    return pid;
  }
  static bool Alive(pid_t pid) { return kill(pid, 0) == 0; }
  static void End(pid_t pid) {
    kill(pid, SIGTERM);
    zplat::WaitProcess(pid);
  }

  zvtest::TempDir dir_;
  bool entered_ = false;
};

TEST_F(Entry, InstalledVersionsThatRefuse) {
  struct Case {
    const char* installed;
    bool refused;
  };
  for (const Case& c :
       {Case{"7.4.0.18", true}, Case{"7.4.0.18.1", true}, Case{"7.5", true}, Case{"7.3.9.9", false}}) {
    SCOPED_TRACE(c.installed);
    boxes_.clear();
    entered_ = false;
    SetLm(kUninstall, u"DisplayVersion", c.installed);
    EXPECT_EQ(Run(""), 0);
    EXPECT_EQ(entered_, !c.refused);
    ASSERT_EQ(boxes_.size(), 1u);
    if (c.refused) {
      EXPECT_EQ(boxes_[0].caption, "塔芙琳");
      EXPECT_EQ(boxes_[0].text, "您机器安装的版本已经是最新版,请将其卸载后再继续安装.!");
    } else {
      EXPECT_EQ(boxes_[0].text, "是否退出安装？");  // the window came up and was closed
    }
    boxes_.clear();
    EXPECT_EQ(Run("-install_slience", false),
              c.refused ? installer::kExitNewerVersion : installer::kExitDone);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(
        zplat::RegDeleteKey(zplat::RegRoot::kLocalMachine, U(kLm) + u"\\App Paths") == zplat::RegStatus::kOk,
        !c.refused);
    fs::remove_all(ProgramFiles() + "/Zerivud");
  }
}

TEST_F(Entry, TheClientRunning) {
  const pid_t client = StartProgram("Zerivud");
  EXPECT_EQ(Run(""), 0);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].caption, "塔芙琳");
  EXPECT_EQ(boxes_[0].text, "塔芙琳正在运行,请先退出塔芙琳再继续安装!");
  EXPECT_FALSE(entered_);
  boxes_.clear();
  EXPECT_EQ(Run("-install_slience"), installer::kExitClientRunning);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(Alive(client));  // refused, not ended
  End(client);
}

TEST_F(Entry, ASecondSetupEndsNothing) {
  // Another setup holds the lock and runs the old uninstaller and the document viewer.
  zplat::InstanceLock::Result result;
  auto lock = zplat::InstanceLock::Acquire("Zerivud_Install", &result);
  ASSERT_TRUE(lock);
  const pid_t viewer = StartProgram("TVHP");
  EXPECT_EQ(Run(""), 0);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].caption, "塔芙琳");
  EXPECT_EQ(boxes_[0].text, "安装程序已经在运行!");
  boxes_.clear();
  EXPECT_EQ(Run("-install_slience"), installer::kExitSetupRunning);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(Alive(viewer));
  // Once the lock is free the setup ends the client's programs and goes on.
  lock.reset();
  EXPECT_EQ(Run("x -install_slience y", false), installer::kExitDone);
  EXPECT_EQ(zplat::WaitProcess(viewer), 128 + SIGKILL);
  EXPECT_TRUE(fs::is_regular_file(ProgramFiles() + "/Zerivud/Zerivud"));
}

TEST_F(Entry, SilentRunsNeverAsk) {
  // Installed silently: no window shown, no box, the shortcuts made and the finish page skipped.
  EXPECT_EQ(Run("-install_slience", false), installer::kExitDone);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(fs::is_regular_file(ProgramFiles() + "/Zerivud/Zerivud"));
  EXPECT_TRUE(
      fs::is_regular_file(zplat::KnownFolderPath(zplat::KnownFolder::kCommonDesktop) + "/塔芙琳.lnk"));
  EXPECT_FALSE(Contains(Registry(Root(), "HKEY_CURRENT_USER.reg"), "Run|Zerivud"));
  EXPECT_FALSE(fs::exists(ProgramFiles() + "/Zerivud/Zerivud.started"));

  // A failed silent run: no box, a report and its code.
  EXPECT_EQ(zplat::RegDeleteKey(zplat::RegRoot::kLocalMachine, kUninstall), zplat::RegStatus::kOk);
  reports_.clear();
  archive_ = "broken";
  EXPECT_EQ(Run("-install_slience", false), installer::kExitFailed);
  EXPECT_TRUE(boxes_.empty());
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_TRUE(Contains(reports_[0], "the installation failed")) << reports_[0];
}

// The real program, silent, without a display: a new install and then the refusal of a second.
TEST(SetupProgram, SilentInstallWithoutADisplay) {
  zvtest::TempDir root("zvroot");
  const std::string program = zplat::ProgramDir() + "/Installer";
  auto run = [&](const std::string& args) {
    return zvtest::RunTool({"env", "-u", "DISPLAY", "ZERIVUD_SYSROOT=" + root.path(), program, args});
  };
  const auto first = run("-install_slience");
  ASSERT_EQ(first.status, 0) << first.out;
  const std::string folder = root.path() + "/Program Files/Zerivud";
  EXPECT_TRUE(fs::is_regular_file(folder + "/Zerivud"));
  EXPECT_TRUE(fs::is_regular_file(folder + "/libKernova.so"));
  const std::string reg = Registry(root.path());
  EXPECT_TRUE(Contains(reg, "App Paths\\Zerivud.exe|@|REG_SZ|" + folder + "/Zerivud\n")) << reg;
  EXPECT_EQ(run("-install_slience").status, installer::kExitNewerVersion);
  // Interactive without a display: said so, not left waiting.
  zvtest::TempDir other("zvroot");
  EXPECT_EQ(zvtest::RunTool({"env", "-u", "DISPLAY", "ZERIVUD_SYSROOT=" + other.path(), program}).status,
            installer::kExitNoDisplay);
}


// The program as it is handed out: copied alone into an empty folder under a channel's name, it
// needs no library of this project (ldd finds every library it asks for among the system's) and
// installs silently, channel file included, rewriting the registry file once per change.
TEST(SetupProgram, CopiedAloneUnderAChannelName) {
  zvtest::TempDir alone("zvsetup");
  const std::string program = alone.File("setup.7.exe");
  fs::copy_file(zplat::ProgramDir() + "/Installer", program);
  const auto ldd = zvtest::RunTool({"ldd", program});
  ASSERT_EQ(ldd.status, 0) << ldd.out;
  EXPECT_FALSE(Contains(ldd.out, "not found")) << ldd.out;
  // Nor does the built program find any in the output folder, where the project's libraries are.
  const auto built = zvtest::RunTool({"ldd", zplat::ProgramDir() + "/Installer"});
  EXPECT_FALSE(Contains(built.out, "=> " + zplat::ProgramDir() + "/")) << built.out;

  zvtest::TempDir root("zvroot");
  fs::create_directory(root.path() + "/Registry");
  zvtest::ReplaceCounter rewrites(root.path() + "/Registry", "HKEY_LOCAL_MACHINE.reg");
  const auto run = zvtest::RunTool({"env", "-u", "DISPLAY", "ZERIVUD_SYSROOT=" + root.path(), program,
                                    "-install_slience"});
  ASSERT_EQ(run.status, 0) << run.out;
  // One rewrite of the registry file per change: the program entries, the protocol and
  // document entries, and each of the two components.
  EXPECT_EQ(rewrites.Take(), 4);
  const std::string folder = root.path() + "/Program Files/Zerivud";
  EXPECT_TRUE(fs::is_regular_file(folder + "/Zerivud"));
  EXPECT_TRUE(fs::is_regular_file(folder + "/libKernova.so"));
  const std::string reg = Registry(root.path());
  EXPECT_TRUE(Contains(reg, "App Paths\\Zerivud.exe|@|REG_SZ|" + folder + "/Zerivud\n")) << reg;
  EXPECT_TRUE(Contains(reg, "Uninstall\\Zerivud|DisplayVersion|REG_SZ|7.4.0.18\n")) << reg;
  EXPECT_TRUE(Contains(reg, "InprocServer32|@|REG_SZ|" + folder + "/libPixcaster.so\n")) << reg;
  const auto config = zvtest::RunTool({zvtest::PythonPath(), "-c",
                                       "import configparser, sys\n"
                                       "c = configparser.ConfigParser()\n"
                                       "c.read(sys.argv[1])\n"
                                       "print(c['CHANNEL']['id'] + '|' + c['CHANNEL']['name'])\n",
                                       root.path() + "/ProgramData/Zerivud/Config.ini"});
  EXPECT_EQ(config.out, "7|crm02dlPC\n") << config.out;
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(alone.path()), {}),
            std::vector<fs::path>{program});
}

}  // namespace
