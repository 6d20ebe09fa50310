// Shared pieces of Quantia's tests: a private system root per test, the cache read back with the
// sqlite3 tool, Python's json as the oracle, a fixed wall clock.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/utf.h"
#include "tablevane.h"
#include "tools/testsupport/run_capture.h"
#include "tools/testsupport/temp_dir.h"

namespace qtest {

// A fresh system root (and so a fresh cache file) for one test.
using TempRoot = zvtest::SysrootScope;

struct Row {
  std::string topic;
  std::string content;  // UTF-8, decoded from the stored UTF-16
};

inline std::string FromHexUtf16(const std::string& hex) {
  std::u16string w;
  for (size_t i = 0; i + 3 < hex.size(); i += 4) {
    const unsigned lo = std::stoul(hex.substr(i, 2), nullptr, 16);
    const unsigned hi = std::stoul(hex.substr(i + 2, 2), nullptr, 16);
    w.push_back(static_cast<char16_t>(lo | (hi << 8)));
  }
  return zplat::Utf16ToUtf8(w);
}

// Every cached record, oldest first, as the sqlite3 tool reads the file.
inline std::vector<Row> CacheRows() {
  std::vector<Row> rows;
  if (!std::filesystem::exists(DB_Quantia_CachePath())) return rows;
  const auto r = zvtest::RunCapture(
      {"sqlite3", "-separator", "|", DB_Quantia_CachePath(), "SELECT topic, hex(content) FROM quantia_cache ORDER BY id;"});
  EXPECT_EQ(r.status, 0);
  size_t pos = 0;
  while (pos < r.out.size()) {
    const size_t eol = r.out.find('\n', pos);
    const std::string line = r.out.substr(pos, eol - pos);
    pos = eol == std::string::npos ? r.out.size() : eol + 1;
    const size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    rows.push_back(Row{line.substr(0, bar), FromHexUtf16(line.substr(bar + 1))});
  }
  return rows;
}

// Python's own compact rendering of the text's JSON: members sorted, no blanks, raw UTF-8,
// one "\n". Equal to the text only when the text has exactly that form.
inline std::string PythonCanonical(const std::string& text) {
  const auto r = zvtest::RunCapture(
      {zvtest::PythonPath(), "-c",
       "import json,sys\n"
       "o=json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
       "sys.stdout.buffer.write((json.dumps(o,sort_keys=True,separators=(',',':'),ensure_ascii=False)+'\\n').encode('utf-8'))\n"},
      text);
  EXPECT_EQ(r.status, 0) << text;
  return r.out;
}

// Python's value of one member path (a json.dumps of it), e.g. Member(text, "['payload']").
inline std::string PythonMember(const std::string& text, const std::string& path) {
  const auto r = zvtest::RunCapture(
      {zvtest::PythonPath(), "-c",
       "import json,sys\n"
       "o=json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
       "sys.stdout.buffer.write(json.dumps(o" + path + ",sort_keys=True,ensure_ascii=False).encode('utf-8'))\n"},
      text);
  EXPECT_EQ(r.status, 0) << text;
  return r.out;
}

// The wall clock fixed at a moment (microseconds since 1970) for as long as it lives.
class FixedClock {
 public:
  explicit FixedClock(int64_t micros) {
    now_ = micros;
    zplat::SetWallSource(&FixedClock::Now);
  }
  ~FixedClock() { zplat::SetWallSource(nullptr); }

 private:
  static int64_t Now() { return now_; }
  static inline int64_t now_ = 0;
};

// TZ for as long as it lives.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace qtest
