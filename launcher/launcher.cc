#include "launcher/launcher.h"

#include "platform/module.h"
#include "platform/process.h"

namespace launcher {
namespace {

// Loaded on the first failed start and never unloaded.
zplat::ModuleHandle g_quantia = nullptr;

using CheckLogFn = int (*)(const char* location, const char* function, const char* content);

}  // namespace

std::string GetModuleDirectory() {
  const std::string path = zplat::ProgramPath();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

int RecordLaunchFailure(const char* location, const char* function, const char* content) {
  if (!g_quantia) {
    // By absolute path from the launcher's own folder, never through the search path.
    g_quantia = zplat::LoadModulePath(GetModuleDirectory() + "/" + zplat::MapFileName("Quantia.dll"));
  }
  if (!g_quantia) return -1;
  auto checkLog = reinterpret_cast<CheckLogFn>(zplat::GetProc(g_quantia, "QUANTIAA_CheckLog"));
  if (!checkLog) return -1;
  return checkLog(location, function, content);
}

bool StartClient(const std::vector<std::string>& args) {
  const std::string path = GetModuleDirectory() + "/" + zplat::MapFileName("Zerivud.exe");
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  // Its own session, so that closing the terminal the launcher ran in does not end the client.
  zplat::SpawnOptions options;
  options.newSession = true;
  return zplat::SpawnProcess(path, argv, options) > 0;
}

int Run(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (!StartClient(args)) RecordLaunchFailure("launcher", "start_main_exe", nullptr);
  return 0;
}

}  // namespace launcher
