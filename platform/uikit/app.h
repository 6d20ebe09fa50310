// The window kit's application object: the program's resources, the skin pool, style classes,
// the default font and the element classes that layouts may use, read from a UI definition:
//
//   <uidef>
//     <font face="宋体" size="15"/>                       the default font
//     <skins>
//       <imglist  name="N" src="TYPE:NAME" states="4" alpha="255"/>
//       <imgframe name="N" src="TYPE:NAME" states="4" margin="l,t,r,b"/>
//       <imglist  name="nullSkin"/>                       no image: draws nothing
//     </skins>
//     <styles><class name="N" attr="value" .../></styles> attributes a control's "class" adds
//     <defaults><check attr="value" .../></defaults>      attributes every element of a kind gets
//   </uidef>
//
// Attributes apply in this order: element defaults, style class, the element's own.
//
// The app also owns the connection to the X server when there is one; without it (no DISPLAY,
// or OpenDisplay never called) everything works headless and nothing is shown.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/res/resources.h"
#include "platform/uikit/control.h"
#include "platform/uikit/control_app.h"
#include "platform/uikit/skin.h"

namespace zui {

class XConnection;
class HostWnd;
struct MessageBoxView;
struct FolderChooserView;

class App final : public IControlApp {
 public:
  // `resources` are the program's own and must outlive the app; null: no resources.
  explicit App(const zplat::res::ResourceSet* resources);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  using Factory = std::function<std::unique_ptr<Control>()>;
  // Lets layouts use `element` (a later registration of the same name replaces the earlier one).
  void RegisterClass(std::string element, Factory factory);
  // A new control for a layout element (built-in or registered) with the app's default font;
  // nullptr for an unknown element.
  std::unique_ptr<Control> CreateControl(std::string_view element);

  // The bytes of a resource named "TYPE:NAME" (both texts), or an empty span.
  std::span<const uint8_t> Resource(std::string_view type_and_name) const;
  std::span<const uint8_t> Resource(std::string_view type, std::string_view name) const;

  // Reads a UI definition from a resource, or from text. False (with *error) for malformed XML
  // or an image that cannot be read; skins read before the fault stay.
  [[nodiscard]] bool LoadUiDef(std::string_view type, std::string_view name, std::string* error = nullptr);
  [[nodiscard]] bool LoadUiDefXml(std::string_view xml, std::string* error = nullptr);

  // The layout every message box is built from (MessageBox in msgbox.h).
  void SetMessageBoxTemplate(std::string type, std::string name);
  const std::pair<std::string, std::string>& message_box_template() const { return msgbox_template_; }
  // Answers every message box in place of the user (tests); empty: boxes are shown.
  using MessageBoxScript = std::function<int(const MessageBoxView& box)>;
  void SetMessageBoxScript(MessageBoxScript script) { msgbox_script_ = std::move(script); }
  const MessageBoxScript& message_box_script() const { return msgbox_script_; }
  // Answers every folder chooser in place of the user (tests); empty: choosers are shown.
  using FolderChooserScript = std::function<std::optional<std::string>(const FolderChooserView& view)>;
  void SetFolderChooserScript(FolderChooserScript script) { folder_script_ = std::move(script); }
  const FolderChooserScript& folder_chooser_script() const { return folder_script_; }

  const zplat::res::ResourceSet* resources() const { return resources_; }
  SkinPool& skins() override { return skins_; }
  const FontSpec& default_font() const { return default_font_; }
  const Attributes* StyleClass(std::string_view name) const override;
  const Attributes* ElementDefaults(std::string_view element) const;

  // Connects to the X server named by DISPLAY; false (and headless) when there is none.
  [[nodiscard]] bool OpenDisplay();
  XConnection* x() const { return x_.get(); }

  // Runs the calling thread's message loop (window messages and X events) until kMsgQuit;
  // returns its exit code.
  int Run();
  // As Run, until `done` holds after a message (the message box's modal loop). False when the
  // loop ended by kMsgQuit first (the quit is posted again for the outer loop).
  bool RunUntil(const std::function<bool()>& done);

 private:
  const zplat::res::ResourceSet* resources_;
  std::map<std::string, Factory, std::less<>> factories_;
  SkinPool skins_;
  FontSpec default_font_;
  std::map<std::string, Attributes, std::less<>> styles_;
  std::map<std::string, Attributes, std::less<>> defaults_;
  std::pair<std::string, std::string> msgbox_template_;
  MessageBoxScript msgbox_script_;
  FolderChooserScript folder_script_;
  std::unique_ptr<XConnection> x_;
};

}  // namespace zui
