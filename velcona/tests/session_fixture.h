// The fixture of the session-object tests: a reset session-library stand-in with a connected
// address, and sessions that the test holds and releases at its end, before the registries go.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "velcona/connect.h"
#include "velcona/connects.h"
#include "velcona/module.h"
#include "velcona/tests/channel_support.h"
#include "wirevane/wirevane_harness.h"

namespace vtest {

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    WRVH_Reset();
    WRVH_SetHandler(nullptr, nullptr);
    WRVH_SetConnectedIP("10.0.0.5");
  }
  void TearDown() override {
    for (CP2PConnect* s : owned_) s->Release();
    velcona::ReleaseRegistries();
    WRVH_WaitIdle();
    WRVH_Reset();
    WRVH_SetConnectedIP(nullptr);
  }
  // Registers a new session and holds it until the end of the test.
  void Hold(CP2PConnect* s) {
    velcona::Connects(true)->Add(s);
    owned_.push_back(s);
  }
  // Takes a session out of the test's hold (the test releases it itself).
  void Disown(CP2PConnect* s) { owned_.erase(std::find(owned_.begin(), owned_.end(), s)); }

 private:
  // A conference session starts its service's real member channels; on a loaded machine their
  // threads may need longer than the default bound to end, and must be joined, not left behind.
  StopBoundScope stop_bound_{kWidenedStopMs};
  std::vector<CP2PConnect*> owned_;
};

}  // namespace vtest
