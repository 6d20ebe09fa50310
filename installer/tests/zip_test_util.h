// Helpers of the archive tests: archives made by independent producers (Python's zipfile and
// the zip tool), extraction by unzip, and a comparable picture of an extracted tree.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/testsupport/run_tool.h"

namespace ziptest {

namespace fs = std::filesystem;

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  const std::string s = ReadAll(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

inline void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs a Python snippet with `out` bound to the archive path and zipfile imported; true on
// success.
inline bool MakeZip(const std::string& out, const std::string& body) {
  const std::string script = "import zipfile, sys, os\nout = sys.argv[1]\n" + body;
  const auto r = zvtest::RunTool({zvtest::PythonPath(), "-c", script, out});
  return r.status == 0;
}

// Archives the contents of folder `src` with the zip tool (recursively, paths relative to src).
inline bool ZipTool(const std::string& src, const std::string& out,
                    const std::vector<std::string>& extra = {}) {
  std::string args;
  for (const auto& e : extra) args += "'" + e + "', ";
  const std::string script =
      "import os, subprocess, sys\nos.chdir(sys.argv[1])\n"
      "subprocess.run(['zip', '-q', '-r', " +
      args + "sys.argv[2], '.'], check=True)\n";
  return zvtest::RunTool({zvtest::PythonPath(), "-c", script, src, out}).status == 0;
}

// unzip's extraction of an archive into folder dst (made when missing).
inline bool Unzip(const std::string& archive, const std::string& dst) {
  return zvtest::RunTool({"unzip", "-q", "-o", archive, "-d", dst}).status == 0;
}

// What a tree holds: per relative path, "dir", or the file's mode, mtime and content.
struct Node {
  bool dir = false;
  uint32_t mode = 0;
  int64_t mtime = 0;
  std::string content;
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

inline Tree Picture(const std::string& root) {
  Tree tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    Node n;
    n.dir = S_ISDIR(st.st_mode);
    if (!n.dir) {
      n.mode = st.st_mode & 07777;
      n.mtime = st.st_mtime;
      n.content = S_ISREG(st.st_mode) ? ReadAll(e.path()) : "<not a regular file>";
    }
    tree[fs::relative(e.path(), root).string()] = n;
  }
  return tree;
}

inline std::string Describe(const Tree& tree) {
  std::ostringstream s;
  for (const auto& [path, n] : tree) {
    s << path;
    if (n.dir)
      s << "/\n";
    else
      s << " mode " << std::oct << n.mode << std::dec << " mtime " << n.mtime << " size " << n.content.size()
        << "\n";
  }
  return s.str();
}

}  // namespace ziptest
