// The setup program's entry: may it install at all, one setup at a time, then the main window
// and its message loop.
#pragma once

#include <functional>
#include <string_view>

namespace zui {
class App;
}

namespace installer {

class CSetupMainWnd;

// Exit codes. An interactive run ends with 0 whatever happened (the user saw every message);
// a silent run, which shows nothing, tells its caller how it ended.
enum SetupExitCode : int {
  kExitDone = 0,           // installed (silent), or any interactive run
  kExitNewerVersion = 1,   // refused: the same or a newer version is installed
  kExitClientRunning = 2,  // refused: the client is running
  kExitSetupRunning = 3,   // refused: another setup is running
  kExitNoSpace = 4,        // the folder's file system has too little room
  kExitFailed = 5,         // the installation failed (files, registry) or could not start
  kExitNoDisplay = 6,      // interactive, but there is no display to show the window on
};

// The command-line switch of a silent run, found anywhere in the command line.
inline constexpr std::string_view kSilentSwitch = "-install_slience";
// The single-instance lock of the setup program.
inline constexpr std::string_view kSetupLockName = "Zerivud_Install";

// What tests replace: the app before anything is shown (message-box and folder scripts; it is
// then left headless), and the window once it is initialised, before it installs or shows.
struct SetupHooks {
  std::function<void(zui::App&)> prepare_app;
  std::function<void(CSetupMainWnd&)> prepare_window;
};

// The whole program for one command line (the arguments joined by blanks).
int SetupMain(std::string_view commandLine, const SetupHooks& hooks = {});

}  // namespace installer
