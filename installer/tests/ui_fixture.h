// The setup program's window as the tests build it: the resources embedded in the test binary,
// the kit's app with the skin switcher registered, the UI definition and the main layout.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "installer/skin_switch.h"
#include "platform/res/resources.h"
#include "platform/uikit/app.h"
#include "platform/uikit/host.h"

namespace zvtest {

struct SetupWindow {
  zplat::res::ResourceSet resources;
  std::unique_ptr<zui::App> app;
  std::unique_ptr<zui::HostWnd> host;

  // Call inside ASSERT_NO_FATAL_FAILURE.
  void Load(bool with_display = false) {
    std::string error;
    ASSERT_TRUE(resources.OpenModule(nullptr, &error)) << error;
    app = std::make_unique<zui::App>(&resources);
    if (with_display) {
      ASSERT_TRUE(app->OpenDisplay());
    }
    CSkinSwitch::Register(app.get());
    ASSERT_TRUE(app->LoadUiDef("UIDEF", "XML_INIT", &error)) << error;
    app->SetMessageBoxTemplate("LAYOUT", "XML_MSGBOX");
    host = std::make_unique<zui::HostWnd>(app.get());
    ASSERT_TRUE(host->LoadLayout("LAYOUT:XML_MAINWND", &error)) << error;
  }

  // What the window does when "custom install" is checked or cleared.
  void CustomMode(bool on) {
    host->FindChild("wndIntallParams")->SetAttribute("pos", on ? "0,-170,-0,-0" : "0,-132,-0,-0");
    host->FindChild("wndInstallPath")->SetVisible(on);
    host->SetAttribute("minsize", on ? "648,446" : "648,408");
    host->Resize(648, on ? 446 : 408);
  }

  CSkinSwitch* skin_switch() const { return host->FindChildAs<CSkinSwitch>("skinswitchMain"); }
};

// One pixel of an ARGB32 image.
struct Pixel {
  int r = 0, g = 0, b = 0, a = 0;
};
inline Pixel PixelAt(cairo_surface_t* image, int x, int y) {
  const unsigned char* row = cairo_image_surface_get_data(image) + y * cairo_image_surface_get_stride(image);
  const uint32_t v = reinterpret_cast<const uint32_t*>(row)[x];
  return Pixel{static_cast<int>((v >> 16) & 255), static_cast<int>((v >> 8) & 255), static_cast<int>(v & 255),
               static_cast<int>(v >> 24)};
}

}  // namespace zvtest
