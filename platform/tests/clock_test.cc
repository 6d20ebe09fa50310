/*
 * Compares the coarse tick with the precise one and checks that a replaced tick source feeds both.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/clock.h"

namespace {

uint32_t Fixed() { return 0xFFFFFFF0u; }

TEST(Clock, CoarseTickFollowsThePreciseOneAndNeverLeads) {
  for (int i = 0; i < 1000; ++i) {
    const uint32_t coarse = zplat::GetTickCountCoarse();
    const uint32_t precise = zplat::GetTickCount();
    // The signed difference holds across the 32-bit wrap: a coarse 0xFFFFFFF0 against a precise 5
    // gives -21. Reading the coarse tick first means that time passing between the calls cannot
    // make it seem to lead.
    const int32_t lead = static_cast<int32_t>(coarse - precise);
    EXPECT_LE(lead, 0);
    EXPECT_GT(lead, -1000);  // the same timeline, a timer tick behind at most
  }
}

TEST(Clock, ReplacedTickReplacesTheCoarseOne) {
  zplat::SetTickSource(&Fixed);
  EXPECT_EQ(0xFFFFFFF0u, zplat::GetTickCountCoarse());
  EXPECT_EQ(0xFFFFFFF0u, zplat::GetTickCount());
  zplat::SetTickSource(nullptr);
  EXPECT_NE(0xFFFFFFF0u, zplat::GetTickCountCoarse());
}

}  // namespace
