/*
 * Starts and ends the module around one static application object, and passes client messages to
 * the UI library. InitInstance starts the GIF manager's timer; ExitInstance stops it, drops the
 * drop targets and frees the library, resetting the lookup so that a later start binds again. A
 * pair of global counters lets tests make chosen allocations fail.
 */
#include "facette/app.h"

#include <cstdio>

#include "facette/drop_registry.h"
#include "facette/gif_player.h"
#include "platform/report.h"

namespace facette {
namespace {

int32_t g_refused_allocations = 0;
int32_t g_allowed_allocations = 0;

}  // namespace

CFacetteApp& TheApp() {
  static CFacetteApp app;
  return app;
}

int32_t CFacetteApp::InitInstance() {
  CGIFPlayerMgr* mgr = GetGIFPlayerMgr();
  if (mgr) {
    mgr->set_exiting(false);
    mgr->StartTimer();
  }
  return 1;
}

int32_t CFacetteApp::ExitInstance() {
  RevokeAllDropTargets();
  // Asks for the current manager, so that none is created just to be destroyed.
  if (CGIFPlayerMgr* mgr = CurrentGIFPlayerMgr()) {
    mgr->set_exiting(true);
    mgr->StopTimer();
    DestroyGIFPlayerMgr();
  }
  if (glimmer_) zplat::FreeModule(glimmer_);
  glimmer_ = nullptr;
  glimmer_pretranslate_ = nullptr;
  glimmer_looked_up_ = false;
  return 0;
}

GlimmerPreTranslate CFacetteApp::BindGlimmer() {
  if (!glimmer_looked_up_) {
    // Set before the load, so a missing library is tried once and not on every message.
    glimmer_looked_up_ = true;
    glimmer_ = zplat::LoadModule("Glimmer.dll");
    if (glimmer_) {
      glimmer_pretranslate_ =
          reinterpret_cast<GlimmerPreTranslate>(zplat::GetProc(glimmer_, "GLIMMERA_PreTranslateMessage"));
    }
  }
  return glimmer_pretranslate_;
}

int32_t CFacetteApp::PreTranslateMessage(zplat::Message* msg) {
  if (!msg) return 0;
  if (GlimmerPreTranslate fn = BindGlimmer()) {
    if (const int32_t handled = fn(msg, main_window_)) return handled;
  }
  // The platform's own pre-translation: this module has no accelerators or dialogs of its own.
  return 0;
}

void ReportAllocFailure(const char* source, const char* function, int32_t line) {
  char text[1024];
  std::snprintf(text, sizeof text,
                "Memory Allocate Failure Module=Facette, File=%s, Line=%d, FunctionName=%s\n",
                source ? source : "", line, function ? function : "");
  zplat::DebugOutput(text);
  zplat::ReportError("memory error", "Facette Module Memory Allocate Failure\n");
}

void RefuseAllocationsForTesting(int32_t count, int32_t skip) {
  g_refused_allocations = count;
  g_allowed_allocations = skip;
}

// Skips are used up before refusals: with count 1 and skip 2, three calls return false, false,
// true, and later ones false.
bool AllocationRefused() {
  if (g_refused_allocations <= 0) return false;
  if (g_allowed_allocations > 0) {
    --g_allowed_allocations;
    return false;
  }
  --g_refused_allocations;
  return true;
}

}  // namespace facette
