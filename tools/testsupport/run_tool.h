// Test helper: runs an independent tool (python3, openssl, sqlite3, ...) as a separate process
// with an argv (no shell), feeding stdin from a string and collecting stdout.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace zvtest {

struct ToolResult {
  int status = -1;  // exit code, or -1 when the tool could not run
  std::string out;
};

inline std::string TempPath(const std::string& stem) {
  const char* dir = std::getenv("TMPDIR");
  std::string base = dir && *dir ? dir : "/tmp";
  char buf[64];
  std::snprintf(buf, sizeof buf, "/zvtest-%d-", static_cast<int>(getpid()));
  static int counter = 0;
  return base + buf + stem + "-" + std::to_string(++counter);
}

inline ToolResult RunTool(const std::vector<std::string>& argv, const std::string& input = {}) {
  ToolResult r;
  const std::string in = TempPath("in"), out = TempPath("out");
  { std::ofstream(in, std::ios::binary) << input; }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream f(out, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    r.out = ss.str();
  }
  posix_spawn_file_actions_destroy(&fa);
  std::remove(in.c_str());
  std::remove(out.c_str());
  return r;
}

inline ToolResult RunPython(const std::string& script, const std::string& input = {}) {
  return RunTool({"python3", "-c", script}, input);
}

inline std::string Hex(const void* data, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<const unsigned char*>(data)[i];
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

inline std::string Unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

}  // namespace zvtest
