// Test helper: the resource tree of a .res file as the independent LLVM tools see it
// (llvm-cvtres turns it into a COFF object, llvm-readobj lists that object's resources), and the
// same listing made from our reader, to compare the two.
#pragma once

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/res/resources.h"
#include "tools/testsupport/run_tool.h"

namespace restest {

// type, name, language, size: what llvm-readobj shows of every resource; numbers as "#n".
using Row = std::tuple<std::string, std::string, int, size_t>;

inline std::string Shown(const zplat::res::Id& id) {
  return id.is_text() ? id.ToString() : "#" + std::to_string(id.number());
}

inline std::vector<Row> OurRows(const zplat::res::ResourceSet& set) {
  std::vector<Row> rows;
  for (const auto& e : set.entries())
    rows.emplace_back(Shown(e.type), Shown(e.name), e.language, e.data.size());
  std::sort(rows.begin(), rows.end());
  return rows;
}

// llvm-readobj shows a number as "(ID n)" (after a type's symbolic name, or "ID n" for a type it
// has no name for) and a text as itself. Empty when either tool fails.
inline std::vector<Row> ReadobjRows(const std::string& resFile) {
  const std::string obj = zvtest::TempPath("res.obj");
  const auto conv = zvtest::RunTool({"llvm-cvtres", "/machine:x86", "/out:" + obj, resFile});
  const auto dump = zvtest::RunTool({"llvm-readobj", "--coff-resources", obj});
  std::remove(obj.c_str());
  if (conv.status != 0 || dump.status != 0) return {};
  static const std::regex typeRe(R"(^  Type: (?:.*\(ID (\d+)\)|ID (\d+)|(\S+)) \[$)");
  static const std::regex nameRe(R"(^    Name: (?:\(ID (\d+)\)|(\S+)) \[$)");
  static const std::regex langRe(R"(^      Language: \(ID (\d+)\) \[$)");
  static const std::regex sizeRe(R"(^          DataSize: (\d+)$)");
  std::vector<Row> rows;
  std::string type, name;
  int lang = -1;
  std::istringstream in(dump.out);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, typeRe)) {
      type = m[1].matched ? "#" + m[1].str() : m[2].matched ? "#" + m[2].str() : m[3].str();
    } else if (std::regex_match(line, m, nameRe)) {
      name = m[1].matched ? "#" + m[1].str() : m[2].str();
    } else if (std::regex_match(line, m, langRe)) {
      lang = std::stoi(m[1]);
    } else if (std::regex_match(line, m, sizeRe)) {
      rows.emplace_back(type, name, lang, std::stoul(m[1]));
    }
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

}  // namespace restest
