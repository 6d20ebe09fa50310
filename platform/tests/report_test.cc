#include <gtest/gtest.h>

#include "platform/report.h"

namespace {

TEST(Report, SinkCapturesAndDefaultIsRestored) {
  std::string caption, text;
  auto old = zplat::SetReportSink([&](const std::string& c, const std::string& t) {
    caption = c;
    text = t;
  });
  zplat::ReportError("错误", "加载动态库 x 失败：y");
  EXPECT_EQ(caption, "错误");
  EXPECT_EQ(text, "加载动态库 x 失败：y");
  zplat::SetReportSink(old);
  std::string dbg;
  auto oldDbg = zplat::SetDebugSink([&](const std::string& t) { dbg = t; });
  zplat::DebugOutput("trace line");
  EXPECT_EQ(dbg, "trace line");
  zplat::SetDebugSink(oldDbg);
}

}  // namespace
