// A GoogleTest environment that starts one private Xvfb for the whole test process and points
// DISPLAY at it; register it with ::testing::AddGlobalTestEnvironment(new zvtest::XvfbEnvironment).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tools/testsupport/xvfb.h"

namespace zvtest {

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string display;
    ASSERT_TRUE(xvfb_.Start(&display)) << "Xvfb did not start";
    setenv("DISPLAY", display.c_str(), 1);
  }

 private:
  XvfbServer xvfb_;
};

}  // namespace zvtest
