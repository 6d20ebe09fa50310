/*
 * Turns a UI definition into the tables that layouts draw on, makes controls by element name, and
 * runs the thread's message loop. Loading fills the skin pool, the style classes, the element
 * defaults and the default font, which CreateControl then gives to each new control. The loop
 * alternates between X events and window messages and sleeps only when both have run dry. Run is
 * the outermost loop and RunUntil the one that can nest; they pass a quit outward by posting it
 * again.
 */
#include "platform/uikit/app.h"

#include <charconv>
#include <pugixml.hpp>

#include "platform/msgqueue.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/xwindow.h"
#include "platform/utf.h"

namespace zui {
namespace {

// Returns false so that a loader can report and leave in one statement; callers that pass no error
// string lose only the text.
bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// Keeps the order of the document. For a style class the name is the key it is stored under, so it
// is skipped and does not reach the controls as an attribute.
Attributes AttributesOf(const pugi::xml_node& node, bool skip_name) {
  Attributes out;
  for (const auto& a : node.attributes()) {
    if (skip_name && std::string_view(a.name()) == "name") continue;
    out.emplace_back(a.name(), a.value());
  }
  return out;
}

// The kit's own elements (controls.h), which every app's layouts may use.
void RegisterBuiltinControls(App* app) {
  app->RegisterClass("window", [] { return std::make_unique<Control>("window"); });
  app->RegisterClass("caption", [] { return std::make_unique<Caption>(); });
  app->RegisterClass("text", [] { return std::make_unique<Text>(); });
  app->RegisterClass("img", [] { return std::make_unique<Img>(); });
  app->RegisterClass("imgbtn", [] { return std::make_unique<ImageButton>(); });
  app->RegisterClass("check", [] { return std::make_unique<CheckBox>(); });
  app->RegisterClass("edit", [] { return std::make_unique<Edit>(); });
  app->RegisterClass("progress", [] { return std::make_unique<Progress>(); });
  app->RegisterClass("page", [] { return std::make_unique<Page>(); });
  app->RegisterClass("tabctrl", [] { return std::make_unique<TabCtrl>(); });
  app->RegisterClass("richedit", [] { return std::make_unique<RichEdit>(); });
}

}  // namespace

// The built-in elements come first, so a program that registers one of their names afterwards
// replaces it.
App::App(const zplat::res::ResourceSet* resources) : resources_(resources) { RegisterBuiltinControls(this); }

// Defined here because the header only declares XConnection, and the unique_ptr needs the complete
// type to delete it.
App::~App() = default;

void App::RegisterClass(std::string element, Factory factory) {
  factories_[std::move(element)] = std::move(factory);
}

std::unique_ptr<Control> App::CreateControl(std::string_view element) {
  auto it = factories_.find(element);
  if (it == factories_.end()) return nullptr;
  std::unique_ptr<Control> c = it->second();
  if (!c) return nullptr;
  c->set_app(this);
  // Size and face go in as two separate font settings, such as "size:15" and then "face:" with the
  // name. They are copied at creation, so a default font loaded later does not change existing
  // controls.
  c->SetAttribute("font", "size:" + std::to_string(default_font_.size));
  if (!default_font_.face.empty()) c->SetAttribute("font", "face:" + default_font_.face);
  return c;
}

std::span<const uint8_t> App::Resource(std::string_view type, std::string_view name) const {
  if (!resources_) return {};
  return resources_->Data(zplat::res::Id(zplat::Utf8ToUtf16(type)), zplat::res::Id(zplat::Utf8ToUtf16(name)));
}

std::span<const uint8_t> App::Resource(std::string_view type_and_name) const {
  // Splits at the first colon, so "A:B:C" is type "A" and name "B:C". Without a colon there is no
  // type, and the result is empty.
  const size_t colon = type_and_name.find(':');
  if (colon == std::string_view::npos) return {};
  return Resource(type_and_name.substr(0, colon), type_and_name.substr(colon + 1));
}

bool App::LoadUiDef(std::string_view type, std::string_view name, std::string* error) {
  auto bytes = Resource(type, name);
  // A resource that exists but has no bytes is reported as missing too.
  if (bytes.empty()) return Fail(error, "no resource " + std::string(type) + ":" + std::string(name));
  return LoadUiDefXml(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error);
}

bool App::LoadUiDefXml(std::string_view xml, std::string* error) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) return Fail(error, std::string("UI definition: ") + parsed.description());
  const pugi::xml_node root = doc.child("uidef");
  if (!root) return Fail(error, "UI definition: no <uidef>");

  if (const pugi::xml_node font = root.child("font")) {
    // Worked on as a copy, so a bad size leaves the default font untouched, face included.
    // Whatever the element does not give keeps its earlier value.
    FontSpec f = default_font_;
    if (const auto face = font.attribute("face")) f.face = face.value();
    if (const auto size = font.attribute("size")) {
      const int n = size.as_int(-1);
      if (n <= 0 || n > 1000) return Fail(error, "UI definition: bad font size");
      f.size = n;
    }
    default_font_ = f;
  }
  // pugixml gives an empty node for a missing child, so a definition may leave out any of these
  // sections and the loop simply does not run.
  for (const pugi::xml_node s : root.child("skins").children()) {
    const std::string_view kind = s.name();
    if (kind != "imglist" && kind != "imgframe")
      return Fail(error, "UI definition: unknown skin kind " + std::string(kind));
    const std::string name = s.attribute("name").value();
    if (name.empty()) return Fail(error, "UI definition: a skin without a name");
    const int states = s.attribute("states").as_int(1);
    if (states < 1 || states > 64) return Fail(error, "UI definition: bad state count of " + name);
    cairo_surface_t* image = nullptr;
    // Without a src the image stays null, which is how a skin that draws nothing is defined; a src
    // that cannot be decoded is an error instead.
    if (const auto src = s.attribute("src")) {
      image = DecodePng(Resource(src.value()));
      if (!image) return Fail(error, "UI definition: cannot read the image " + std::string(src.value()));
    }
    auto skin = std::make_unique<Skin>(name, kind == "imgframe" ? Skin::Kind::kFrame : Skin::Kind::kList,
                                       image, states);
    if (const auto alpha = s.attribute("alpha")) {
      const int a = alpha.as_int(-1);
      if (a < 0 || a > 255) return Fail(error, "UI definition: bad alpha of " + name);
      skin->set_alpha(static_cast<uint8_t>(a));
    }
    if (const auto margin = s.attribute("margin")) {
      auto m = ParseMargin(margin.value());
      if (!m) return Fail(error, "UI definition: bad margin of " + name);
      skin->set_margin(*m);
    }
    // Reached after every attribute has been checked, so a faulty skin is not added, while those
    // before it remain.
    skins_.Add(std::move(skin));
  }
  for (const pugi::xml_node c : root.child("styles").children("class")) {
    const std::string name = c.attribute("name").value();
    if (name.empty()) return Fail(error, "UI definition: a style class without a name");
    // Replaces an earlier class of the same name as a whole; the two sets of attributes are not
    // merged.
    styles_[name] = AttributesOf(c, true);
  }
  for (const pugi::xml_node d : root.child("defaults").children())
    defaults_[d.name()] = AttributesOf(d, false);
  return true;
}

void App::SetMessageBoxTemplate(std::string type, std::string name) {
  msgbox_template_ = {std::move(type), std::move(name)};
}

// The pointer leads into the map: it stays valid when other classes are added, but loading a class
// of the same name changes what it points to.
const Attributes* App::StyleClass(std::string_view name) const {
  auto it = styles_.find(name);
  return it == styles_.end() ? nullptr : &it->second;
}

const Attributes* App::ElementDefaults(std::string_view element) const {
  auto it = defaults_.find(element);
  return it == defaults_.end() ? nullptr : &it->second;
}

bool App::OpenDisplay() {
  // A second call keeps the open connection, so windows already using it are not cut off.
  if (x_) return true;
  x_ = XConnection::Open();
  return x_ != nullptr;
}

int App::Run() {
  int code = 0;
  // With no condition to meet, this returns only on a quit.
  RunUntil(nullptr);
  // RunUntil reposts the quit for an outer loop; this is the outermost one, so take it back.
  zplat::Message m;
  while (zplat::PeekMessage(&m)) {
    if (m.message == zplat::kMsgQuit) {
      // PostQuitMessage carried the exit code here in wParam.
      code = static_cast<int>(m.wParam);
      break;
    }
    zplat::DispatchMessage(m);
  }
  return code;
}

bool App::RunUntil(const std::function<bool()>& done) {
  for (;;) {
    // Comes before the queue is read, since handling X events may post window messages.
    if (x_) x_->ProcessEvents();
    zplat::Message m;
    while (zplat::PeekMessage(&m)) {
      if (m.message == zplat::kMsgQuit) {
        // Taking the message removed it from the queue, so it is posted again with the same code
        // for the loop outside this one.
        zplat::PostQuitMessage(static_cast<int>(m.wParam));
        return false;
      }
      zplat::DispatchMessage(m);
      // Checked after each message, so a modal loop ends at once and leaves the remaining messages
      // to the outer loop.
      if (done && done()) return true;
      if (x_) x_->ProcessEvents();
    }
    // An X event may have met the condition without any message passing through the queue, and the
    // wait below has no time limit.
    if (done && done()) return true;
    if (x_) {
      // Requests still buffered on this side must go out before sleeping, or the server would not
      // act on them and no reply would wake the loop.
      x_->Flush();
      // Events already read from the socket do not make the descriptor readable, so waiting now
      // would leave them unhandled until something else arrived.
      if (x_->HasQueuedEvents()) continue;
      const int fd = x_->fd();
      zplat::MsgWaitForFds(&fd, 1, zplat::kInfinite);
    } else {
      zplat::MsgWaitForFds(nullptr, 0, zplat::kInfinite);
    }
  }
}

}  // namespace zui
