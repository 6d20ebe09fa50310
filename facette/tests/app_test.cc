// The application object: the manager's life, and messages offered to Glimmer (the stand-in
// linked into this binary, which the module finds already loaded) before the module's own
// pre-translation.
#include "facette/app.h"

#include <gtest/gtest.h>

#include "facette/gif_player.h"
#include "glimmer.h"
#include "platform/module.h"

namespace {

TEST(FacetteApp, StartAndExitMakeAndDropTheManager) {
  facette::CFacetteApp& app = facette::TheApp();
  EXPECT_EQ(app.InitInstance(), 1);
  facette::CGIFPlayerMgr* mgr = facette::CurrentGIFPlayerMgr();
  ASSERT_NE(mgr, nullptr);
  EXPECT_NE(mgr->timer_id(), 0u);
  EXPECT_EQ(app.InitInstance(), 1);
  EXPECT_EQ(facette::CurrentGIFPlayerMgr(), mgr) << "one manager per process";
  facette::CGIFPlayer* kept = mgr->NewGIFPlayer();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->AddRef(), 2);
  app.ExitInstance();  // deletes the player whatever its count (the leak check sees it)
  EXPECT_EQ(facette::CurrentGIFPlayerMgr(), nullptr);
}

TEST(FacetteApp, GlimmerAnswersFirst) {
  facette::CFacetteApp& app = facette::TheApp();
  app.set_main_window(0x1234);
  constexpr uint32_t kHandled = 0x0100, kOther = 0x0101;
  GLIMMERA_SetAnswerForTesting(kHandled, 7);
  uint32_t last = 0;
  intptr_t value = 0;
  const uint32_t offered = GLIMMERA_OfferedForTesting(nullptr, nullptr);
  zplat::Message m;
  m.message = kHandled;
  EXPECT_EQ(app.PreTranslateMessage(&m), 7);
  m.message = kOther;
  EXPECT_EQ(app.PreTranslateMessage(&m), 0) << "not Glimmer's, and the module's own handles nothing";
  EXPECT_EQ(GLIMMERA_OfferedForTesting(&last, &value), offered + 2);
  EXPECT_EQ(last, kOther);
  EXPECT_EQ(value, 0x1234) << "the application object's value, unchanged";
  EXPECT_EQ(app.PreTranslateMessage(nullptr), 0);
  GLIMMERA_SetAnswerForTesting(kHandled, 0);
  app.set_main_window(0);
  app.ExitInstance();
}

}  // namespace
