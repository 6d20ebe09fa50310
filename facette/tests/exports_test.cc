// libFacette.so as the client sees it: the player factory, the player through its interface,
// and pre-translation through Glimmer, which the module binds once by name from its own folder
// and keeps.
#include <gtest/gtest.h>

#include "facette/gif_player_api.h"
#include "facette/image_list.h"
#include "platform/module.h"

namespace {

TEST(FacetteExports, CreateGIFPlayer) {
  EXPECT_EQ(FACETTEA_CreateGIFPlayer(nullptr), 1);
  IGIFPlayer* player = nullptr;
  ASSERT_EQ(FACETTEA_CreateGIFPlayer(&player), 0);
  ASSERT_NE(player, nullptr);
  EXPECT_EQ(player->AddRef(), 2);
  EXPECT_EQ(player->Release(), 1);
  EXPECT_EQ(player->GetWidth(), 0);
  EXPECT_EQ(player->IsPlaying(), 0);
  EXPECT_EQ(player->LoadMemory(nullptr, 0), 0);
  // The last reference goes; the manager deletes the player at its next tick or at the
  // module's end (the leak check sees either).
  EXPECT_EQ(player->Release(), 0);
}

TEST(FacetteExports, GlimmerIsBoundOnceAndKept) {
  EXPECT_EQ(zplat::GetLoadedModule("Glimmer.dll"), nullptr) << "not bound before the first message";
  zplat::Message m;
  m.message = 0x0100;
  EXPECT_EQ(UIA_PreTranslateMessage(&m), 0);
  zplat::ModuleHandle glimmer = zplat::GetLoadedModule("Glimmer.dll");
  ASSERT_NE(glimmer, nullptr) << "bound by name from the module's folder, and kept";
  using SetAnswer = void (*)(uint32_t, int32_t);
  using Offered = uint32_t (*)(uint32_t*, intptr_t*);
  auto set_answer = reinterpret_cast<SetAnswer>(zplat::GetProc(glimmer, "GLIMMERA_SetAnswerForTesting"));
  auto offered = reinterpret_cast<Offered>(zplat::GetProc(glimmer, "GLIMMERA_OfferedForTesting"));
  ASSERT_NE(set_answer, nullptr);
  set_answer(0x0100, 3);
  EXPECT_EQ(UIA_PreTranslateMessage(&m), 3);
  EXPECT_EQ(offered(nullptr, nullptr), 2u);
  EXPECT_EQ(zplat::GetLoadedModule("Glimmer.dll"), glimmer) << "the same binding for every message";
  EXPECT_EQ(UIA_PreTranslateMessage(nullptr), 0);
  set_answer(0x0100, 0);
}

TEST(FacetteExports, ImageListThroughTheExportedClass) {
  CXImageList* l = CXImageList::NewInstance();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->Create(16, 16, 0), 1);
  EXPECT_EQ(l->GetImageCount(), 0);
  CXImageList::FreeInstance(l);
}

}  // namespace
