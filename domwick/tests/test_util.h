// Helpers shared by the Domwick tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "domwick/domwick.h"
#include "platform/report.h"
#include "platform/utf.h"
#include "tools/testsupport/debug_capture.h"
#include "tools/testsupport/run_capture.h"
#include "tools/testsupport/temp_dir.h"

namespace dwtest {

using zplat::BSTR;
using zplat::IXMLDOMDocument;
using zplat::IXMLDOMNode;

// Releases a handle at the end of a scope.
template <typename T>
struct Held {
  T* p = nullptr;
  Held() = default;
  explicit Held(T* q) : p(q) {}
  ~Held() { MSXMLA_Release(&p); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T** out() {
    MSXMLA_Release(&p);
    return &p;
  }
  T* get() const { return p; }
};

using Doc = Held<IXMLDOMDocument>;
using Node = Held<IXMLDOMNode>;

inline std::u16string U(const std::string& s) { return zplat::Utf8ToUtf16(s); }
inline std::string U8(std::u16string_view s) { return zplat::Utf16ToUtf8(s); }

inline std::string TakeString(BSTR b) {
  std::string s = U8(std::u16string_view(b ? b : u"", zplat::SysStringLen(b)));
  zplat::SysFreeString(b);
  return s;
}

inline std::string NodeName(IXMLDOMNode* n) {
  BSTR b = nullptr;
  if (n->get_nodeName(&b) != zplat::S_OK) return "<no name>";
  return TakeString(b);
}

// A path in a folder of this test run, removed when the run ends.
inline std::string TempPath(const std::string& name) {
  static zvtest::TempDir dir("domwick_test");
  return dir.File(name);
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs the Python oracle (a separate process) with these arguments; its standard output.
inline std::string RunOracle(const std::vector<std::string>& args) {
  const char* src = std::getenv("ZV_SOURCE_DIR");
  std::vector<std::string> argv = {zvtest::PythonPath(), std::string(src ? src : ".") + "/domwick/tests/minidom_oracle.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  const zvtest::RunResult r = zvtest::RunCapture(argv);
  EXPECT_EQ(0, r.status) << argv[1];
  return r.out;
}

}  // namespace dwtest
